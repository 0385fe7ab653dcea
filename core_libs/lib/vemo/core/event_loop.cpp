// Event loop: subscriptions, the waiting list fed by the primitives' links, deferred calls,
// custom events and the run loop. Runs on its owner's thread; only the link notification,
// stop and custom events come from other threads and interrupts.
#include <kernel/kernel.h>
#include <stdlib.h>
#include <vemo/core/check.h>
#include <vemo/core/critical.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/stream_buffer.h>
#include <vemo/core/thread.h>

#include "event_loop_i.h"

#define TAG "VemoEventLoop"

namespace {

// Every raise, clear and wait in this unit uses this notification index. Any other use of the same
// index on the owner's thread would mix its bits with the loop's flags.
constexpr uint32_t kNotifyIndex = 2;

// The loop's thread_id is its VemoThread, and the kernel task handle is the address of that
// thread's container.
KTaskHandle owner_task(const VemoEventLoop* loop) {
    return &static_cast<VemoThread*>(loop->thread_id)->container;
}

// Walks the subscription chain through tree_next, so the cost grows with the number of
// subscriptions. Returns null when the object has no subscription on this loop.
VemoEventLoopItem* tree_find(const VemoEventLoop* loop, const void* object) {
    for (VemoEventLoopItem* item = loop->tree; item; item = item->tree_next) {
        if (item->object == object) return item;
    }
    return nullptr;
}

// Follows a pointer to whichever link points at the item, so removing the head needs no special
// case. Reaching the end without finding the item stops in vemo_check.
void tree_remove(VemoEventLoop* loop, VemoEventLoopItem* item) {
    VemoEventLoopItem** next = &loop->tree;
    while (*next != item) {
        vemo_check(*next);
        next = &(*next)->tree_next;
    }
    *next = item->tree_next;
    item->tree_next = nullptr;
}

// Only the direction bits choose the slot, and flag bits are ignored. For example, In|Edge (0x5)
// masks to 0x1 and gives item_in, while a direction of 0 or 3 stops.
VemoEventLoopItem** link_slot(VemoEventLoopLink* link, VemoEventLoopEvent event) {
    const uint32_t direction = event & VemoEventLoopEventMask;
    vemo_check(direction == VemoEventLoopEventIn || direction == VemoEventLoopEventOut);
    return direction == VemoEventLoopEventIn ? &link->item_in : &link->item_out;
}

// In a critical section. True when the item joined the waiting list and its loop must wake.
bool item_queue_waiting(VemoEventLoopItem* item) {
    VemoEventLoop* loop = item->owner;
    // A second notification that arrives before the loop handles the first neither queues the item
    // twice nor raises the flag again.
    if (loop->waiting_list.contains(item)) return false;
    loop->waiting_list.push_back(item);
    return true;
}

void item_notify(VemoEventLoopItem* item) {
    bool raise;
    {
        vemo::CriticalSection critical;
        raise = item_queue_waiting(item);
    }
    if (raise) vemo_event_loop_raise_flags(item->owner, VemoEventLoopFlagEvent);
}

// Detaches a subscription from its object and the loop; the caller frees it unless it is
// the running one.
void item_detach(VemoEventLoop* loop, VemoEventLoopItem* item) {
    vemo::CriticalSection critical;
    tree_remove(loop, item);
    // The link must still point at this item. Clearing it means the primitive's later
    // notifications find no item, so a detached subscription is never queued again.
    VemoEventLoopItem** slot = link_slot(item->contract->get_link(item->object), item->event);
    vemo_check(*slot == item);
    *slot = nullptr;
    // Drops any notification already queued, so the detached item is not dispatched later.
    if (loop->waiting_list.contains(item)) loop->waiting_list.remove(item);
}

void item_unsubscribe(VemoEventLoop* loop, VemoEventLoopItem* item) {
    item_detach(loop, item);
    // While its callback runs, the item is still read by item_dispatch and process_waiting_list.
    // The null owner marks it, and process_waiting_list frees it once the callback returns.
    if (loop->current_item == item) {
        item->owner = nullptr;
    } else {
        free(item);
    }
}

VemoEventLoopProcessStatus item_dispatch(VemoEventLoopItem* item) {
    // Edge items fire once per dequeue without asking the object's level.
    if (item->event & VemoEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
        return VemoEventLoopProcessStatusComplete;
    }
    // The condition may have lapsed between the notification and this dispatch. In that case no
    // callback runs.
    if (!item->contract->get_level(item->object, item->event)) {
        return VemoEventLoopProcessStatusComplete;
    }
    item->callback(item->object, item->callback_context);
    // Unsubscribed in its callback: the object may be gone already, do not ask it.
    if (!item->owner) return VemoEventLoopProcessStatusFreeLater;
    // If the level still holds after the callback, the item is queued again at the back, so other
    // subscriptions get a turn first.
    return item->contract->get_level(item->object, item->event)
               ? VemoEventLoopProcessStatusIncomplete
               : VemoEventLoopProcessStatusComplete;
}

// One subscription per wake-up, so timers and deferred work get their turn in between.
void process_waiting_list(VemoEventLoop* loop) {
    VemoEventLoopItem* item;
    {
        vemo::CriticalSection critical;
        item = loop->waiting_list.pop_front();
    }
    if (!item) return;

    loop->current_item = item;
    // Detached before the callback, so a notification raised during the callback cannot queue it
    // again. Its null owner marks it for freeing afterwards.
    if (item->event & VemoEventLoopEventFlagOnce) {
        // Running now, so it is freed only after its callback.
        item_detach(loop, item);
        item->owner = nullptr;
    }

    VemoEventLoopProcessStatus status = item_dispatch(item);

    loop->current_item = nullptr;
    // A null owner covers both Once items and items unsubscribed inside their own callback. It
    // overrides whatever status dispatch returned.
    if (!item->owner) status = VemoEventLoopProcessStatusFreeLater;

    if (status == VemoEventLoopProcessStatusIncomplete) {
        item_notify(item);
    } else if (status == VemoEventLoopProcessStatusFreeLater) {
        free(item);
    }

    bool more;
    {
        vemo::CriticalSection critical;
        more = !loop->waiting_list.empty();
    }
    // Several notifications merge into one Event flag bit. For example, three items queued before
    // a wake-up leave one bit, so each pass handles one item and raises the bit again while the
    // list is not empty.
    if (more) vemo_event_loop_raise_flags(loop, VemoEventLoopFlagEvent);
}

void process_pending_queue(VemoEventLoop* loop) {
    // Calls pended by a pending call run in the same pass.
    while (VemoEventLoopPendingQueueItem* pending = loop->pending_queue.oldest) {
        loop->pending_queue.oldest = pending->next;
        if (!loop->pending_queue.oldest) loop->pending_queue.newest = nullptr;
        // Callback and context are copied out because the entry is freed before the call.
        VemoEventLoopPendingCallback callback = pending->callback;
        void* context = pending->context;
        free(pending);
        callback(context);
    }
}

void process_custom_events(VemoEventLoop* loop) {
    // Without a callback the bits stay stored. Registering the callback later raises the Custom
    // flag if any are present.
    if (!loop->custom.callback) return;
    uint32_t events;
    {
        vemo::CriticalSection critical;
        // The bits are read and zeroed together, so bits ORed in from interrupts afterwards wait
        // for the next call rather than being lost. A set that lands after the flag was taken but
        // before this read is delivered now, and its own raised flag later calls the callback with
        // 0.
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

// Work left over from a previous run (its stop dropped the other bits of that wake-up) must
// not wait for an unrelated wake-up.
void raise_leftover_work(VemoEventLoop* loop) {
    uint32_t flags = 0;
    {
        vemo::CriticalSection critical;
        if (!loop->waiting_list.empty()) flags |= VemoEventLoopFlagEvent;
        if (loop->custom.callback && loop->custom.events) flags |= VemoEventLoopFlagCustom;
    }
    if (!loop->timer_queue.empty()) flags |= VemoEventLoopFlagTimer;
    // The pending queue is only touched on the owner's thread (pend_callback checks the owner), so
    // it is read outside the critical section.
    if (loop->pending_queue.oldest) flags |= VemoEventLoopFlagPending;
    if (flags) vemo_event_loop_raise_flags(loop, flags);
}

}  // namespace

void vemo_event_loop_raise_flags(VemoEventLoop* loop, uint32_t flags) {
    KTaskHandle task = owner_task(loop);
    if (vemo_kernel_is_irq_or_masked()) {
        bool switch_due = false;
        // KNotifySetBits ORs the flags in, so raises made before the loop wakes merge into one
        // wake-up. In an interrupt, the yield switches tasks at once if the notify woke a task
        // that should run.
        k_notify_from_isr(task, kNotifyIndex, flags, KNotifySetBits, &switch_due);
        k_yield_from_isr(switch_due);
    } else {
        k_notify(task, kNotifyIndex, flags, KNotifySetBits);
    }
}

// The loop must be non-null, the caller must not be in an interrupt or masked section, and the
// caller must be the owner's thread.
void vemo_event_loop_check_owner(const VemoEventLoop* loop) {
    vemo_check(loop);
    vemo_check(!vemo_kernel_is_irq_or_masked());
    vemo_check(vemo_thread_get_current_id() == loop->thread_id);
}

void vemo_event_loop_link_notify(VemoEventLoopLink* link, VemoEventLoopEvent event) {
    vemo_check(link);
    // The whole step in the critical section: once it ends, the owner may unsubscribe and free
    // the loop, so nothing of it is read afterwards. A switch the wake-up makes due happens
    // when the section ends.
    vemo::CriticalSection critical;
    // Subscribe and detach write the slot inside a critical section too, so the read here cannot
    // see a half-made change.
    VemoEventLoopItem* item = *link_slot(link, event);
    // With no subscription the notification is dropped. Level subscriptions catch up on state that
    // is already present by checking get_level when they subscribe.
    if (item && item_queue_waiting(item)) vemo_event_loop_raise_flags(item->owner, VemoEventLoopFlagEvent);
}

VemoEventLoop* vemo_event_loop_alloc(void) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    // The loop binds to the calling thread, which becomes the only one allowed to run it and
    // subscribe on it.
    VemoThread* thread = vemo_thread_get_current();
    vemo_check(thread);

    auto* loop = static_cast<VemoEventLoop*>(malloc(sizeof(VemoEventLoop)));
    loop->thread_id = thread;
    loop->state = VemoEventLoopStateStopped;

    // A previous user of the index may have left bits behind.
    k_notify_clear_state(&thread->container, kNotifyIndex);
    k_notify_clear_bits(&thread->container, kNotifyIndex, 0xFFFFFFFFu);

    // A handler the thread already has is kept. In that case an Exit signal does not stop this
    // loop.
    if (!vemo_thread_get_signal_callback(thread)) {
        vemo_thread_set_signal_callback(thread, vemo_event_loop_signal_callback, loop);
    }
    return loop;
}

void vemo_event_loop_free(VemoEventLoop* loop) {
    vemo_event_loop_check_owner(loop);
    vemo_check(loop->state == VemoEventLoopStateStopped);

    vemo_event_loop_process_timer_queue(loop);
    // Timer requests still queued are handled first, and then no timer may remain on the list.
    vemo_check(loop->timer_list.empty());
    {
        vemo::CriticalSection critical;
        vemo_check(loop->waiting_list.empty());
        // A subscription left behind would leave its object's link pointing at freed memory.
        vemo_check(loop->tree == nullptr);
    }

    auto* thread = static_cast<VemoThread*>(loop->thread_id);
    // The handler is cleared only when it is this loop's own, so a handler installed by someone
    // else stays.
    if (vemo_thread_get_signal_callback(thread) == vemo_event_loop_signal_callback &&
        thread->signal_context == loop) {
        vemo_thread_set_signal_callback(thread, nullptr, nullptr);
    }

    // Deferred calls still queued are freed without ever running.
    while (VemoEventLoopPendingQueueItem* pending = loop->pending_queue.oldest) {
        loop->pending_queue.oldest = pending->next;
        free(pending);
    }

    uint32_t leftover = 0;
    // A zero-timeout wait reads and clears whatever flags are left. They are logged at debug level
    // only when nonzero.
    if (k_notify_wait(kNotifyIndex, 0, 0xFFFFFFFFu, &leftover, 0) && leftover) {
        vemo_log_print_format(VemoLogLevelDebug, TAG, "Some events were not processed: 0x%lx",
                              static_cast<unsigned long>(leftover));
    }
    free(loop);
}

void vemo_event_loop_run(VemoEventLoop* loop) {
    vemo_event_loop_check_owner(loop);
    // Not from one of its own callbacks.
    vemo_check(loop->state == VemoEventLoopStateStopped);

    vemo_event_loop_tick_prepare(loop);
    loop->state = VemoEventLoopStateRunning;
    // A stop that ended a previous run dropped the other bits of its wake-up, so the queued work
    // is flagged again here.
    raise_leftover_work(loop);

    while (true) {
        uint32_t timer_wait = vemo_event_loop_timer_get_wait_time(loop);
        uint32_t tick_wait = vemo_event_loop_tick_get_wait_time(loop);
        // Sleeps until the earlier deadline. For example, a timer due in 30 ticks and a tick due
        // in 100 give a wait of 30.
        uint32_t wait = timer_wait < tick_wait ? timer_wait : tick_wait;

        uint32_t flags = 0;
        // A false result means the wait timed out with no flag raised, so only the timer and tick
        // step below runs.
        if (k_notify_wait(kNotifyIndex, 0, VEMO_EVENT_LOOP_FLAG_ALL, &flags, wait)) {
            // Stop returns at once and discards the other bits of this wake-up. A stop raised
            // while the loop is not running stays set, so the next run returns on its first
            // wake-up.
            if (flags & VemoEventLoopFlagStop) {
                loop->state = VemoEventLoopStateStopped;
                return;
            }
            if (flags & VemoEventLoopFlagEvent) process_waiting_list(loop);
            if (flags & VemoEventLoopFlagTimer) vemo_event_loop_process_timer_queue(loop);
            if (flags & VemoEventLoopFlagPending) process_pending_queue(loop);
            if (flags & VemoEventLoopFlagCustom) process_custom_events(loop);
        }

        // At most one expired timer fires per iteration. The tick runs only in an iteration where
        // no timer fired.
        if (!vemo_event_loop_process_expired_timer(loop)) vemo_event_loop_process_tick(loop);
    }
}

void vemo_event_loop_stop(VemoEventLoop* loop) {
    vemo_check(loop);
    vemo_event_loop_raise_flags(loop, VemoEventLoopFlagStop);
}

bool vemo_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    // Only Exit is handled, by stopping the loop. Any other signal returns false.
    if (signal != VemoSignalExit) return false;
    vemo_event_loop_stop(static_cast<VemoEventLoop*>(context));
    return true;
}

