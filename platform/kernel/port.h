// Contract between the portable kernel core (kernel_*.cpp) and a processor port.
// Internal to platform/kernel. The core brackets every operation on its state with
// port_mask_kernel_irqs (tasks) or port_isr_mask_raise/restore (interrupts) and switches
// tasks only inside that section, so the port may deliver interrupts at any point outside it.
#pragma once

#include <kernel/kernel.h>

// ---- provided by the port
// Prepares the execution context of a new task (it does not run until switched to); when it
// first runs, the context calls k_core_task_entry.
void port_task_init(KTaskStatic* task);
// The core has made `to` current: hand it the processor; returns when `from` runs again.
// Called with the kernel mask held; `to` resumes with it held (or starts fresh). A port
// whose switch is an exception pends it here and lowers the mask just long enough for it to
// be taken; the core re-raises the mask on return.
void port_switch(KTaskStatic* from, KTaskStatic* to);
// The calling task was deleted: hand the processor to `to` and never return.
[[noreturn]] void port_switch_and_exit(KTaskStatic* to);
// Deepest use of the task's stack so far, in words of the firmware's stack (a port whose
// stacks differ from the target's scales its own measure).
uint32_t port_task_stack_used_words(KTaskStatic* task);
// The running task's stack has overflowed (or has no room left for a switch); false where the
// port cannot tell. The core asks before switching away from the task.
bool port_task_stack_overflowed(KTaskStatic* task);
// Releases the context of a deleted task that is not running.
void port_task_destroy(KTaskStatic* task);
// Starts the first task from the reset context; returns only when the simulation ends.
void port_start(KTaskStatic* first);
// Idle task: halts the processor until a task other than idle may be ready.
void port_idle_halt(void);
uint64_t port_cycles(void);         // cycle counter without letting time pass
uint64_t port_cycles_polled(void);  // one poll of the cycle counter
void port_busy_wait_until(uint64_t target_cycle);
// Whether an interrupt handler runs is k_in_isr (kernel.h, inline): IPSR on the Cortex-M4;
// another processor's port defines k_port_running_handlers, its count of running handlers.
// True in thread mode, or in an interrupt at or below the kernel's ceiling (one that the
// kernel mask holds off, and so may call the kernel's _from_isr functions).
bool port_isr_may_call_kernel(void);
bool port_irq_masked(void);
void port_mask_kernel_irqs(bool masked);  // kernel critical section on/off
uint32_t port_isr_mask_raise(void);
void port_isr_mask_restore(uint32_t previous);
void port_irq_global(bool enabled);
// Requests a context switch on return to thread mode (from an interrupt).
void port_pend_switch(void);
// Delivers interrupts that became deliverable (unmask, pend, scheduling point).
void port_deliver_interrupts(void);
void port_scheduling_point(void);

// Test support: `hook` runs at every point where a task enters the port and an interrupt
// could be taken (null: none). The kernel's tests pend an interrupt from it.
void port_test_set_point_hook(void (*hook)(void));

// ---- provided by the core to the port
// Body of a new task's context: leaves the critical section it was switched to in, runs the
// task function (which never returns).
[[noreturn]] void k_core_task_entry(KTaskStatic* task);
// Tick interrupt: the tick count moves to `tick`, waking delayed tasks.
void k_core_tick_to(uint64_t tick);
uint64_t k_core_tick64(void);
// Earliest tick at which the kernel needs a tick interrupt (UINT64_MAX: none).
uint64_t k_core_next_tick_needed(void);
// True when a task other than idle is ready.
bool k_core_other_ready(void);
// Performs a requested switch (port calls it on return to thread mode).
void k_core_switch_if_needed(void);
KTaskStatic* k_core_current(void);
bool k_core_started(void);
