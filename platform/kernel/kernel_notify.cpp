// Task notifications: one value and pending state per index and task.
#include "kernel_core.h"

using namespace kcore;

namespace {
// Per index: None when idle, Waiting while the task waits in k_notify_wait, Received once a
// notification arrived and was not yet consumed.
enum : uint8_t { NotifyNone = 0, NotifyWaiting = 1, NotifyReceived = 2 };

uint32_t notify_common(KTaskHandle task, uint32_t index, uint32_t bits, KNotifyAction action) {
    K_ASSERT(task != nullptr && index < K_NOTIFY_INDEXES);
    if (action == KNotifySetBits) task->notify_value[index] |= bits;
    uint8_t previous = task->notify_state[index];
    task->notify_state[index] = NotifyReceived;
    // Wakes only a task waiting on this very index; a task blocked on another index or on another
    // object stays blocked, though this index is still marked Received.
    if (previous == NotifyWaiting && task->state == KTaskStateBlocked &&
        task->wait_index == index) {
        // Takes the task's state item off whatever list holds it before the wake.
        list_remove(&task->state_item);
        wake(task, true);
    }
    return task->notify_value[index];
}
}  // namespace

uint32_t k_notify(KTaskHandle task, uint32_t index, uint32_t bits, KNotifyAction action) {
    Critical critical;
    uint32_t value = notify_common(task, index, bits, action);
    // The notified task may now outrank the caller.
    preempt_check();
    return value;
}

uint32_t k_notify_from_isr(KTaskHandle task, uint32_t index, uint32_t bits, KNotifyAction action,
                           bool* switch_due) {
    check_from_isr();
    Critical critical;
    uint32_t value = notify_common(task, index, bits, action);
    // No switch from an interrupt: the caller learns through *switch_due, which is only ever set
    // here, never cleared, so one flag can gather several calls.
    if (switch_due && current_task && task->state == KTaskStateReady &&
        task->priority > current_task->priority) {
        *switch_due = true;
    }
    return value;
}

bool k_notify_wait(uint32_t index, uint32_t bits_clear_on_entry, uint32_t bits_clear_on_exit,
                   uint32_t* value, KTick timeout) {
    K_ASSERT(index < K_NOTIFY_INDEXES && in_task_context());
    check_may_block(timeout);
    Critical critical;
    KTaskStatic* self = current_task;
    // A notification that arrived before the call is taken at once, with no clearing on entry and
    // no blocking.
    if (self->notify_state[index] != NotifyReceived) {
        self->notify_value[index] &= ~bits_clear_on_entry;
        self->notify_state[index] = NotifyWaiting;
        // With a zero timeout the index is marked Waiting and reset below without blocking, so the
        // call only polls.
        if (timeout > 0) {
            self->wait_index = static_cast<uint8_t>(index);
            block_current(nullptr, timeout);
        }
    }
    // Reads the state rather than block_current's result, so a notification that arrives as the
    // time runs out still counts.
    bool received = self->notify_state[index] == NotifyReceived;
    if (value) *value = self->notify_value[index];
    if (received) self->notify_value[index] &= ~bits_clear_on_exit;
    self->notify_state[index] = NotifyNone;
    return received;
}

bool k_notify_clear_state(KTaskHandle task, uint32_t index) {
    Critical critical;
    if (task == nullptr) task = current_task;
    K_ASSERT(task && index < K_NOTIFY_INDEXES);
    // Clears only a pending Received; a Waiting state is left as it is.
    bool was = task->notify_state[index] == NotifyReceived;
    if (was) task->notify_state[index] = NotifyNone;
    return was;
}

uint32_t k_notify_clear_bits(KTaskHandle task, uint32_t index, uint32_t bits) {
    Critical critical;
    if (task == nullptr) task = current_task;
    K_ASSERT(task && index < K_NOTIFY_INDEXES);
    uint32_t before = task->notify_value[index];
    task->notify_value[index] &= ~bits;
    return before;
}
