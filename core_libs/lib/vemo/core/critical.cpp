// Critical section: the mask ceiling in interrupts and nested sections, the kernel's own
// critical section in tasks, a plain interrupt disable before the scheduler runs.
#include <kernel/kernel.h>
#include <vemo/core/critical.h>

__VemoCriticalInfo __vemo_critical_enter(void) {
    __VemoCriticalInfo info = {};
    info.from_isr = k_in_isr() || k_irq_masked();
    info.kernel_running = k_scheduler_state() != KSchedulerNotStarted;

    if (info.from_isr) {
        info.isrm = k_isr_mask_raise();
    } else if (info.kernel_running) {
        k_enter_critical();
    } else {
        k_irq_disable();
    }
    return info;
}

void __vemo_critical_exit(__VemoCriticalInfo info) {
    if (info.from_isr) {
        k_isr_mask_restore(info.isrm);
    } else if (info.kernel_running) {
        k_exit_critical();
    } else {
        k_irq_enable();
    }
}
