// Message queue of fixed-size messages copied by value. Put and get with timeout 0 also work
// in interrupts. Event loops can watch it: In while messages wait, Out while there is room.
#pragma once

#include <stdint.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemoMessageQueue VemoMessageQueue;

extern const VemoEventLoopContract vemo_message_queue_event_loop_contract;

// Both non-zero; record and storage come in one block.
VemoMessageQueue* vemo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void vemo_message_queue_free(VemoMessageQueue* queue);
// Copies message to the back. In an interrupt only with timeout 0 (else Parameter).
VemoStatus vemo_message_queue_put(VemoMessageQueue* queue, const void* message, uint32_t timeout);
// Copies the front message out. Same rules as put.
VemoStatus vemo_message_queue_get(VemoMessageQueue* queue, void* message, uint32_t timeout);
uint32_t vemo_message_queue_get_count(VemoMessageQueue* queue);
uint32_t vemo_message_queue_get_space(VemoMessageQueue* queue);
uint32_t vemo_message_queue_get_capacity(VemoMessageQueue* queue);
uint32_t vemo_message_queue_get_message_size(VemoMessageQueue* queue);
// Empties the queue; threads only (VemoStatusErrorISR otherwise).
VemoStatus vemo_message_queue_reset(VemoMessageQueue* queue);

#ifdef __cplusplus
}
#endif
