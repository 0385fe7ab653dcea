// Board side of the crash path: register capture, debugger query and the final halt.
// Called with interrupts disabled, from whatever context crashed.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills regs with r0..r11 and lr of the crash entry. On entry regs[12] already holds the
// return address of the crash entry; a board that cannot read the registers keeps it.
void vemo_hal_crash_save_registers(uint32_t regs[13]);

// True when a debugger is attached (the core's debug-enable status).
bool vemo_hal_debugger_attached(void);

// Stops the processor for good: with a debugger, a breakpoint first, then sleep forever.
[[noreturn]] void vemo_hal_crash_halt(bool debugger);

#ifdef __cplusplus
}
#endif
