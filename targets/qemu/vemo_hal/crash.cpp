// Crash path of the qemu board: the registers of a fault come from its stacked frame, those
// of a check from the processor as the crash entry found them; then the core sleeps for good.
#include <vemo/hal/vemo_hal_crash.h>

#include <vemo/core/check.h>

#include "qemu_fault.h"

void vemo_hal_crash_save_registers(uint32_t regs[13]) {
    if (qemu_fault_registers(regs)) return;
    // r0 to r11 as they are now; lr (regs[12]) keeps the crash entry's return address.
    __asm volatile(
        "str r0, [%0, #0]\n\t"
        "str r1, [%0, #4]\n\t"
        "str r2, [%0, #8]\n\t"
        "str r3, [%0, #12]\n\t"
        "str r4, [%0, #16]\n\t"
        "str r5, [%0, #20]\n\t"
        "str r6, [%0, #24]\n\t"
        "str r7, [%0, #28]\n\t"
        "str r8, [%0, #32]\n\t"
        "str r9, [%0, #36]\n\t"
        "str r10, [%0, #40]\n\t"
        "str r11, [%0, #44]\n\t"
        :
        : "r"(regs)
        : "memory");
}

bool vemo_hal_debugger_attached(void) {
    // QEMU's gdb stub does not show in the core's debug status register, which this machine
    // does not model: no debugger as far as the firmware can tell.
    return false;
}

void vemo_hal_crash_halt(bool debugger) {
    __asm volatile("cpsid i" : : : "memory");
    if (debugger) __asm volatile("bkpt #0");
    for (;;) __asm volatile("wfi");
}

bool vemo_crash_handler(bool debug) {
    (void)debug;
    return false;
}
