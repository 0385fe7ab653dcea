// Stream buffers: a byte ring for one writer and one reader, the reader woken at the
// trigger level.
#include <string.h>

#include "kernel_core.h"

using namespace kcore;

namespace {

// The ring has size + 1 slots, one always empty, so head == tail means empty. With size 16, head 3
// and tail 10 this gives 3 + 17 - 10 = 10 bytes.
size_t stream_available(KStreamBufferHandle sb) {
    return sb->head >= sb->tail ? sb->head - sb->tail : sb->head + sb->size + 1 - sb->tail;
}

// Writes only what fits and returns that count. A waiting reader is woken only once the level
// reaches the trigger, and only if it is still blocked, since it may already have timed out.
size_t stream_write(KStreamBufferHandle sb, const void* data, size_t length) {
    size_t space = sb->size - stream_available(sb);
    size_t n = length < space ? length : space;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        sb->storage[sb->head] = src[i];
        sb->head = (sb->head + 1) % (sb->size + 1);
    }
    if (n > 0 && sb->waiting_reader && stream_available(sb) >= sb->trigger) {
        KTaskStatic* reader = sb->waiting_reader;
        sb->waiting_reader = nullptr;
        if (reader->state == KTaskStateBlocked) {
            list_remove(&reader->state_item);
            wake(reader, true);
        }
    }
    return n;
}

// Any progress wakes a waiting writer, even if its whole block still does not fit. The send loop
// then checks again and may block again.
size_t stream_read(KStreamBufferHandle sb, void* data, size_t length) {
    size_t available = stream_available(sb);
    size_t n = length < available ? length : available;
    uint8_t* dst = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        dst[i] = sb->storage[sb->tail];
        sb->tail = (sb->tail + 1) % (sb->size + 1);
    }
    if (n > 0 && sb->waiting_writer) {
        KTaskStatic* writer = sb->waiting_writer;
        sb->waiting_writer = nullptr;
        if (writer->state == KTaskStateBlocked) {
            list_remove(&writer->state_item);
            wake(writer, true);
        }
    }
    return n;
}

}  // namespace

// The storage needs size + 1 bytes, as the test's 17 bytes for 16 show. The trigger is clamped to
// 1..size, so 0 becomes 1 and 20 becomes 16 for size 16.
KStreamBufferHandle k_stream_buffer_create_static(uint32_t size, uint32_t trigger,
                                                  uint8_t* storage, KStreamBufferStatic* sb) {
    K_ASSERT(sb && storage && size > 0);
    memset(sb, 0, sizeof(*sb));
    sb->storage = storage;
    sb->size = size;
    sb->trigger = trigger == 0 ? 1 : (trigger > size ? size : trigger);
    return sb;
}

size_t k_stream_buffer_bytes_available(KStreamBufferHandle sb) {
    Critical critical;
    return stream_available(sb);
}

size_t k_stream_buffer_spaces_available(KStreamBufferHandle sb) {
    Critical critical;
    return sb->size - stream_available(sb);
}

// Waits for room for the whole block. If the time runs out or timeout is 0, it writes whatever
// part fits and returns that count. Before start it never blocks.
size_t k_stream_buffer_send(KStreamBufferHandle sb, const void* data, size_t length,
                            KTick timeout) {
    K_ASSERT(sb);
    check_may_block(timeout);
    if (length == 0) return 0;
    Critical critical;
    Deadline deadline(timeout);
    // Waits until the whole block fits, then writes what fits.
    for (;;) {
        KTick remaining = 0;
        if (sb->size - stream_available(sb) >= length || timeout == 0 || !started ||
            !deadline.remaining(&remaining)) {
            break;
        }
        sb->waiting_writer = current_task;
        block_current(nullptr, remaining);
        sb->waiting_writer = nullptr;
    }
    size_t n = stream_write(sb, data, length);
    preempt_check();
    return n;
}

// The reader is read before the write, because stream_write clears waiting_reader when it wakes
// it. A reader that is Ready afterwards was woken by this write. switch_due is only ever set,
// never cleared.
size_t k_stream_buffer_send_from_isr(KStreamBufferHandle sb, const void* data, size_t length,
                                     bool* switch_due) {
    K_ASSERT(sb);
    check_from_isr();
    Critical critical;
    KTaskStatic* reader = sb->waiting_reader;
    size_t n = stream_write(sb, data, length);
    if (switch_due && reader && reader->state == KTaskStateReady && current_task &&
        reader->priority > current_task->priority) {
        *switch_due = true;
    }
    return n;
}

// Waits for at least one byte, not for the trigger level, and returns what is there, up to length.
size_t k_stream_buffer_receive(KStreamBufferHandle sb, void* data, size_t length, KTick timeout) {
    K_ASSERT(sb);
    check_may_block(timeout);
    if (length == 0) return 0;
    Critical critical;
    Deadline deadline(timeout);
    for (;;) {
        KTick remaining = 0;
        if (stream_available(sb) > 0 || timeout == 0 || !started ||
            !deadline.remaining(&remaining)) {
            break;
        }
        sb->waiting_reader = current_task;
        block_current(nullptr, remaining);
        sb->waiting_reader = nullptr;
    }
    size_t n = stream_read(sb, data, length);
    preempt_check();
    return n;
}

// The writer is captured before the read for the same reason as in the send: stream_read clears it
// when it wakes it.
size_t k_stream_buffer_receive_from_isr(KStreamBufferHandle sb, void* data, size_t length,
                                        bool* switch_due) {
    K_ASSERT(sb);
    check_from_isr();
    Critical critical;
    KTaskStatic* writer = sb->waiting_writer;
    size_t n = stream_read(sb, data, length);
    if (switch_due && writer && writer->state == KTaskStateReady && current_task &&
        writer->priority > current_task->priority) {
        *switch_due = true;
    }
    return n;
}

// Refuses, returning false, while a task waits on either side.
bool k_stream_buffer_reset(KStreamBufferHandle sb) {
    K_ASSERT(sb);
    Critical critical;
    if (sb->waiting_reader || sb->waiting_writer) return false;
    sb->head = sb->tail = 0;
    return true;
}

// Only checks that no task waits. The memory stays with the caller.
void k_stream_buffer_delete(KStreamBufferHandle sb) {
    K_ASSERT(sb && !sb->waiting_reader && !sb->waiting_writer);
}
