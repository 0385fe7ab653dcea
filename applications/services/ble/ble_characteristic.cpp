// One characteristic's value and its exchange with the host.
#include "ble_characteristic.h"

#include <stdlib.h>
#include <string.h>
#include <vemo/core/log.h>

#define TAG "BleChar"

namespace {

// A set waits at most this long for the token held by an unacknowledged value before refusing the
// new one.
constexpr uint32_t kTokenWaitMs = 250;

// Entry fields are little-endian, low byte first.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Used only in log lines; "?" is printed when the descriptor or its name is absent.
const char* name_of(const BleCharacteristicObject* obj) {
    return obj->descriptor != nullptr && obj->descriptor->name != nullptr ? obj->descriptor->name : "?";
}

void release_token(BleCharacteristicObject* obj) { vemo_semaphore_release(obj->lock); }

// Stores a value; the token stays taken on success.
bool set_data_common(BleCharacteristicObject* obj, const void* data, size_t size) {
    // Empty or null values are refused before the token is touched, so they never block.
    if (size == 0 || data == nullptr) return false;
    // A stored but unacknowledged value holds the token, so a second change waits here until the
    // first is acknowledged or the wait runs out.
    if (vemo_semaphore_acquire(obj->lock, kTokenWaitMs) != VemoStatusOk) {
        VEMO_LOG_W(TAG, "%s - Lock failed!", name_of(obj));
        return false;
    }
    // With no initial size, the first value allocates exactly its own size, and that becomes the
    // cap for every later value. Above 255 nothing is allocated because the size fields are one
    // byte. Example: "ABCD" fixes 4, so "12345" is refused and "ok" accepted.
    if (obj->data == nullptr && size <= 255) {
        obj->data = static_cast<uint8_t*>(calloc(1, size));
        if (obj->data != nullptr) obj->max_data_size = static_cast<uint8_t>(size);
    }
    if (obj->data == nullptr || size > obj->max_data_size) {
        VEMO_LOG_W(TAG, "%s - Unable to set data, wrong size!", name_of(obj));
        // The token is given back because no exchange will follow to release it.
        release_token(obj);
        return false;
    }
    memcpy(obj->data, data, size);
    obj->data_size = static_cast<uint8_t>(size);
    // The token is released later, by encode when it acknowledges a host value, or by decode when
    // the host acknowledges the central's value.
    return true;
}

}  // namespace

extern "C" {

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicDescriptor* descriptor, void* service) {
    BleCharacteristicObject* obj = static_cast<BleCharacteristicObject*>(calloc(1, sizeof(BleCharacteristicObject)));
    if (obj == nullptr) return nullptr;
    obj->descriptor = descriptor;
    obj->service = service;
    // One permit, initially free: this is the transfer token.
    obj->lock = vemo_semaphore_alloc(1, 1);
    obj->state = BleCharacteristicStateInit;
    // A fixed initial size allocates a zeroed value at once, and that size is the capacity for
    // good.
    if (descriptor->initial_data_size != 0) {
        obj->data = static_cast<uint8_t*>(calloc(1, descriptor->initial_data_size));
        if (obj->data != nullptr) obj->max_data_size = obj->data_size = descriptor->initial_data_size;
    }
    return obj;
}

void ble_characteristic_free(BleCharacteristicObject* obj) {
    if (obj == nullptr) return;
    vemo_semaphore_free(obj->lock);
    free(obj->data);
    free(obj);
}

void ble_characteristic_reset(BleCharacteristicObject* obj) {
    // In these states the token taken by the last stored value is given back. The state itself is
    // left as it is.
    if (obj->state == BleCharacteristicStateModifiedRemote || obj->state == BleCharacteristicStateWaitResponse)
        release_token(obj);
    // The counter restarts at 0, the value a fresh object acknowledges Init with.
    obj->sequence_num = 0;
    obj->refused_pending = false;
}

const uint8_t* ble_characteristic_get_data(const BleCharacteristicObject* obj) { return obj->data; }
uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* obj) { return obj->data_size; }

