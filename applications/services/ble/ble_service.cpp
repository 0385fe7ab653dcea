// A GATT service's exchange with the host.
#include "ble_service.h"

#include <stdlib.h>
#include <string.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>

#include "ble_worker.h"

#define TAG "BleService917"

namespace {

// The timeouts: how long the Intercom receive thread waits for the previous frame to be executed,
// how long enqueueing may block, how long BleSrv waits for the service lock, and how long a frame
// may take to send.
constexpr uint32_t kInputLockMs = 500;
constexpr uint32_t kEnqueueMs = 100;
constexpr uint32_t kServiceLockMs = 5000;
constexpr uint32_t kSendMs = 1000;
// Device Name is the characteristic at intercom index 0 of Generic Access.
constexpr uint16_t kDeviceNameIndex = 0;

// Little-endian: the bytes 34 12 give 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Registered for each characteristic with the object itself as ctx. A new value goes to BleWorker
// for that characteristic's handle, together with the central's current client configuration
// value.
void update_callback(size_t size, void* data, void* ctx) {
    BleCharacteristicObject* c = static_cast<BleCharacteristicObject*>(ctx);
    ble_worker_send(c->handle, static_cast<uint16_t>(size), static_cast<const uint8_t*>(data), c->cccd_value);
}

void advertise_name(size_t size, const void* data) {
    // The buffer is one byte longer than the longest copy and is zero-filled, so the name stays
    // terminated even when size reaches RSI_BLE_MAX_ATT_VALUE or more.
    char name[RSI_BLE_MAX_ATT_VALUE + 1] = {};
    memcpy(name, data, size < RSI_BLE_MAX_ATT_VALUE ? size : RSI_BLE_MAX_ATT_VALUE);
    ble_worker_set_name(name);  // up to the first zero byte
}

// Used for Device Name only: the advertised name changes first, then the value is passed on like
// any other.
void device_name_update(size_t size, void* data, void* ctx) {
    advertise_name(size, data);
    update_callback(size, data, ctx);
}

void tx_done_callback(void* ctx) {
    BleCharacteristicObject* c = static_cast<BleCharacteristicObject*>(ctx);
    ble_worker_receive_confirm(c->handle, c->cccd_value);
}

// Entries of a checked payload, in order; the first that does not decode stops.
bool parse(BleServiceObject* s, const uint8_t* data, size_t size) {
    // ble_service_data_check checks the payload against char_count first. The loop below reads
    // counts, indexes and lengths with no bounds checks of its own and relies on that check.
    if (!ble_service_data_check(data, size, s->config->char_count)) return false;
    // The entry count is a 32-bit little-endian word. Each entry starts with a 16-bit index and a
    // 16-bit value length. For example, with a length field of 5, the next entry begins
    // BLE_CHARACTERISTIC_ENTRY_HEADER + 5 bytes further on.
    const uint32_t count = static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t index = get16(data + at);
        const size_t length = BLE_CHARACTERISTIC_ENTRY_HEADER + get16(data + at + 2);
        if (!ble_characteristic_decode(s->chars[index], data + at, length)) return false;
        at += length;
    }
    return true;
}

bool send(BleServiceObject* s, uint8_t command, uint8_t frame_type, bool modified_only) {
    // The first pass sizes the frame; with modified_only set, only characteristics that
    // ble_characteristic_is_modified reports are counted. Example: two chosen values of 2 and 4
    // bytes give a payload of 4 + 2 × BLE_CHARACTERISTIC_ENTRY_HEADER + 6.
    size_t count = 0, values = 0;
    for (uint8_t i = 0; i < s->config->char_count; ++i) {
        BleCharacteristicObject* c = s->chars[i];
        if (!modified_only || ble_characteristic_is_modified(c)) {
            ++count;
            values += c->data_size;
        }
    }
    // When there is nothing to report, nothing is sent and false is returned. A Run with no
    // modified values therefore sends nothing.
    if (count == 0) return false;
    const size_t payload = 4 + BLE_CHARACTERISTIC_ENTRY_HEADER * count + values;
    const size_t total = BLE_FRAME_HEADER_SIZE + payload;
    if (total > BLE_FRAME_MAX_SIZE) {
        ble_service_set_error(s, "Frame too long");
        return false;
    }
    // calloc zeroes the frame, so the count's upper three bytes stay 0 when only the low byte is
    // written. The count never exceeds char_count, a uint8_t.
    uint8_t* frame = static_cast<uint8_t*>(calloc(1, total));
    if (frame == nullptr) return false;
    uint8_t* p = frame + BLE_FRAME_HEADER_SIZE;
    p[0] = static_cast<uint8_t>(count);
    size_t at = 4;
    for (uint8_t i = 0; i < s->config->char_count; ++i) {
        BleCharacteristicObject* c = s->chars[i];
        if (modified_only && !ble_characteristic_is_modified(c)) continue;
        // The second pass uses the same filter as the first, so the entries fit the payload
        // computed above. payload - at is the room left for each encode.
        at += ble_characteristic_encode(c, p + at, payload - at);
    }
    BleIntercomFrameHeader h = {1, command, static_cast<uint16_t>(s->config->index), s->sequence_num,
                                BleIntercomFrameSourceService, frame_type, static_cast<uint32_t>(payload)};
    ble_frame_write_header(&h, frame);
    // A partial write counts as a failure, just like a timeout after kSendMs.
    const bool sent = intercom_tx(s->intercom_ch, frame, total, kSendMs) == total;
    free(frame);
    if (!sent) {
        ble_service_set_error(s, "Unable to send data via intercom");
        return false;
    }
    // The number advances only after a complete send, so the next frame reuses the number of a
    // failed one.
    ++s->sequence_num;
    return true;
}

