// The PWM block's registers: period, compare values of the four channels, run state.
#include "sim_pwm.h"

namespace {

// Register channel numbers of the three colours; channel 1 can be written but sim_pwm_output never
// reports it.
constexpr uint32_t kChannelRed = 0;
constexpr uint32_t kChannelGreen = 2;
constexpr uint32_t kChannelBlue = 3;
constexpr uint32_t kChannels = 4;

struct Pwm {
    bool configured;
    bool running;
    uint16_t period;
    uint16_t compare[kChannels];
};

// Zeroed at start, so until sim_pwm_reset runs, configured is false and the output reads as
// stopped.
Pwm pwm;

}  // namespace

void sim_pwm_reset(uint16_t period) {
    // A reset clears the run state and every compare value; only the new period is kept.
    pwm = Pwm{};
    pwm.period = period;
    pwm.configured = true;
}

uint16_t sim_pwm_period() { return pwm.period; }

void sim_pwm_run(bool running) { pwm.running = running; }

void sim_pwm_set_compare(uint32_t channel, uint16_t counts) {
    if (channel < kChannels) pwm.compare[channel] = counts;
}

SimPwmOutput sim_pwm_output() {
    SimPwmOutput out{};
    out.period = pwm.period;
    out.running = pwm.configured && pwm.running;
    // While stopped, the reported compare values stay zero whatever the registers hold.
    if (out.running) {
        out.compare[0] = pwm.compare[kChannelRed];
        out.compare[1] = pwm.compare[kChannelGreen];
        out.compare[2] = pwm.compare[kChannelBlue];
    }
    return out;
}
