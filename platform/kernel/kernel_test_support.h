// What the kernel's tests need beyond kernel.h: a started kernel to run in, interrupts on
// demand. One implementation per port (posix/testing/ on the simulated core), so the same
// tests run wherever the kernel does.
#pragma once

#include <kernel/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs body on a task of a started kernel (priority well inside 1..K_TIMER_TASK_PRIORITY-4);
// returns when body returns. Once per process.
void ktest_run(void (*body)(void));
// Runs handler at once as an interrupt that may call the kernel's _from_isr functions (taken
// when the caller's mask allows). Call from a task.
void ktest_interrupt(void (*handler)(void));
// The same from an interrupt above the kernel's ceiling, which must not call the kernel.
void ktest_interrupt_above_ceiling(void (*handler)(void));
// Runs handler as an interrupt (as ktest_interrupt) at every point where a task enters the
// port; null stops it.
void ktest_interrupt_at_every_point(void (*handler)(void));
// Exit status of a process whose system stopped (failed kernel assertion).
int ktest_crash_status(void);

#ifdef __cplusplus
}
#endif
