// Timers of an event loop. Start, stop and free only queue a request; the loop applies the
// queue on its own thread, so the timer list is never touched from elsewhere.
#include <stdlib.h>
#include <vemo/core/check.h>
#include <vemo/core/event_loop_timer.h>
#include <vemo/core/kernel.h>

#include "event_loop_i.h"

namespace {

// Tick arithmetic wraps modulo 2^32.
uint32_t remaining_time(const VemoEventLoopTimer* timer, uint32_t now) {
    const uint32_t elapsed = now - timer->start_time;
    return elapsed >= timer->interval ? 0 : timer->interval - elapsed;
}

// Equal remaining times keep insertion order: walk from the back, stop at the first that
// is not later than the new one.
void timer_list_insert(VemoEventLoop* loop, VemoEventLoopTimer* timer) {
    // One "now" is used for the whole walk, so every timer is compared at the same instant.
    const uint32_t now = vemo_get_tick();
    const uint32_t remaining = remaining_time(timer, now);
    VemoEventLoopTimer* position = loop->timer_list.tail;
    // Example: the remaining times are 10, 20 and 20, and a new timer has 20. The walk stops at
    // the last 20 because it is not later, and the new timer goes behind it. Position ends null
    // when every listed timer is later than the new one.
    while (position && remaining_time(position, now) > remaining) {
        position = position->timer_links.prev;
    }
    loop->timer_list.insert_after(position, timer);
}

void timer_request(VemoEventLoopTimer* timer, VemoEventLoopTimerRequest request) {
    vemo_check(timer);
    VemoEventLoop* loop = timer->owner;
    vemo_event_loop_check_owner(loop);
    vemo_check(timer->request != VemoEventLoopTimerRequestFree);

    // Only the last request counts.
    if (timer->request != VemoEventLoopTimerRequestNone) loop->timer_queue.remove(timer);
    timer->request = request;
    loop->timer_queue.push_back(timer);
    // Raising the timer flag tells the loop to apply the queue on its own thread.
    vemo_event_loop_raise_flags(loop, VemoEventLoopFlagTimer);
}

}  // namespace

VemoEventLoopTimer* vemo_event_loop_timer_alloc(VemoEventLoop* loop,
                                                VemoEventLoopTimerCallback callback,
                                                VemoEventLoopTimerType type, void* context) {
    vemo_event_loop_check_owner(loop);
    vemo_check(callback);
    vemo_check(type == VemoEventLoopTimerTypeOnce || type == VemoEventLoopTimerTypePeriodic);

    // Only the owner, callback, context and periodic fields are set here; a start request fills
    // the interval and start time.
    auto* timer = static_cast<VemoEventLoopTimer*>(malloc(sizeof(VemoEventLoopTimer)));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == VemoEventLoopTimerTypePeriodic;
    return timer;
}

void vemo_event_loop_timer_start(VemoEventLoopTimer* timer, uint32_t interval) {
    vemo_check(timer);
    vemo_check(timer->request != VemoEventLoopTimerRequestFree);
    // The new interval is kept aside, so an active timer keeps its current interval until the loop
    // applies the start.
    timer->next_interval = interval;
    timer_request(timer, VemoEventLoopTimerRequestStart);
}

void vemo_event_loop_timer_stop(VemoEventLoopTimer* timer) {
    timer_request(timer, VemoEventLoopTimerRequestStop);
}

void vemo_event_loop_timer_free(VemoEventLoopTimer* timer) {
    timer_request(timer, VemoEventLoopTimerRequestFree);
}

bool vemo_event_loop_timer_is_running(VemoEventLoopTimer* timer) {
    vemo_check(timer);
    vemo_event_loop_check_owner(timer->owner);
    // This reflects only applied requests: straight after start, it stays false until the loop
    // processes the queue.
    return timer->active;
}

uint32_t vemo_event_loop_timer_get_remaining_time(VemoEventLoopTimer* timer) {
    vemo_check(timer);
    vemo_event_loop_check_owner(timer->owner);
    // An inactive timer reports 0 remaining.
    return timer->active ? remaining_time(timer, vemo_get_tick()) : 0;
}

uint32_t vemo_event_loop_timer_get_wait_time(const VemoEventLoop* loop) {
    // The list is ordered by remaining time, so the head alone gives the shortest wait.
    const VemoEventLoopTimer* first = loop->timer_list.head;
    return first ? remaining_time(first, vemo_get_tick()) : VemoWaitForever;
}

void vemo_event_loop_process_timer_queue(VemoEventLoop* loop) {
    while (VemoEventLoopTimer* timer = loop->timer_queue.pop_front()) {
        // The timer is taken out of the list before any request is applied. This way a restart
        // re-inserts it in the right place, and stop or free leaves no link behind.
        if (timer->active) loop->timer_list.remove(timer);

        switch (timer->request) {
            case VemoEventLoopTimerRequestStart:
                timer->active = true;
                timer->interval = timer->next_interval;
                // The interval counts from when the loop applies the start, not from when start
                // was called.
                timer->start_time = vemo_get_tick();
                timer->request = VemoEventLoopTimerRequestNone;
                timer_list_insert(loop, timer);
                break;
            case VemoEventLoopTimerRequestStop:
                timer->active = false;
                timer->request = VemoEventLoopTimerRequestNone;
                break;
            case VemoEventLoopTimerRequestFree:
                // The timer is already out of both the queue and the list, so nothing refers to it
                // after the free.
                free(timer);
                break;
            default:
                vemo_crash("Timer queued without a request");
        }
    }
}

bool vemo_event_loop_process_expired_timer(VemoEventLoop* loop) {
    VemoEventLoopTimer* timer = loop->timer_list.head;
    // Only the head is checked, so at most one timer fires per call; the return value says whether
    // one did.
    if (!timer) return false;

    const uint32_t now = vemo_get_tick();
    const uint32_t elapsed = now - timer->start_time;
    // Example: start_time 0, interval 100, now 99 gives elapsed 99, which is not yet due.
    if (elapsed < timer->interval) return false;
    // A pending stop or free wins over an expiry that has not been handled yet, and the queue
    // applies it next.
    if (timer->request == VemoEventLoopTimerRequestStop ||
        timer->request == VemoEventLoopTimerRequestFree) {
        return false;
    }

    loop->timer_list.remove(timer);
    if (timer->periodic) {
        // Missed periods are skipped, not replayed.
        timer->start_time +=
            timer->interval ? (elapsed / timer->interval) * timer->interval : elapsed;
        timer_list_insert(loop, timer);
    } else {
        timer->active = false;
    }
    // The callback runs after the list is updated, so a start, stop or free issued inside it only
    // queues against a consistent list.
    timer->callback(timer->context);
    return true;
}
