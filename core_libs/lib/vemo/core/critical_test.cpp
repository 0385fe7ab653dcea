// Critical section: holds off kernel-aware interrupts in tasks and nests in interrupts.
#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <board/sim_board.h>
#include <vemo/core/critical.h>

#include "support/firmware_test.h"

namespace {

// The interrupt gets a priority one past SIM_IRQ_SYSCALL_PRIORITY, and the test expects the
// critical section to hold it off.
constexpr uint32_t kTestIrq = 95;
int irq_runs;
bool nested_from_isr;

void counting_handler() {
    irq_runs++;
    // Nesting inside the handler uses the interrupt-side mask.
    __VemoCriticalInfo info = __vemo_critical_enter();
    nested_from_isr = info.from_isr;
    __vemo_critical_exit(info);
}

}  // namespace

TEST(Critical, HoldsOffInterruptsUntilOutermostExit) {
    run_in_firmware([] {
        irq_runs = 0;
        sim_irq_set_handler(kTestIrq, counting_handler);
        sim_irq_set_priority(kTestIrq, SIM_IRQ_SYSCALL_PRIORITY + 1);
        sim_irq_enable(kTestIrq);

        // In a running task the outer enter takes the kernel's critical section; the inner enter
        // then sees interrupts masked, so it raises the ISR mask instead and nests.
        __VemoCriticalInfo outer = __vemo_critical_enter();
        EXPECT_FALSE(outer.from_isr);
        EXPECT_TRUE(outer.kernel_running);
        __VemoCriticalInfo inner = __vemo_critical_enter();
        EXPECT_TRUE(inner.from_isr);  // interrupts were already masked
        sim_irq_pend(kTestIrq);
        EXPECT_EQ(irq_runs, 0);
        __vemo_critical_exit(inner);
        EXPECT_EQ(irq_runs, 0);
        // Only the outermost exit unmasks, and the pended interrupt runs right then.
        __vemo_critical_exit(outer);
        EXPECT_EQ(irq_runs, 1);
        EXPECT_TRUE(nested_from_isr);
        EXPECT_FALSE(k_irq_masked());

        {
            // The scoped form exits in its destructor, so the pended interrupt runs at the closing
            // brace.
            vemo::CriticalSection critical;
            sim_irq_pend(kTestIrq);
            EXPECT_EQ(irq_runs, 1);
        }
        EXPECT_EQ(irq_runs, 2);
    });
}