bool ble_characteristic_set_data(BleCharacteristicObject* obj, const void* data, size_t size) {
    if (!set_data_common(obj, data, size)) {
        VEMO_LOG_W(TAG, "%s - local set data failed!", name_of(obj));
        return false;
    }
    obj->state = BleCharacteristicStateModifiedLocal;
    return true;
}

bool ble_characteristic_set_data_from_remote(BleCharacteristicObject* obj, const void* data, size_t size) {
    if (!set_data_common(obj, data, size)) {
        VEMO_LOG_W(TAG, "%s - remote set data failed!", name_of(obj));
        return false;
    }
    obj->state = BleCharacteristicStateModifiedRemote;
    // The callback runs while the token is still held, before any acknowledgement is encoded.
    if (obj->update_cb != nullptr) obj->update_cb(obj->data_size, obj->data, obj->update_ctx);
    return true;
}

size_t ble_characteristic_encode(BleCharacteristicObject* obj, uint8_t* out, size_t capacity) {
    const uint16_t index = obj->descriptor->intercom_index;
    // Each call writes at most one entry and advances the state. When it returns 0 the state is
    // unchanged, so the same entry can be tried again with more room.
    switch (obj->state) {
        case BleCharacteristicStateModifiedLocal: {
            // Example: the value "XY" gives 9 + 2 = 11 bytes carrying the current counter. The
            // counter is not advanced until the host acknowledges.
            const size_t length = BLE_CHARACTERISTIC_ENTRY_HEADER + obj->data_size;
            if (length > capacity) return 0;
            put16(out, index);
            put16(out + 2, obj->data_size);
            out[4] = BLE_FRAME_TYPE_REQUEST;
            put32(out + 5, obj->sequence_num);
            memcpy(out + BLE_CHARACTERISTIC_ENTRY_HEADER, obj->data, obj->data_size);
            // The token stays held through WaitResponse until decode sees the host's
            // acknowledgement.
            obj->state = BleCharacteristicStateWaitResponse;
            return length;
        }
        // An acknowledgement carries no value: data_size 0 and the counter of the exchange it
        // closes, which is then advanced. A fresh object in Init is acknowledged this way with
        // counter 0.
        case BleCharacteristicStateModifiedRemote:
        case BleCharacteristicStateInit: {
            if (capacity < BLE_CHARACTERISTIC_ENTRY_HEADER) return 0;
            const bool holds_token = obj->state == BleCharacteristicStateModifiedRemote;
            put16(out, index);
            put16(out + 2, 0);
            out[4] = BLE_FRAME_TYPE_RESPONSE;
            put32(out + 5, obj->sequence_num);
            obj->state = BleCharacteristicStateIdle;
            ++obj->sequence_num;
            // In Init no value was stored, so no token was taken.
            if (holds_token) release_token(obj);
            return BLE_CHARACTERISTIC_ENTRY_HEADER;
        }
        // In Idle an entry is written only to acknowledge a refused host value. It leaves the
        // token alone, since set_data_common already gave it back.
        case BleCharacteristicStateIdle:
            if (!obj->refused_pending || capacity < BLE_CHARACTERISTIC_ENTRY_HEADER) return 0;
            obj->refused_pending = false;
            put16(out, index);
            put16(out + 2, 0);
            out[4] = BLE_FRAME_TYPE_RESPONSE;
            put32(out + 5, obj->sequence_num);
            ++obj->sequence_num;
            return BLE_CHARACTERISTIC_ENTRY_HEADER;
        // WaitResponse also reaches here, so encoding while an acknowledgement is awaited logs
        // this error and writes nothing.
        default:
            VEMO_LOG_E(TAG, "%s - Wrong encode state", name_of(obj));
            return 0;
    }
}

