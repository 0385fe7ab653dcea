// Interrupt layer of the qemu board: the five registrable slots on free interrupt lines
// (24 to 28; nothing on the machine raises them, so they only run when pended), the fault
// exceptions enabled, and the active exception for crash reports.
#include <vemo/hal/vemo_hal_interrupt.h>

#include <vemo/core/log.h>

#include "../qemu_board.h"
#include "qemu_fault.h"

namespace {

constexpr uintptr_t kShcsr = 0xE000ED24;
constexpr uintptr_t kCcr = 0xE000ED14;
constexpr uint32_t kShcsrMemFaultEnable = 1u << 16;
constexpr uint32_t kShcsrBusFaultEnable = 1u << 17;
constexpr uint32_t kShcsrUsageFaultEnable = 1u << 18;
constexpr uint32_t kCcrDivByZeroTrap = 1u << 4;

volatile uint32_t& word(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

}  // namespace

extern "C" void qemu_slot0_irq(void) { vemo_hal_interrupt_dispatch(VemoHalInterruptIdTimer0); }
extern "C" void qemu_slot1_irq(void) { vemo_hal_interrupt_dispatch(VemoHalInterruptIdTimer1); }
extern "C" void qemu_slot2_irq(void) { vemo_hal_interrupt_dispatch(VemoHalInterruptIdTimer2); }
extern "C" void qemu_slot3_irq(void) { vemo_hal_interrupt_dispatch(VemoHalInterruptIdTimer3); }
extern "C" void qemu_slot4_irq(void) { vemo_hal_interrupt_dispatch(VemoHalInterruptIdQEI); }

void vemo_hal_interrupt_init(void) {
    word(kShcsr) |= kShcsrMemFaultEnable | kShcsrBusFaultEnable | kShcsrUsageFaultEnable;
    word(kCcr) |= kCcrDivByZeroTrap;
    __asm volatile("dsb\n\tisb" : : : "memory");
    vemo_log_print_format(VemoLogLevelInfo, "VemoHalInterrupt", "Init OK");
}

uint32_t vemo_hal_interrupt_get_active_exception(void) {
    // While a fault is reported, the context that faulted (its stacked exception number).
    uint32_t faulted = 0;
    if (qemu_fault_context(&faulted)) return faulted;
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr & 0x1FFu;
}

void vemo_hal_interrupt_line_enable(VemoHalInterruptId index, uint8_t preemption_level) {
    qemu_nvic_enable(kQemuIrqSlotBase + index, preemption_level);
}

void vemo_hal_interrupt_line_disable(VemoHalInterruptId index) {
    qemu_nvic_disable(kQemuIrqSlotBase + index);
    qemu_nvic_clear_pending(kQemuIrqSlotBase + index);
}