void vemo_event_loop_object_subscribe(VemoEventLoop* loop, void* object,
                                      const VemoEventLoopContract* contract,
                                      VemoEventLoopEvent event, VemoEventLoopEventCallback callback,
                                      void* context) {
    vemo_event_loop_check_owner(loop);
    vemo_check(object);
    vemo_check(contract);
    vemo_check(callback);
    const uint32_t direction = event & VemoEventLoopEventMask;
    vemo_check(direction == VemoEventLoopEventIn || direction == VemoEventLoopEventOut);

    auto* item = static_cast<VemoEventLoopItem*>(malloc(sizeof(VemoEventLoopItem)));
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;

    bool raise = false;
    {
        vemo::CriticalSection critical;
        // At most one subscription per object on a loop. Subscribing to the second direction of an
        // object that is already subscribed stops here.
        vemo_check(!tree_find(loop, object));
        VemoEventLoopItem** slot = link_slot(contract->get_link(object), event);
        // The direction's slot must be free, so each direction of an object is watched by at most
        // one loop.
        vemo_check(*slot == nullptr);
        item->tree_next = loop->tree;
        loop->tree = item;
        *slot = item;
        // What is already there would otherwise wait for the next change of the object.
        if (!(event & VemoEventLoopEventFlagEdge) && contract->get_level(object, event)) {
            raise = item_queue_waiting(item);
        }
    }
    // The flag is raised after the critical section ends, as in item_notify.
    if (raise) vemo_event_loop_raise_flags(loop, VemoEventLoopFlagEvent);
}

