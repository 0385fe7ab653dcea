// Portable kernel core: fixed-priority preemptive scheduler with time slicing, blocking
// objects, notifications and the timer task. Single processor: the port guarantees that
// only one task or interrupt runs kernel code at a time, and interrupts are delivered only
// at the points where the core calls the port, so no core operation is torn by one.
#include <kernel/kernel.h>
#include <string.h>

#include "port.h"

// Calls k_app_assert_failed on a false condition, with the branch hinted as unlikely. The test
// image's handler ends the run there.
#define K_ASSERT(condition)                                 \
    do {                                                    \
        if (__builtin_expect(!(condition), 0)) k_app_assert_failed(); \
    } while (0)

namespace {

// ---------------------------------------------------------------- lists
void list_remove(KListItem* item) {
    // An item whose list is null is on no list, so removing it again is a no-op. Each item is on
    // at most one list at a time.
    KList* list = item->list;
    if (list == nullptr) return;
    if (item->prev) item->prev->next = item->next; else list->head = item->next;
    if (item->next) item->next->prev = item->prev; else list->tail = item->prev;
    item->next = item->prev = nullptr;
    item->list = nullptr;
    list->count--;
}

void list_append(KList* list, KListItem* item) {
    // Unlinking first lets one call move an item from any list, or to the tail of its own list.
    // The time slice and k_yield use this to rotate equal-priority tasks.
    list_remove(item);
    item->list = list;
    item->next = nullptr;
    item->prev = list->tail;
    if (list->tail) list->tail->next = item; else list->head = item;
    list->tail = item;
    list->count++;
}

// A null position means append at the tail, which is where list_insert_sorted lands when no key is
// larger.
void list_insert_before(KList* list, KListItem* before, KListItem* item) {
    if (before == nullptr) {
        list_append(list, item);
        return;
    }
    list_remove(item);
    item->list = list;
    item->next = before;
    item->prev = before->prev;
    if (before->prev) before->prev->next = item; else list->head = item;
    before->prev = item;
    list->count++;
}

// Ascending key; equal keys keep insertion order.
void list_insert_sorted(KList* list, KListItem* item, uint64_t key) {
    item->key = key;
    KListItem* it = list->head;
    while (it && it->key <= key) it = it->next;
    list_insert_before(list, it, item);
}

// Creation sets owner to the task for all three of its items, so this cast holds for state, event
// and all-tasks items alike.
KTaskStatic* owner_task(KListItem* item) { return static_cast<KTaskStatic*>(item->owner); }

// ---------------------------------------------------------------- scheduler state
KList ready_lists[K_MAX_PRIORITIES];
// A task's state_item is on at most one of the ready, delayed, blocked-forever and suspended
// lists. Its event_item is on an object's waiter list while it waits there.
KList delayed_list;         // key: wake tick
KList blocked_forever_list;
KList suspended_list;
KList all_tasks;
KTaskStatic* current_task = nullptr;
KTaskStatic* idle_task = nullptr;
KTaskStatic* timer_task = nullptr;
KTaskStatic* first_task = nullptr;  // for crash reports before the scheduler runs
bool started = false;
// suspend_nesting counts k_suspend_all calls. switch_pending records a switch that had to wait for
// a resume, an interrupt return or the end of a critical section.
uint32_t suspend_nesting = 0;
bool switch_pending = false;
uint32_t critical_nesting = 0;
// Wake and expiry keys are absolute ticks held in 64 bits, and KTick values are narrowed from this
// count.
uint64_t tick64 = 0;
uint32_t task_number_next = 1;
// Marks when the running task began its current stretch, so each switch can charge the cycles
// since then to it.
uint64_t last_switch_cycles = 0;

bool in_task_context() { return started && !port_in_isr(); }

// A higher number means a higher priority, and the head of a level runs first. The running task
// stays on its ready list, so this can return current_task itself.
KTaskStatic* highest_ready() {
    for (int p = K_MAX_PRIORITIES - 1; p >= 0; --p) {
        if (ready_lists[p].head) return owner_task(ready_lists[p].head);
    }
    return nullptr;
}

// Appending puts a readied task behind its equals. It also unlinks state_item from the delayed or
// blocked-forever list the task was on.
void make_ready(KTaskStatic* task) {
    task->state = KTaskStateReady;
    list_append(&ready_lists[task->priority], &task->state_item);
}

// Charges the cycles since the last switch to the outgoing task. Only a task still marked Running
// becomes Ready; a blocked, suspended or deleted one keeps its state.
void switch_to(KTaskStatic* next) {
    KTaskStatic* previous = current_task;
    uint64_t now = port_cycles();
    previous->runtime += now - last_switch_cycles;
    last_switch_cycles = now;
    if (previous->state == KTaskStateRunning) previous->state = KTaskStateReady;
    current_task = next;
    next->state = KTaskStateRunning;
    port_switch(previous, next);
}

// Runs the highest ready task if it is not the current one.
void reschedule() {
    // Before start or while the scheduler is suspended, only the flag is set, and the outermost
    // k_resume_all picks it up.
    if (!started || suspend_nesting > 0) {
        switch_pending = true;
        return;
    }
    // In an interrupt the switch is left to the port, which makes it on return to thread mode.
    if (port_in_isr()) {
        switch_pending = true;
        port_pend_switch();
        return;
    }
    switch_pending = false;
    KTaskStatic* next = highest_ready();
    K_ASSERT(next != nullptr);
    if (next != current_task) switch_to(next);
}

// After an operation readied tasks: preempt when one outranks the caller.
void preempt_check() {
    // Only a strictly higher priority preempts; an equal one waits for the time slice or a yield.
    if (!started) return;
    KTaskStatic* next = highest_ready();
    if (next && current_task && next->priority > current_task->priority) reschedule();
}

// Wakes a task blocked on an object or a delay.
void wake(KTaskStatic* task, bool by_event) {
    // Drops the task from the object's waiter list whether the object or the time-out woke it, so
    // a timed-out waiter cannot be woken again by the object.
    list_remove(&task->event_item);
    task->woken_by_event = by_event ? 1 : 0;
    make_ready(task);
    // From an interrupt the switch happens on return to thread mode.
    if (port_in_isr() && current_task && task->priority > current_task->priority) {
        switch_pending = true;
    }
}

// Blocks the caller; returns true when an object woke it before the time-out.
bool block_current(KList* waiters, KTick timeout) {
    // Blocking is allowed only from a started task, outside interrupts, scheduler suspension and
    // critical sections. The idle task must never block, since it is what runs when nothing else
    // can.
    K_ASSERT(in_task_context());
    K_ASSERT(suspend_nesting == 0);
    K_ASSERT(critical_nesting == 0);
    K_ASSERT(current_task != idle_task);
    KTaskStatic* self = current_task;
    list_remove(&self->state_item);
    // Waiters sort by K_MAX_PRIORITIES minus priority, so a higher priority gets a smaller key and
    // sits nearer the head. Priority 6 gets a key 2 below priority 4 and is woken first; equals
    // stay in arrival order.
    if (waiters) list_insert_sorted(waiters, &self->event_item, K_MAX_PRIORITIES - self->priority);
    self->woken_by_event = 0;
    // A forever wait stays off the delayed list, so only a wake from an object or notification
    // ends it. A timed wait is keyed by its absolute wake tick, e.g. tick 100 plus 5 gives 105.
    if (timeout == K_WAIT_FOREVER) {
        list_append(&blocked_forever_list, &self->state_item);
    } else {
        list_insert_sorted(&delayed_list, &self->state_item, tick64 + timeout);
    }
    self->state = KTaskStateBlocked;
    // Returns only once this task runs again. woken_by_event is then 1 if an object woke it and 0
    // after a time-out.
    reschedule();
    return self->woken_by_event != 0;
}

// Wakes the first (highest-priority) waiter of a list; true if there was one.
bool wake_first(KList* waiters) {
    // The head is the highest-priority waiter, and the earliest arrival among equals.
    if (waiters->head == nullptr) return false;
    wake(owner_task(waiters->head), true);
    return true;
}

// Must be read before queue_push or queue_pop, since those wake the head and so unlink it.
bool woke_higher(KList* waiters) {
    return waiters->head && current_task && owner_task(waiters->head)->priority > current_task->priority;
}

// Remaining-time bookkeeping shared by the blocking loops.
struct Deadline {
    // timeout is the caller's total and start the tick when the call began, so retries in the
    // blocking loops share one overall deadline.
    KTick timeout;
    uint64_t start;
    explicit Deadline(KTick t) : timeout(t), start(tick64) {}
    // False when the time is up; otherwise *remaining is what is left.
    bool remaining(KTick* remaining) const {
        if (timeout == K_WAIT_FOREVER) {
            *remaining = K_WAIT_FOREVER;
            return true;
        }
        // Example: a timeout of 10 started at tick 100 leaves 6 at tick 104; at 110 or later the
        // time is up.
        uint64_t elapsed = tick64 - start;
        if (elapsed >= timeout) return false;
        *remaining = static_cast<KTick>(timeout - elapsed);
        return true;
    }
};

// Copies at most K_TASK_NAME_LEN - 1 characters and always terminates the result; a null name
// gives an empty string.
void copy_name(char* dst, const char* src) {
    size_t i = 0;
    if (src) {
        for (; i + 1 < K_TASK_NAME_LEN && src[i]; ++i) dst[i] = src[i];
    }
    dst[i] = '\0';
}

// ---------------------------------------------------------------- timer task
enum TimerCommandType : uint8_t { CmdStart, CmdStop, CmdChangePeriod, CmdDelete, CmdPend };
// One message to the timer task. timer and value serve start, stop, period change and delete;
// function and its two parameters serve pended calls.
struct TimerCommand {
    TimerCommandType type;
    KTimerHandle timer;
    KTick value;
    KPendedFunction function;
    void* parameter1;
    uint32_t parameter2;
};
// Room for 32 commands. Senders wait or fail when the timer task falls that far behind.
constexpr uint32_t kTimerQueueLength = 32;
KQueueStatic timer_queue_storage;
uint8_t timer_queue_buffer[kTimerQueueLength * sizeof(TimerCommand)];
KQueueHandle timer_queue = nullptr;
// Only the timer task inserts timers into this list or removes them from it.
KList active_timers;  // key: expiry tick
void timer_task_create();

void timer_insert(KTimerHandle timer, uint64_t expiry) {
    // The timer task sets active here, so k_timer_is_active can still read false just after
    // k_timer_start returns.
    timer->active = true;
    list_insert_sorted(&active_timers, &timer->item, expiry);
}

void timer_task_entry(void*) {
    for (;;) {
        // Sleeps on the queue until a command arrives or the earliest expiry is due; an overdue
        // head gives a wait of 0. Example: head expiry 120 at tick 113 waits 7.
        KTick wait = K_WAIT_FOREVER;
        if (active_timers.head) {
            uint64_t expiry = active_timers.head->key;
            wait = expiry > tick64 ? static_cast<KTick>(expiry - tick64) : 0;
        }
        TimerCommand cmd;
        if (k_queue_receive(timer_queue, &cmd, wait)) {
            KTimerHandle t = cmd.timer;
            switch (cmd.type) {
                // Starting an active timer removes it first, so a start restarts the period from
                // now.
                case CmdStart:
                    list_remove(&t->item);
                    timer_insert(t, tick64 + t->period);
                    break;
                case CmdChangePeriod:
                    list_remove(&t->item);
                    t->period = cmd.value;
                    timer_insert(t, tick64 + t->period);
                    break;
                case CmdStop:
                case CmdDelete:
                    list_remove(&t->item);
                    t->active = false;
                    break;
                case CmdPend:
                    // Pended functions run on this task, after the command is taken and before due
                    // timers fire.
                    cmd.function(cmd.parameter1, cmd.parameter2);
                    break;
            }
        }
        // Every due timer fires after each wake, whether a command or the time-out woke the task.
        while (active_timers.head && active_timers.head->key <= tick64) {
            KListItem* item = active_timers.head;
            KTimerHandle t = static_cast<KTimerHandle>(item->owner);
            uint64_t expiry = item->key;
            list_remove(item);
            if (t->auto_reload) {
                // Reload counts from the old expiry so periods do not drift. Period 10, expiry
                // 100, tick 125: 110 is already past, so the next expiry is 135.
                uint64_t next = expiry + t->period;
                if (next <= tick64) next = tick64 + t->period;  // missed periods are skipped
                timer_insert(t, next);
            } else {
                t->active = false;
            }
            // The callback runs on this task after the timer is re-queued or marked inactive, so
            // k_timer_is_active already reflects this firing.
            t->callback(t);
        }
    }
}

bool timer_command(TimerCommand cmd, KTick wait) {
    // The timer task and its queue are made on first use if no timer and no k_start has made them
    // yet.
    if (timer_queue == nullptr) timer_task_create();
    // From an interrupt the wait is ignored and whether a switch is due is dropped.
    if (port_in_isr()) {
        bool switch_due = false;
        bool ok = k_queue_send_from_isr(timer_queue, &cmd, &switch_due);
        return ok;
    }
    // Before k_start a send cannot block, so the wait is forced to 0.
    return k_queue_send(timer_queue, &cmd, started ? wait : 0);
}

void idle_task_entry(void*) {
    for (;;) {
        // Idle yields while any other task is ready, including another level-0 task, and calls
        // port_idle_halt only when nothing else can run.
        if (k_core_other_ready()) {
            k_yield();
            continue;
        }
        port_idle_halt();
    }
}

void queue_init(KQueueStatic* q, uint8_t type, uint32_t length, uint32_t item_size,
                uint8_t* storage) {
    // Clears counts, ring position, holder and waiter lists before filling in the shape; the
    // storage belongs to the caller.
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
        // The ring starts at head and holds count items, so the next free slot is head + count
        // modulo length. Example: length 4, head 3, count 2 gives slot 1. Semaphores and mutexes
        // have item_size 0, and only count moves.
        uint32_t slot = (q->head + q->count) % q->length;
        memcpy(q->storage + slot * q->item_size, item, q->item_size);
    }
    q->count++;
    // Waking only readies the receiver; it takes the item itself when its loop rechecks count.
    wake_first(&q->receive_waiters);
}

