// Start-up board support of the qemu board.
#include <vemo/hal/vemo_hal.h>

#include <vemo/core/log.h>
#include <vemo/hal/vemo_hal_gpio.h>
#include <vemo/hal/vemo_hal_interrupt.h>
#include <vemo/hal/vemo_hal_pwm.h>
#include <vemo/hal/vemo_hal_serial.h>

#include "qemu_fault_trigger.h"

void vemo_hal_init_early(void) {
    // Clocks and the log UART were set up by the reset handler; no DMA, nothing to route.
    vemo_log_print_format(VemoLogLevelInfo, "VemoHalOs", "Init OK");
}

void vemo_hal_init(void) {
    vemo_hal_serial_control_init();
    vemo_hal_interrupt_init();
    vemo_hal_gpio_init();
    vemo_hal_pwm_init();
    qemu_fault_trigger_start();
}

int vemo_hal_get_boot_mode(void) { return 0; }