void vemo_event_loop_subscribe_message_queue(VemoEventLoop* loop, VemoMessageQueue* queue,
                                             VemoEventLoopEvent event,
                                             VemoEventLoopEventCallback callback, void* context) {
    vemo_event_loop_object_subscribe(loop, queue, &vemo_message_queue_event_loop_contract, event,
                                     callback, context);
}

void vemo_event_loop_subscribe_stream_buffer(VemoEventLoop* loop, VemoStreamBuffer* buffer,
                                             VemoEventLoopEvent event,
                                             VemoEventLoopEventCallback callback, void* context) {
    vemo_event_loop_object_subscribe(loop, buffer, &vemo_stream_buffer_event_loop_contract, event,
                                     callback, context);
}

void vemo_event_loop_subscribe_semaphore(VemoEventLoop* loop, VemoSemaphore* semaphore,
                                         VemoEventLoopEvent event,
                                         VemoEventLoopEventCallback callback, void* context) {
    vemo_event_loop_object_subscribe(loop, semaphore, &vemo_semaphore_event_loop_contract, event,
                                     callback, context);
}

void vemo_event_loop_unsubscribe(VemoEventLoop* loop, void* object) {
    vemo_event_loop_check_owner(loop);
    VemoEventLoopItem* item;
    {
        vemo::CriticalSection critical;
        item = tree_find(loop, object);
    }
    // Unsubscribing an object that has no subscription on this loop stops.
    vemo_check(item);
    item_unsubscribe(loop, item);
}

