// The simulated board as the simulator program, tests, benchmarks and fuzz targets drive it:
// the chip's time and interrupt lines, and what is wired to its pins (the host's wire, the
// controls and the LED, the log output). Firmware code never includes this.
#pragma once

#include <chip/sim_chip.h>
#include <chip/sim_controls.h>
#include <chip/sim_log.h>
#include <chip/sim_pwm.h>
#include <chip/sim_wire.h>

#include "sim_log_sink.h"
