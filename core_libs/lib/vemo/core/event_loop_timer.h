// Timers of an event loop: callbacks on the loop's thread after an interval, once or
// periodically. Requests take effect when the loop next applies them; the last one counts.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <vemo/core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemoEventLoopTimer VemoEventLoopTimer;

typedef void (*VemoEventLoopTimerCallback)(void* context);

typedef enum {
    VemoEventLoopTimerTypeOnce = 0,
    VemoEventLoopTimerTypePeriodic = 1,
} VemoEventLoopTimerType;

typedef enum {
    VemoEventLoopTimerRequestNone = 0,
    VemoEventLoopTimerRequestStart = 1,
    VemoEventLoopTimerRequestStop = 2,
    VemoEventLoopTimerRequestFree = 3,
} VemoEventLoopTimerRequest;

// All owner only.
VemoEventLoopTimer* vemo_event_loop_timer_alloc(VemoEventLoop* loop,
                                                VemoEventLoopTimerCallback callback,
                                                VemoEventLoopTimerType type, void* context);
// (Re)starts; the interval counts from the moment the loop applies the request.
void vemo_event_loop_timer_start(VemoEventLoopTimer* timer, uint32_t interval);
void vemo_event_loop_timer_stop(VemoEventLoopTimer* timer);
// The memory goes when the loop applies the request; the timer must not be used after.
void vemo_event_loop_timer_free(VemoEventLoopTimer* timer);
// Changes only when the loop applies a request or a one-shot timer fires.
bool vemo_event_loop_timer_is_running(VemoEventLoopTimer* timer);
// Ticks until the timer fires (0 when due or not running).
uint32_t vemo_event_loop_timer_get_remaining_time(VemoEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