bool command_init(BleServiceObject* s, const uint8_t* data, size_t size) {
    // The optional descriptor hook runs before the data is examined. If it refuses, the Init fails
    // without setting an error.
    if (s->config->init != nullptr && !s->config->init(s)) {
        VEMO_LOG_W(TAG, "%s - init failed", s->config->name);
        return false;
    }
    if (size == 0) {
        ble_service_set_error(s, "Empty init data");
        return false;
    }
    if (!parse(s, data, size)) {
        ble_service_set_error(s, "Failed to parse service data");
        return false;
    }
    // Callbacks are registered on every Init, after parse. Device Name of Generic Access gets the
    // callback that also changes the advertised name.
    for (uint8_t i = 0; i < s->config->char_count; ++i) {
        BleCharacteristicObject* c = s->chars[i];
        ble_characteristic_register_tx_done_callback(c, tx_done_callback, c);
        const bool name = s->config->index == BleServiceIndexGenericAccess && i == kDeviceNameIndex;
        ble_characteristic_register_update_callback(c, name ? device_name_update : update_callback, c);
    }
    // The NWP's table is built once: a later Init keeps the handles it gave.
    if (!s->registered) {
        BleServiceRegistration out = {};
        // On failure, registered stays false, so a later Init tries the registration again.
        if (!ble_worker_register_service(s->config, s->chars, s, &out)) {
            ble_service_set_error(s, "Failed to register service");
            return false;
        }
        s->service_handler = out.service_handler;
        s->handle = out.handle;
        s->registered = true;
    }
    // A name given with Init is advertised at once, as one given later is.
    BleCharacteristicObject* name = s->chars[kDeviceNameIndex];
    // Only a name whose state is ModifiedRemote is advertised here; in any other state the
    // advertised name is left as it is.
    if (s->config->index == BleServiceIndexGenericAccess && name->state == BleCharacteristicStateModifiedRemote)
        advertise_name(name->data_size, name->data);
    // ready is set before the response goes out; if that send fails, ble_service_set_error clears
    // it again.
    s->ready = true;
    // The Init response carries every characteristic, not only the modified ones.
    return send(s, BleServiceCommandInit, BleIntercomFrameTypeResponse, false);
}

bool execute(BleServiceObject* s, uint8_t command, const uint8_t* data, size_t size) {
    // Deinit is only acknowledged here; the reset is done by ble_service_deinit. Run pushes
    // modified values to the host as an Update request and returns false whatever the send gives.
    // An Update from the host is applied and answered with the values that are still modified.
    switch (command) {
        case BleServiceCommandInit: return command_init(s, data, size);
        case BleServiceCommandDeinit: return true;
        case BleServiceCommandRun: return send(s, BleServiceCommandUpdate, BleIntercomFrameTypeRequest, true) && false;
        case BleServiceCommandUpdate:
            if (!parse(s, data, size)) {
                VEMO_LOG_W(TAG, "%s - update decode error", s->config->name);
                return false;
            }
            return send(s, BleServiceCommandUpdate, BleIntercomFrameTypeResponse, true);
        default:
            VEMO_LOG_W(TAG, "Unknown command");
            return false;
    }
}

}  // namespace

