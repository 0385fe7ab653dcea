// Periodic tick of an event loop, served on the loop's thread when no timer fired.
#include <vemo/core/check.h>
#include <vemo/core/event_loop_tick.h>
#include <vemo/core/kernel.h>

#include "event_loop_i.h"

namespace {

// Ticks wrap modulo 2^32, so the elapsed time stays correct across the wrap. For example, prev
// 0xFFFFFFF0 and now 0x5 give 21.
uint32_t tick_remaining(const VemoEventLoop* loop, uint32_t now) {
    const uint32_t elapsed = now - loop->tick.prev_time;
    return elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
}

}  // namespace

void vemo_event_loop_tick_set(VemoEventLoop* loop, uint32_t interval,
                              VemoEventLoopTickCallback callback, void* context) {
    vemo_event_loop_check_owner(loop);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    // The first tick is due one interval after this call.
    loop->tick.prev_time = vemo_get_tick();
}

void vemo_event_loop_tick_prepare(VemoEventLoop* loop) {
    // Restarts the interval from the current tick, but only while a tick is set.
    if (loop->tick.callback) loop->tick.prev_time = vemo_get_tick();
}

uint32_t vemo_event_loop_tick_get_wait_time(const VemoEventLoop* loop) {
    // With no tick set, the tick puts no limit on how long the loop waits.
    if (!loop->tick.callback) return VemoWaitForever;
    return tick_remaining(loop, vemo_get_tick());
}

void vemo_event_loop_process_tick(VemoEventLoop* loop) {
    if (!loop->tick.callback) return;
    if (tick_remaining(loop, vemo_get_tick()) != 0) return;
    // prev_time advances by the interval rather than jumping to now, which keeps the cadence. With
    // interval 10 and prev 0, serving at 13 gives the next due time 20. If the loop is more than
    // one interval behind, the next call fires again right away.
    loop->tick.prev_time += loop->tick.interval;
    // The callback runs after prev_time is updated, so a tick_set made inside the callback is not
    // overwritten.
    loop->tick.callback(loop->tick.callback_context);
}
