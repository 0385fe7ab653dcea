// Event flag group over a kernel event group. The kernel changes groups only from tasks, so
// interrupt-side set and clear are pended onto the timer task.
#include <kernel/kernel.h>
#include <stdlib.h>
#include <vemo/core/check.h>
#include <vemo/core/critical.h>
#include <vemo/core/event_flag.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/kernel.h>
#include <vemo/core/timer.h>

// container is the kernel event group; event_loop_link is told "In" when bits are set and "Out"
// when bits are cleared or taken by a wait.
struct VemoEventFlag {
    KEventGroupStatic container;
    VemoEventLoopLink event_loop_link;
};

namespace {

// Runs later on the timer task with the flag and bits pended from an interrupt; unlike the
// task-side set, it notifies In without checking the result.
void deferred_set(void* object, uint32_t flags) {
    auto* flag = static_cast<VemoEventFlag*>(object);
    k_event_group_set(&flag->container, flags);
    vemo_event_loop_link_notify(&flag->event_loop_link, VemoEventLoopEventIn);
}

void deferred_clear(void* object, uint32_t flags) {
    auto* flag = static_cast<VemoEventFlag*>(object);
    // k_event_group_clear returns the bits from before the clear, so Out is notified only if at
    // least one requested bit was actually set.
    if (k_event_group_clear(&flag->container, flags) & flags) {
        vemo_event_loop_link_notify(&flag->event_loop_link, VemoEventLoopEventOut);
    }
}

// Returns the flags as if done, though the bits change only when the timer task runs the call;
// VemoFlagErrorResource if the pend is refused. switch_due carries any needed context switch to
// k_yield_from_isr.
uint32_t pend_from_isr(KPendedFunction function, VemoEventFlag* flag, uint32_t flags) {
    bool switch_due = false;
    if (!k_timer_pend_function_call_from_isr(function, flag, flags, &switch_due)) {
        return VemoFlagErrorResource;
    }
    k_yield_from_isr(switch_due);
    return flags;
}

}  // namespace

VemoEventFlag* vemo_event_flag_alloc(void) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    auto* flag = static_cast<VemoEventFlag*>(malloc(sizeof(VemoEventFlag)));
    vemo_check(k_event_group_create_static(&flag->container) == &flag->container);
    return flag;
}

void vemo_event_flag_free(VemoEventFlag* flag) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    vemo_check(flag);
    vemo_check(!flag->event_loop_link.item_in && !flag->event_loop_link.item_out);
    // An interrupt may have pended a change to this group that the timer task has not run.
    if (vemo_kernel_is_running() && k_task_current() != k_task_timer()) vemo_timer_flush();
    k_event_group_delete(&flag->container);
    free(flag);
}

uint32_t vemo_event_flag_set(VemoEventFlag* flag, uint32_t flags) {
    vemo_check(flag);
    // Only bits inside VEMO_EVENT_FLAG_MASK may be set or cleared.
    vemo_check((flags & ~VEMO_EVENT_FLAG_MASK) == 0);

    if (vemo_kernel_is_irq_or_masked()) {
        // The link hears of it once the timer task has really set the bits.
        return pend_from_isr(deferred_set, flag, flags);
    }
    const uint32_t result = k_event_group_set(&flag->container, flags);
    // Released waiters may already have cleared the bits they took.
    if (result & flags) {
        vemo_event_loop_link_notify(&flag->event_loop_link, VemoEventLoopEventIn);
    }
    return result;
}

uint32_t vemo_event_flag_clear(VemoEventFlag* flag, uint32_t flags) {
    vemo_check(flag);
    vemo_check((flags & ~VEMO_EVENT_FLAG_MASK) == 0);

    if (vemo_kernel_is_irq_or_masked()) {
        // The interrupt-side clear returns the bits as they are now, before the pended clear runs.
        const uint32_t before = vemo_event_flag_get(flag);
        const uint32_t result = pend_from_isr(deferred_clear, flag, flags);
        return result == VemoFlagErrorResource ? result : before;
    }
    const uint32_t before = k_event_group_clear(&flag->container, flags);
    if (before & flags) {
        vemo_event_loop_link_notify(&flag->event_loop_link, VemoEventLoopEventOut);
    }
    return before;
}

uint32_t vemo_event_flag_get(VemoEventFlag* flag) {
    vemo_check(flag);
    if (vemo_kernel_is_irq_or_masked()) {
        vemo::CriticalSection critical;
        // In an interrupt or with interrupts masked, the raw bits are read under the critical
        // section instead of calling k_event_group_get, keeping only the mask bits.
        return flag->container.bits & VEMO_EVENT_FLAG_MASK;
    }
    return k_event_group_get(&flag->container);
}

uint32_t vemo_event_flag_wait(VemoEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout) {
    vemo_check(flag);
    vemo_check(flags != 0);
    vemo_check((flags & ~VEMO_EVENT_FLAG_MASK) == 0);
    if (vemo_kernel_is_irq_or_masked()) return VemoFlagErrorISR;

    // By default the wait clears the bits it takes; VemoFlagNoClear leaves them set.
    const bool wait_all = options & VemoFlagWaitAll;
    const bool clear = !(options & VemoFlagNoClear);
    const uint32_t value = k_event_group_wait(&flag->container, flags, clear, wait_all, timeout);

    // Example: flags 0b101 with wait-all and value 0b001 is not satisfied; timeout 0 (a poll)
    // gives VemoFlagErrorResource, any other timeout gives VemoFlagErrorTimeout.
    const bool satisfied = wait_all ? (value & flags) == flags : (value & flags) != 0;
    if (!satisfied) return timeout ? VemoFlagErrorTimeout : VemoFlagErrorResource;

    // Out is notified after every satisfied wait, even with VemoFlagNoClear.
    vemo_event_loop_link_notify(&flag->event_loop_link, VemoEventLoopEventOut);
    return value;
}
