// Queues, and the semaphores and mutexes built on them. Mutexes lend their holder the
// priority of the highest task waiting for them (priority inheritance).
#include <string.h>

#include "kernel_core.h"

using namespace kcore;

namespace {

// Zeroes the whole object first, so count, head, holder, recursion and both waiter lists start
// empty; semaphores and mutexes pass item size 0 and no storage.
void queue_init(KQueueStatic* q, uint8_t type, uint32_t length, uint32_t item_size,
                uint8_t* storage) {
    memset(q, 0, sizeof(*q));
    q->type = type;
    q->length = length;
    q->item_size = item_size;
    q->storage = storage;
}

bool is_mutex(KQueueHandle q) {
    return q->type == KQueueTypeMutex || q->type == KQueueTypeRecursiveMutex;
}

// Copies an item in (send) and wakes a receiver.
void queue_push(KQueueHandle q, const void* item) {
    if (q->item_size) {
        K_ASSERT(item);  // only semaphores (no item size) are sent nothing
        // The free slot follows the last item, wrapping: length 4, head 3, count 2 gives slot 1.
        uint32_t slot = (q->head + q->count) % q->length;
        memcpy(q->storage + slot * q->item_size, item, q->item_size);
    }
    q->count++;
    // The woken receiver re-checks the count in its own loop, so one item wakes one receiver.
    wake_first(&q->receive_waiters);
}

void queue_pop(KQueueHandle q, void* item) {
    // With item size 0 only the count moves, which is how semaphore takes pass a null item.
    if (q->item_size) {
        memcpy(item, q->storage + q->head * q->item_size, q->item_size);
        q->head = (q->head + 1) % q->length;
    }
    q->count--;
    wake_first(&q->send_waiters);
}

// The caller is about to wait for a held mutex: its holder runs at least at its priority.
void inherit_priority(KQueueHandle m) {
    KTaskStatic* holder = m->holder;
    // Only raises, never lowers; called again before each block, since the holder can change
    // between waits.
    if (holder && holder->priority < current_task->priority) {
        set_effective_priority(holder, current_task->priority);
    }
}

// A waiter gave up: the holder keeps only what the remaining waiters lend it. A holder of
// several mutexes keeps its priority until it gives the last one.
void disinherit_after_timeout(KQueueHandle m) {
    KTaskStatic* holder = m->holder;
    // Leaves the holder alone when the mutex is free again or when it holds other mutexes too.
    if (holder == nullptr || m->count > 0 || holder->mutexes_held != 1) return;
    uint32_t wanted = holder->base_priority;
    if (m->receive_waiters.head) {
        // The head waiter is the highest, since block_current queues waiters by priority: base 1
        // with a waiter at 2 keeps the holder at 2.
        uint32_t waiter = owner_task(m->receive_waiters.head)->priority;
        if (waiter > wanted) wanted = waiter;
    }
    if (wanted < holder->priority) set_effective_priority(holder, wanted);
}

}  // namespace

KQueueHandle k_queue_create_static(uint32_t length, uint32_t item_size, uint8_t* storage,
                                   KQueueStatic* queue) {
    K_ASSERT(queue && length > 0 && (item_size == 0 || storage));
    queue_init(queue, KQueueTypeQueue, length, item_size, storage);
    return queue;
}

bool k_queue_send(KQueueHandle q, const void* item, KTick timeout) {
    K_ASSERT(q);
    check_may_block(timeout);
    Critical critical;
    Deadline deadline(timeout);
    // Rechecks after every wake, since another task may take the freed slot first; with timeout 10
    // and a wake at tick 4 that finds the queue full, Deadline lets the send wait only 6 more.
    for (;;) {
        if (q->count < q->length) {
            queue_push(q, item);
            preempt_check();
            return true;
        }
        KTick remaining = 0;
        // Before the scheduler starts no task can block, so a full queue fails at once whatever
        // the timeout.
        if (timeout == 0 || !started || !deadline.remaining(&remaining)) return false;
        block_current(&q->send_waiters, remaining);
    }
}

bool k_queue_send_from_isr(KQueueHandle q, const void* item, bool* switch_due) {
    K_ASSERT(q);
    check_from_isr();
    Critical critical;
    if (q->count >= q->length) return false;
    // Asked before queue_push, whose wake_first takes that first waiter off the list.
    bool higher = woke_higher(&q->receive_waiters);
    queue_push(q, item);
    if (switch_due && higher) *switch_due = true;
    return true;
}

bool k_queue_receive(KQueueHandle q, void* item, KTick timeout) {
    K_ASSERT(q);
    check_may_block(timeout);
    Critical critical;
    Deadline deadline(timeout);
    for (;;) {
        if (q->count > 0) {
            queue_pop(q, item);
            preempt_check();
            return true;
        }
        KTick remaining = 0;
        if (timeout == 0 || !started || !deadline.remaining(&remaining)) return false;
        block_current(&q->receive_waiters, remaining);
    }
}

