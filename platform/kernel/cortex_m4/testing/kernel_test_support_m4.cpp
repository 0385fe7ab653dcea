// The kernel's test support on the Cortex-M4 (QEMU's mps2-an386): the tests run on one task
// of the started kernel, interrupts come from spare lines of the interrupt controller, and
// the result leaves QEMU through semihosting. Failed kernel assertions end the run.
#include <kernel/kernel_test_support.h>

#include <stdio.h>

#include <gtest/gtest.h>

#include "../../port.h"
#include "../port_cortex_m4.h"

namespace {

constexpr uint32_t kIrqKernel = 30;        // spare lines of the machine
constexpr uint32_t kIrqAboveCeiling = 31;
// With the ceiling at 5, the kernel line gets level 6, which critical sections hold off. The other
// line gets level 2, which stays live inside them and so exercises code that must not call the
// kernel.
constexpr uint32_t kIrqKernelLevel = PORT_M4_KERNEL_CEILING_LEVEL + 1;
constexpr uint32_t kIrqAboveCeilingLevel = PORT_M4_KERNEL_CEILING_LEVEL - 3;
constexpr uint32_t kCoreClockHz = 25000000;

// The first two are one-shot handlers armed by ktest_interrupt and ktest_interrupt_above_ceiling.
// every_point_handler stays set until it is cleared with nullptr.
void (*kernel_handler)(void) = nullptr;
void (*above_ceiling_handler)(void) = nullptr;
void (*every_point_handler)(void) = nullptr;

volatile uint32_t& word(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

// Sets the line's priority byte before its enable bit, so the line is never live at a wrong level.
void irq_enable(uint32_t irq, uint32_t level) {
    *reinterpret_cast<volatile uint8_t*>(0xE000E400 + irq) = port_m4_priority(level);
    word(0xE000E100) = 1u << irq;
}

// The barriers let the pend take effect before the caller goes on, so an unmasked handler runs
// before ktest_interrupt returns.
void irq_pend(uint32_t irq) {
    word(0xE000E200) = 1u << irq;
    __asm volatile("dsb\n\tisb" : : : "memory");
}

// Semihosting: QEMU exits with status 0 for an application exit, 1 otherwise.
[[noreturn]] void leave(bool passed) {
    // Buffered output would be lost once QEMU exits, so it is flushed first.
    fflush(stdout);
    register uint32_t op __asm("r0") = 0x18;  // SYS_EXIT
    register uint32_t reason __asm("r1") = passed ? 0x20026u : 0x20023u;
    __asm volatile("bkpt #0xAB" : : "r"(op), "r"(reason) : "memory");
    for (;;) {
    }
}

KTaskStatic idle_tcb, timer_tcb, runner_tcb;
uint32_t idle_stack[512], timer_stack[512];
alignas(8) uint32_t runner_stack[8192];
int test_argc = 1;
char test_name[] = "varo-kernel-tests-m4";
char* test_argv[] = {test_name, nullptr};

// The whole test run happens on this task, and gtest's result picks the exit status.
void runner(void*) {
    testing::InitGoogleTest(&test_argc, test_argv);
    leave(RUN_ALL_TESTS() == 0);
}

}  // namespace

// The handler is cleared before it runs, so one pend runs it once and it may arm the next one
// itself.
extern "C" void ktest_m4_irq_kernel(void) {
    void (*handler)(void) = kernel_handler;
    kernel_handler = nullptr;
    if (handler) handler();
    if (every_point_handler) every_point_handler();
}
extern "C" void ktest_m4_irq_above_ceiling(void) {
    void (*handler)(void) = above_ceiling_handler;
    above_ceiling_handler = nullptr;
    if (handler) handler();
}

// The clock and both lines are set up before k_start, and the runner gets priority 16. Reaching
// the line after k_start counts as a failed run.
extern "C" [[noreturn]] void ktest_m4_main(void) {
    port_m4_set_core_clock(kCoreClockHz);
    irq_enable(kIrqKernel, kIrqKernelLevel);
    irq_enable(kIrqAboveCeiling, kIrqAboveCeilingLevel);
    k_task_create_static(runner, "Test", sizeof(runner_stack) / 4, nullptr, 16, runner_stack,
                         &runner_tcb);
    k_start();
    leave(false);
}

void k_app_get_idle_task_memory(KTaskStatic** tcb, uint32_t** stack, uint32_t* stack_words) {
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *stack_words = 512;
}

void k_app_get_timer_task_memory(KTaskStatic** tcb, uint32_t** stack, uint32_t* stack_words) {
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *stack_words = 512;
}

// Interrupts are turned off so nothing else runs between the failed assertion and the report.
void k_app_assert_failed(void) {
    __asm volatile("cpsid i" : : : "memory");
    printf("\r\nFreeRTOS Assert\r\n");
    leave(false);
}

void k_app_stack_overflow(KTaskHandle task) {
    __asm volatile("cpsid i" : : : "memory");
    printf("\r\nStack overflow in %s\r\n", k_task_name(task));
    leave(false);
}

// The tests run on a task of the started kernel already.
void ktest_run(void (*body)(void)) { body(); }

void ktest_interrupt(void (*handler)(void)) {
    kernel_handler = handler;
    irq_pend(kIrqKernel);
}

void ktest_interrupt_above_ceiling(void (*handler)(void)) {
    above_ceiling_handler = handler;
    irq_pend(kIrqAboveCeiling);
}

// Each scheduling point pends the kernel line, and ktest_m4_irq_kernel then calls
// every_point_handler after any one-shot handler. Passing nullptr removes the hook.
void ktest_interrupt_at_every_point(void (*handler)(void)) {
    every_point_handler = handler;
    if (handler == nullptr) {
        port_test_set_point_hook(nullptr);
        return;
    }
    port_test_set_point_hook([] { irq_pend(kIrqKernel); });
}

// A crash ends the run through leave(false), which QEMU reports as status 1.
int ktest_crash_status(void) { return 1; }
