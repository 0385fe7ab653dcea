// Cortex-M4F port of the kernel: what a board's start-up code and vector table use.
//
// Tasks run in thread mode on the process stack (PSP); handlers and the reset path use the
// main stack (MSP). Kernel critical sections raise BASEPRI to the kernel's ceiling, so
// interrupts above it keep running and must not call the kernel. SVC (most urgent) switches
// tasks for the core; PendSV (least urgent) makes the interrupted task run the core's switch
// in thread mode. SysTick (least urgent) is the kernel tick and, with its reload count, the
// cycle counter.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Priority levels as the interrupt controller sees them: level << 4, 0 most urgent.
#define PORT_M4_PRIORITY_SHIFT 4u
// Levels from this one down (numerically up) are held off by kernel critical sections.
#define PORT_M4_KERNEL_CEILING_LEVEL 5u
#define PORT_M4_LOWEST_LEVEL 15u

static inline uint8_t port_m4_priority(uint32_t level) {
    return (uint8_t)(level << PORT_M4_PRIORITY_SHIFT);
}

// Vector table entries.
void port_m4_svc_handler(void);
void port_m4_pendsv_handler(void);
// The board's SysTick handler calls both, in this order, first thing (it may measure
// between them): the cycle counter takes the reload, then the kernel its tick.
void port_m4_systick_wrapped(void);
void port_m4_systick_tick(void);

// Before the scheduler starts: the core clock that SysTick counts (Hz).
void port_m4_set_core_clock(uint32_t hz);
uint32_t port_m4_core_clock_hz(void);
// Processor cycles since the scheduler started, from SysTick's count and reloads.
uint64_t port_m4_cycle_count(void);

// Top of the main stack (linker symbol); the first task start gives the reset path's frames
// back to the handlers.
extern uint32_t __main_stack_top[];

#ifdef __cplusplus
}
#endif
