// Powers on the simulated chip: time mode, seed, log output, fault handling, then the
// given reset path (the firmware's, or a test's).
#pragma once

#include <stdio.h>

#include "sim_options.h"

void sim_machine_power_on(const SimOptions& options, FILE* log_output, void (*reset_entry)(void));
