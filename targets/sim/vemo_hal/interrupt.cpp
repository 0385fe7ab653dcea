// Simulator side of the interrupt layer: the five registrable slots on the simulated
// interrupt controller. Timers 0 to 3 are device IRQs 2 to 5, the encoder (QEI) is IRQ 49.
// Handlers run in the simulated interrupt context.
#include <vemo/hal/vemo_hal_interrupt.h>

#include <chip/sim_chip.h>
#include <vemo/core/log.h>

namespace {

constexpr uint32_t kExceptionBase = 16;
constexpr uint32_t kSlotIrq[VemoHalInterruptIdMax] = {2, 3, 4, 5, 65 - kExceptionBase};

template <VemoHalInterruptId id>
void slot_handler(void) {
    vemo_hal_interrupt_dispatch(id);
}

constexpr SimIrqHandler kSlotHandler[VemoHalInterruptIdMax] = {
    slot_handler<VemoHalInterruptIdTimer0>, slot_handler<VemoHalInterruptIdTimer1>,
    slot_handler<VemoHalInterruptIdTimer2>, slot_handler<VemoHalInterruptIdTimer3>,
    slot_handler<VemoHalInterruptIdQEI>,
};

}  // namespace

void vemo_hal_interrupt_init(void) {
    // The simulated core has no separate fault enables: host signals stand in for faults.
    for (uint32_t id = 0; id < VemoHalInterruptIdMax; id++) {
        sim_irq_set_handler(kSlotIrq[id], kSlotHandler[id]);
    }
    vemo_log_print_format(VemoLogLevelInfo, "VemoHalInterrupt", "Init OK");
}

uint32_t vemo_hal_interrupt_get_active_exception(void) {
    return sim_cpu_exception_number();
}

void vemo_hal_interrupt_line_enable(VemoHalInterruptId index, uint8_t preemption_level) {
    const uint32_t irq = kSlotIrq[index];
    sim_irq_set_priority(irq, preemption_level);
    sim_irq_enable(irq);
}

void vemo_hal_interrupt_line_disable(VemoHalInterruptId index) {
    const uint32_t irq = kSlotIrq[index];
    sim_irq_disable(irq);
    sim_irq_clear_pending(irq);
}