bool ble_characteristic_decode(BleCharacteristicObject* obj, const uint8_t* entry, size_t size) {
    // A cut header is refused before any field is read.
    if (size < BLE_CHARACTERISTIC_ENTRY_HEADER) return false;
    const uint16_t data_size = get16(entry + 2);
    const uint8_t frame_type = entry[4];
    const uint32_t seq = get32(entry + 5);
    // The declared value length must match the entry exactly. A header declaring 5 followed by
    // only 2 value bytes is refused.
    if (size != BLE_CHARACTERISTIC_ENTRY_HEADER + size_t{data_size}) return false;
    const bool request = frame_type == BLE_FRAME_TYPE_REQUEST;
    const bool response = frame_type == BLE_FRAME_TYPE_RESPONSE;
    // A host value is taken only in Init or Idle, and an acknowledgement only in WaitResponse.
    // Every refusal leaves the state, the counter and the value untouched.
    const bool accepted = (request && (obj->state == BleCharacteristicStateInit || obj->state == BleCharacteristicStateIdle)) ||
                          (response && obj->state == BleCharacteristicStateWaitResponse);
    if (!accepted || (request && data_size == 0)) {
        VEMO_LOG_W(TAG, "%s - DECODE_ERROR!", name_of(obj));
        return false;
    }
    // The acknowledgement's own counter is not compared. It closes the central's exchange,
    // advances the counter, reports completion and frees the token so a next value can be stored.
    if (response) {
        obj->state = BleCharacteristicStateIdle;
        ++obj->sequence_num;
        ble_characteristic_tx_done(obj);
        release_token(obj);
        return true;
    }
    // A counter mismatch is only logged; the value is still applied.
    if (seq != obj->sequence_num)
        VEMO_LOG_W(TAG, "%s - sequence mismatch %ld != %ld", name_of(obj), static_cast<long>(seq),
                   static_cast<long>(obj->sequence_num));
    // A value that is not stored is still acknowledged, so that the host's exchange ends.
    if (!ble_characteristic_set_data_from_remote(obj, entry + BLE_CHARACTERISTIC_ENTRY_HEADER, data_size))
        obj->refused_pending = true;
    return true;
}

bool ble_characteristic_is_modified(const BleCharacteristicObject* obj) {
    // True when encode has an entry to write; Init is the one such state not reported here.
    return obj->refused_pending || obj->state == BleCharacteristicStateModifiedLocal || obj->state == BleCharacteristicStateModifiedRemote;
}

bool ble_characteristic_set_handle(BleCharacteristicObject* obj, uint16_t handle) {
    // Zero marks an unset handle, so a second set is refused and the first handle kept.
    if (obj->handle != 0) return false;
    obj->handle = handle;
    return true;
}
uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* obj) { return obj->handle; }

bool ble_characteristic_set_cccd_handle(BleCharacteristicObject* obj, uint16_t handle) {
    if (obj->cccd_handle != 0) return false;
    obj->cccd_handle = handle;
    return true;
}
bool ble_characteristic_is_cccd_handle(const BleCharacteristicObject* obj, uint16_t handle) {
    // Handle 0 never matches, so a characteristic with no CCCD handle set does not claim handle 0.
    return handle != 0 && obj->cccd_handle == handle;
}
void ble_characteristic_set_cccd_value(BleCharacteristicObject* obj, uint8_t value) { obj->cccd_value = value; }
uint8_t ble_characteristic_get_cccd_value(const BleCharacteristicObject* obj) { return obj->cccd_value; }

void ble_characteristic_register_update_callback(BleCharacteristicObject* obj, BleDataUpdatedCallback cb, void* ctx) {
    if (cb == nullptr) {
        obj->update_cb = nullptr;
        obj->update_ctx = nullptr;
    } else if (obj->update_cb == nullptr) {
        obj->update_cb = cb;
        obj->update_ctx = ctx;
    }
}

void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* obj, BleDataTransmitDoneCallback cb,
                                                  void* ctx) {
    if (cb == nullptr) {
        obj->tx_done_cb = nullptr;
        obj->tx_done_ctx = nullptr;
    } else if (obj->tx_done_cb == nullptr) {
        obj->tx_done_cb = cb;
        obj->tx_done_ctx = ctx;
    }
}

void ble_characteristic_tx_done(BleCharacteristicObject* obj) {
    // Called from decode when the host acknowledges the central's value.
    if (obj->tx_done_cb != nullptr) obj->tx_done_cb(obj->tx_done_ctx);
}

}  // extern "C"
