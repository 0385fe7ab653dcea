// Start-up board support of the simulator.
#include <vemo/hal/vemo_hal.h>

#include <vemo/core/log.h>
#include <vemo/hal/vemo_hal_interrupt.h>

#include "sim_log.h"

void vemo_hal_init_early(void) {
    // Core, clocks, buses, DMA and pins need nothing on the simulated chip.
    vemo_log_print_format(VemoLogLevelInfo, "VemoHalOs", "Init OK");
}

void vemo_hal_init(void) {
    sim_log_attach();
    vemo_hal_interrupt_init();
}

int vemo_hal_get_boot_mode(void) { return 0; }
