// Scheduler: fixed priorities with preemption, time slicing between equals at the tick,
// blocking and waking, the core's critical section and what the port calls.
#include "kernel_core.h"

namespace kcore {

// One ready list per priority, indexed by priority. The running task keeps its place in its own
// list, so a count above one means an equal is waiting. New entries go to the tail, so equals run
// in the order they became ready.
KList ready_lists[K_MAX_PRIORITIES];
// Sorted by wake tick, earliest at the head. k_core_tick_to pops heads while their key is at or
// below tick64.
KList delayed_list;
// Holds tasks that wait with K_WAIT_FOREVER. No tick reaches them; only wake() takes them out.
KList blocked_forever_list;
KList suspended_list;
KList all_tasks;
KTaskStatic* current_task = nullptr;
KTaskStatic* idle_task = nullptr;
KTaskStatic* timer_task = nullptr;
// The first task created. k_task_current returns it before the scheduler starts, and k_task_delete
// clears it.
KTaskStatic* first_task = nullptr;
// Depth of task critical sections. The kernel mask goes on at 0→1 and off at 1→0. switch_to saves
// and restores it per task, so each task sees its own depth.
uint32_t critical_nesting = 0;
// Only k_core_tick_to advances it, and it never goes back.
uint64_t tick64 = 0;
// Cycle count at the last switch. The interval from here to the next switch is charged to the task
// leaving the processor.
uint64_t last_switch_cycles = 0;

// Only the outermost entry masks. After enter, enter, exit the mask is still on.
void enter_task_critical() {
    if (critical_nesting++ == 0) port_mask_kernel_irqs(true);
}

// At the outermost exit, interrupts held off during the section are delivered before the pending
// switch is taken. That order lets an interrupt's wake pick the next task, which gives "mIHt" in
// the interrupt test.
void exit_task_critical() {
    K_ASSERT(critical_nesting > 0);
    if (--critical_nesting == 0) {
        port_mask_kernel_irqs(false);
        port_deliver_interrupts();
        k_core_switch_if_needed();
    }
}

// Scans from the top priority down and returns the head of the first non-empty list. Returns
// nullptr while every list is empty, which is only possible before the idle task exists.
KTaskStatic* highest_ready() {
    for (int p = K_MAX_PRIORITIES - 1; p >= 0; --p) {
        if (ready_lists[p].head) return owner_task(ready_lists[p].head);
    }
    return nullptr;
}

// Appends at the tail, so the task runs after equals that are already ready.
void make_ready(KTaskStatic* task) {
    task->state = KTaskStateReady;
    list_append(&ready_lists[task->priority], &task->state_item);
}

// Must be called inside a critical section. It checks the leaving task's stack, charges it the
// cycles since the last switch, and demotes it to Ready only if it was Running. A blocked,
// suspended or deleted task keeps its state.
void switch_to(KTaskStatic* next) {
    K_ASSERT(critical_nesting > 0);
    KTaskStatic* previous = current_task;
    if (port_task_stack_overflowed(previous)) k_app_stack_overflow(previous);
    uint64_t now = port_cycles();
    previous->runtime += now - last_switch_cycles;
    last_switch_cycles = now;
    if (previous->state == KTaskStateRunning) previous->state = KTaskStateReady;
    current_task = next;
    next->state = KTaskStateRunning;
    // The depth goes into a local on this task's own stack. The task switched to writes its own
    // depth into critical_nesting, and the value is restored when port_switch returns here.
    uint32_t nesting = critical_nesting;
    port_switch(previous, next);
    // Running again: this task's own nesting, and the mask that goes with it.
    critical_nesting = nesting;
    port_mask_kernel_irqs(true);
}

// Before start or while suspended, only a pending switch is recorded. From an interrupt, the port
// is asked to switch on return. Inside a caller's section, the switch waits for that section's
// end. Otherwise the highest ready task runs now.
void reschedule() {
    if (!started || suspend_nesting > 0) {
        switch_pending = true;
        return;
    }
    if (k_in_isr()) {
        switch_pending = true;
        port_pend_switch();
        return;
    }
    if (critical_nesting > 1) {
        // Inside a caller's critical section: the switch waits for its end.
        switch_pending = true;
        return;
    }
    // Cleared before choosing, so a wake that arrives after this pick pends a fresh switch.
    switch_pending = false;
    KTaskStatic* next = highest_ready();
    K_ASSERT(next != nullptr);
    if (next != current_task) switch_to(next);
}

// Only a strictly higher priority preempts. A newly ready equal waits for a yield or a tick, which
// is why the first test expects "Hab" before "E".
void preempt_check() {
    if (!started) return;
    KTaskStatic* next = highest_ready();
    if (next && current_task && next->priority > current_task->priority) reschedule();
}

// by_event is 1 for a wake by the object and 0 for a timeout. block_current hands it back to its
// caller as the wait's result.
void wake(KTaskStatic* task, bool by_event) {
    list_remove(&task->event_item);
    task->woken_by_event = by_event ? 1 : 0;
    make_ready(task);
    // From an interrupt the switch happens on return to thread mode.
    if (k_in_isr() && current_task && task->priority > current_task->priority) {
        switch_pending = true;
    }
}

// Requires exactly the operation's own critical section. With a caller's section also held,
// reschedule would defer, and the blocked task would go on running.
bool block_current(KList* waiters, KTick timeout) {
    K_ASSERT(in_task_context());
    K_ASSERT(suspend_nesting == 0);
    K_ASSERT(critical_nesting == 1);  // the operation's own section, no caller's
    K_ASSERT(current_task != idle_task);
    KTaskStatic* self = current_task;
    list_remove(&self->state_item);
    // The key K_MAX_PRIORITIES - priority puts higher priorities first. With 32 priorities,
    // priority 10 gets key 22 and sits ahead of priority 5 with key 27. A null list is used by
    // stream buffers, which record their single waiter themselves.
    if (waiters) list_insert_sorted(waiters, &self->event_item, K_MAX_PRIORITIES - self->priority);
    // Cleared so that a timeout wake, which passes false, leaves it 0.
    self->woken_by_event = 0;
    if (timeout == K_WAIT_FOREVER) {
        list_append(&blocked_forever_list, &self->state_item);
    } else {
        // The key is an absolute tick. At tick64 = 100 with timeout 10 the key is 110, and the
        // task wakes when the tick reaches 110.
        list_insert_sorted(&delayed_list, &self->state_item, tick64 + timeout);
    }
    self->state = KTaskStateBlocked;
    reschedule();
    // Read after the task runs again: true means the object woke it, false means the time ran out.
    return self->woken_by_event != 0;
}

// Wakes the head of the list, which is the highest-priority waiter. Returns false when no one
// waits.
bool wake_first(KList* waiters) {
    if (waiters->head == nullptr) return false;
    wake(owner_task(waiters->head), true);
    return true;
}

// True when the head waiter outranks the running task, i.e. waking it would preempt.
bool woke_higher(KList* waiters) {
    return waiters->head && current_task &&
           owner_task(waiters->head)->priority > current_task->priority;
}

void set_effective_priority(KTaskStatic* task, uint32_t priority) {
    if (task->priority == priority) return;
    // Tested before priority changes, because the old index is needed to recognise the old ready
    // list.
    bool listed_ready = task->state_item.list == &ready_lists[task->priority];
    task->priority = priority;
    // A ready task moves to the tail of its new priority's list. A task in any other list only has
    // its priority field changed.
    if (listed_ready) list_append(&ready_lists[priority], &task->state_item);
}

// Truncates to K_TASK_NAME_LEN - 1 characters and always terminates. A null src gives an empty
// name.
void copy_name(char* dst, const char* src) {
    size_t i = 0;
    if (src) {
        for (; i + 1 < K_TASK_NAME_LEN && src[i]; ++i) dst[i] = src[i];
    }
    dst[i] = '\0';
}

namespace {
// Yields whenever anything else could run, including another priority-0 task. Otherwise it halts
// until an interrupt.
void idle_task_entry(void*) {
    for (;;) {
        if (k_core_other_ready()) {
            k_yield();
            continue;
        }
        port_idle_halt();
    }
}
}  // namespace

}  // namespace kcore

