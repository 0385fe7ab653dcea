// Simulator side of the LED's PWM contract: period and compare registers of the three
// channels, and the pin function that decides whether the LED sees them.
#include <vemo/hal/vemo_hal_pwm.h>

#include <vemo/core/check.h>
#include <vemo/hal/vemo_hal_clock.h>

#include <chip/sim_pwm.h>

namespace {

constexpr uint32_t kPwmHz = 3000;
constexpr uint32_t kChannelRed = 0;
constexpr uint32_t kChannelGreen = 2;
constexpr uint32_t kChannelBlue = 3;

struct Pwm {
    bool initialised;
    bool channels_running;
    bool pins_pwm;  // otherwise inputs with pull-down
    uint16_t period;
    uint16_t compare[4];
};

Pwm pwm;

uint16_t duty_to_counts(uint16_t duty) {
    return static_cast<uint16_t>((static_cast<uint32_t>(duty) * pwm.period) >> 16);
}

}  // namespace

void vemo_hal_pwm_init(void) {
    // The PWM clock is the core clock, without pre- or post-scaling.
    const uint32_t period = vemo_hal_core_clock_hz() / kPwmHz;
    vemo_check(period > 0 && period <= UINT16_MAX);
    pwm = Pwm{};
    pwm.period = static_cast<uint16_t>(period);
    pwm.initialised = true;
}

void vemo_hal_pwm_start(void) {
    vemo_check(pwm.initialised);
    pwm.channels_running = true;
    pwm.pins_pwm = true;
}

void vemo_hal_pwm_stop(void) {
    vemo_check(pwm.initialised);
    pwm.pins_pwm = false;
    pwm.channels_running = false;
}

void vemo_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue) {
    vemo_check(pwm.initialised);
    pwm.compare[kChannelRed] = duty_to_counts(red);
    pwm.compare[kChannelGreen] = duty_to_counts(green);
    pwm.compare[kChannelBlue] = duty_to_counts(blue);
}

SimPwmOutput sim_pwm_output() {
    SimPwmOutput out{};
    out.period = pwm.period;
    out.running = pwm.initialised && pwm.channels_running && pwm.pins_pwm;
    if (out.running) {
        out.compare[0] = pwm.compare[kChannelRed];
        out.compare[1] = pwm.compare[kChannelGreen];
        out.compare[2] = pwm.compare[kChannelBlue];
    }
    return out;
}
