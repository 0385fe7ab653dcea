// Interrupt layer of the board: five registrable device interrupts (four timers and the
// quadrature encoder), the exception name table, and the time spent in measured handlers.
// Registration is for threads; the handlers run in interrupt context.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemoHalInterruptIdTimer0 = 0,
    VemoHalInterruptIdTimer1 = 1,
    VemoHalInterruptIdTimer2 = 2,
    VemoHalInterruptIdTimer3 = 3,
    VemoHalInterruptIdQEI = 4,
    VemoHalInterruptIdMax = 5,
} VemoHalInterruptId;

// Higher is more urgent; the device interrupt runs at preemption level 10 - priority.
// KamiSama preempts even the kernel's critical sections: its handler must not call the kernel.
typedef enum {
    VemoHalInterruptPriorityLowest = -3,
    VemoHalInterruptPriorityLower = -2,
    VemoHalInterruptPriorityLow = -1,
    VemoHalInterruptPriorityNormal = 0,
    VemoHalInterruptPriorityHigh = 1,
    VemoHalInterruptPriorityHigher = 2,
    VemoHalInterruptPriorityHighest = 3,
    VemoHalInterruptPriorityKamiSama = 6,
} VemoHalInterruptPriority;

typedef void (*VemoHalInterruptISR)(void* context);

// Board set-up of the interrupt controller and the fault exceptions; logs "Init OK".
void vemo_hal_interrupt_init(void);

// A non-null isr fills an empty slot and enables the interrupt; a null isr disables it,
// drops a pending request and empties the slot. A bad index or priority, or a non-null isr
// for a filled slot, stops the system.
void vemo_hal_interrupt_set_isr_ex(VemoHalInterruptId index, VemoHalInterruptPriority priority,
                                   VemoHalInterruptISR isr, void* context);
void vemo_hal_interrupt_set_isr(VemoHalInterruptId index, VemoHalInterruptISR isr, void* context);

// Name of an exception number, or null when it has none.
const char* vemo_hal_interrupt_get_name(uint32_t exception_number);
// Processor cycles spent in the tick and the registrable handlers (wraps).
uint32_t vemo_hal_interrupt_get_time_in_isr_total(void);
// Exception being handled, 0 in thread mode.
uint32_t vemo_hal_interrupt_get_active_exception(void);

// ---- between the shared layer and a board's interrupt controller

// Chip handlers of the five slots call this: runs the registered isr, measured; an
// interrupt that fires with no isr registered stops the system.
void vemo_hal_interrupt_dispatch(VemoHalInterruptId index);
// Adds the cycles since start_cycles (read with vemo_hal_cycle_count) to the handler time total.
void vemo_hal_interrupt_account_time(uint32_t start_cycles);

// Board: enable the slot's device interrupt at a hardware preemption level (0 most urgent).
void vemo_hal_interrupt_line_enable(VemoHalInterruptId index, uint8_t preemption_level);
// Board: disable the slot's device interrupt and drop its pending request.
void vemo_hal_interrupt_line_disable(VemoHalInterruptId index);

#ifdef __cplusplus
}
#endif