void queue_pop(KQueueHandle q, void* item) {
    if (q->item_size) {
        // Items leave from head in arrival order, and each freed slot wakes one sender.
        memcpy(item, q->storage + q->head * q->item_size, q->item_size);
        q->head = (q->head + 1) % q->length;
    }
    q->count--;
    wake_first(&q->send_waiters);
}

void timer_task_create() {
    KTaskStatic* tcb;
    uint32_t* stack;
    uint32_t words;
    k_app_get_timer_task_memory(&tcb, &stack, &words);
    // The queue is made before the task, so the task's first receive finds it.
    timer_queue = k_queue_create_static(kTimerQueueLength, sizeof(TimerCommand), timer_queue_buffer,
                                        &timer_queue_storage);
    // Priority 30 must be below K_MAX_PRIORITIES, or task creation asserts.
    timer_task = k_task_create_static(timer_task_entry, "TimersSrv", words, nullptr, 30, stack, tcb);
}

size_t stream_available(KStreamBufferHandle sb) {
    // The ring has size + 1 bytes and one stays empty, so head == tail means empty and size bytes
    // means full. Example: size 8, head 2, tail 7 gives 2 + 9 - 7 = 4 bytes.
    return sb->head >= sb->tail ? sb->head - sb->tail : sb->head + sb->size + 1 - sb->tail;
}

}  // namespace

