// Periodic tick of an event loop: a callback on the loop's thread every interval ticks,
// served only in iterations where no timer fired.
#pragma once

#include <stdint.h>
#include <vemo/core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VemoEventLoopTickCallback)(void* context);

// Owner only. A null callback removes the tick.
void vemo_event_loop_tick_set(VemoEventLoop* loop, uint32_t interval,
                              VemoEventLoopTickCallback callback, void* context);

#ifdef __cplusplus
}
#endif