bool k_queue_receive_from_isr(KQueueHandle q, void* item, bool* switch_due) {
    K_ASSERT(q);
    check_from_isr();
    Critical critical;
    if (q->count == 0) return false;
    bool higher = woke_higher(&q->send_waiters);
    queue_pop(q, item);
    if (switch_due && higher) *switch_due = true;
    return true;
}

uint32_t k_queue_messages_waiting(KQueueHandle q) { return q->count; }
uint32_t k_queue_spaces(KQueueHandle q) { return q->length - q->count; }

void k_queue_reset(KQueueHandle q) {
    K_ASSERT(q);
    Critical critical;
    q->count = 0;
    q->head = 0;
    // Every waiting sender now has room, so all are woken; receivers keep waiting on the empty
    // queue.
    while (wake_first(&q->send_waiters)) {
    }
    if (!k_in_isr()) preempt_check();
}

void k_queue_delete(KQueueHandle q) {
    K_ASSERT(q && q->send_waiters.count == 0 && q->receive_waiters.count == 0);
}

KQueueHandle k_semaphore_create_counting_static(uint32_t max, uint32_t initial,
                                                KQueueStatic* queue) {
    K_ASSERT(queue && max > 0 && initial <= max);
    // Length holds the maximum, count the tokens: a give at the maximum fails.
    queue_init(queue, KQueueTypeCountingSemaphore, max, 0, nullptr);
    queue->count = initial;
    return queue;
}

KQueueHandle k_semaphore_create_binary_static(KQueueStatic* queue) {
    K_ASSERT(queue);
    // Starts empty: count is 0 from queue_init, so the first take waits for a give.
    queue_init(queue, KQueueTypeBinarySemaphore, 1, 0, nullptr);
    return queue;
}

bool k_semaphore_take(KQueueHandle sem, KTick timeout) { return k_queue_receive(sem, nullptr, timeout); }
bool k_semaphore_take_from_isr(KQueueHandle sem, bool* switch_due) {
    return k_queue_receive_from_isr(sem, nullptr, switch_due);
}
bool k_semaphore_give(KQueueHandle sem) {
    // From an interrupt no switch is reported; from a task the timeout is 0, so a give never
    // blocks and fails when full.
    if (k_in_isr()) return k_queue_send_from_isr(sem, nullptr, nullptr);
    return k_queue_send(sem, nullptr, 0);
}
bool k_semaphore_give_from_isr(KQueueHandle sem, bool* switch_due) {
    return k_queue_send_from_isr(sem, nullptr, switch_due);
}

KQueueHandle k_mutex_create_static(KQueueStatic* queue) {
    K_ASSERT(queue);
    queue_init(queue, KQueueTypeMutex, 1, 0, nullptr);
    queue->count = 1;
    return queue;
}

KQueueHandle k_mutex_create_recursive_static(KQueueStatic* queue) {
    K_ASSERT(queue);
    queue_init(queue, KQueueTypeRecursiveMutex, 1, 0, nullptr);
    queue->count = 1;
    return queue;
}

bool k_mutex_take(KQueueHandle m, KTick timeout) {
    K_ASSERT(m && is_mutex(m));
    check_may_block(timeout);
    Critical critical;
    KTaskStatic* self = k_task_current();
    // self != nullptr keeps code running before the scheduler, with no current task, from counting
    // as a recursive holder of a mutex it took.
    if (m->holder == self && self != nullptr && m->count == 0) {
        if (m->type == KQueueTypeRecursiveMutex) {
            m->recursion++;
            return true;
        }
        // A normal mutex taken twice by its holder deadlocks, as on the chip.
    }
    Deadline deadline(timeout);
    bool waited = false;
    for (;;) {
        if (m->count > 0) {
            m->count = 0;
            m->holder = self;
            m->recursion = 0;
            if (self) {
                // The check before the increment lets a task hold at most 255 mutexes at once.
                K_ASSERT(self->mutexes_held < UINT8_MAX);
                self->mutexes_held++;
            }
            return true;
        }
        KTick remaining = 0;
        if (timeout == 0 || !started || !deadline.remaining(&remaining)) {
            // Only a take that waited lent its priority, so only it takes some back.
            if (waited) disinherit_after_timeout(m);
            return false;
        }
        inherit_priority(m);
        waited = true;
        block_current(&m->receive_waiters, remaining);
    }
}

bool k_mutex_give(KQueueHandle m) {
    K_ASSERT(m && is_mutex(m) && !k_in_isr());
    Critical critical;
    KTaskStatic* self = k_task_current();
    if (m->count > 0 || m->holder != self) return false;
    // An inner give of a recursive mutex only counts down; holder and lent priority stay.
    if (m->recursion > 0) {
        m->recursion--;
        return true;
    }
    m->holder = nullptr;
    m->count = 1;
    if (self) {
        if (self->mutexes_held > 0) self->mutexes_held--;
        if (self->mutexes_held == 0) set_effective_priority(self, self->base_priority);
    }
    // Wakes the highest waiter, which takes the mutex in its own loop; preempt_check lets it run
    // at once when it outranks the giver.
    wake_first(&m->receive_waiters);
    preempt_check();
    return true;
}

KTaskHandle k_mutex_holder(KQueueHandle m) { return m->count > 0 ? nullptr : m->holder; }
