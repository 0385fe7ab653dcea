// Shared state and helpers of the portable kernel core, split by object into kernel_*.cpp.
// Internal to platform/kernel.
//
// The core protects itself. Every operation on kernel state (scheduler lists, queues,
// notifications, stream buffers, event groups, timers, wake-ups) runs inside the core's own
// critical section, `Critical` below: in a task the port's kernel mask (nestable), in an
// interrupt the port's raised mask. An interrupt that may call the kernel is never taken
// inside an operation, wherever the port delivers it, so any port that meets port.h is
// correct, including one whose interrupts arrive at any instruction. Context switches happen
// inside the section: each task keeps its own nesting across a switch (switch_to), and a new
// task starts outside it (k_core_task_entry).
//
// Checks at the door: `_from_isr` calls accept only interrupts at or below the kernel's
// ceiling; calls that may block accept only a task that may block. Misuse stops the system.
#pragma once

#include <kernel/kernel.h>

#include "kernel_list.h"
#include "port.h"

#define K_ASSERT(condition)                                               \
    do {                                                                  \
        if (__builtin_expect(!(condition), 0)) k_app_assert_failed();     \
    } while (0)

namespace kcore {

// ---- scheduler state (kernel_scheduler.cpp)
extern KList ready_lists[K_MAX_PRIORITIES];
extern KList delayed_list;  // key: wake tick
extern KList blocked_forever_list;
extern KList suspended_list;
extern KList all_tasks;
extern KTaskStatic* current_task;
extern KTaskStatic* idle_task;
extern KTaskStatic* timer_task;
extern KTaskStatic* first_task;  // for crash reports before the scheduler runs
inline bool& started = k_scheduler_lock.started;
inline uint32_t& suspend_nesting = k_scheduler_lock.suspend_nesting;
inline bool& switch_pending = k_scheduler_lock.switch_pending;
extern uint32_t critical_nesting;  // of the running task
extern uint64_t tick64;
extern uint64_t last_switch_cycles;

// ---- the core's critical section
void enter_task_critical();
void exit_task_critical();

class Critical {
public:
    Critical() : isr_(k_in_isr()) {
        if (isr_) saved_ = port_isr_mask_raise(); else enter_task_critical();
    }
    ~Critical() {
        if (isr_) port_isr_mask_restore(saved_); else exit_task_critical();
    }
    Critical(const Critical&) = delete;
    Critical& operator=(const Critical&) = delete;

private:
    bool isr_;
    uint32_t saved_ = 0;
};

// ---- checks at the door
// A `_from_isr` call: from an interrupt that may call the kernel, or from a task.
inline void check_from_isr() { K_ASSERT(!k_in_isr() || port_isr_may_call_kernel()); }
// A call that waits up to `timeout`: a task, and one that may block when it has to.
inline void check_may_block(KTick timeout) {
    K_ASSERT(!k_in_isr());
    if (timeout != 0 && started) K_ASSERT(suspend_nesting == 0);
}

// ---- scheduling (inside Critical)
inline bool in_task_context() { return started && !k_in_isr(); }
KTaskStatic* highest_ready();
void make_ready(KTaskStatic* task);
void switch_to(KTaskStatic* next);
// Runs the highest ready task if it is not the current one (later when that cannot be now).
void reschedule();
// After an operation readied tasks: preempt when one outranks the caller.
void preempt_check();
// Wakes a task blocked on an object or a delay.
void wake(KTaskStatic* task, bool by_event);
// Blocks the caller (its event item already queued when `waiters` is null); returns true when
// an object woke it before the time-out. With `waiters`, the caller queues by priority.
bool block_current(KList* waiters, KTick timeout);
// Wakes the first (highest-priority) waiter of a list; true if there was one.
bool wake_first(KList* waiters);
bool woke_higher(KList* waiters);
// Moves a task to another effective priority (mutex priority inheritance).
void set_effective_priority(KTaskStatic* task, uint32_t priority);

// Remaining-time bookkeeping shared by the blocking loops.
struct Deadline {
    KTick timeout;
    uint64_t start;
    explicit Deadline(KTick t) : timeout(t), start(tick64) {}
    // False when the time is up; otherwise *remaining is what is left.
    bool remaining(KTick* remaining) const {
        if (timeout == K_WAIT_FOREVER) {
            *remaining = K_WAIT_FOREVER;
            return true;
        }
        uint64_t elapsed = tick64 - start;
        if (elapsed >= timeout) return false;
        *remaining = static_cast<KTick>(timeout - elapsed);
        return true;
    }
};

void copy_name(char* dst, const char* src);

// ---- the timer task (kernel_timer.cpp): created with the first timer or at start
void timer_task_create();

}  // namespace kcore
