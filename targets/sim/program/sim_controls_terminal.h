// The control interface of varo-sim for a person: the start options that hold buttons at
// power-up, and text commands read from standard input (--controls) on a host thread of
// their own, each run on the simulated timeline with its reply on standard output.
#pragma once

#include <vector>

#include "sim_options.h"

// Before power-on: presses the buttons and schedules their releases.
void sim_controls_hold_at_power_up(const std::vector<SimHold>& holds);

// Starts the reader of standard input; commands reach the simulation through
// sim_post_external(). End of input ends the reader, not the simulation.
void sim_controls_terminal_start();