// ================================================================= port-facing core
void k_core_tick_to(uint64_t tick) {
    // Ticks only move forward, so a stale or repeated tick is ignored. One call may jump several
    // ticks and wakes everything due up to the new tick.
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
        // Rotating the running task to the tail makes the next equal the head of its level. The
        // switch is only pended, since this runs from the tick.
        KList* list = &ready_lists[current_task->priority];
        list_append(list, &current_task->state_item);
        switch_pending = true;
    }
    KTaskStatic* next = highest_ready();
    if (next && current_task && next->priority > current_task->priority) switch_pending = true;
    // Also pends any switch left pending by wakes in this call or earlier.
    if (switch_pending) port_pend_switch();
}

uint64_t k_core_tick64(void) { return tick64; }

uint64_t k_core_next_tick_needed(void) {
    // Gives the earliest delayed wake, or the next tick if a time slice is due; UINT64_MAX means
    // no tick is needed. Example: wake at 150, tick 120, two tasks sharing the running level gives
    // 121.
    uint64_t next = UINT64_MAX;
    if (delayed_list.head) next = delayed_list.head->key;
    if (current_task && current_task->state == KTaskStateRunning &&
        ready_lists[current_task->priority].count > 1 && tick64 + 1 < next) {
        next = tick64 + 1;
    }
    return next;
}

bool k_core_other_ready(void) {
    KTaskStatic* next = highest_ready();
    if (next == nullptr) return false;
    if (next != idle_task) return true;
    // When idle is the best choice, another level-0 task counts only if it shares the list with
    // idle, which makes the count above 1.
    return ready_lists[0].count > 1;
}

void k_core_switch_if_needed(void) {
    // A pending switch waits through scheduler suspension, interrupts and critical sections, and
    // the first call where none of these holds makes it.
    if (!switch_pending || !started || suspend_nesting > 0 || port_in_isr()) return;
    if (critical_nesting > 0) return;
    switch_pending = false;
    KTaskStatic* next = highest_ready();
    if (next && next != current_task) switch_to(next);
}

KTaskStatic* k_core_current(void) { return current_task; }
bool k_core_started(void) { return started; }

// ================================================================= scheduler
void k_start(void) {
    KTaskStatic* tcb;
    uint32_t* stack;
    uint32_t words;
    k_app_get_idle_task_memory(&tcb, &stack, &words);
    // Idle runs at level 0 on memory from the application. The timer task is made now unless a
    // timer already made it.
    idle_task = k_task_create_static(idle_task_entry, "(-_-)", words, nullptr, 0, stack, tcb);
    if (timer_task == nullptr) timer_task_create();
    started = true;
    // The first task to run is the highest ready one, the earliest created among equals.
    current_task = highest_ready();
    current_task->state = KTaskStateRunning;
    last_switch_cycles = port_cycles();
    port_start(current_task);
}

