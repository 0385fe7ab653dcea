// Software timer: runs its callback on the kernel's timer task, once or periodically.
// Every call is for threads only.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <vemo/core/status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemoTimer VemoTimer;

typedef void (*VemoTimerCallback)(void* context);

typedef enum {
    VemoTimerTypeOnce = 0,
    VemoTimerTypePeriodic = 1,
} VemoTimerType;

VemoTimer* vemo_timer_alloc(VemoTimerCallback callback, VemoTimerType type, void* context);
// Deletes the kernel timer and waits until the timer task has let go of it. Not from a
// timer callback.
void vemo_timer_free(VemoTimer* timer);
// (Re)starts with a period of ticks (neither 0 nor VemoWaitForever).
VemoStatus vemo_timer_start(VemoTimer* timer, uint32_t ticks);
VemoStatus vemo_timer_stop(VemoTimer* timer);
bool vemo_timer_is_running(VemoTimer* timer);
// Returns once the timer task has processed every command queued before.
void vemo_timer_flush(void);

#ifdef __cplusplus
}
#endif
