// Kernel layer of the runtime: interrupt state, scheduler lock, ticks and delays.
// The only runtime unit besides threads and primitives that talks to platform/kernel.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VemoWaitForever 0xFFFFFFFFu

// True in an interrupt handler, or with interrupts masked while the scheduler has started.
bool vemo_kernel_is_irq_or_masked(void);
// True when the scheduler runs (not before start, not while suspended).
bool vemo_kernel_is_running(void);
// 0: was running and is now suspended; 1: already suspended; -1: scheduler not started.
int32_t vemo_kernel_lock(void);
// Restores a vemo_kernel_lock result (1 suspends, 0 resumes); returns it, or -1.
int32_t vemo_kernel_restore_lock(int32_t lock);
uint32_t vemo_kernel_get_tick_frequency(void);
uint32_t vemo_ms_to_ticks(uint32_t milliseconds);
uint32_t vemo_get_tick(void);
void vemo_delay_tick(uint32_t ticks);
void vemo_delay_ms(uint32_t milliseconds);
void vemo_delay_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif
