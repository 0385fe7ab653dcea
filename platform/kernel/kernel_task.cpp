// Tasks: creation from caller memory, deletion, suspension, queries and snapshots.
#include <string.h>

#include "kernel_core.h"

using namespace kcore;

// Zeroes the control block and points each list item back at it. Task numbers count up from 1
// under the critical section. The task is ready at once and preempts the creator if it is higher
// and the scheduler has started.
KTaskHandle k_task_create_static(KTaskFunction entry, const char* name, uint32_t stack_words,
                                 void* parameter, uint32_t priority, uint32_t* stack,
                                 KTaskStatic* tcb) {
    K_ASSERT(entry && tcb && stack && stack_words > 0 && priority < K_MAX_PRIORITIES);
    K_ASSERT(!k_in_isr());
    memset(tcb, 0, sizeof(*tcb));
    tcb->state_item.owner = tcb;
    tcb->event_item.owner = tcb;
    tcb->all_item.owner = tcb;
    copy_name(tcb->name, name);
    tcb->priority = priority;
    // The base priority stays fixed while set_effective_priority changes priority.
    tcb->base_priority = static_cast<uint8_t>(priority);
    tcb->entry = entry;
    tcb->parameter = parameter;
    tcb->stack = stack;
    tcb->stack_words = stack_words;
    Critical critical;
    static uint32_t task_number_next = 1;
    tcb->task_number = task_number_next++;
    port_task_init(tcb);
    list_append(&all_tasks, &tcb->all_item);
    if (first_task == nullptr) first_task = tcb;
    make_ready(tcb);
    preempt_check();
    return tcb;
}

// A null handle means the calling task. Deleting the idle task trips the assertion.
void k_task_delete(KTaskHandle task) {
    K_ASSERT(!k_in_isr());
    Critical critical;
    if (task == nullptr) task = current_task;
    K_ASSERT(task != nullptr && task != idle_task);
    list_remove(&task->state_item);
    list_remove(&task->event_item);
    list_remove(&task->all_item);
    task->state = KTaskStateDeleted;
    if (first_task == task) first_task = nullptr;
    // Deleting the running task leaves without switch_to: no stack check, no saved depth. Its
    // final cycles are charged here instead.
    if (started && task == current_task) {
        K_ASSERT(suspend_nesting == 0 && critical_nesting == 1);
        KTaskStatic* next = highest_ready();
        uint64_t now = port_cycles();
        task->runtime += now - last_switch_cycles;
        last_switch_cycles = now;
        current_task = next;
        next->state = KTaskStateRunning;
        port_switch_and_exit(next);
    }
    port_task_destroy(task);
}

// The task leaves any event wait and any delay, so after k_task_resume it is ready whatever its
// timeout was. Suspending oneself switches away.
void k_task_suspend(KTaskHandle task) {
    K_ASSERT(!k_in_isr());
    Critical critical;
    if (task == nullptr) task = current_task;
    K_ASSERT(task != nullptr);
    list_remove(&task->event_item);
    list_append(&suspended_list, &task->state_item);
    task->state = KTaskStateSuspended;
    if (started && task == current_task) reschedule();
}

// Does nothing unless the task is suspended.
void k_task_resume(KTaskHandle task) {
    K_ASSERT(task != nullptr);
    Critical critical;
    if (task->state != KTaskStateSuspended) return;
    make_ready(task);
    preempt_check();
}

KTaskHandle k_task_current(void) { return started ? current_task : first_task; }
KTaskHandle k_task_idle(void) { return idle_task; }
KTaskHandle k_task_timer(void) { return timer_task; }
const char* k_task_name(KTaskHandle task) {
    if (task == nullptr) task = current_task;
    return task ? task->name : "";
}
KTaskState k_task_state(KTaskHandle task) { return task ? task->state : KTaskStateInvalid; }
uint32_t k_task_priority(KTaskHandle task) { return task ? task->priority : 0; }

// Returns the words never used. With 256 words and 200 used it returns 56, and 0 if use reaches
// the full size.
uint32_t k_task_stack_high_water(KTaskHandle task) {
    if (task == nullptr) task = current_task;
    if (task == nullptr) return 0;
    uint32_t used_words = port_task_stack_used_words(task);
    return used_words >= task->stack_words ? 0 : task->stack_words - used_words;
}

uint32_t k_task_count(void) { return all_tasks.count; }

// Fills up to max entries in creation order and returns how many. The running task's runtime
// includes its current, uncharged interval. total_runtime gets the cycle count now.
uint32_t k_task_snapshot(KTaskStatus* out, uint32_t max, uint64_t* total_runtime) {
    Critical critical;
    uint32_t n = 0;
    uint64_t now = port_cycles();
    for (KListItem* it = all_tasks.head; it && n < max; it = it->next) {
        KTaskStatic* t = owner_task(it);
        KTaskStatus& s = out[n++];
        s.handle = t;
        s.name = t->name;
        s.state = t->state;
        s.current_priority = t->priority;
        s.runtime = t->runtime + (t == current_task ? now - last_switch_cycles : 0);
        s.stack_base = t->stack;
        s.stack_words = t->stack_words;
        s.stack_high_water_words = k_task_stack_high_water(t);
    }
    if (total_runtime) *total_runtime = now;
    return n;
}

// A null handle means the calling task. Before start with no task, the get returns nullptr.
void* k_task_tls_get(KTaskHandle task, uint32_t slot) {
    if (task == nullptr) task = current_task;
    K_ASSERT(slot < K_TLS_SLOTS);
    return task ? task->tls[slot] : nullptr;
}

void k_task_tls_set(KTaskHandle task, uint32_t slot, void* value) {
    if (task == nullptr) task = current_task;
    K_ASSERT(task != nullptr && slot < K_TLS_SLOTS);
    task->tls[slot] = value;
}
