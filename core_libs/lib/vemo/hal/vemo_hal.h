// Board contract for start-up. Each board (targets/<board>/vemo_hal) implements it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Before the scheduler: core, clocks, buses, DMA, pins, then the tick support.
void vemo_hal_init_early(void);
// On the Init thread: memory pool, clocks, random numbers, serial control, interrupts,
// pins, PWM, then the TLS library's platform layer.
void vemo_hal_init(void);
int vemo_hal_get_boot_mode(void);

#ifdef __cplusplus
}
#endif
