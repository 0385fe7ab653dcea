// The simulated quadrature decoder: counts edges of the encoder's two pins (ULP 9 and 10)
// and raises the QEI interrupt (IRQ 49) when motion starts, at the end of each measurement
// period in motion, and when motion ends (a whole period without an edge).
// Runs on the simulated timeline.
#pragma once

#include <stdint.h>

// One quadrature edge, +1 or -1. Ignored while the decoder is not enabled.
void sim_qei_edge(int direction);

// Register interface of the decoder for the board's driver (qei.cpp).
enum : uint32_t {
    SimQeiStatusMotionStart = 1u << 0,
    SimQeiStatusPeriodEnd = 1u << 1,
    SimQeiStatusMotionEnd = 1u << 2,
};
void sim_qei_enable(uint32_t period_us);
// Reads and clears the status bits.
uint32_t sim_qei_take_status();
int32_t sim_qei_position();
void sim_qei_reset_position();
