// Start-up board support of the simulator.
#include <vemo/hal/vemo_hal.h>

#include <vemo/core/log.h>
#include <vemo/hal/vemo_hal_gpio.h>
#include <vemo/hal/vemo_hal_interrupt.h>
#include <vemo/hal/vemo_hal_pwm.h>
#include <vemo/hal/vemo_hal_random.h>
#include <vemo/hal/vemo_hal_serial.h>

#include <chip/sim_log.h>

void vemo_hal_init_early(void) {
    // Core, clocks, buses, DMA and pins need nothing on the simulated chip.
    vemo_log_print_format(VemoLogLevelInfo, "VemoHalOs", "Init OK");
}

void vemo_hal_init(void) {
    // Serial control puts the log on the ULP UART, which the simulator writes to its log output.
    vemo_hal_random_init();
    vemo_hal_serial_control_init();
    vemo_hal_interrupt_init();
    vemo_hal_gpio_init();
    vemo_hal_pwm_init();
}

int vemo_hal_get_boot_mode(void) { return 0; }
