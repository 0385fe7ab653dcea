// Mutex over the kernel's queue-based mutexes; the queue-type byte of the container tells a
// normal from a recursive one.
#include <kernel/kernel.h>
#include <stdlib.h>
#include <vemo/core/check.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/kernel.h>
#include <vemo/core/mutex.h>

// One malloc block holds both the kernel mutex and the event-loop link that is notified on each
// successful acquire and release.
struct VemoMutex {
    KQueueStatic container;
    VemoEventLoopLink event_loop_link;
};

VemoMutex* vemo_mutex_alloc(VemoMutexType type) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    vemo_check(type == VemoMutexTypeNormal || type == VemoMutexTypeRecursive);

    auto* mutex = static_cast<VemoMutex*>(malloc(sizeof(VemoMutex)));
    // The type picks the kernel constructor; both build the mutex inside container.
    KQueueHandle handle = type == VemoMutexTypeNormal
                              ? k_mutex_create_static(&mutex->container)
                              : k_mutex_create_recursive_static(&mutex->container);
    // The constructor must return the container itself, because later calls pass the container as
    // the handle.
    vemo_check(handle == &mutex->container);
    return mutex;
}

void vemo_mutex_free(VemoMutex* mutex) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    vemo_check(mutex);
    vemo_check(!mutex->event_loop_link.item_in && !mutex->event_loop_link.item_out);
    k_queue_delete(&mutex->container);
    free(mutex);
}

// Fails like the queue: Resource for a zero timeout, Timeout after waiting. On success watchers
// hear Out, and on release they hear In.
VemoStatus vemo_mutex_acquire(VemoMutex* mutex, uint32_t timeout) {
    vemo_check(mutex);
    if (vemo_kernel_is_irq_or_masked()) return VemoStatusErrorISR;
    if (!k_mutex_take(&mutex->container, timeout)) {
        return timeout ? VemoStatusErrorTimeout : VemoStatusErrorResource;
    }
    vemo_event_loop_link_notify(&mutex->event_loop_link, VemoEventLoopEventOut);
    return VemoStatusOk;
}

VemoStatus vemo_mutex_release(VemoMutex* mutex) {
    vemo_check(mutex);
    if (vemo_kernel_is_irq_or_masked()) return VemoStatusErrorISR;
    // The kernel give fails when the caller is not the holder, so a stray release returns
    // Resource.
    if (!k_mutex_give(&mutex->container)) return VemoStatusErrorResource;
    vemo_event_loop_link_notify(&mutex->event_loop_link, VemoEventLoopEventIn);
    return VemoStatusOk;
}

VemoThreadId vemo_mutex_get_owner(VemoMutex* mutex) {
    vemo_check(mutex);
    // A VemoThread starts with its kernel task, so the task handle is the thread id.
    return static_cast<VemoThreadId>(k_mutex_holder(&mutex->container));
}
