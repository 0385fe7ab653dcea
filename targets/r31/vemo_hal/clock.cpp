// The cycle counter and core clock of the chip board: the processor's, as the kernel's
// Cortex-M4 port keeps them (it sets the counter up and knows the clock).
#include <vemo/hal/vemo_hal_clock.h>

#include <kernel/kernel.h>

uint32_t vemo_hal_cycle_count(void) { return k_cycle_count(); }
uint64_t vemo_hal_cycle_count64(void) { return k_cycle_count64(); }
uint32_t vemo_hal_core_clock_hz(void) { return k_core_clock_hz(); }
