// Semaphore: binary (max_count 1) or counting. Release and zero-timeout acquire also work in
// interrupts. Event loops can watch it: In while tokens are available, Out while there is room.
#pragma once

#include <stdint.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemoSemaphore VemoSemaphore;

extern const VemoEventLoopContract vemo_semaphore_event_loop_contract;

// max_count non-zero and not below initial_count.
VemoSemaphore* vemo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void vemo_semaphore_free(VemoSemaphore* semaphore);
// In an interrupt only with timeout 0 (else VemoStatusErrorParameter).
VemoStatus vemo_semaphore_acquire(VemoSemaphore* semaphore, uint32_t timeout);
// VemoStatusErrorResource when already full.
VemoStatus vemo_semaphore_release(VemoSemaphore* semaphore);
uint32_t vemo_semaphore_get_count(VemoSemaphore* semaphore);
uint32_t vemo_semaphore_get_space(VemoSemaphore* semaphore);

#ifdef __cplusplus
}
#endif
