// Fault descriptions: turn a board's decoded fault status into the text that precedes the
// crash report. Runs in the fault exception (on the simulator, in the faulting thread's
// signal handler) and writes through the raw log calls only.
#include <vemo/core/fault.h>

#include <kernel/kernel.h>
#include <vemo/core/check.h>
#include <vemo/core/log.h>

namespace {

struct FlagText {
    uint32_t flag;
    const char* text;
};

constexpr FlagText kBusTexts[] = {
    {VemoFaultBusLazyStacking, " - lazy stacking for exception entry\r\n"},
    {VemoFaultBusStacking, " - stacking for exception entry\r\n"},
    {VemoFaultBusUnstacking, " - unstacking for exception return\r\n"},
    {VemoFaultBusImprecise, " - imprecise data access\r\n"},
    {VemoFaultBusPrecise, " - precise data access\r\n"},
    {VemoFaultBusInstruction, " - instruction\r\n"},
};

constexpr FlagText kUsageTexts[] = {
    {VemoFaultUsageDivideByZero, " - division by zero\r\n"},
    {VemoFaultUsageUnaligned, " - unaligned access\r\n"},
    {VemoFaultUsageNoCoprocessor, " - no coprocessor\r\n"},
    {VemoFaultUsageInvalidPc, " - invalid PC\r\n"},
    {VemoFaultUsageInvalidState, " - invalid state\r\n"},
    {VemoFaultUsageUndefinedInstruction, " - undefined instruction\r\n"},
};

template <size_t N>
void write_flags(const FlagText (&texts)[N], uint32_t flags) {
    for (const FlagText& entry : texts) {
        if ((flags & entry.flag) != 0) {
            vemo_log_puts(entry.text);
        }
    }
}

// Hexadecimal without leading zeros; wider than 32 bits only on a 64-bit host.
void write_address(uintptr_t address) {
    char digits[2 * sizeof(uintptr_t)];
    size_t count = 0;
    do {
        digits[sizeof(digits) - 1 - count] = "0123456789abcdef"[address & 0xFu];
        address >>= 4;
        count++;
    } while (address != 0);
    vemo_log_tx(reinterpret_cast<const uint8_t*>(&digits[sizeof(digits) - count]), count);
}

// The description is written before the report, so interrupts go off here already: the
// raw output then never waits for the log lock.
bool begin_description() {
    k_irq_disable();
    return !vemo_crash_in_progress();
}

}  // namespace

void vemo_fault_nmi(void) {
    vemo_crash("NMIHandler");
}

void vemo_fault_hard(void) {
    vemo_crash("HardFault");
}

void vemo_fault_memmanage(uint32_t flags, uintptr_t address) {
    if ((flags & VemoFaultMemAddressValid) != 0) {
        if (address < VEMO_FAULT_NULL_REGION_END) {
            vemo_crash("NULL pointer dereference");
        }
        vemo_crash("MPU fault, possibly stack overflow");
    }
    if ((flags & VemoFaultMemStacking) != 0) {
        vemo_crash("MemManage fault, possibly stack overflow");
    }
    vemo_crash("MemManage");
}

void vemo_fault_bus(uint32_t flags, uintptr_t address) {
    if (begin_description()) {
        vemo_log_puts("\r\n\033[0;31mBus fault:\r\n");
        write_flags(kBusTexts, flags);
        if ((flags & VemoFaultBusAddressValid) != 0) {
            vemo_log_puts(" -- at 0x");
            write_address(address);
            vemo_log_puts("\r\n");
            if (address == 0) {
                vemo_log_puts(" -- NULL pointer dereference");
            }
        }
        vemo_log_puts("\033[0m\r\n");
    }
    vemo_crash("BusFault");
}

void vemo_fault_usage(uint32_t flags) {
    if (begin_description()) {
        vemo_log_puts("\r\n\033[0;31mUsage fault\r\n");
        write_flags(kUsageTexts, flags);
        vemo_log_puts("possible stack overflow\r\n");
        vemo_log_puts("\033[0m");
    }
    vemo_crash("UsageFault");
}

void vemo_fault_debug_monitor(void) {}
