// One characteristic of the BLE service's GATT services: its value, and the exchange by
// which the host and the coprocessor keep it in step (the host sets it and the central is
// offered it; the central writes it and the host acknowledges). A token (semaphore) lets
// each characteristic carry at most one unacknowledged change. Values from the host and
// the acknowledgements run on BleSrv; writes from the central on BleWorker. Log tag "BleChar".
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vemo/core/semaphore.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef union {
    uint16_t Char_UUID_16;
    uint8_t Char_UUID_128[16];  // in the order of the text form
} Char_UUID_t;

typedef struct {
    uint16_t intercom_index;
    Char_UUID_t uuid;
    uint8_t uuid_size;  // 2 or 16
    uint8_t char_properties;  // 0x02 read, 0x08 write, 0x10 notify, 0x20 indicate
    uint8_t initial_data_size;  // 0: the first value fixes the capacity
    uint8_t security_permissions;
    const char* name;
} BleCharacteristicDescriptor;

typedef enum {
    BleCharacteristicStateInit = 0,
    BleCharacteristicStateIdle = 1,
    BleCharacteristicStateModifiedLocal = 2,   // written by the central, not yet sent to the host
    BleCharacteristicStateModifiedRemote = 3,  // set by the host, acknowledgement not yet sent
    BleCharacteristicStateWaitResponse = 4,    // sent to the host, acknowledgement awaited
} BleCharacteristicState;

// Entry of a service frame's payload: index 2, data_size 2, frame_type 1, seq_num 4, data.
#define BLE_CHARACTERISTIC_ENTRY_HEADER 9
#define BLE_FRAME_TYPE_REQUEST 1
#define BLE_FRAME_TYPE_RESPONSE 2

typedef void (*BleDataUpdatedCallback)(size_t size, void* data, void* ctx);
typedef void (*BleDataTransmitDoneCallback)(void* ctx);

typedef struct BleCharacteristicObject {
    VemoSemaphore* lock;  // the transfer token
    BleCharacteristicState state;
    uint32_t sequence_num;
    uint8_t max_data_size;
    uint8_t data_size;
    uint8_t cccd_value;
    bool refused_pending;  // a host value was refused: its exchange is still answered
    uint16_t cccd_handle;
    uint16_t handle;
    uint8_t* data;
    BleDataUpdatedCallback update_cb;
    void* update_ctx;
    BleDataTransmitDoneCallback tx_done_cb;
    void* tx_done_ctx;
    const BleCharacteristicDescriptor* descriptor;
    void* service;
} BleCharacteristicObject;

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicDescriptor* descriptor, void* service);
void ble_characteristic_free(BleCharacteristicObject* obj);
void ble_characteristic_reset(BleCharacteristicObject* obj);
const uint8_t* ble_characteristic_get_data(const BleCharacteristicObject* obj);
uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* obj);
// A value written by the central (state ModifiedLocal) and one set by the host (state
// ModifiedRemote, update callback). False when refused (empty, too long, token busy).
bool ble_characteristic_set_data(BleCharacteristicObject* obj, const void* data, size_t size);
bool ble_characteristic_set_data_from_remote(BleCharacteristicObject* obj, const void* data, size_t size);
// Writes the characteristic's entry into out (capacity bytes); its length, 0 when it has
// nothing to encode in its state or does not fit.
size_t ble_characteristic_encode(BleCharacteristicObject* obj, uint8_t* out, size_t capacity);
// Applies one entry from the host (`size` bytes: the header and its value); false on a
// protocol error (an entry the state does not take, or one that contradicts its size).
bool ble_characteristic_decode(BleCharacteristicObject* obj, const uint8_t* entry, size_t size);
bool ble_characteristic_is_modified(const BleCharacteristicObject* obj);
// Handles are set once.
bool ble_characteristic_set_handle(BleCharacteristicObject* obj, uint16_t handle);
uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* obj);
bool ble_characteristic_set_cccd_handle(BleCharacteristicObject* obj, uint16_t handle);
bool ble_characteristic_is_cccd_handle(const BleCharacteristicObject* obj, uint16_t handle);
void ble_characteristic_set_cccd_value(BleCharacteristicObject* obj, uint8_t value);
uint8_t ble_characteristic_get_cccd_value(const BleCharacteristicObject* obj);
// Installing never replaces a callback already there; passing none clears it.
void ble_characteristic_register_update_callback(BleCharacteristicObject* obj, BleDataUpdatedCallback cb, void* ctx);
void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* obj, BleDataTransmitDoneCallback cb,
                                                  void* ctx);
void ble_characteristic_tx_done(BleCharacteristicObject* obj);

#ifdef __cplusplus
}
#endif
