// NWP BLE events queued for the worker.
#include "ble_nwp_event.h"

#include <stdlib.h>
#include <string.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>

#define TAG "BleEvent"

namespace {

// Runs on the worker's loop when the queue has input and drains it without waiting. Indexing
// handlers by type needs no check, because ble_incoming_nwp_event_alloc refuses types outside
// Unknown..Count. A missing handler and a false return are both only logged, and the event is
// freed either way, so a handler must not keep the data pointer.
void queue_handler(void*, void* context) {
    BleIncomingNwpEventProcessor* p = static_cast<BleIncomingNwpEventProcessor*>(context);
    BleIncomingNwpEvent* event = nullptr;
    while (vemo_message_queue_get(p->event_queue, &event, 0) == VemoStatusOk) {
        BleIncomingNwpEventHandler handler = p->handlers[event->type];
        if (handler == nullptr || !handler(event->data_size, event->data, p->context))
            VEMO_LOG_W(TAG, "Failed event: %d, sz: %d", event->type, static_cast<int>(event->data_size));
        ble_incoming_nwp_event_free(event);
    }
}

}  // namespace

extern "C" {

// Refuses Unknown, Count and above, more than 256 bytes, or a size without data; e.g. size 300
// returns null. With size 0 the data pointer stays null from calloc, and the free(nullptr) in
// ble_incoming_nwp_event_free does nothing.
BleIncomingNwpEvent* ble_incoming_nwp_event_alloc(BleIncomingNwpEventType type, size_t data_size, const void* data) {
    if (type <= BleIncomingNwpEventTypeUnknown || type >= BleIncomingNwpEventTypeCount) return nullptr;
    if (data_size > BLE_NWP_EVENT_MAX_DATA || (data_size != 0 && data == nullptr)) return nullptr;
    BleIncomingNwpEvent* e = static_cast<BleIncomingNwpEvent*>(calloc(1, sizeof(BleIncomingNwpEvent)));
    if (e == nullptr) return nullptr;
    e->type = type;
    e->data_size = data_size;
    if (data_size != 0) {
        e->data = static_cast<uint8_t*>(malloc(data_size));
        if (e->data == nullptr) {
            free(e);
            return nullptr;
        }
        memcpy(e->data, data, data_size);
    }
    return e;
}

void ble_incoming_nwp_event_free(BleIncomingNwpEvent* event) {
    if (event == nullptr) return;
    free(event->data);
    free(event);
}

BleIncomingNwpEventProcessor* ble_incoming_nwp_event_processor_alloc(void* context,
                                                                     const BleIncomingNwpEventHandler* handlers) {
    // calloc leaves run false, so every post is discarded until subscribe sets it.
    BleIncomingNwpEventProcessor* p =
        static_cast<BleIncomingNwpEventProcessor*>(calloc(1, sizeof(BleIncomingNwpEventProcessor)));
    if (p == nullptr) return nullptr;
    p->lock = vemo_mutex_alloc(VemoMutexTypeNormal);
    p->event_queue = vemo_message_queue_alloc(BLE_NWP_EVENT_QUEUE_SIZE, sizeof(BleIncomingNwpEvent*));
    p->context = context;
    p->handlers = handlers;
    return p;
}

void ble_incoming_nwp_event_processor_free(BleIncomingNwpEventProcessor* processor) {
    if (processor == nullptr) return;
    // Queued entries are pointers that own their events, so they are freed before the queue itself
    // goes.
    ble_incoming_nwp_event_processor_flush_pending(processor);
    vemo_message_queue_free(processor->event_queue);
    vemo_mutex_free(processor->lock);
    free(processor);
}

void ble_incoming_nwp_event_processor_subscribe(BleIncomingNwpEventProcessor* p, VemoEventLoop* loop) {
    vemo_mutex_acquire(p->lock, VemoWaitForever);
    p->event_loop = loop;
    vemo_event_loop_subscribe_message_queue(loop, p->event_queue, VemoEventLoopEventIn, queue_handler, p);
    // run turns true only after the queue is subscribed, and under the same lock that posting
    // takes.
    p->run = true;
    vemo_mutex_release(p->lock);
}

void ble_incoming_nwp_event_processor_unsubscribe(BleIncomingNwpEventProcessor* p, VemoEventLoop* loop) {
    vemo_mutex_acquire(p->lock, VemoWaitForever);
    // Under the lock, run goes false before the flush. A post waiting on the lock then finds the
    // processor stopped and frees its own event, so none is queued after the flush.
    p->run = false;
    ble_incoming_nwp_event_processor_flush_pending(p);
    vemo_event_loop_unsubscribe(loop, p->event_queue);
    p->event_loop = nullptr;
    vemo_mutex_release(p->lock);
}

void ble_incoming_nwp_event_processor_set_run_guard(BleIncomingNwpEventProcessor* p, bool run) {
    vemo_mutex_acquire(p->lock, VemoWaitForever);
    p->run = run;
    vemo_mutex_release(p->lock);
}

// Timeout 0 makes the loop return as soon as the queue is empty instead of waiting.
void ble_incoming_nwp_event_processor_flush_pending(BleIncomingNwpEventProcessor* p) {
    BleIncomingNwpEvent* event = nullptr;
    while (vemo_message_queue_get(p->event_queue, &event, 0) == VemoStatusOk) ble_incoming_nwp_event_free(event);
}

bool ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventProcessor* p, BleIncomingNwpEventType type,
                                                  size_t data_size, const void* data) {
    BleIncomingNwpEvent* event = ble_incoming_nwp_event_alloc(type, data_size, data);
    if (event == nullptr) {
        VEMO_LOG_W(TAG, "Event %d not taken, sz: %d", type, static_cast<int>(data_size));
        return false;
    }
    // The worker may be busy for seconds (a write awaiting the host): the event is offered
    // again and again, the lock given back between offers so the worker can still stop.
    for (uint32_t waited = 0;; waited += BLE_NWP_EVENT_POST_STEP_MS) {
        // Each offer takes the lock and gives it back before the delay, so unsubscribe can take it
        // between offers. With step 100 and limit 12000, offers go at waited 0, 100, ..., 12000:
        // 121 offers over 12 s of delays before the event is freed as lost.
        vemo_mutex_acquire(p->lock, VemoWaitForever);
        if (!p->run) {
            vemo_mutex_release(p->lock);
            VEMO_LOG_W(TAG, "Processor stopped, discard event: %d", type);
            ble_incoming_nwp_event_free(event);
            return false;
        }
        // Timeout 0: a full queue fails at once, and the waiting happens outside the lock.
        const bool queued = vemo_message_queue_put(p->event_queue, &event, 0) == VemoStatusOk;
        vemo_mutex_release(p->lock);
        if (queued) return true;
        if (waited >= BLE_NWP_EVENT_POST_LIMIT_MS) {
            VEMO_LOG_E(TAG, "Event queue full, event lost: %d", type);
            ble_incoming_nwp_event_free(event);
            return false;
        }
        vemo_delay_ms(BLE_NWP_EVENT_POST_STEP_MS);
    }
}

}  // extern "C"
