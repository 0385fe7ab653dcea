// Status LED PWM of the r31 board: the motor-control PWM block, channels 0 (red, HP 7),
// 2 (green, HP 11) and 3 (blue, HP 15), independent mode, free-running base timer, both
// polarities high, no pre- or post-scaling, 3 kHz at the core clock.
#include <vemo/hal/vemo_hal_pwm.h>

#include <kernel/kernel.h>
#include <vemo/core/check.h>

#include "r31_chip.h"

namespace {

constexpr uint32_t kPwmHz = 3000;
constexpr uint8_t kChannel[3] = {0, 2, 3};  // red, green, blue
constexpr r31::Pin kPin[3] = {{r31::PinDomain::Hp, 7}, {r31::PinDomain::Hp, 11}, {r31::PinDomain::Hp, 15}};
constexpr uint8_t kAltPwm = 8;  // pad function of the PWM outputs

uint16_t period;

}  // namespace

void vemo_hal_pwm_init(void) {
    const uint32_t counts = k_core_clock_hz() / kPwmHz;
    vemo_check(counts > 0 && counts <= UINT16_MAX);
    period = static_cast<uint16_t>(counts);
    r31::mcpwm_enable_clock();
    for (uint8_t channel : kChannel) {
        r31::mcpwm_configure_channel(channel, period);
        r31::mcpwm_set_duty(channel, 0);
    }
}

void vemo_hal_pwm_start(void) {
    vemo_check(period != 0);
    for (int i = 0; i < 3; ++i) {
        r31::mcpwm_start(kChannel[i]);
        r31::pin_configure(kPin[i], r31::PinMode::OutputPushPull, r31::PinPull::None,
                           r31::PinSpeed::Low, kAltPwm);
    }
}

void vemo_hal_pwm_stop(void) {
    vemo_check(period != 0);
    for (int i = 0; i < 3; ++i) {
        r31::pin_configure(kPin[i], r31::PinMode::Input, r31::PinPull::Down, r31::PinSpeed::Low, 0);
        r31::mcpwm_stop(kChannel[i]);
    }
}

void vemo_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue) {
    vemo_check(period != 0);
    const uint16_t duty[3] = {red, green, blue};
    for (int i = 0; i < 3; ++i) {
        r31::mcpwm_set_duty(kChannel[i],
                            static_cast<uint16_t>((static_cast<uint32_t>(duty[i]) * period) >> 16));
    }
}