extern "C" {

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* config, VemoMessageQueue* queue, IntercomChannel* channel) {
    // calloc leaves input_frame null, registered and ready false, sequence_num 0 and error zeroed.
    BleServiceObject* s = static_cast<BleServiceObject*>(calloc(1, sizeof(BleServiceObject)));
    if (s == nullptr) return nullptr;
    s->config = config;
    s->message_queue = queue;
    s->intercom_ch = channel;
    s->service_lock = vemo_mutex_alloc(VemoMutexTypeNormal);
    s->input_lock = vemo_semaphore_alloc(1, 1);
    s->chars = static_cast<BleCharacteristicObject**>(calloc(config->char_count, sizeof(BleCharacteristicObject*)));
    for (uint8_t i = 0; i < config->char_count; ++i) {
        const BleCharacteristicDescriptor* d = &config->char_descriptors[i];
        // Each characteristic is stored at its intercom_index, not in descriptor order, so the
        // slots match the indexes used in host payloads.
        s->chars[d->intercom_index] = ble_characteristic_alloc(d, s);
    }
    return s;
}

void ble_service_free(BleServiceObject* s) {
    if (s == nullptr) return;
    for (uint8_t i = 0; i < s->config->char_count; ++i) ble_characteristic_free(s->chars[i]);
    free(s->chars);
    free(s->input_frame);
    vemo_semaphore_free(s->input_lock);
    vemo_mutex_free(s->service_lock);
    free(s);
}

void ble_service_set_error(BleServiceObject* s, const char* text) {
    // At most sizeof(error) - 1 bytes are copied. The last byte, zeroed by calloc, is never
    // written, so the text stays terminated. Any error clears ready until the next successful
    // Init.
    strncpy(s->error, text, sizeof(s->error) - 1);
    s->ready = false;
    VEMO_LOG_W(TAG, "%s - %s", s->config->name, text);
}

bool ble_service_is_ready(const BleServiceObject* s) { return s != nullptr && s->ready; }

void ble_service_enqueue_run(BleServiceObject* s) {
    // The item put on the queue is the service pointer itself, read from the local s.
    if (vemo_message_queue_put(s->message_queue, &s, kEnqueueMs) != VemoStatusOk)
        VEMO_LOG_W("BleServiceBase", "%s - unable to enqueue for processing", s->config->name);
}

void ble_service_process_mailbox(BleServiceObject* s, const uint8_t* frame, size_t size) {
    // input_lock has one permit, taken here and kept until BleSrv has executed the frame. A second
    // frame that arrives before that waits up to kInputLockMs and is dropped if the first is still
    // pending.
    if (vemo_semaphore_acquire(s->input_lock, kInputLockMs) != VemoStatusOk) {
        VEMO_LOG_W("BleServiceBase", "Mailbox process failed");
        return;
    }
    // The caller's frame is copied, so the caller may reuse its buffer once this returns.
    s->input_frame = static_cast<uint8_t*>(malloc(size));
    if (s->input_frame == nullptr) {
        vemo_semaphore_release(s->input_lock);
        return;
    }
    memcpy(s->input_frame, frame, size);
    s->input_size = size;
    ble_service_enqueue_run(s);
}

bool ble_service_process(BleServiceObject* s) {
    if (vemo_mutex_acquire(s->service_lock, kServiceLockMs) != VemoStatusOk) {
        VEMO_LOG_W("BleServiceBase", "%s - service lock failed", s->config->name);
        return false;
    }
    bool result = false;
    // Without a waiting frame the call is a Run: modified values go to the host, and result stays
    // false.
    if (s->input_frame != nullptr) {
        BleIntercomFrameHeader h;
        if (ble_frame_check(s->input_frame, s->input_size, &h) != BleFrameOk) {
            ble_service_set_error(s, "Malformed frame");
        } else if (h.result == 0) {
            ble_service_set_error(s, "Error frame from the host");
        } else {
            result = execute(s, h.command, s->input_frame + BLE_FRAME_HEADER_SIZE, h.data_size);
        }
        // The frame is freed and input_lock released whatever the outcome, which lets the receive
        // thread take the next frame.
        free(s->input_frame);
        s->input_frame = nullptr;
        s->input_size = 0;
        vemo_semaphore_release(s->input_lock);
    } else {
        execute(s, BleServiceCommandRun, nullptr, 0);
    }
    vemo_mutex_release(s->service_lock);
    return result;
}

void ble_service_deinit(BleServiceObject* s) {
    // If the lock cannot be taken within kServiceLockMs, nothing is reset.
    if (vemo_mutex_acquire(s->service_lock, kServiceLockMs) != VemoStatusOk) return;
    if (s->input_frame != nullptr) {
        free(s->input_frame);
        s->input_frame = nullptr;
        // A frame still waiting is discarded and its permit returned, as ble_service_process would
        // have done.
        vemo_semaphore_release(s->input_lock);
    }
    // registered is left as it is, so a later Init keeps the handles the NWP gave.
    for (uint8_t i = 0; i < s->config->char_count; ++i) ble_characteristic_reset(s->chars[i]);
    s->ready = false;
    vemo_mutex_release(s->service_lock);
}

}  // extern "C"
