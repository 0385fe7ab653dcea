// NWP BLE events into the worker: the SDK's event thread copies each event and queues it;
// the worker's loop hands every queued event to the handler of its type, so that all
// connection, GATT and security state changes on one thread. Events are taken only while
// the processor is subscribed (the worker runs). Log tag "BleEvent".
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vemo/core/event_loop.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/mutex.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    BleIncomingNwpEventTypeUnknown = 0,
    BleIncomingNwpEventTypeExit = 1,
    BleIncomingNwpEventTypeConnected = 2,
    BleIncomingNwpEventTypeDisconnected = 3,
    BleIncomingNwpEventTypePhyUpdateComplete = 4,
    BleIncomingNwpEventTypeConnUpdate = 5,
    BleIncomingNwpEventTypeDataLengthChange = 6,
    BleIncomingNwpEventTypeReceiveRemoteFeatures = 7,
    BleIncomingNwpEventTypeReadRequest = 8,
    BleIncomingNwpEventTypeWrite = 9,
    BleIncomingNwpEventTypeDataTransmit = 10,
    BleIncomingNwpEventTypeMtu = 11,
    BleIncomingNwpEventTypeSmpResponse = 12,
    BleIncomingNwpEventTypeSmpEncryptStarted = 13,
    BleIncomingNwpEventTypeSmpLtkRequest = 14,
    BleIncomingNwpEventTypeSmpSecurityKeys = 15,
    BleIncomingNwpEventTypeSmpPairingFailed = 16,
    BleIncomingNwpEventTypeCount = 17,
} BleIncomingNwpEventType;

#define BLE_NWP_EVENT_QUEUE_SIZE 20
#define BLE_NWP_EVENT_MAX_DATA 256
// How long the SDK's thread keeps offering an event to a full queue (the worker can wait
// up to 10 s for the host to acknowledge a central's write), in steps that free the lock.
#define BLE_NWP_EVENT_POST_LIMIT_MS 12000
#define BLE_NWP_EVENT_POST_STEP_MS 100

typedef struct {
    BleIncomingNwpEventType type;
    size_t data_size;
    uint8_t* data;  // a private copy; none when the size is 0
} BleIncomingNwpEvent;

// Handles one event on the worker; false is logged as a failed event.
typedef bool (*BleIncomingNwpEventHandler)(size_t data_size, const void* data, void* context);

typedef struct {
    bool run;
    VemoMutex* lock;  // serialises posting against subscribing and unsubscribing
    VemoEventLoop* event_loop;
    VemoMessageQueue* event_queue;
    void* context;
    const BleIncomingNwpEventHandler* handlers;  // BleIncomingNwpEventTypeCount entries
} BleIncomingNwpEventProcessor;

BleIncomingNwpEventProcessor* ble_incoming_nwp_event_processor_alloc(void* context,
                                                                     const BleIncomingNwpEventHandler* handlers);
void ble_incoming_nwp_event_processor_free(BleIncomingNwpEventProcessor* processor);
void ble_incoming_nwp_event_processor_subscribe(BleIncomingNwpEventProcessor* processor, VemoEventLoop* loop);
void ble_incoming_nwp_event_processor_unsubscribe(BleIncomingNwpEventProcessor* processor, VemoEventLoop* loop);
// Any thread. Copies data (at most BLE_NWP_EVENT_MAX_DATA bytes); false when the event
// was discarded (processor stopped, bad type or size, no memory, queue full for good).
bool ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventProcessor* processor,
                                                  BleIncomingNwpEventType type, size_t data_size, const void* data);
// Frees every queued event.
void ble_incoming_nwp_event_processor_flush_pending(BleIncomingNwpEventProcessor* processor);
void ble_incoming_nwp_event_processor_set_run_guard(BleIncomingNwpEventProcessor* processor, bool run);

BleIncomingNwpEvent* ble_incoming_nwp_event_alloc(BleIncomingNwpEventType type, size_t data_size, const void* data);
void ble_incoming_nwp_event_free(BleIncomingNwpEvent* event);

#ifdef __cplusplus
}
#endif
