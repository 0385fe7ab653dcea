// Fault exceptions of the qemu board: keep the faulting context's registers, decode the
// fault status registers and hand over to the shared fault reports.
#include <vemo/core/fault.h>

#include <stddef.h>

#include "qemu_fault.h"

namespace {

// Fixed System Control Block addresses of the fault status register and the two fault address
// registers; they are read through word() so that every access reaches the hardware.
constexpr uintptr_t kCfsr = 0xE000ED28;
constexpr uintptr_t kMmfar = 0xE000ED34;
constexpr uintptr_t kBfar = 0xE000ED38;

// Memory-management status (CFSR bits 0-7), bus (8-15), usage (16-31).
constexpr uint32_t kMmStacking = 1u << 4;
constexpr uint32_t kMmLazy = 1u << 5;
constexpr uint32_t kMmAddressValid = 1u << 7;
constexpr uint32_t kBusInstruction = 1u << 8;
constexpr uint32_t kBusPrecise = 1u << 9;
constexpr uint32_t kBusImprecise = 1u << 10;
constexpr uint32_t kBusUnstacking = 1u << 11;
constexpr uint32_t kBusStacking = 1u << 12;
constexpr uint32_t kBusLazy = 1u << 13;
constexpr uint32_t kBusAddressValid = 1u << 15;
constexpr uint32_t kUsageUndefined = 1u << 16;
constexpr uint32_t kUsageInvalidState = 1u << 17;
constexpr uint32_t kUsageInvalidPc = 1u << 18;
constexpr uint32_t kUsageNoCoprocessor = 1u << 19;
constexpr uint32_t kUsageUnaligned = 1u << 24;
constexpr uint32_t kUsageDivideByZero = 1u << 25;

struct FlagMap {
    uint32_t status;
    uint32_t flag;
};

// Translates CFSR bus-fault bits into the shared report's flags. For example, a CFSR of 0x8200
// (bits 9 and 15) gives VemoFaultBusPrecise | VemoFaultBusAddressValid.
constexpr FlagMap kBusMap[] = {
    {kBusLazy, VemoFaultBusLazyStacking},      {kBusStacking, VemoFaultBusStacking},
    {kBusUnstacking, VemoFaultBusUnstacking},  {kBusImprecise, VemoFaultBusImprecise},
    {kBusPrecise, VemoFaultBusPrecise},        {kBusInstruction, VemoFaultBusInstruction},
    {kBusAddressValid, VemoFaultBusAddressValid},
};

constexpr FlagMap kUsageMap[] = {
    {kUsageDivideByZero, VemoFaultUsageDivideByZero},
    {kUsageUnaligned, VemoFaultUsageUnaligned},
    {kUsageNoCoprocessor, VemoFaultUsageNoCoprocessor},
    {kUsageInvalidPc, VemoFaultUsageInvalidPc},
    {kUsageInvalidState, VemoFaultUsageInvalidState},
    {kUsageUndefined, VemoFaultUsageUndefinedInstruction},
};

// ORs in the flag of every entry whose status bit is set, so the order of entries does not matter,
// and a status with none of the bits gives 0.
template <size_t N>
uint32_t map_flags(const FlagMap (&map)[N], uint32_t status) {
    uint32_t flags = 0;
    for (const FlagMap& m : map) {
        if (status & m.status) flags |= m.flag;
    }
    return flags;
}

volatile uint32_t& word(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

// Set by the first fault that reaches qemu_fault_report and never cleared, so a fault raised while
// reporting leaves the first fault's registers and context in place.
bool reporting = false;
uint32_t faulted_exception = 0;
// r0-r11 go in slots 0-11 and lr in slot 12; this is the layout that vemo_hal_crash_save_registers
// copies out.
uint32_t saved[13];

}  // namespace

// Lets vemo_hal_interrupt_get_active_exception name the context that faulted instead of the fault
// handler's own exception number.
bool qemu_fault_context(uint32_t* exception) {
    if (!reporting) return false;
    *exception = faulted_exception;
    return true;
}

bool qemu_fault_registers(uint32_t regs[13]) {
    if (!reporting) return false;
    for (int i = 0; i < 13; ++i) regs[i] = saved[i];
    return true;
}

// frame: what the processor stacked (r0-r3, r12, lr, pc, xPSR); high: r4-r11 at entry.
extern "C" [[noreturn]] void qemu_fault_report(const uint32_t* frame, uint32_t exc_return,
                                               const uint32_t* high, uint32_t exception) {
    // Interrupts are masked first so that no handler runs while the saved state is filled in and
    // reported.
    __asm volatile("cpsid i" : : : "memory");
    const uint32_t cfsr = word(kCfsr);
    // A frame that could not be stacked is not there to read.
    const bool frame_valid = (cfsr & (kMmStacking | kBusStacking | kMmLazy | kBusLazy)) == 0;
    if (!reporting) {
        for (int i = 0; i < 13; ++i) saved[i] = 0;
        // r12 and pc are not kept. The low nine bits of the stacked xPSR give the exception number
        // that was running, 0 for thread code.
        if (frame_valid) {
            for (int i = 0; i < 4; ++i) saved[i] = frame[i];
            saved[12] = frame[5];
            faulted_exception = frame[7] & 0x1FFu;
        } else {
            // With no frame, bit 3 of EXC_RETURN tells whether thread code was interrupted (0);
            // otherwise the number of the fault being handled stands in.
            faulted_exception = (exc_return & 0x8u) ? 0 : exception;
        }
        for (int i = 0; i < 8; ++i) saved[4 + i] = high[i];
        reporting = true;
    }
    // 2 is NMI, 4 MemManage, 5 BusFault and 6 UsageFault; any other number, 3 included, is
    // reported as a hard fault.
    switch (exception) {
        case 2:
            vemo_fault_nmi();
        case 4: {
            uint32_t flags = 0;
            if (cfsr & kMmAddressValid) flags |= VemoFaultMemAddressValid;
            if (cfsr & kMmStacking) flags |= VemoFaultMemStacking;
            vemo_fault_memmanage(flags, word(kMmfar));
        }
        case 5:
            vemo_fault_bus(map_flags(kBusMap, cfsr), word(kBfar));
        case 6:
            vemo_fault_usage(map_flags(kUsageMap, cfsr));
        default:
            vemo_fault_hard();
    }
}
