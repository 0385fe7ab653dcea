// The cycle counter and core clock of the simulated board: the chip's own.
#include <vemo/hal/vemo_hal_clock.h>

#include <chip/sim_chip.h>

uint32_t vemo_hal_cycle_count(void) { return static_cast<uint32_t>(sim_cycle_counter_read()); }
uint64_t vemo_hal_cycle_count64(void) { return sim_cycle_counter_read(); }
uint32_t vemo_hal_core_clock_hz(void) { return SIM_CORE_CLOCK_HZ; }