KSchedulerState k_scheduler_state(void) {
    if (!started) return KSchedulerNotStarted;
    return suspend_nesting ? KSchedulerSuspended : KSchedulerRunning;
}

// Calls before k_start are ignored, as are the matching resumes.
void k_suspend_all(void) {
    if (!started) return;
    ++suspend_nesting;
}

bool k_resume_all(void) {
    if (!started) return false;
    K_ASSERT(suspend_nesting > 0);
    // Only the outermost resume acts, and it returns true only when it switched tasks itself.
    if (--suspend_nesting > 0) return false;
    // In an interrupt or critical section the switch stays pending for later.
    if (!switch_pending || port_in_isr() || critical_nesting > 0) return false;
    switch_pending = false;
    KTaskStatic* next = highest_ready();
    if (next && next != current_task) {
        switch_to(next);
        return true;
    }
    return false;
}

void k_yield(void) {
    if (!started) return;
    K_ASSERT(!port_in_isr());
    if (suspend_nesting > 0) {
        switch_pending = true;
        return;
    }
    // A running task goes to the tail of its level so its equals run first; a task no longer
    // Running keeps its place.
    if (current_task->state == KTaskStateRunning) {
        list_append(&ready_lists[current_task->priority], &current_task->state_item);
    }
    port_scheduling_point();
    reschedule();
}

void k_yield_from_isr(bool switch_due) {
    // Pends the switch when the caller reports one due or a wake already recorded one in
    // switch_pending.
    if (switch_due || switch_pending) {
        switch_pending = true;
        port_pend_switch();
    }
}

bool k_in_isr(void) { return port_in_isr(); }
bool k_irq_masked(void) { return port_irq_masked(); }

void k_enter_critical(void) {
    // Only the outermost enter masks kernel interrupts; inner ones just count.
    if (critical_nesting++ == 0) port_mask_kernel_irqs(true);
}

void k_exit_critical(void) {
    K_ASSERT(critical_nesting > 0);
    if (--critical_nesting == 0) {
        // On the outermost exit, interrupts held off are delivered first, then any switch they or
        // the section asked for is made.
        port_mask_kernel_irqs(false);
        port_deliver_interrupts();
        k_core_switch_if_needed();
    }
}

uint32_t k_isr_mask_raise(void) { return port_isr_mask_raise(); }
void k_isr_mask_restore(uint32_t previous) { port_isr_mask_restore(previous); }
void k_irq_disable(void) { port_irq_global(false); }
void k_irq_enable(void) { port_irq_global(true); }

// ================================================================= tasks
KTaskHandle k_task_create_static(KTaskFunction entry, const char* name, uint32_t stack_words,
                                 void* parameter, uint32_t priority, uint32_t* stack,
                                 KTaskStatic* tcb) {
    // Priorities run from 0 (idle) to K_MAX_PRIORITIES - 1, and creation from an interrupt is not
    // allowed.
    K_ASSERT(entry && tcb && stack && stack_words > 0 && priority < K_MAX_PRIORITIES);
    K_ASSERT(!port_in_isr());
    // The control block is cleared, so a reused one starts with no list links, notifications, TLS
    // values or runtime.
    memset(tcb, 0, sizeof(*tcb));
    tcb->state_item.owner = tcb;
    tcb->event_item.owner = tcb;
    tcb->all_item.owner = tcb;
    copy_name(tcb->name, name);
    tcb->priority = priority;
    tcb->entry = entry;
    tcb->parameter = parameter;
    tcb->stack = stack;
    tcb->stack_words = stack_words;
    // Task numbers count up from 1 and are not reused.
    tcb->task_number = task_number_next++;
    port_task_init(tcb);
    list_append(&all_tasks, &tcb->all_item);
    // first_task lets k_task_current answer before the scheduler starts.
    if (first_task == nullptr) first_task = tcb;
    make_ready(tcb);
    // After start, a new higher-priority task runs before this call returns.
    preempt_check();
    return tcb;
}

