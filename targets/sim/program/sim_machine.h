// Powers on the simulated chip: time mode, seed, log output, fault handling, then the
// given reset path (the firmware's, or a test's).
#pragma once

#include <stdio.h>

#include "sim_options.h"

// Opens the NWP's state directory (once); false after printing why.
bool sim_machine_open_state(const SimOptions& options);
void sim_machine_power_on(const SimOptions& options, FILE* log_output, void (*reset_entry)(void));
