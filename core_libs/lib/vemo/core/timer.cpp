// Software timers over the kernel's timer task. Commands wait without limit for room in the
// timer task's queue; a refused one means the kernel is broken.
#include <kernel/kernel.h>
#include <stdlib.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/timer.h>

struct VemoTimer {
    KTimerStatic container;
    VemoTimerCallback cb_func;
    void* cb_context;
};

namespace {

void timer_callback(KTimerHandle handle) {
    auto* timer = static_cast<VemoTimer*>(k_timer_get_id(handle));
    vemo_check(timer);
    timer->cb_func(timer->cb_context);
}

void flush_callback(void* group, uint32_t bits) {
    k_event_group_set(static_cast<KEventGroupHandle>(group), bits);
}

void check_thread_context() {
    vemo_check(!vemo_kernel_is_irq_or_masked());
}

}  // namespace

VemoTimer* vemo_timer_alloc(VemoTimerCallback callback, VemoTimerType type, void* context) {
    check_thread_context();
    vemo_check(callback);
    vemo_check(type == VemoTimerTypeOnce || type == VemoTimerTypePeriodic);

    auto* timer = static_cast<VemoTimer*>(malloc(sizeof(VemoTimer)));
    timer->cb_func = callback;
    timer->cb_context = context;
    // The period is set on every start; the kernel only wants a non-zero one here.
    KTimerHandle handle = k_timer_create_static("", 1, type == VemoTimerTypePeriodic, timer,
                                                timer_callback, &timer->container);
    vemo_check(handle == &timer->container);
    return timer;
}

void vemo_timer_free(VemoTimer* timer) {
    check_thread_context();
    vemo_check(timer);
    // Waiting for the timer task from the timer task would never end.
    vemo_check(k_task_current() != k_task_timer());
    vemo_check(k_timer_delete(&timer->container, K_WAIT_FOREVER));
    vemo_timer_flush();
    free(timer);
}

VemoStatus vemo_timer_start(VemoTimer* timer, uint32_t ticks) {
    check_thread_context();
    vemo_check(timer);
    vemo_check(ticks != 0 && ticks != VemoWaitForever);
    if (!k_timer_change_period(&timer->container, ticks, K_WAIT_FOREVER)) {
        return VemoStatusErrorResource;
    }
    // A running timer restarts its period from now.
    if (!k_timer_start(&timer->container, K_WAIT_FOREVER)) return VemoStatusErrorResource;
    return VemoStatusOk;
}

VemoStatus vemo_timer_stop(VemoTimer* timer) {
    check_thread_context();
    vemo_check(timer);
    vemo_check(k_timer_stop(&timer->container, K_WAIT_FOREVER));
    return VemoStatusOk;
}

bool vemo_timer_is_running(VemoTimer* timer) {
    check_thread_context();
    vemo_check(timer);
    return k_timer_is_active(&timer->container);
}

void vemo_timer_flush(void) {
    check_thread_context();
    vemo_check(k_task_current() != k_task_timer());
    KEventGroupStatic group = {};
    KEventGroupHandle handle = k_event_group_create_static(&group);
    vemo_check(handle == &group);
    vemo_check(k_timer_pend_function_call(flush_callback, handle, 1, K_WAIT_FOREVER));
    k_event_group_wait(handle, 1, true, true, K_WAIT_FOREVER);
    k_event_group_delete(handle);
}
