// The simulated motor-control PWM block as far as the status LED uses it: channel 0 drives
// red (HP 7), 2 green (HP 11), 3 blue (HP 15). Registers are written by the board's driver;
// the output is read on the simulated timeline.
#pragma once

#include <stdint.h>

struct SimPwmOutput {
    bool running;          // channels started and pins in PWM function
    uint16_t period;       // counts per PWM period
    uint16_t compare[3];   // red, green, blue: counts the pin is high in each period
};

SimPwmOutput sim_pwm_output();

// Register interface for the board's driver (pwm.cpp).
// Resets the block with a base-timer period in counts.
void sim_pwm_reset(uint16_t period);
uint16_t sim_pwm_period();
// Channels running and pins in the PWM function (otherwise inputs with pull-down).
void sim_pwm_run(bool running);
void sim_pwm_set_compare(uint32_t channel, uint16_t counts);
