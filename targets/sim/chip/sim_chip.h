// The simulated chip: one Cortex-M4 processor, simulated time driven by an event queue, an
// interrupt controller with SysTick, and the driver interface that the simulator program and
// the tests use (through the board) to let firmware time pass. The kernel's posix port runs
// task contexts on it through chip_port.h.
//
// Exactly one context runs firmware code (or a simulated interrupt) at a time. Peripheral
// models schedule events; events run only while the processor is halted (the idle task, or a
// busy-wait on the cycle counter). Events at the same instant run in scheduling order.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SimTimeVirtual = 0,   // an idle processor jumps straight to the next event
    SimTimeRealtime = 1,  // the same event order, paced to the host's monotonic clock
} SimTimeMode;

#define SIM_CORE_CLOCK_HZ 180000000u
#define SIM_TIME_NEVER UINT64_MAX

// Set before sim_boot.
void sim_cpu_set_time_mode(SimTimeMode mode);
SimTimeMode sim_cpu_time_mode(void);

// Simulated time in nanoseconds since reset.
uint64_t sim_now_ns(void);
// One read of the processor's cycle counter from firmware code (reading it again at the
// same instant is spinning: a little time passes).
uint64_t sim_cycle_counter_read(void);

// Events of peripheral models. Callbacks run in "hardware": they may pend interrupts and
// schedule further events, but must not call the kernel.
typedef void (*SimEventCallback)(void* context);
typedef uint64_t SimEventId;
SimEventId sim_event_schedule(uint64_t at_ns, SimEventCallback callback, void* context);
SimEventId sim_event_schedule_in(uint64_t delay_ns, SimEventCallback callback, void* context);
bool sim_event_cancel(SimEventId id);
// For an event callback with more to do at at_ns: when nothing else can happen before then
// (no other event due by then, no interrupt waiting, idle processor, no tick boundary), time
// moves to at_ns and the answer is true, so the callback carries on as if an event of its
// own had run then. Otherwise it schedules that event itself.
bool sim_event_continue_at(uint64_t at_ns);

// Interrupt controller. Device interrupt numbers are those of the chip (exception = irq + 16).
// Priority 0 is the most urgent; the kernel masks priorities >= SIM_IRQ_SYSCALL_PRIORITY.
#define SIM_IRQ_COUNT 96u
#define SIM_IRQ_SYSCALL_PRIORITY 5u
#define SIM_EXCEPTION_SYSTICK 15u
typedef void (*SimIrqHandler)(void);
void sim_irq_set_handler(uint32_t irq, SimIrqHandler handler);
void sim_irq_set_priority(uint32_t irq, uint8_t priority);
void sim_irq_enable(uint32_t irq);
void sim_irq_disable(uint32_t irq);
// Pending an enabled, unmasked interrupt from firmware code delivers it at once.
void sim_irq_pend(uint32_t irq);
void sim_irq_clear_pending(uint32_t irq);
bool sim_irq_is_pending(uint32_t irq);
// Active exception number (IPSR): 0 in thread mode.
uint32_t sim_cpu_exception_number(void);

// Other host threads (a socket reader, a terminal) hand inputs to the simulation here; the
// callback runs as an event at the current simulated time, on the processor's timeline.
void sim_post_external(SimEventCallback callback, void* context);

// Called on the host thread that runs firmware, at boot (fault handling set-up).
void sim_cpu_set_thread_start_hook(void (*hook)(void));

// Driver interface (host code outside the firmware).
// Prepares the processor; reset_entry runs the firmware's reset path on its own context
// when time first runs. Call once per process.
void sim_boot(void (*reset_entry)(void));
// Lets the firmware run until simulated time reaches at_ns (SIM_TIME_NEVER: forever).
// Returns with the processor halted and time exactly at_ns.
void sim_run_until(uint64_t at_ns);
void sim_run_for_ms(uint64_t milliseconds);
// Ends the driver's current run at the present time, as if it had asked for this instant:
// for firmware-side bench code that knows when it is done. The driver gets control back once
// the processor halts; simulated time does not move on for it.
void sim_run_end_now(void);
// True once sim_boot ran.
bool sim_booted(void);

// Random numbers of the simulation; every random source takes this seed.
void sim_random_seed(uint64_t seed);
uint64_t sim_random(void);

// Ends the process after a firmware crash (status SIM_EXIT_CRASH), flushing host streams.
// The one definition of the crash status: the simulator program and the tests use it.
#define SIM_EXIT_CRASH 70
[[noreturn]] void sim_exit_crashed(void);

// Wall-clock watchdog: a task that runs this long without a scheduling point is reported.
void sim_watchdog_set_seconds(uint32_t seconds);

#ifdef __cplusplus
}
#endif
