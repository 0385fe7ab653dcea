// The kernel's settings in one place, each with the reason for its value. Included by
// kernel.h: callers size their arrays and loops with these names.
#pragma once

// Priorities 0 (idle) to 31: the runtime's levels and the timer task fit with room between.
#define K_MAX_PRIORITIES 32u
// The tick is 1 ms: every time limit of the runtime is given in milliseconds.
#define K_TICK_HZ 1000u
// Task and timer names, terminator included: the runtime's longest name fits.
#define K_TASK_NAME_LEN 32u
// Notification values per task: index 0 serves stream buffers, 1 thread flags, 2 event loops.
#define K_NOTIFY_INDEXES 3u
// Thread-local slots per task: the runtime keeps its thread object in one, two stay spare.
#define K_TLS_SLOTS 3u

// The idle task runs below every other task; its name is what task lists show.
#define K_IDLE_TASK_NAME "(-_-)"
#define K_IDLE_TASK_PRIORITY 0u
// The timer task runs callbacks and pended calls near the top, so timers keep time while
// services are busy.
#define K_TIMER_TASK_NAME "TimersSrv"
#define K_TIMER_TASK_PRIORITY 30u
// Timer commands wait in a queue this long: enough for every timer of the system to be
// started at once without the caller waiting.
#define K_TIMER_QUEUE_LENGTH 32u

// Event groups carry 24 usable bits; the upper byte is not available to callers.
#define K_EVENT_BITS_MASK 0x00FFFFFFu

#if K_TIMER_TASK_PRIORITY >= K_MAX_PRIORITIES || K_IDLE_TASK_PRIORITY != 0
#error "the timer task needs a priority below K_MAX_PRIORITIES and idle priority 0"
#endif
#if K_MAX_PRIORITIES > 256
#error "a task keeps its base priority in a byte"
#endif
#if K_NOTIFY_INDEXES < 3
#error "the runtime uses notification indexes 0 to 2"
#endif
