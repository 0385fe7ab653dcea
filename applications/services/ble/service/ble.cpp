// The BLE service: system commands from the host, routing of service frames, and the
// worker's connection reports to the host.
#include "ble.h"

#include <services/ble/ble_frame.h>
#include <services/ble/ble_service.h>
#include <services/ble/ble_worker.h>
#include <services/intercom/intercom.h>
#include <stdlib.h>
#include <string.h>
#include <vemo/core/check.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/mutex.h>
#include <vemo/core/record.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/state.h>

// Every event below is its own bit, so several can be pending at once; custom_event_callback
// handles them in one pass in a fixed order: Intercom init, Deinit, Init, Enable, then the mailbox
// frame.
#define TAG "BLE"

namespace {

enum BleEventType : uint32_t {
    BleEventTypeInitOnStart = 0x01,
    BleEventTypeEnableOnStart = 0x02,
    BleEventTypeApiCommand = 0x04,
    BleEventTypeFrameReceived = 0x08,
    BleEventTypeIntercomInit = 0x10,
    BleEventTypeIntercomDeinit = 0x20,
};

// kLockMs bounds each wait for the mailbox or for ble_lock before the work is retried or dropped;
// kSendMs bounds each intercom_tx.
constexpr uint32_t kLockMs = 100;
constexpr uint32_t kSendMs = 1000;
constexpr size_t kQueueSize = 6;

// One instance, made by ble_srv and shared by BleSrv, the Intercom receive thread and the worker's
// callbacks. mailbox_lock is a one-count semaphore rather than a mutex because the thread that
// fills the mailbox (rx_callback or inject) is not the thread that releases it
// (custom_event_callback after run_mailbox).
struct Ble {
    volatile BleServiceStatus status;
    VemoMutex* ble_lock;
    VemoSemaphore* mailbox_lock;
    uint8_t mailbox[BLE_FRAME_MAX_SIZE];
    size_t mailbox_size;
    VemoMessageQueue* message_queue;
    VemoEventLoop* event_loop;
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    BleServiceObject* services[BLE_SERVICE_COUNT];
    // Holds the 18 address bytes last reported by the worker; all zero until the first report,
    // because the struct comes from calloc.
    uint8_t remote_device_address[18];
    bool worker_created;
    bool waiting_ready;  // after Init: Ready once all six services are
    volatile bool stopping;  // BleSrv waits for the worker: its reports are dropped
};

// Sends a system frame built in the mailbox.
bool send_system(Ble* ble, uint8_t type, size_t data_size) {
    // The fields are read back from the request still in the mailbox, so a reply keeps its
    // command, service index and num. Byte 0 is the result, byte 1 the command, bytes 2–3 the
    // little-endian service index (for example 0x01, 0x02 gives 0x0201), and bytes 4–7 num.
    // Source, type and size are then replaced.
    BleIntercomFrameHeader h;
    h.result = ble->mailbox[0];
    h.command = ble->mailbox[1];
    h.service_index = static_cast<uint16_t>(ble->mailbox[2] | ble->mailbox[3] << 8);
    h.num = static_cast<uint32_t>(ble->mailbox[4] | ble->mailbox[5] << 8 | ble->mailbox[6] << 16 |
                                  uint32_t{ble->mailbox[7]} << 24);
    h.source = BleIntercomFrameSourceSystem;
    h.frame_type = type;
    h.data_size = static_cast<uint32_t>(data_size);
    ble_frame_write_header(&h, ble->mailbox);
    const size_t total = BLE_FRAME_HEADER_SIZE + data_size;
    // False before IntercomInit has opened the channel, and when fewer than total bytes went out
    // within kSendMs.
    return ble->intercom_ch != nullptr && intercom_tx(ble->intercom_ch, ble->mailbox, total, kSendMs) == total;
}

// Only the result byte and the payload change, so the response carries the command, service index
// and num of the request it answers. memmove is used because it also copes with overlapping
// ranges.
void reply(Ble* ble, bool result, const uint8_t* data, size_t size) {
    ble->mailbox[0] = result ? 1 : 0;
    if (size != 0) memmove(ble->mailbox + BLE_FRAME_HEADER_SIZE, data, size);
    send_system(ble, BleIntercomFrameTypeResponse, size);
}

// Callers hold ble_lock. The flag lets connection_changed, which spins on that lock, return
// instead of waiting for the whole stop.
void stop_worker(Ble* ble) {
    ble->stopping = true;
    ble_worker_stop();
    ble->stopping = false;
}

// With a stored pairing the idle state is Connectable; without one it is Advertising.
BleServiceStatus idle_status() {
    return ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising;
}

// Runs in the worker's thread. It builds a SetStatus request with result 1, then a payload of the
// status byte followed by the 18 address bytes (BLE_STATE_SIZE is 19). It also keeps the address
// for GetStatus.
void connection_changed(void* ctx, bool connected, const uint8_t* address) {
    Ble* ble = static_cast<Ble*>(ctx);
    // BleSrv may hold the lock while it waits for this worker to stop: then the report is
    // dropped rather than both waiting on each other (the host learns the status from Disable).
    while (vemo_mutex_acquire(ble->ble_lock, 10) != VemoStatusOk)
        if (ble->stopping) return;
    vemo_semaphore_acquire(ble->mailbox_lock, VemoWaitForever);
    ble->status = connected ? BleServiceStatusConnected : idle_status();
    // Zeroing the whole header means service index and num go out as 0.
    memset(ble->mailbox, 0, BLE_FRAME_HEADER_SIZE + BLE_STATE_SIZE);
    ble->mailbox[0] = 1;
    ble->mailbox[1] = BleCommandSetStatus;
    ble->mailbox[BLE_FRAME_HEADER_SIZE] = static_cast<uint8_t>(ble->status);
    memcpy(ble->mailbox + BLE_FRAME_HEADER_SIZE + 1, address, 18);
    memcpy(ble->remote_device_address, address, 18);
    send_system(ble, BleIntercomFrameTypeRequest, BLE_STATE_SIZE);
    vemo_semaphore_release(ble->mailbox_lock);
    vemo_mutex_release(ble->ble_lock);
}

// Runs on a characteristic write. It queues the service object for BleSrv through
// ble_service_enqueue_run and skips a null service.
void value_written(void* service, BleCharacteristicObject*, void*) {
    if (service != nullptr) ble_service_enqueue_run(static_cast<BleServiceObject*>(service));
}

// ---- system commands (BleSrv, ble_lock held, the mailbox holds the request)

void command_request(Ble* ble, const BleIntercomFrameHeader& h) {
    const size_t data_size = h.data_size;
    switch (h.command) {
        // The worker is created only once. A repeated Init only re-arms waiting_ready and echoes.
        // When ble_worker_init returns null, worker_created stays false and the next Init tries
        // again.
        case BleCommandInit:
            if (!ble->worker_created) {
                ble->worker_created = ble_worker_init(connection_changed, ble) != nullptr;
                ble_worker_set_value_written_callback(value_written, ble);
            }
            ble->waiting_ready = true;
            // The request's own result byte and data are sent back unchanged, typed as a response.
            send_system(ble, BleIntercomFrameTypeResponse, data_size);  // the request echoed
            break;
        // Deinit sends no reply. The Error status marks the services as already deinitialised, so
        // a second Deinit only stops the worker.
        case BleCommandDeinit:
            stop_worker(ble);
            if (ble->status != BleServiceStatusError) {
                ble->status = BleServiceStatusError;
                for (BleServiceObject* s : ble->services)
                    if (s != nullptr) ble_service_deinit(s);
            }
            break;
        case BleCommandEnable: {
            // Before Init there is no worker to start: the host is told so, nothing changes.
            const bool started = ble->worker_created && ble_worker_start();
            if (started) ble->status = idle_status();
            const uint8_t status = static_cast<uint8_t>(ble->status);
            reply(ble, started, &status, 1);
            break;
        }
        // After Deinit the status stays Error and no reply is sent.
        case BleCommandDisable:
            stop_worker(ble);
            if (ble->status == BleServiceStatusError) break;
            ble->status = BleServiceStatusReady;
            reply(ble, true, nullptr, 0);
            break;
        // The 19 bytes are the status followed by the last reported address.
        case BleCommandGetStatus: {
            uint8_t state[BLE_STATE_SIZE];
            state[0] = static_cast<uint8_t>(ble->status);
            memcpy(state + 1, ble->remote_device_address, 18);
            reply(ble, true, state, sizeof(state));
            break;
        }
        case BleCommandForgetPairing:
            // Result 0 when no worker exists or forgetting failed; the request data is echoed.
            ble->mailbox[0] = ble->worker_created && ble_worker_forget_pairing() ? 1 : 0;
            send_system(ble, BleIntercomFrameTypeResponse, data_size);
            break;
        default:
            VEMO_LOG_W(TAG, "Unknown frame");
            break;
    }
}

void run_mailbox(Ble* ble) {
    BleIntercomFrameHeader h;
    // Frames that fail ble_frame_check are dropped without a log. The caller releases mailbox_lock
    // either way.
    if (ble_frame_check(ble->mailbox, ble->mailbox_size, &h) != BleFrameOk) return;
    // Responses of the host to our requests are accepted and ignored (none to SetStatus).
    if (h.frame_type == BleIntercomFrameTypeRequest && h.command != BleCommandSetStatus) command_request(ble, h);
    else if (h.frame_type == BleIntercomFrameTypeRequest || h.command == BleCommandSetStatus)
        VEMO_LOG_W(TAG, "Unknown frame");
}

// Puts a header-only system Request into the mailbox as if the host had sent it, so startup and
// link loss take the same command_request path. When the mailbox stays busy for kLockMs, the event
// bit is set again and retried on a later pass. For example, if Deinit and InitOnStart are pending
// together, Deinit takes the mailbox, Init times out and is re-posted, and Init runs only after
// the Deinit frame has been handled.
void inject(Ble* ble, uint8_t command, uint32_t retry_event) {
    if (vemo_semaphore_acquire(ble->mailbox_lock, kLockMs) != VemoStatusOk) {
        VEMO_LOG_W("BLE_917", "Invoke retry");
        vemo_event_loop_set_custom_event(ble->event_loop, retry_event);
        return;
    }
    memset(ble->mailbox, 0, BLE_FRAME_HEADER_SIZE);
    ble->mailbox[1] = command;
    ble->mailbox[8] = BleIntercomFrameSourceSystem;
    ble->mailbox[9] = BleIntercomFrameTypeRequest;
    // A bare header: these commands carry no data.
    ble->mailbox_size = BLE_FRAME_HEADER_SIZE;
    vemo_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
}

// Runs in the Intercom receive thread. Service frames go straight to their service object. System
// frames are copied into the mailbox, which then stays owned until BleSrv has run them; a frame is
// lost if the mailbox stays busy for kLockMs.
void rx_callback(const uint8_t* data, size_t size, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleIntercomFrameHeader h;
    const BleFrameCheck check = ble_frame_check(data, size, &h);
    if (check != BleFrameOk) {
        VEMO_LOG_W(TAG, "Frame refused: %s", ble_frame_check_text(check));
        return;
    }
    if (h.source == BleIntercomFrameSourceService) {
        BleServiceObject* s = ble->services[h.service_index];
        if (s != nullptr) ble_service_process_mailbox(s, data, size);
        return;
    }
    if (vemo_semaphore_acquire(ble->mailbox_lock, kLockMs) != VemoStatusOk) {
        VEMO_LOG_W(TAG, "Packet lost!");
        return;
    }
    memcpy(ble->mailbox, data, size);
    ble->mailbox_size = size;
    vemo_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
}

// Runs on BleSrv. When ble_lock is busy, for example because connection_changed holds it, every
// event bit is posted again rather than handled in part.
void custom_event_callback(uint32_t events, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    if (vemo_mutex_acquire(ble->ble_lock, kLockMs) != VemoStatusOk) {
        VEMO_LOG_W(TAG, "Unable to lock BLE");
        // Not lost: the same events come back on the next pass (the mailbox stays owned).
        vemo_event_loop_set_custom_event(ble->event_loop, events);
        return;
    }
    if (events & BleEventTypeIntercomInit) {
        // IntercomInit can come again after a link loss. The channel and each service object are
        // made only once and reused, and the services get the channel pointer at allocation.
        if (ble->intercom_ch == nullptr)
            ble->intercom_ch = intercom_channel_open(ble->intercom, IntercomChannelIdBle, rx_callback, ble);
        for (int i = 0; i < BLE_SERVICE_COUNT; ++i)
            if (ble->services[i] == nullptr)
                ble->services[i] = ble_service_alloc(&service_config[i], ble->message_queue, ble->intercom_ch);
    }
    if (events & BleEventTypeIntercomDeinit) inject(ble, BleCommandDeinit, BleEventTypeIntercomDeinit);
    if (events & BleEventTypeInitOnStart) inject(ble, BleCommandInit, BleEventTypeInitOnStart);
    if (events & BleEventTypeEnableOnStart) inject(ble, BleCommandEnable, BleEventTypeEnableOnStart);
    if (events & BleEventTypeFrameReceived) {
        run_mailbox(ble);
        // Frees the mailbox that has been held since rx_callback or inject filled it.
        vemo_semaphore_release(ble->mailbox_lock);
    }
    vemo_mutex_release(ble->ble_lock);
}

// Drains the queue of service pointers without waiting. After Init, the status becomes Ready on
// the first pass where every service reports ready.
void queue_handler(void*, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleServiceObject* s = nullptr;
    while (vemo_message_queue_get(ble->message_queue, &s, 0) == VemoStatusOk) {
        ble_service_process(s);
        if (ble->waiting_ready) {
            bool all = true;
            for (BleServiceObject* each : ble->services) all = all && ble_service_is_ready(each);
            if (all) {
                ble->waiting_ready = false;
                ble->status = BleServiceStatusReady;
            }
        }
    }
}

// item is the Intercom status byte. Ok opens the channel and services, Unknown is ignored, and
// every other status injects a Deinit.
void intercom_state_callback(const void* item, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    const uint8_t status = *static_cast<const uint8_t*>(item);
    if (status == IntercomStatusOk) vemo_event_loop_set_custom_event(ble->event_loop, BleEventTypeIntercomInit);
    else if (status != IntercomStatusUnknown) vemo_event_loop_set_custom_event(ble->event_loop, BleEventTypeIntercomDeinit);
}

}  // namespace

// Locks, queue and callbacks all exist before the Intercom state subscription can post events and
// before the record is published. The loop is not expected to return; if it does, the system
// crashes.
int32_t ble_srv(void*) {
    Ble* ble = static_cast<Ble*>(calloc(1, sizeof(Ble)));
    vemo_check(ble != nullptr);
    ble->status = BleServiceStatusReset;
    ble->event_loop = vemo_event_loop_alloc();
    ble->mailbox_lock = vemo_semaphore_alloc(1, 1);
    ble->ble_lock = vemo_mutex_alloc(VemoMutexTypeNormal);
    ble->message_queue = vemo_message_queue_alloc(kQueueSize, sizeof(BleServiceObject*));
    vemo_event_loop_set_custom_event_callback(ble->event_loop, custom_event_callback, ble);
    vemo_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue, VemoEventLoopEventIn, queue_handler, ble);
    ble->intercom = static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM));
    vemo_state_subscribe(intercom_get_state(ble->intercom), intercom_state_callback, ble);
    vemo_record_create(RECORD_BLE, ble);
    vemo_event_loop_run(ble->event_loop);
    vemo_crash("Service event loop stopped");
}
