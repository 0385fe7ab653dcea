// One of the six GATT services as the host sees it: its characteristics, the service
// frames that carry their values and acknowledgements on the Ble channel, and the frame
// from the host waiting to be executed. Frames are received on the Intercom receive thread,
// queued and executed on BleSrv; writes from the central arrive from BleWorker.
// Log tags "BleServiceBase", "BleService917".
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <services/intercom/intercom.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/mutex.h>
#include <vemo/core/semaphore.h>

#include "ble_characteristic.h"
#include "ble_frame.h"
#include "ble_service_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_SERVICE_ERROR_SIZE 64

typedef struct BleServiceObject {
    volatile bool ready;
    const BleServiceDescriptor* config;
    BleCharacteristicObject** chars;  // indexed by intercom_index
    VemoMessageQueue* message_queue;
    VemoMutex* service_lock;
    IntercomChannel* intercom_ch;
    VemoSemaphore* input_lock;  // held while a received frame waits to be executed
    uint8_t* input_frame;       // that frame (header and data)
    size_t input_size;
    char error[BLE_SERVICE_ERROR_SIZE];
    uint32_t sequence_num;
    void* service_handler;
    uint16_t handle;
    bool registered;
} BleServiceObject;

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* config, VemoMessageQueue* queue, IntercomChannel* channel);
void ble_service_free(BleServiceObject* service);
// Intercom receive thread: keeps a checked service frame and queues the service.
void ble_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size);
// BleSrv: executes the waiting frame, or a Run without one.
bool ble_service_process(BleServiceObject* service);
void ble_service_enqueue_run(BleServiceObject* service);
void ble_service_deinit(BleServiceObject* service);
bool ble_service_is_ready(const BleServiceObject* service);
void ble_service_set_error(BleServiceObject* service, const char* text);

#ifdef __cplusplus
}
#endif