bool vemo_event_loop_is_subscribed(VemoEventLoop* loop, void* object) {
    vemo_event_loop_check_owner(loop);
    // The chain is read inside a critical section because subscribe and detach change it there.
    vemo::CriticalSection critical;
    return tree_find(loop, object) != nullptr;
}

void vemo_event_loop_pend_callback(VemoEventLoop* loop, VemoEventLoopPendingCallback callback,
                                   void* context) {
    vemo_event_loop_check_owner(loop);
    vemo_check(callback);
    auto* pending =
        static_cast<VemoEventLoopPendingQueueItem*>(malloc(sizeof(VemoEventLoopPendingQueueItem)));
    pending->callback = callback;
    pending->context = context;
    if (loop->pending_queue.newest) {
        loop->pending_queue.newest->next = pending;
    } else {
        loop->pending_queue.oldest = pending;
    }
    loop->pending_queue.newest = pending;
    // Even when called from inside a pending callback, raising the flag ensures a later wake-up
    // sees the queue.
    vemo_event_loop_raise_flags(loop, VemoEventLoopFlagPending);
}

void vemo_event_loop_set_custom_event_callback(VemoEventLoop* loop,
                                               VemoEventLoopCustomCallback callback,
                                               void* context) {
    vemo_event_loop_check_owner(loop);
    vemo_check(callback);
    bool stored;
    {
        vemo::CriticalSection critical;
        loop->custom.callback = callback;
        loop->custom.context = context;
        // Bits stored before registration would otherwise sit until the next set_custom_event.
        stored = loop->custom.events != 0;
    }
    if (stored) vemo_event_loop_raise_flags(loop, VemoEventLoopFlagCustom);
}

void vemo_event_loop_set_custom_event(VemoEventLoop* loop, uint32_t events) {
    vemo_check(loop);
    {
        vemo::CriticalSection critical;
        // The OR happens inside a critical section so that bits set at the same moment from an
        // interrupt are not lost. No callback is needed yet, because the bits are kept until one
        // is registered.
        loop->custom.events = loop->custom.events | events;
    }
    vemo_event_loop_raise_flags(loop, VemoEventLoopFlagCustom);
}
