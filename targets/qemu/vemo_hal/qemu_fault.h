// Processor faults on the qemu board: the registers the fault stacked, for the crash report.
#pragma once

#include <stdint.h>

// True while a fault is being reported; *exception is the number of the context that faulted
// (0: a task).
bool qemu_fault_context(uint32_t* exception);
// r0-r11 and lr of the faulting code; false when no fault is being reported.
bool qemu_fault_registers(uint32_t regs[13]);