using namespace kcore;

// ================================================================= port-facing core
void k_core_tick_to(uint64_t tick) {
    // The tick is absolute. A repeated or older value changes nothing, and a jump from 100 to 105
    // wakes every task keyed up to 105 at once, in key order.
    Critical critical;
    if (tick <= tick64) return;
    tick64 = tick;
    while (delayed_list.head && delayed_list.head->key <= tick64) {
        KTaskStatic* t = owner_task(delayed_list.head);
        list_remove(&t->state_item);
        wake(t, false);
    }
    // Time slice: the running task yields to its equals at each tick.
    if (current_task && current_task->state == KTaskStateRunning &&
        ready_lists[current_task->priority].count > 1) {
        // Moving the running task behind its equals is the whole time slice. The switch itself is
        // pended, so it happens outside this call.
        KList* list = &ready_lists[current_task->priority];
        list_append(list, &current_task->state_item);
        switch_pending = true;
    }
    KTaskStatic* next = highest_ready();
    if (next && current_task && next->priority > current_task->priority) switch_pending = true;
    if (switch_pending) port_pend_switch();
}

uint64_t k_core_tick64(void) { return tick64; }

// The two queries below read scheduler state for the port's halt loop, which calls them
// with nothing else running.
uint64_t k_core_next_tick_needed(void) {
    uint64_t next = UINT64_MAX;
    if (delayed_list.head) next = delayed_list.head->key;
    if (current_task && current_task->state == KTaskStateRunning &&
        ready_lists[current_task->priority].count > 1 && tick64 + 1 < next) {
        next = tick64 + 1;
    }
    return next;
}

