// The LED's PWM contract on the simulated board: the driver of the chip's PWM block
// (chip/sim_pwm.h), three channels at 3 kHz.
#include <vemo/hal/vemo_hal_pwm.h>

#include <vemo/core/check.h>
#include <vemo/hal/vemo_hal_clock.h>

#include <chip/sim_pwm.h>

namespace {

constexpr uint32_t kPwmHz = 3000;
constexpr uint32_t kChannelRed = 0;
constexpr uint32_t kChannelGreen = 2;
constexpr uint32_t kChannelBlue = 3;

bool initialised = false;

uint16_t duty_to_counts(uint16_t duty) {
    return static_cast<uint16_t>((static_cast<uint32_t>(duty) * sim_pwm_period()) >> 16);
}

}  // namespace

void vemo_hal_pwm_init(void) {
    // The PWM clock is the core clock, without pre- or post-scaling.
    const uint32_t period = vemo_hal_core_clock_hz() / kPwmHz;
    vemo_check(period > 0 && period <= UINT16_MAX);
    sim_pwm_reset(static_cast<uint16_t>(period));
    initialised = true;
}

void vemo_hal_pwm_start(void) {
    vemo_check(initialised);
    sim_pwm_run(true);
}

void vemo_hal_pwm_stop(void) {
    vemo_check(initialised);
    sim_pwm_run(false);
}

void vemo_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue) {
    vemo_check(initialised);
    sim_pwm_set_compare(kChannelRed, duty_to_counts(red));
    sim_pwm_set_compare(kChannelGreen, duty_to_counts(green));
    sim_pwm_set_compare(kChannelBlue, duty_to_counts(blue));
}
