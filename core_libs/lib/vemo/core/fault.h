// Processor fault handlers shared by every board: the board's exception entry decodes the
// fault status registers into the flags below and calls one of these; each writes its
// description through the raw log output and ends in a crash report. Interrupt context.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Memory-management fault status.
typedef enum {
    VemoFaultMemAddressValid = 1u << 0,  // the fault address register holds the address
    VemoFaultMemStacking = 1u << 1,      // fault while stacking for exception entry
} VemoFaultMemFlag;

// Bus fault status; descriptions are written in this order.
typedef enum {
    VemoFaultBusLazyStacking = 1u << 0,
    VemoFaultBusStacking = 1u << 1,
    VemoFaultBusUnstacking = 1u << 2,
    VemoFaultBusImprecise = 1u << 3,
    VemoFaultBusPrecise = 1u << 4,
    VemoFaultBusInstruction = 1u << 5,
    VemoFaultBusAddressValid = 1u << 6,  // the fault address register holds the address
} VemoFaultBusFlag;

// Usage fault status; descriptions are written in this order.
typedef enum {
    VemoFaultUsageDivideByZero = 1u << 0,
    VemoFaultUsageUnaligned = 1u << 1,
    VemoFaultUsageNoCoprocessor = 1u << 2,
    VemoFaultUsageInvalidPc = 1u << 3,
    VemoFaultUsageInvalidState = 1u << 4,
    VemoFaultUsageUndefinedInstruction = 1u << 5,
} VemoFaultUsageFlag;

// Addresses below this are taken as a null pointer plus an offset.
#define VEMO_FAULT_NULL_REGION_END 0x100000u

[[noreturn]] void vemo_fault_nmi(void);
[[noreturn]] void vemo_fault_hard(void);
// flags: VemoFaultMemFlag bits.
[[noreturn]] void vemo_fault_memmanage(uint32_t flags, uintptr_t address);
// flags: VemoFaultBusFlag bits.
[[noreturn]] void vemo_fault_bus(uint32_t flags, uintptr_t address);
// flags: VemoFaultUsageFlag bits.
[[noreturn]] void vemo_fault_usage(uint32_t flags);
// The debug monitor exception has nothing to do.
void vemo_fault_debug_monitor(void);

#ifdef __cplusplus
}
#endif
