// Simulator side of the crash path: no registers to read, no debugger, and the halt ends
// the process with the crash status so that whoever ran the simulator sees it.
#include <vemo/hal/vemo_hal_crash.h>

#include <chip/sim_chip.h>
#include <vemo/core/check.h>

void vemo_hal_crash_save_registers(uint32_t regs[13]) {
    // The host's registers mean nothing on the chip: r0..r11 read 0, lr keeps the caller's.
    for (uint32_t i = 0; i < 12; i++) {
        regs[i] = 0;
    }
}

bool vemo_hal_debugger_attached(void) {
    return false;
}

void vemo_hal_crash_halt(bool debugger) {
    (void)debugger;
    sim_exit_crashed();
}

bool vemo_crash_handler(bool debug) {
    (void)debug;
    return false;
}
