// The processor's cycle counter and core clock, supplied by the board. Drivers, the runtime's
// delays, interrupt accounting and the toolbox's timers read them here.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reading the counter is polling: on the simulator a second read at the same instant lets a
// little time pass, so loops spinning on it end.
uint32_t vemo_hal_cycle_count(void);
uint64_t vemo_hal_cycle_count64(void);
uint32_t vemo_hal_core_clock_hz(void);

#ifdef __cplusplus
}
#endif
