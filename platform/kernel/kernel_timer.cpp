// Software timers: commands through a queue to the timer task, which runs the callbacks and
// pended calls.
#include <string.h>

#include "kernel_core.h"

using namespace kcore;

namespace {

enum TimerCommandType : uint8_t { CmdStart, CmdStop, CmdChangePeriod, CmdDelete, CmdPend };
// The fields used depend on type. value is used only for a period change, and function and the two
// parameters only for CmdPend, which carries no timer.
struct TimerCommand {
    TimerCommandType type;
    KTimerHandle timer;
    KTick value;
    KPendedFunction function;
    void* parameter1;
    uint32_t parameter2;
};
KQueueStatic timer_queue_storage;
uint8_t timer_queue_buffer[K_TIMER_QUEUE_LENGTH * sizeof(TimerCommand)];
KQueueHandle timer_queue = nullptr;
KList active_timers;  // key: expiry tick; touched by the timer task only

// The list is keyed by absolute expiry tick, so its head is the earliest expiry, which
// next_expired and time_to_next_expiry read.
void timer_insert(KTimerHandle timer, uint64_t expiry) {
    timer->active = true;
    list_insert_sorted(&active_timers, &timer->item, expiry);
}

// Start and period change remove the timer first, so a running timer is rearmed from the tick at
// which the command runs instead of being listed twice.
void run_command(const TimerCommand& cmd) {
    KTimerHandle t = cmd.timer;
    switch (cmd.type) {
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
            cmd.function(cmd.parameter1, cmd.parameter2);
            break;
    }
}

// Takes the first expired timer off the list (rearming an auto-reload one); null if none.
KTimerHandle next_expired() {
    Critical critical;
    if (active_timers.head == nullptr || active_timers.head->key > tick64) return nullptr;
    KListItem* item = active_timers.head;
    KTimerHandle t = static_cast<KTimerHandle>(item->owner);
    uint64_t expiry = item->key;
    list_remove(item);
    if (t->auto_reload) {
        // Rearming from the due tick keeps periods from drifting. For example, with period 10, due
        // at 100 and now 125, 110 is already past, so the next expiry is 135.
        uint64_t next = expiry + t->period;
        if (next <= tick64) next = tick64 + t->period;  // missed periods are skipped
        timer_insert(t, next);
    } else {
        t->active = false;
    }
    return t;
}

// Gives the receive wait: forever with no active timer, and 0 when the head is already due.
KTick time_to_next_expiry() {
    Critical critical;
    if (active_timers.head == nullptr) return K_WAIT_FOREVER;
    uint64_t expiry = active_timers.head->key;
    return expiry > tick64 ? static_cast<KTick>(expiry - tick64) : 0;
}

void timer_task_entry(void*) {
    for (;;) {
        TimerCommand cmd;
        if (k_queue_receive(timer_queue, &cmd, time_to_next_expiry())) {
            // Pended calls run outside the critical section. List changes run inside it, since
            // next_expired reads the list under one too.
            if (cmd.type == CmdPend) {
                run_command(cmd);
            } else {
                Critical critical;
                run_command(cmd);
            }
        }
        while (KTimerHandle t = next_expired()) t->callback(t);
    }
}

// Creates the timer task on first use. From an interrupt it never waits and drops the switch
// request, and while started is false it does not wait either.
bool timer_command(TimerCommand cmd, KTick wait) {
    if (timer_queue == nullptr) timer_task_create();
    if (k_in_isr()) {
        bool switch_due = false;
        return k_queue_send_from_isr(timer_queue, &cmd, &switch_due);
    }
    return k_queue_send(timer_queue, &cmd, started ? wait : 0);
}

}  // namespace

void kcore::timer_task_create() {
    KTaskStatic* tcb;
    uint32_t* stack;
    uint32_t words;
    k_app_get_timer_task_memory(&tcb, &stack, &words);
    timer_queue = k_queue_create_static(K_TIMER_QUEUE_LENGTH, sizeof(TimerCommand),
                                        timer_queue_buffer, &timer_queue_storage);
    timer_task = k_task_create_static(timer_task_entry, K_TIMER_TASK_NAME, words, nullptr,
                                      K_TIMER_TASK_PRIORITY, stack, tcb);
}

// Zeroes the timer and points its list item back at it, so next_expired can recover the timer from
// the list head. It stays inactive until a start command is run.
KTimerHandle k_timer_create_static(const char* name, KTick period, bool auto_reload, void* id,
                                   KTimerCallback callback, KTimerStatic* timer) {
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
// Reflects only commands the timer task has run, not ones still queued.
bool k_timer_is_active(KTimerHandle timer) { return timer->active; }
void* k_timer_get_id(KTimerHandle timer) { return timer->id; }

bool k_timer_pend_function_call(KPendedFunction function, void* parameter1, uint32_t parameter2,
                                KTick wait) {
    K_ASSERT(function);
    return timer_command({CmdPend, nullptr, 0, function, parameter1, parameter2}, wait);
}

// Unlike timer_command, it cannot create the timer task, and it hands the switch request back to
// the caller.
bool k_timer_pend_function_call_from_isr(KPendedFunction function, void* parameter1,
                                         uint32_t parameter2, bool* switch_due) {
    K_ASSERT(function && timer_queue);  // the timer task exists once any task does
    check_from_isr();
    TimerCommand cmd{CmdPend, nullptr, 0, function, parameter1, parameter2};
    return k_queue_send_from_isr(timer_queue, &cmd, switch_due);
}
