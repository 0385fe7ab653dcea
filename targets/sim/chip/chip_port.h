// The processor of the simulated chip as a kernel port sees it: time and the cycle counter,
// halting, the interrupt masks, and the hooks through which the chip calls back into the
// port (SysTick, the switch on return to thread mode, handing the processor between the
// driver and firmware). Only the posix port uses this interface.
#pragma once

#include <stdint.h>

// ---- provided by the chip
// Cycle counter without letting time pass, and one poll of it (re-reading at the same
// instant lets a little time pass, so spinning loops end).
uint64_t chip_cycles(void);
uint64_t chip_cycles_polled(void);
uint32_t chip_core_clock_hz(void);
// Spins until the cycle counter reaches target: interrupts and events run meanwhile.
void chip_busy_wait_until(uint64_t target_cycle);
// Idle: halts until the port reports that a task other than idle may run.
void chip_halt_idle(void);
// The tick count starts at zero now.
void chip_start_ticks(void);

// Handlers running now (nested ones count): read on every heap call, so it is inline.
extern uint32_t chip_active_exception_count;
inline bool chip_in_isr(void) { return chip_active_exception_count != 0; }
// True in thread mode, or in an interrupt the kernel's mask holds off.
bool chip_isr_may_call_kernel(void);
// True while a peripheral model's event runs (as hardware: no interrupt is taken inside).
bool chip_in_event(void);
bool chip_irq_masked(void);
void chip_mask_kernel_irqs(bool masked);  // the kernel's critical section (BASEPRI from thread mode)
uint32_t chip_isr_mask_raise(void);
void chip_isr_mask_restore(uint32_t previous);
void chip_irq_global(bool enabled);  // PRIMASK
// Takes the interrupts that became deliverable, then the switch on return to thread mode.
void chip_deliver_interrupts(void);
// The same for a caller that looks for a switch right after: nothing at all while no
// interrupt and no tick is pending (every unmask passes here).
void chip_deliver_pending_interrupts(void);
// Counts a scheduling point (the watchdog watches for them).
void chip_scheduling_point(void);
// Run on the host thread that runs firmware code, at boot.
void chip_thread_started(void);

// ---- supplied by the port
// Creates the driver's and the reset path's contexts; the reset path runs when the driver
// first lets time run. The calling thread becomes the driver.
void chip_port_boot(void (*reset_entry)(void));
// Driver: hands the processor to firmware; returns when firmware gives it back.
void chip_port_run_firmware(void);
// Runs fn on the processor's main stack, where the core runs exceptions (and the chip its
// peripheral models), so that neither counts in a task's stack; directly when already there.
void chip_port_on_main_stack(void (*fn)(void));
// Firmware: gives the processor to the driver; returns when the driver lets time run again.
void chip_port_yield_to_driver(void);
// True on the driver's thread.
bool chip_port_on_driver(void);
// True when the calling thread owns the processor.
bool chip_port_owns_processor(void);
// Name of the task that owns the processor, for the watchdog (another thread): null while
// the driver owns it; "main" before a task has run.
const char* chip_port_running_task(void);
// The kernel's side of the core: SysTick, tickless idle, readiness, pended switch.
bool chip_port_scheduler_started(void);
void chip_port_systick(uint64_t tick);
uint64_t chip_port_tick_count(void);
uint64_t chip_port_next_tick_needed(void);  // UINT64_MAX: none
bool chip_port_other_ready(void);
void chip_port_return_to_thread(void);
