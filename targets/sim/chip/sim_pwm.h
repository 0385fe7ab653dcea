// The simulated motor-control PWM block as far as the status LED uses it: channel 0 drives
// red (HP 7), 2 green (HP 11), 3 blue (HP 15). Read on the simulated timeline.
#pragma once

#include <stdint.h>

struct SimPwmOutput {
    bool running;          // channels started and pins in PWM function
    uint16_t period;       // counts per PWM period
    uint16_t compare[3];   // red, green, blue: counts the pin is high in each period
};

SimPwmOutput sim_pwm_output();
