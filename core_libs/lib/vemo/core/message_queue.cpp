// Message queue over a kernel queue whose storage follows the record in the same block.
#include <kernel/kernel.h>
#include <stdlib.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/message_queue.h>

// The record and the kernel queue's storage share one malloc block: buffer points just past the
// record, and msg_count and msg_size are kept here so capacity and message size can be read back
// without asking the kernel.
struct VemoMessageQueue {
    KQueueStatic container;
    VemoEventLoopLink event_loop_link;
    uint8_t* buffer;  // msg_count * msg_size bytes, right after the record
    uint32_t msg_count;
    uint32_t msg_size;
};

namespace {

// Event-loop hook that hands out the link embedded in the queue, so the loop attaches its watch
// items to the queue itself.
VemoEventLoopLink* queue_get_link(void* object) {
    auto* queue = static_cast<VemoMessageQueue*>(object);
    vemo_check(queue);
    return &queue->event_loop_link;
}

// Level for the event loop: In holds while at least one message waits, Out while at least one slot
// is free; any other event fails the check.
bool queue_get_level(void* object, VemoEventLoopEvent event) {
    auto* queue = static_cast<VemoMessageQueue*>(object);
    vemo_check(queue);
    if (event == VemoEventLoopEventIn) return vemo_message_queue_get_count(queue) > 0;
    vemo_check(event == VemoEventLoopEventOut);
    return vemo_message_queue_get_space(queue) > 0;
}

// A zero timeout is a try-once call, so failure means nothing was available (Resource); a non-zero
// timeout means the kernel waited and gave up (Timeout). For example, a put with timeout 10 on a
// full queue returns VemoStatusErrorTimeout.
VemoStatus failed(uint32_t timeout) {
    return timeout ? VemoStatusErrorTimeout : VemoStatusErrorResource;
}

}  // namespace

const VemoEventLoopContract vemo_message_queue_event_loop_contract = {
    .get_link = queue_get_link,
    .get_level = queue_get_level,
};

VemoMessageQueue* vemo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    vemo_check(msg_count != 0 && msg_size != 0);
    // The product is taken in 64 bits so that 0x10000 x 0x10000 stays 4294967296 instead of
    // wrapping to 0 and passing the check below.
    const uint64_t storage = static_cast<uint64_t>(msg_count) * msg_size;
    // Record plus storage must fit in 32 bits; the 0x10000 x 0x10000 case above is far over this
    // limit and stops here.
    vemo_check(storage <= UINT32_MAX - sizeof(VemoMessageQueue));

    auto* queue = static_cast<VemoMessageQueue*>(
        malloc(sizeof(VemoMessageQueue) + static_cast<size_t>(storage)));
    // queue + 1 is the first byte after the record, which is where the storage allocated above
    // begins.
    queue->buffer = reinterpret_cast<uint8_t*>(queue + 1);
    queue->msg_count = msg_count;
    queue->msg_size = msg_size;
    // The static create builds the queue inside container over buffer; it must hand back that same
    // container, which every later call uses as the queue.
    vemo_check(k_queue_create_static(msg_count, msg_size, queue->buffer, &queue->container) ==
               &queue->container);
    return queue;
}

// Every event loop must have detached from the link first. The kernel queue is deleted before the
// block is freed, because its storage lives in that block.
void vemo_message_queue_free(VemoMessageQueue* queue) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    vemo_check(queue);
    vemo_check(!queue->event_loop_link.item_in && !queue->event_loop_link.item_out);
    k_queue_delete(&queue->container);
    free(queue);
}

VemoStatus vemo_message_queue_put(VemoMessageQueue* queue, const void* message, uint32_t timeout) {
    vemo_check(queue);
    if (!message) return VemoStatusErrorParameter;

    // In an interrupt the call cannot block, so a non-zero timeout is refused. The send reports
    // whether a waiting task became ready, and the yield happens after the notify.
    if (vemo_kernel_is_irq_or_masked()) {
        if (timeout) return VemoStatusErrorParameter;
        bool switch_due = false;
        if (!k_queue_send_from_isr(&queue->container, message, &switch_due)) {
            return VemoStatusErrorResource;
        }
        vemo_event_loop_link_notify(&queue->event_loop_link, VemoEventLoopEventIn);
        k_yield_from_isr(switch_due);
        return VemoStatusOk;
    }
    // In a thread the kernel send may block for up to timeout ticks. Watchers hear In only after a
    // message was actually stored.
    if (!k_queue_send(&queue->container, message, timeout)) return failed(timeout);
    vemo_event_loop_link_notify(&queue->event_loop_link, VemoEventLoopEventIn);
    return VemoStatusOk;
}

VemoStatus vemo_message_queue_get(VemoMessageQueue* queue, void* message, uint32_t timeout) {
    vemo_check(queue);
    if (!message) return VemoStatusErrorParameter;

    if (vemo_kernel_is_irq_or_masked()) {
        if (timeout) return VemoStatusErrorParameter;
        bool switch_due = false;
        if (!k_queue_receive_from_isr(&queue->container, message, &switch_due)) {
            return VemoStatusErrorResource;
        }
        // Taking a message frees a slot, so watchers of Out are told.
        vemo_event_loop_link_notify(&queue->event_loop_link, VemoEventLoopEventOut);
        k_yield_from_isr(switch_due);
        return VemoStatusOk;
    }
    if (!k_queue_receive(&queue->container, message, timeout)) return failed(timeout);
    vemo_event_loop_link_notify(&queue->event_loop_link, VemoEventLoopEventOut);
    return VemoStatusOk;
}

uint32_t vemo_message_queue_get_count(VemoMessageQueue* queue) {
    vemo_check(queue);
    return k_queue_messages_waiting(&queue->container);
}

uint32_t vemo_message_queue_get_space(VemoMessageQueue* queue) {
    vemo_check(queue);
    return k_queue_spaces(&queue->container);
}

uint32_t vemo_message_queue_get_capacity(VemoMessageQueue* queue) {
    vemo_check(queue);
    return queue->msg_count;
}

uint32_t vemo_message_queue_get_message_size(VemoMessageQueue* queue) {
    vemo_check(queue);
    return queue->msg_size;
}

// Only thread context is allowed. Emptying the queue frees every slot, so only Out is notified.
VemoStatus vemo_message_queue_reset(VemoMessageQueue* queue) {
    vemo_check(queue);
    if (vemo_kernel_is_irq_or_masked()) return VemoStatusErrorISR;
    k_queue_reset(&queue->container);
    vemo_event_loop_link_notify(&queue->event_loop_link, VemoEventLoopEventOut);
    return VemoStatusOk;
}