void k_task_delete(KTaskHandle task) {
    K_ASSERT(!port_in_isr());
    // A null handle deletes the caller; the idle task cannot be deleted.
    if (task == nullptr) task = current_task;
    K_ASSERT(task != nullptr && task != idle_task);
    list_remove(&task->state_item);
    list_remove(&task->event_item);
    list_remove(&task->all_item);
    task->state = KTaskStateDeleted;
    if (first_task == task) first_task = nullptr;
    // Deleting the running task, which requires no scheduler suspension, charges its last stretch.
    // It then makes the next ready task current and hands over through port_switch_and_exit.
    if (started && task == current_task) {
        K_ASSERT(suspend_nesting == 0);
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

void k_task_suspend(KTaskHandle task) {
    K_ASSERT(!port_in_isr());
    if (task == nullptr) task = current_task;
    K_ASSERT(task != nullptr);
    // Suspending a waiting task drops it from the object's waiters and any delay. Once resumed,
    // its blocking call sees no event; the queue, mutex and stream calls recheck and may wait
    // again with the time left.
    list_remove(&task->event_item);
    list_append(&suspended_list, &task->state_item);
    task->state = KTaskStateSuspended;
    // A task suspending itself switches away at once; another task just stops being eligible.
    if (started && task == current_task) reschedule();
}

void k_task_resume(KTaskHandle task) {
    K_ASSERT(task != nullptr);
    // Only a suspended task is resumed, so a resume cannot cut a block short.
    if (task->state != KTaskStateSuspended) return;
    make_ready(task);
    preempt_check();
}

// Before start this is the first task created, or null once it was deleted. This lets k_mutex_take
// record a holder in start-up code.
KTaskHandle k_task_current(void) { return started ? current_task : first_task; }
KTaskHandle k_task_idle(void) { return idle_task; }
KTaskHandle k_task_timer(void) { return timer_task; }
const char* k_task_name(KTaskHandle task) {
    if (task == nullptr) task = current_task;
    return task ? task->name : "";
}
KTaskState k_task_state(KTaskHandle task) { return task ? task->state : KTaskStateInvalid; }
uint32_t k_task_priority(KTaskHandle task) { return task ? task->priority : 0; }

uint32_t k_task_stack_high_water(KTaskHandle task) {
    if (task == nullptr) task = current_task;
    if (task == nullptr) return 0;
    // The port measures its own stack; a 64-bit host needs about twice the bytes of the
    // 32-bit core for the same frames.
    uint32_t used_words = (port_task_stack_used(task) / 2 + 3) / 4;
    // Example: 200 bytes used gives (100 + 3) / 4 = 25 words. A stack used up to or beyond its
    // size reports 0.
    return used_words >= task->stack_words ? 0 : task->stack_words - used_words;
}

uint32_t k_task_count(void) { return all_tasks.count; }

// Fills at most max entries in creation order. The running task's figure includes its current
// stretch, and total_runtime is the cycle count now.
uint32_t k_task_snapshot(KTaskStatus* out, uint32_t max, uint64_t* total_runtime) {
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

// A null handle means the caller; before start, with no handle, the result is null.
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

// ================================================================= notifications
namespace {
// Per index: None, Waiting once k_notify_wait has armed it, and Received after a notify until a
// wait consumes it.
enum : uint8_t { NotifyNone = 0, NotifyWaiting = 1, NotifyReceived = 2 };

uint32_t notify_common(KTaskHandle task, uint32_t index, uint32_t bits, KNotifyAction action) {
    K_ASSERT(task != nullptr && index < K_NOTIFY_INDEXES);
    // Only KNotifySetBits changes the value here; every notify marks the index Received.
    if (action == KNotifySetBits) task->notify_value[index] |= bits;
    uint8_t previous = task->notify_state[index];
    task->notify_state[index] = NotifyReceived;
    // The task is woken only if it is blocked in k_notify_wait on this same index; otherwise
    // Received stays until its next wait.
    if (previous == NotifyWaiting && task->state == KTaskStateBlocked &&
        task->wait_index == index) {
        list_remove(&task->state_item);
        wake(task, true);
    }
    return task->notify_value[index];
}
}  // namespace

uint32_t k_notify(KTaskHandle task, uint32_t index, uint32_t bits, KNotifyAction action) {
    uint32_t value = notify_common(task, index, bits, action);
    preempt_check();
    return value;
}

uint32_t k_notify_from_isr(KTaskHandle task, uint32_t index, uint32_t bits, KNotifyAction action,
                           bool* switch_due) {
    uint32_t value = notify_common(task, index, bits, action);
    // Reports a switch only when the notified task is ready and outranks the one interrupted.
    if (switch_due && current_task && task->state == KTaskStateReady &&
        task->priority > current_task->priority) {
        *switch_due = true;
    }
    return value;
}

bool k_notify_wait(uint32_t index, uint32_t bits_clear_on_entry, uint32_t bits_clear_on_exit,
                   uint32_t* value, KTick timeout) {
    K_ASSERT(index < K_NOTIFY_INDEXES && in_task_context());
    KTaskStatic* self = current_task;
    // A notify that arrived earlier is consumed at once, without clearing the entry bits or
    // blocking.
    if (self->notify_state[index] != NotifyReceived) {
        self->notify_value[index] &= ~bits_clear_on_entry;
        self->notify_state[index] = NotifyWaiting;
        // With timeout 0 the state goes to Waiting and straight back to None below, so the call
        // only polls.
        if (timeout > 0) {
            self->wait_index = static_cast<uint8_t>(index);
            // No waiter list is used: notify_common finds the task through wait_index and its
            // Blocked state.
            block_current(nullptr, timeout);
        }
    }
    bool received = self->notify_state[index] == NotifyReceived;
    if (value) *value = self->notify_value[index];
    // Exit bits are cleared only on success, after *value has taken the value before the clear;
    // the state always ends at None.
    if (received) self->notify_value[index] &= ~bits_clear_on_exit;
    self->notify_state[index] = NotifyNone;
    return received;
}

// Returns whether a notify was pending and clears it; Waiting and None are left unchanged.
bool k_notify_clear_state(KTaskHandle task, uint32_t index) {
    if (task == nullptr) task = current_task;
    K_ASSERT(task && index < K_NOTIFY_INDEXES);
    bool was = task->notify_state[index] == NotifyReceived;
    if (was) task->notify_state[index] = NotifyNone;
    return was;
}

uint32_t k_notify_clear_bits(KTaskHandle task, uint32_t index, uint32_t bits) {
    if (task == nullptr) task = current_task;
    K_ASSERT(task && index < K_NOTIFY_INDEXES);
    uint32_t before = task->notify_value[index];
    task->notify_value[index] &= ~bits;
    return before;
}

// ================================================================= queues
KQueueHandle k_queue_create_static(uint32_t length, uint32_t item_size, uint8_t* storage,
                                   KQueueStatic* queue) {
    // A zero item size makes a count-only queue that needs no storage.
    K_ASSERT(queue && length > 0 && (item_size == 0 || storage));
    queue_init(queue, KQueueTypeQueue, length, item_size, storage);
    return queue;
}

// When full, it blocks on send_waiters with what is left of the deadline. A wake only means room
// was made, so the loop rechecks; timeout 0 or no scheduler fails at once.
bool k_queue_send(KQueueHandle q, const void* item, KTick timeout) {
    K_ASSERT(q && !port_in_isr());
    Deadline deadline(timeout);
    for (;;) {
        if (q->count < q->length) {
            queue_push(q, item);
            preempt_check();
            return true;
        }
        KTick remaining = 0;
        if (timeout == 0 || !started || !deadline.remaining(&remaining)) return false;
        block_current(&q->send_waiters, remaining);
    }
}

// Never blocks, so a full queue fails. higher is read before the push because the push wakes, and
// so unlinks, the first receiver.
bool k_queue_send_from_isr(KQueueHandle q, const void* item, bool* switch_due) {
    K_ASSERT(q);
    if (q->count >= q->length) return false;
    bool higher = woke_higher(&q->receive_waiters);
    queue_push(q, item);
    if (switch_due && higher) *switch_due = true;
    return true;
}

// Mirrors k_queue_send: an empty queue blocks on receive_waiters, and each pop wakes the first
// sender.
bool k_queue_receive(KQueueHandle q, void* item, KTick timeout) {
    K_ASSERT(q && !port_in_isr());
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
    if (q->count == 0) return false;
    bool higher = woke_higher(&q->send_waiters);
    queue_pop(q, item);
    if (switch_due && higher) *switch_due = true;
    return true;
}

uint32_t k_queue_messages_waiting(KQueueHandle q) { return q->count; }
uint32_t k_queue_spaces(KQueueHandle q) { return q->length - q->count; }

// Discards all items and wakes every blocked sender, since every slot is free. Blocked receivers
// stay blocked on the now empty queue.
void k_queue_reset(KQueueHandle q) {
    K_ASSERT(q);
    q->count = 0;
    q->head = 0;
    while (wake_first(&q->send_waiters)) {
    }
    if (!port_in_isr()) preempt_check();
}

void k_queue_delete(KQueueHandle q) {
    // Only checks that nobody waits; the storage and control block belong to the caller.
    K_ASSERT(q && q->send_waiters.count == 0 && q->receive_waiters.count == 0);
}

KQueueHandle k_semaphore_create_counting_static(uint32_t max, uint32_t initial,
                                                KQueueStatic* queue) {
    K_ASSERT(queue && max > 0 && initial <= max);
    // A semaphore is a count-only queue: length is the maximum and count the current value. A give
    // pushes and a take pops.
    queue_init(queue, KQueueTypeCountingSemaphore, max, 0, nullptr);
    queue->count = initial;
    return queue;
}

KQueueHandle k_semaphore_create_binary_static(KQueueStatic* queue) {
    K_ASSERT(queue);
    // A binary semaphore starts empty, so the first take waits for a give.
    queue_init(queue, KQueueTypeBinarySemaphore, 1, 0, nullptr);
    return queue;
}

bool k_semaphore_take(KQueueHandle sem, KTick timeout) { return k_queue_receive(sem, nullptr, timeout); }
bool k_semaphore_take_from_isr(KQueueHandle sem, bool* switch_due) {
    return k_queue_receive_from_isr(sem, nullptr, switch_due);
}
bool k_semaphore_give(KQueueHandle sem) {
    // A give from an interrupt never reports a due switch here; k_semaphore_give_from_isr does.
    if (port_in_isr()) return k_queue_send_from_isr(sem, nullptr, nullptr);
    return k_queue_send(sem, nullptr, 0);
}
bool k_semaphore_give_from_isr(KQueueHandle sem, bool* switch_due) {
    return k_queue_send_from_isr(sem, nullptr, switch_due);
}

KQueueHandle k_mutex_create_static(KQueueStatic* queue) {
    K_ASSERT(queue);
    queue_init(queue, KQueueTypeMutex, 1, 0, nullptr);
    // count 1 means free; holder and recursion mean something only while count is 0.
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
    K_ASSERT(m && is_mutex(m) && !port_in_isr());
    // Before start, k_task_current gives the first task, so start-up code holds mutexes as that
    // task.
    KTaskStatic* self = k_task_current();
    if (m->holder == self && self != nullptr) {
        if (m->type == KQueueTypeRecursiveMutex) {
            // A recursive holder only counts the extra take, and give must be called that many
            // more times before the mutex frees.
            m->recursion++;
            return true;
        }
        // A normal mutex taken twice by its holder deadlocks, as on the chip.
    }
    Deadline deadline(timeout);
    for (;;) {
        if (m->count > 0) {
            m->count = 0;
            m->holder = self;
            m->recursion = 0;
            return true;
        }
        KTick remaining = 0;
        if (timeout == 0 || !started || !deadline.remaining(&remaining)) return false;
        // A give readies the first waiter, which then takes the mutex in its loop; if another task
        // took it first, the waiter blocks again with the time left.
        block_current(&m->receive_waiters, remaining);
    }
}

bool k_mutex_give(KQueueHandle m) {
    K_ASSERT(m && is_mutex(m) && !port_in_isr());
    // Fails when the mutex is free or held by another task; a nonzero recursion is given back one
    // level at a time.
    if (m->count > 0 || m->holder != k_task_current()) return false;
    if (m->recursion > 0) {
        m->recursion--;
        return true;
    }
    m->holder = nullptr;
    m->count = 1;
    wake_first(&m->receive_waiters);
    preempt_check();
    return true;
}

// holder means something only while the mutex is taken, so a free mutex reports none.
KTaskHandle k_mutex_holder(KQueueHandle m) { return m->count > 0 ? nullptr : m->holder; }

// ================================================================= stream buffers
KStreamBufferHandle k_stream_buffer_create_static(uint32_t size, uint32_t trigger,
                                                  uint8_t* storage, KStreamBufferStatic* sb) {
    K_ASSERT(sb && storage && size > 0);
    memset(sb, 0, sizeof(*sb));
    sb->storage = storage;
    sb->size = size;
    // trigger is clamped into 1..size: 0 becomes 1 and, for size 16, 40 becomes 16.
    sb->trigger = trigger == 0 ? 1 : (trigger > size ? size : trigger);
    return sb;
}

size_t k_stream_buffer_bytes_available(KStreamBufferHandle sb) { return stream_available(sb); }
size_t k_stream_buffer_spaces_available(KStreamBufferHandle sb) {
    return sb->size - stream_available(sb);
}

namespace {
// Writes as many bytes as fit and returns that count. The waiting reader is woken once at least
// trigger bytes are stored, and its slot is cleared so it is woken only once.
size_t stream_write(KStreamBufferHandle sb, const void* data, size_t length) {
    size_t space = sb->size - stream_available(sb);
    size_t n = length < space ? length : space;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        sb->storage[sb->head] = src[i];
        // The index wraps over size + 1 bytes, so storage must hold one byte more than size.
        sb->head = (sb->head + 1) % (sb->size + 1);
    }
    if (n > 0 && sb->waiting_reader && stream_available(sb) >= sb->trigger) {
        KTaskStatic* reader = sb->waiting_reader;
        sb->waiting_reader = nullptr;
        if (reader->state == KTaskStateBlocked) {
            list_remove(&reader->state_item);
            wake(reader, true);
        }
    }
    return n;
}

size_t stream_read(KStreamBufferHandle sb, void* data, size_t length) {
    size_t available = stream_available(sb);
    size_t n = length < available ? length : available;
    uint8_t* dst = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        dst[i] = sb->storage[sb->tail];
        sb->tail = (sb->tail + 1) % (sb->size + 1);
    }
    // Any byte read wakes the waiting writer, which then rechecks the space for its whole block.
    if (n > 0 && sb->waiting_writer) {
        KTaskStatic* writer = sb->waiting_writer;
        sb->waiting_writer = nullptr;
        if (writer->state == KTaskStateBlocked) {
            list_remove(&writer->state_item);
            wake(writer, true);
        }
    }
    return n;
}
}  // namespace

size_t k_stream_buffer_send(KStreamBufferHandle sb, const void* data, size_t length,
                            KTick timeout) {
    K_ASSERT(sb && !port_in_isr());
    if (length == 0) return 0;
    Deadline deadline(timeout);
    // Waits until the whole block fits, then writes what fits.
    for (;;) {
        KTick remaining = 0;
        // With timeout 0, no scheduler or the deadline passed, it writes what fits now, which may
        // be fewer than length bytes.
        if (k_stream_buffer_spaces_available(sb) >= length || timeout == 0 || !started ||
            !deadline.remaining(&remaining)) {
            break;
        }
        // One slot per direction: a single writer and a single reader can wait at a time.
        sb->waiting_writer = current_task;
        block_current(nullptr, remaining);
        sb->waiting_writer = nullptr;
    }
    size_t n = stream_write(sb, data, length);
    preempt_check();
    return n;
}

size_t k_stream_buffer_send_from_isr(KStreamBufferHandle sb, const void* data, size_t length,
                                     bool* switch_due) {
    K_ASSERT(sb);
    // Read before the write, which clears waiting_reader when it wakes the reader.
    KTaskStatic* reader = sb->waiting_reader;
    size_t n = stream_write(sb, data, length);
    if (switch_due && reader && reader->state == KTaskStateReady && current_task &&
        reader->priority > current_task->priority) {
        *switch_due = true;
    }
    return n;
}

size_t k_stream_buffer_receive(KStreamBufferHandle sb, void* data, size_t length, KTick timeout) {
    K_ASSERT(sb && !port_in_isr());
    if (length == 0) return 0;
    Deadline deadline(timeout);
    for (;;) {
        KTick remaining = 0;
        // Waits for any data, not for trigger bytes; trigger only decides when a write wakes the
        // reader.
        if (stream_available(sb) > 0 || timeout == 0 || !started ||
            !deadline.remaining(&remaining)) {
            break;
        }
        sb->waiting_reader = current_task;
        block_current(nullptr, remaining);
        sb->waiting_reader = nullptr;
    }
    size_t n = stream_read(sb, data, length);
    preempt_check();
    return n;
}

size_t k_stream_buffer_receive_from_isr(KStreamBufferHandle sb, void* data, size_t length,
                                        bool* switch_due) {
    K_ASSERT(sb);
    KTaskStatic* writer = sb->waiting_writer;
    size_t n = stream_read(sb, data, length);
    if (switch_due && writer && writer->state == KTaskStateReady && current_task &&
        writer->priority > current_task->priority) {
        *switch_due = true;
    }
    return n;
}

bool k_stream_buffer_reset(KStreamBufferHandle sb) {
    K_ASSERT(sb);
    // A reset is refused while a reader or writer waits; otherwise the ring simply empties.
    if (sb->waiting_reader || sb->waiting_writer) return false;
    sb->head = sb->tail = 0;
    return true;
}

void k_stream_buffer_delete(KStreamBufferHandle sb) {
    K_ASSERT(sb && !sb->waiting_reader && !sb->waiting_writer);
}

// ================================================================= event groups
namespace {
// Flags kept above the 32 event bits in a wait request.
constexpr uint64_t kWaitAll = 1ull << 32;
constexpr uint64_t kClearOnExit = 1ull << 33;

bool group_satisfied(uint32_t value, uint32_t bits, bool all) {
    return all ? (value & bits) == bits : (value & bits) != 0;
}
}  // namespace

KEventGroupHandle k_event_group_create_static(KEventGroupStatic* group) {
    K_ASSERT(group);
    memset(group, 0, sizeof(*group));
    return group;
}

uint32_t k_event_group_set(KEventGroupHandle group, uint32_t bits) {
    K_ASSERT(group && (bits & ~K_EVENT_BITS_MASK) == 0);
    // Waiters are checked in arrival order against the bits after setting. Clear-on-exit bits are
    // collected and cleared only after the walk, so every waiter sees the same bits.
    group->bits |= bits;
    uint32_t to_clear = 0;
    KListItem* it = group->waiters.head;
    while (it) {
        // next is saved first because waking unlinks the item.
        KListItem* next = it->next;
        KTaskStatic* t = owner_task(it);
        uint64_t request = t->event_item.key >> 8;  // see k_event_group_wait
        // The low 32 bits are the wanted bits; bit 32 asks for all of them and bit 33 for their
        // clearing on exit.
        uint32_t wanted = static_cast<uint32_t>(request & 0xFFFFFFFFu);
        if (group_satisfied(group->bits, wanted, (request & (kWaitAll >> 0)) != 0)) {
            // wait_result is the group's bits at the wake, before any clear-on-exit.
            t->wait_result = group->bits;
            if (request & kClearOnExit) to_clear |= wanted;
            list_remove(&t->state_item);
            wake(t, true);
        }
        it = next;
    }
    group->bits &= ~to_clear;
    // From an interrupt, wake() records the switch instead.
    if (!port_in_isr()) preempt_check();
    return group->bits;
}

uint32_t k_event_group_clear(KEventGroupHandle group, uint32_t bits) {
    K_ASSERT(group);
    uint32_t before = group->bits;
    group->bits &= ~bits;
    return before;
}

uint32_t k_event_group_get(KEventGroupHandle group) { return group->bits; }

uint32_t k_event_group_wait(KEventGroupHandle group, uint32_t bits, bool clear_on_exit,
                            bool wait_all, KTick timeout) {
    K_ASSERT(group && bits != 0 && (bits & ~K_EVENT_BITS_MASK) == 0 && !port_in_isr());
    // When already satisfied, it returns the bits as they were, then clears the waited bits if
    // asked.
    if (group_satisfied(group->bits, bits, wait_all)) {
        uint32_t value = group->bits;
        if (clear_on_exit) group->bits &= ~bits;
        return value;
    }
    // On a poll or before start, the current bits are returned and the caller tests them to tell
    // success.
    if (timeout == 0 || !started) return group->bits;
    KTaskStatic* self = current_task;
    self->wait_result = 0;
    // Waiters are kept in arrival order; the request rides in the list key.
    uint64_t request = bits | (wait_all ? kWaitAll : 0) | (clear_on_exit ? kClearOnExit : 0);
    list_remove(&self->state_item);
    // Shifted left 8, so request bits 32 and 33 land at key bits 40 and 41, and k_event_group_set
    // shifts back. The item is appended, not sorted, so the key only carries the request.
    self->event_item.key = request << 8;
    list_append(&group->waiters, &self->event_item);
    self->woken_by_event = 0;
    // Same blocking steps as block_current, but with the waiter list in arrival order instead of
    // by priority.
    if (timeout == K_WAIT_FOREVER) {
        list_append(&blocked_forever_list, &self->state_item);
    } else {
        list_insert_sorted(&delayed_list, &self->state_item, tick64 + timeout);
    }
    self->state = KTaskStateBlocked;
    reschedule();
    // A woken task returns the bits at its wake; a timed-out one returns the bits now.
    return self->woken_by_event ? self->wait_result : group->bits;
}

void k_event_group_delete(KEventGroupHandle group) { K_ASSERT(group && group->waiters.count == 0); }

// ================================================================= timers
KTimerHandle k_timer_create_static(const char* name, KTick period, bool auto_reload, void* id,
                                   KTimerCallback callback, KTimerStatic* timer) {
    // Creating a timer also makes the timer task and queue if needed; the timer stays inactive
    // until a start command runs.
    K_ASSERT(timer && callback && period > 0);
    memset(timer, 0, sizeof(*timer));
    timer->item.owner = timer;
    copy_name(timer->name, name);
    timer->period = period;
    timer->auto_reload = auto_reload;
    timer->id = id;
    timer->callback = callback;
    if (timer_queue == nullptr) timer_task_create();
    return timer;
}

bool k_timer_start(KTimerHandle timer, KTick wait) {
    // Every timer call only queues a command for the timer task to act on later; the wait applies
    // only to a full queue.
    return timer_command({CmdStart, timer, 0, nullptr, nullptr, 0}, wait);
}
bool k_timer_stop(KTimerHandle timer, KTick wait) {
    return timer_command({CmdStop, timer, 0, nullptr, nullptr, 0}, wait);
}
bool k_timer_change_period(KTimerHandle timer, KTick period, KTick wait) {
    K_ASSERT(period > 0);
    return timer_command({CmdChangePeriod, timer, period, nullptr, nullptr, 0}, wait);
}
bool k_timer_delete(KTimerHandle timer, KTick wait) {
    return timer_command({CmdDelete, timer, 0, nullptr, nullptr, 0}, wait);
}
bool k_timer_is_active(KTimerHandle timer) { return timer->active; }
void* k_timer_get_id(KTimerHandle timer) { return timer->id; }

bool k_timer_pend_function_call(KPendedFunction function, void* parameter1, uint32_t parameter2,
                                KTick wait) {
    K_ASSERT(function);
    return timer_command({CmdPend, nullptr, 0, function, parameter1, parameter2}, wait);
}

bool k_timer_pend_function_call_from_isr(KPendedFunction function, void* parameter1,
                                         uint32_t parameter2, bool* switch_due) {
    K_ASSERT(function && timer_queue);  // the timer task exists once any task does
    TimerCommand cmd{CmdPend, nullptr, 0, function, parameter1, parameter2};
    return k_queue_send_from_isr(timer_queue, &cmd, switch_due);
}

// ================================================================= time
KTick k_tick_count(void) { return static_cast<KTick>(tick64); }

void k_delay(KTick ticks) {
    K_ASSERT(in_task_context());
    // A zero delay only yields to equals. Otherwise the task sleeps from the current tick, e.g. 5
    // ticks at tick 100 wakes at 105.
    if (ticks == 0) {
        k_yield();
        return;
    }
    block_current(nullptr, ticks);
}

void k_timeout_set(KTimeOut* timeout) { timeout->entered_tick = tick64; }

// Returns true and sets *remaining to 0 when the time is up. Otherwise it subtracts what passed
// and moves entered_tick to now, so each call counts only new ticks. Example: remaining 10 set at
// tick 100 and checked at 104 leaves 6, with entered_tick 104.
bool k_timeout_check(KTimeOut* timeout, KTick* remaining) {
    // A forever wait never times out.
    if (*remaining == K_WAIT_FOREVER) return false;
    uint64_t elapsed = tick64 - timeout->entered_tick;
    if (elapsed >= *remaining) {
        *remaining = 0;
        return true;
    }
    *remaining -= static_cast<KTick>(elapsed);
    timeout->entered_tick = tick64;
    return false;
}

// The low 32 bits of the polled 64-bit count, so it wraps.
uint32_t k_cycle_count(void) { return static_cast<uint32_t>(port_cycles_polled()); }
uint64_t k_cycle_count64(void) { return port_cycles_polled(); }
void k_busy_wait_until(uint64_t target_cycle) { port_busy_wait_until(target_cycle); }
