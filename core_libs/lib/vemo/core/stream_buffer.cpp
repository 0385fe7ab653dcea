// Stream buffer over a kernel stream buffer whose storage follows the record in one block.
#include <kernel/kernel.h>
#include <stdlib.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/stream_buffer.h>

// The record and its storage share one malloc block. container holds the kernel's stream buffer
// state, and buffer points at the size + 1 bytes that follow the record. trigger_level is kept
// here as well, so that send can decide when to notify event loops.
struct VemoStreamBuffer {
    KStreamBufferStatic container;
    VemoEventLoopLink event_loop_link;
    uint8_t* buffer;  // size + 1 bytes, right after the record
    size_t trigger_level;
};

namespace {

VemoEventLoopLink* stream_buffer_get_link(void* object) {
    auto* buffer = static_cast<VemoStreamBuffer*>(object);
    vemo_check(buffer);
    return &buffer->event_loop_link;
}

// This is the readiness the event loop polls. In holds while at least one byte is stored, and Out
// holds while at least one byte of space is left. Any other event stops the system. Unlike send's
// notification, In here does not wait for the trigger level.
bool stream_buffer_get_level(void* object, VemoEventLoopEvent event) {
    auto* buffer = static_cast<VemoStreamBuffer*>(object);
    vemo_check(buffer);
    if (event == VemoEventLoopEventIn) return vemo_stream_buffer_bytes_available(buffer) > 0;
    vemo_check(event == VemoEventLoopEventOut);
    return vemo_stream_buffer_spaces_available(buffer) > 0;
}

}  // namespace

const VemoEventLoopContract vemo_stream_buffer_event_loop_contract = {
    .get_link = stream_buffer_get_link,
    .get_level = stream_buffer_get_level,
};

VemoStreamBuffer* vemo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    // The bound keeps record plus size + 1 bytes below UINT32_MAX, so the casts to uint32_t below
    // lose nothing. Size 0 stops the system.
    vemo_check(size != 0 && size < UINT32_MAX - sizeof(VemoStreamBuffer) - 1);
    vemo_check(trigger_level <= size);
    // The kernel is always given at least 1, so alloc(16, 0) behaves like alloc(16, 1).
    if (trigger_level == 0) trigger_level = 1;

    auto* buffer = static_cast<VemoStreamBuffer*>(malloc(sizeof(VemoStreamBuffer) + size + 1));
    // buffer + 1 is the first byte past the record, where the storage begins.
    buffer->buffer = reinterpret_cast<uint8_t*>(buffer + 1);
    buffer->trigger_level = trigger_level;
    vemo_check(k_stream_buffer_create_static(static_cast<uint32_t>(size),
                                             static_cast<uint32_t>(trigger_level), buffer->buffer,
                                             &buffer->container) == &buffer->container);
    return buffer;
}

void vemo_stream_buffer_free(VemoStreamBuffer* buffer) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    vemo_check(buffer);
    // The buffer may only be freed once no event loop item watches either direction.
    vemo_check(!buffer->event_loop_link.item_in && !buffer->event_loop_link.item_out);
    // The kernel object lives inside the block, so it is deleted before the block is freed.
    k_stream_buffer_delete(&buffer->container);
    free(buffer);
}

size_t vemo_stream_buffer_send(VemoStreamBuffer* buffer, const void* data, size_t length,
                               uint32_t timeout) {
    vemo_check(buffer);
    if (length == 0) return 0;
    vemo_check(data);

    size_t written;
    bool switch_due = false;
    const bool isr = vemo_kernel_is_irq_or_masked();
    if (isr) {
        written = k_stream_buffer_send_from_isr(&buffer->container, data, length, &switch_due);
    } else {
        written = k_stream_buffer_send(&buffer->container, data, length, timeout);
    }
    // In is signalled only once the stored total reaches trigger_level. With a trigger of 4,
    // sending 2 bytes and then 2 more notifies on the second send only, when 4 >= 4.
    if (written && k_stream_buffer_bytes_available(&buffer->container) >= buffer->trigger_level) {
        vemo_event_loop_link_notify(&buffer->event_loop_link, VemoEventLoopEventIn);
    }
    // The context switch that the interrupt-side send asked for is requested only after the event
    // loop has been notified.
    if (isr) k_yield_from_isr(switch_due);
    return written;
}

size_t vemo_stream_buffer_receive(VemoStreamBuffer* buffer, void* data, size_t length,
                                  uint32_t timeout) {
    vemo_check(buffer);
    if (length == 0) return 0;
    vemo_check(data);

    size_t read;
    bool switch_due = false;
    const bool isr = vemo_kernel_is_irq_or_masked();
    if (isr) {
        read = k_stream_buffer_receive_from_isr(&buffer->container, data, length, &switch_due);
    } else {
        read = k_stream_buffer_receive(&buffer->container, data, length, timeout);
    }
    // Any byte read frees room, so Out is signalled with no threshold.
    if (read) vemo_event_loop_link_notify(&buffer->event_loop_link, VemoEventLoopEventOut);
    if (isr) k_yield_from_isr(switch_due);
    return read;
}

size_t vemo_stream_buffer_bytes_available(VemoStreamBuffer* buffer) {
    vemo_check(buffer);
    return k_stream_buffer_bytes_available(&buffer->container);
}

size_t vemo_stream_buffer_spaces_available(VemoStreamBuffer* buffer) {
    vemo_check(buffer);
    return k_stream_buffer_spaces_available(&buffer->container);
}

VemoStatus vemo_stream_buffer_reset(VemoStreamBuffer* buffer) {
    vemo_check(buffer);
    // The kernel refuses while a task is blocked on the buffer, and nothing is notified then.
    // After a successful reset the buffer is empty, so Out is signalled.
    if (!k_stream_buffer_reset(&buffer->container)) return VemoStatusError;
    vemo_event_loop_link_notify(&buffer->event_loop_link, VemoEventLoopEventOut);
    return VemoStatusOk;
}
