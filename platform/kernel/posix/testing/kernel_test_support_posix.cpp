// The kernel's test support on the simulated core: the runtime's test boot, and spare lines
// of the simulated interrupt controller.
#include <kernel/kernel_test_support.h>

#include <chip/sim_chip.h>

#include "../../port.h"
#include "support/firmware_test.h"

namespace {
// Lines no peripheral of the simulated chip uses.
constexpr uint32_t kIrqAboveCeiling = 94;
constexpr uint32_t kIrqEveryPoint = 93;
void (*above_ceiling_handler)(void) = nullptr;
void (*every_point_handler)(void) = nullptr;
}  // namespace

void ktest_run(void (*body)(void)) { run_in_firmware([body] { body(); }); }

void ktest_interrupt(void (*handler)(void)) { run_in_interrupt([handler] { handler(); }); }

void ktest_interrupt_above_ceiling(void (*handler)(void)) {
    above_ceiling_handler = handler;
    sim_irq_set_handler(kIrqAboveCeiling, [] { above_ceiling_handler(); });
    sim_irq_set_priority(kIrqAboveCeiling, SIM_IRQ_SYSCALL_PRIORITY - 3);
    sim_irq_enable(kIrqAboveCeiling);
    sim_irq_pend(kIrqAboveCeiling);
}

void ktest_interrupt_at_every_point(void (*handler)(void)) {
    every_point_handler = handler;
    if (handler == nullptr) {
        port_test_set_point_hook(nullptr);
        sim_irq_disable(kIrqEveryPoint);
        return;
    }
    sim_irq_set_handler(kIrqEveryPoint, [] { every_point_handler(); });
    sim_irq_set_priority(kIrqEveryPoint, SIM_IRQ_SYSCALL_PRIORITY + 1);
    sim_irq_enable(kIrqEveryPoint);
    port_test_set_point_hook([] { sim_irq_pend(kIrqEveryPoint); });
}

int ktest_crash_status(void) { return SIM_EXIT_CRASH; }
