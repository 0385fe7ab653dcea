// Stream buffer: a byte stream from one writer to one reader; both sides also work in
// interrupts. Event loops can watch it: In while bytes wait, Out while there is room.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemoStreamBuffer VemoStreamBuffer;

extern const VemoEventLoopContract vemo_stream_buffer_event_loop_contract;

// Holds exactly size bytes; a blocked reader wakes once trigger_level bytes are there
// (0 counts as 1; above size stops the system).
VemoStreamBuffer* vemo_stream_buffer_alloc(size_t size, size_t trigger_level);
void vemo_stream_buffer_free(VemoStreamBuffer* buffer);
// Bytes written. In an interrupt the timeout is ignored.
size_t vemo_stream_buffer_send(VemoStreamBuffer* buffer, const void* data, size_t length,
                               uint32_t timeout);
// Bytes read, up to length. In an interrupt the timeout is ignored.
size_t vemo_stream_buffer_receive(VemoStreamBuffer* buffer, void* data, size_t length,
                                  uint32_t timeout);
size_t vemo_stream_buffer_bytes_available(VemoStreamBuffer* buffer);
size_t vemo_stream_buffer_spaces_available(VemoStreamBuffer* buffer);
// VemoStatusError while a task is blocked on the buffer.
VemoStatus vemo_stream_buffer_reset(VemoStreamBuffer* buffer);

#ifdef __cplusplus
}
#endif