// When the idle task is the best choice, an entry in list 0 beyond the first counts as another
// task able to run.
bool k_core_other_ready(void) {
    KTaskStatic* next = highest_ready();
    if (next == nullptr) return false;
    if (next != idle_task) return true;
    return ready_lists[0].count > 1;
}

// The cheap checks run first without the section. They are repeated inside it because an interrupt
// may change switch_pending or suspend_nesting in between. The section raises the depth to 1,
// which switch_to asserts.
void k_core_switch_if_needed(void) {
    if (!switch_pending || !started || suspend_nesting > 0 || k_in_isr()) return;
    // A task holding a mask (critical section, raised or disabled interrupts) keeps the processor.
    if (critical_nesting > 0 || port_irq_masked()) return;
    Critical critical;
    if (!switch_pending || suspend_nesting > 0) return;
    switch_pending = false;
    KTaskStatic* next = highest_ready();
    if (next && next != current_task) switch_to(next);
}

// A task's first run starts here with no section held and the kernel mask lifted. It then takes
// interrupts and any switch that waited. A return from entry is an assertion failure.
void k_core_task_entry(KTaskStatic* task) {
    critical_nesting = 0;
    port_mask_kernel_irqs(false);
    port_deliver_interrupts();
    k_core_switch_if_needed();
    task->entry(task->parameter);
    // A task function must never return.
    k_app_assert_failed();
}

KTaskStatic* k_core_current(void) { return current_task; }
bool k_core_started(void) { return started; }

// ================================================================= scheduler
void k_start(void) {
    KTaskStatic* tcb;
    uint32_t* stack;
    uint32_t words;
    // The idle task is built from memory the application supplies, and is created last.
    k_app_get_idle_task_memory(&tcb, &stack, &words);
    idle_task = k_task_create_static(idle_task_entry, K_IDLE_TASK_NAME, words, nullptr,
                                     K_IDLE_TASK_PRIORITY, stack, tcb);
    if (timer_task == nullptr) timer_task_create();
    started = true;
    // Picks the highest priority created so far, which may be a task rather than the idle task.
    current_task = highest_ready();
    current_task->state = KTaskStateRunning;
    // Starts the runtime clock, so the first task's charge begins at the handover.
    last_switch_cycles = port_cycles();
    port_start(current_task);
}

KSchedulerState k_scheduler_state(void) {
    if (!started) return KSchedulerNotStarted;
    return suspend_nesting ? KSchedulerSuspended : KSchedulerRunning;
}

// Suspending masks no interrupt, so none becomes deliverable at a resume: interrupts are
// taken as they come, not at these points.
KSchedulerLock k_scheduler_lock = {false, 0, false};

bool k_resume_all_unbalanced(void) {
    K_ASSERT(!started);
    return false;
}

// Takes a switch left pending while the scheduler was suspended and returns true if one happened.
// It declines inside a caller's section, because its own Critical accounts for depth 1.
bool k_resume_all_switch(void) {
    Critical critical;
    if (!switch_pending || suspend_nesting > 0 || k_in_isr() || critical_nesting > 1) {
        return false;
    }
    switch_pending = false;
    KTaskStatic* next = highest_ready();
    if (next && next != current_task) {
        switch_to(next);
        return true;
    }
    return false;
}

// Moving the running task to the tail lets an equal run first. A yield while suspended only
// records the switch.
void k_yield(void) {
    if (!started) return;
    K_ASSERT(!k_in_isr());
    Critical critical;
    if (suspend_nesting > 0) {
        switch_pending = true;
        return;
    }
    if (current_task->state == KTaskStateRunning) {
        list_append(&ready_lists[current_task->priority], &current_task->state_item);
    }
    port_scheduling_point();
    reschedule();
}

// The switch happens when the interrupt returns. It is pended if the caller reports one due or one
// is already waiting.
void k_yield_from_isr(bool switch_due) {
    check_from_isr();
    Critical critical;
    if (switch_due || switch_pending) {
        switch_pending = true;
        port_pend_switch();
    }
}

bool k_irq_masked(void) { return port_irq_masked(); }

void k_enter_critical(void) { enter_task_critical(); }
void k_exit_critical(void) { exit_task_critical(); }

uint32_t k_isr_mask_raise(void) { return port_isr_mask_raise(); }
void k_isr_mask_restore(uint32_t previous) { port_isr_mask_restore(previous); }
void k_irq_disable(void) { port_irq_global(false); }
void k_irq_enable(void) { port_irq_global(true); }
