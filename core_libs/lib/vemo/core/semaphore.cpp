// Semaphore over the kernel's queue-based semaphores.
#include <kernel/kernel.h>
#include <stdlib.h>
#include <vemo/core/check.h>
#include <vemo/core/critical.h>
#include <vemo/core/kernel.h>
#include <vemo/core/semaphore.h>

// The kernel queue lives inside this struct, so the static create calls need no separate
// allocation. Freeing the struct after k_queue_delete releases both.
struct VemoSemaphore {
    KQueueStatic container;
    // Event-loop hooks for this semaphore. Free requires both directions to be unwatched.
    VemoEventLoopLink event_loop_link;
};

namespace {

VemoEventLoopLink* semaphore_get_link(void* object) {
    auto* semaphore = static_cast<VemoSemaphore*>(object);
    vemo_check(semaphore);
    return &semaphore->event_loop_link;
}

// Level check for event loops: In is ready while the count is above zero, and Out while space is
// above zero. Any other event stops.
bool semaphore_get_level(void* object, VemoEventLoopEvent event) {
    auto* semaphore = static_cast<VemoSemaphore*>(object);
    vemo_check(semaphore);
    if (event == VemoEventLoopEventIn) return vemo_semaphore_get_count(semaphore) > 0;
    vemo_check(event == VemoEventLoopEventOut);
    return vemo_semaphore_get_space(semaphore) > 0;
}

}  // namespace

// Lets an event loop watch a semaphore through these two hooks.
const VemoEventLoopContract vemo_semaphore_event_loop_contract = {
    .get_link = semaphore_get_link,
    .get_level = semaphore_get_level,
};

VemoSemaphore* vemo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    // Creation and deletion are allowed only from thread context.
    vemo_check(!vemo_kernel_is_irq_or_masked());
    vemo_check(max_count != 0);
    vemo_check(initial_count <= max_count);

    auto* semaphore = static_cast<VemoSemaphore*>(malloc(sizeof(VemoSemaphore)));
    KQueueHandle handle;
    if (max_count == 1) {
        // A binary semaphore is created empty, so an initial count of 1 is given here. Counting
        // semaphores take the initial count directly.
        handle = k_semaphore_create_binary_static(&semaphore->container);
        // The static create returns the container it was given; anything else means creation
        // failed.
        vemo_check(handle == &semaphore->container);
        if (initial_count) vemo_check(k_semaphore_give(handle));
    } else {
        handle =
            k_semaphore_create_counting_static(max_count, initial_count, &semaphore->container);
        vemo_check(handle == &semaphore->container);
    }
    return semaphore;
}

void vemo_semaphore_free(VemoSemaphore* semaphore) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    vemo_check(semaphore);
    vemo_check(!semaphore->event_loop_link.item_in && !semaphore->event_loop_link.item_out);
    k_queue_delete(&semaphore->container);
    free(semaphore);
}

VemoStatus vemo_semaphore_acquire(VemoSemaphore* semaphore, uint32_t timeout) {
    vemo_check(semaphore);
    if (vemo_kernel_is_irq_or_masked()) {
        // An interrupt cannot block, so any wait request is rejected before the count is touched.
        if (timeout) return VemoStatusErrorParameter;
        bool switch_due = false;
        if (!k_semaphore_take_from_isr(&semaphore->container, &switch_due)) {
            return VemoStatusErrorResource;
        }
        // Taking a token frees a slot, so watchers of Out are told.
        vemo_event_loop_link_notify(&semaphore->event_loop_link, VemoEventLoopEventOut);
        // switch_due reports whether the kernel wants a context switch after this call, and it is
        // passed on only on the way out.
        k_yield_from_isr(switch_due);
        return VemoStatusOk;
    }
    if (!k_semaphore_take(&semaphore->container, timeout)) {
        // With timeout 0 a failed take means no token right now (Resource); with a timeout it
        // means the wait ran out (Timeout). Example: acquire(3) on an empty binary semaphore
        // returns Timeout after 3 ticks.
        return timeout ? VemoStatusErrorTimeout : VemoStatusErrorResource;
    }
    vemo_event_loop_link_notify(&semaphore->event_loop_link, VemoEventLoopEventOut);
    return VemoStatusOk;
}

VemoStatus vemo_semaphore_release(VemoSemaphore* semaphore) {
    vemo_check(semaphore);
    if (vemo_kernel_is_irq_or_masked()) {
        bool switch_due = false;
        if (!k_semaphore_give_from_isr(&semaphore->container, &switch_due)) {
            return VemoStatusErrorResource;
        }
        // A new token makes In ready for watchers.
        vemo_event_loop_link_notify(&semaphore->event_loop_link, VemoEventLoopEventIn);
        k_yield_from_isr(switch_due);
        return VemoStatusOk;
    }
    // Giving to a full semaphore fails, for example a binary one created with a count of 1.
    if (!k_semaphore_give(&semaphore->container)) return VemoStatusErrorResource;
    vemo_event_loop_link_notify(&semaphore->event_loop_link, VemoEventLoopEventIn);
    return VemoStatusOk;
}

uint32_t vemo_semaphore_get_count(VemoSemaphore* semaphore) {
    vemo_check(semaphore);
    // Tokens are the queue's waiting messages, so this value is the current count.
    return k_queue_messages_waiting(&semaphore->container);
}

uint32_t vemo_semaphore_get_space(VemoSemaphore* semaphore) {
    vemo_check(semaphore);
    // Count and length must come from the same instant.
    vemo::CriticalSection critical;
    return k_queue_spaces(&semaphore->container);
}
