// The BLE worker: device, connection, security and the NWP's events on one thread.
#include "ble_worker.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vemo/core/event_loop_timer.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/mutex.h>
#include <vemo/core/thread.h>
#include <wiseconnect/rsi_ble.h>
#include <wiseconnect/sl_wifi_device.h>

#include "ble_advertise.h"
#include "ble_nwp_event.h"
#include "ble_security.h"
#include "ble_transport.h"

namespace {

// The ATT default MTU. With 3 bytes of header each chunk carries mtu_size - 3 bytes, which is 20
// at this size.
constexpr uint16_t kDefaultMtu = 23;
// The parameter sequence runs one step per round, 500 ms apart, and stops trying after 10
// unfinished rounds, about 4.5 s after it began.
constexpr uint32_t kUpdateRetryMs = 500;
constexpr uint8_t kUpdateRetries = 10;
// The SMP IO capability NoInputNoOutput, used both for pairing replies and for pairing requests.
constexpr uint8_t kIoNoInputNoOutput = 3;
// ATT opcodes of the two read requests, and the ATT error codes sent when a read cannot be served.
constexpr uint8_t kAttReadRequest = 0x0A;
constexpr uint8_t kAttReadBlobRequest = 0x0C;
constexpr uint8_t kAttInvalidHandle = 0x01;
constexpr uint8_t kAttInvalidOffset = 0x07;

// Connection-update status bits.
constexpr uint8_t kPhy2mDone = 0x01;
// Set in current_status by the PHY and data-length events and by the buffer step. expected_status
// holds the bits a connection must reach.
constexpr uint8_t kLengthDone = 0x02;
constexpr uint8_t kDleDone = 0x04;

// DeviceError is set when the address set-up or advertising fails, and disconnect refuses to act
// in it.
enum BleDeviceState : uint8_t { DeviceIdle, DeviceAdvertising, DeviceConnected, DeviceError };
// The steps of the parameter sequence. They run in this order and then start again from the first,
// until all expected bits are set.
enum BleConnectionCommand : uint8_t { UpdatePhy, UpdateDataLength, EnableNwpDle };

// State of one connection, allocated when it opens and freed when it drops. BleSrv reads only its
// peer_addr, under the lock.
struct BleConnectionContext {
    uint16_t interval, latency, timeout;
    uint16_t max_tx_octets, max_tx_time, max_rx_octets, max_rx_time;
    uint8_t tx_phy, rx_phy;
    uint8_t peer_addr[6];
    // The central's feature mask as 8 bytes, with bit n at byte n/8, bit n%8. It stays zero until
    // the features event arrives.
    uint8_t features[8];
    uint8_t current_status, expected_status;
    BleConnectionCommand next_update_command;
    uint8_t update_param_retry_count;
    VemoEventLoopTimer* update_param_timer;
    // Set by invoke_connect_callback so that the host is told of a connection only once.
    bool secured;  // reported to the host as connected
};

}  // namespace

// The single BLE worker. Its thread handles the NWP's events in order, and BleSrv calls into it to
// send values and acknowledge writes.
struct BleWorker {
    VemoThread* thread;
    VemoEventLoop* event_loop;
    BleIncomingNwpEventProcessor* event_proc;
    BleTransmitter* transport;
    BleConnectionStateChanged on_connection_changed_cb;
    void* on_connection_changed_ctx;
    BleValueWritten value_written_cb;
    void* value_written_ctx;
    // The device.
    VemoMutex* lock;  // the state, the connection and the receiver against BleSrv
    volatile BleDeviceState state;
    uint8_t local_addr[6];
    // Reset to 23 on each connection and each drop, and raised by the central's MTU exchange.
    uint16_t mtu_size;
    BleConnectionContext* connection;
    BleReceiverContext* receiver;
    BleServiceRegistry registry;
    BleSecurityData* security_data;
    BleAdvertiseContext* advertise;
};

namespace {

// Reached by the SDK's callbacks and by the public functions, which take no worker argument.
// ble_worker_init sets it once.
BleWorker* ble_worker_instance = nullptr;

#define TAG_DEVICE "BleDevice"

// Prints the address from its last byte to its first, e.g. {0x42, 0, 0, 0, 0, 0} as
// 00:00:00:00:00:42. The whole zero-filled buffer is then copied out.
void address_text(const uint8_t* addr, uint8_t out[BLE_ADDRESS_TEXT_SIZE]) {
    char text[BLE_ADDRESS_TEXT_SIZE] = {};
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", addr[5], addr[4], addr[3], addr[2], addr[1],
             addr[0]);
    memcpy(out, text, BLE_ADDRESS_TEXT_SIZE);
}

// Tells the host once per connection that the central is connected. Later calls, and calls made
// without a connection, do nothing.
void invoke_connect_callback(BleWorker* w) {
    if (w->connection == nullptr || w->connection->secured) return;
    w->connection->secured = true;
    uint8_t text[BLE_ADDRESS_TEXT_SIZE];
    address_text(w->connection->peer_addr, text);
    if (w->on_connection_changed_cb != nullptr) w->on_connection_changed_cb(w->on_connection_changed_ctx, true, text);
}

void invoke_disconnect_callback(BleWorker* w) {
    const uint8_t zero[BLE_ADDRESS_TEXT_SIZE] = {};
    if (w->on_connection_changed_cb != nullptr) w->on_connection_changed_cb(w->on_connection_changed_ctx, false, zero);
}

// ---- advertising

bool start_advertise(BleWorker* w) {
    // Advertising depends on whether a pairing is stored and on its address-resolution data. A
    // failure leaves the device in DeviceError.
    const bool paired = ble_security_pairing_present(w->security_data);
    int32_t status = ble_device_start_advertise_with_value(paired, ble_security_get_rpa_data(w->security_data),
                                                           w->advertise);
    if (status != RSI_SUCCESS) {
        VEMO_LOG_E("BleAdvertise", "Failed to start advertising, error code : 0x%08lx", static_cast<unsigned long>(status));
        w->state = DeviceError;
        return false;
    }
    VEMO_LOG_I("BleAdvertise", "Start advertising...");
    w->state = DeviceAdvertising;
    return true;
}

// Only DeviceAdvertising issues a stop, and the state is left unchanged. A connected device counts
// as success; idle and error states return false.
bool stop_advertise(BleWorker* w) {
    if (w->state == DeviceAdvertising) {
        int32_t status = rsi_ble_stop_advertising();
        if (status != RSI_SUCCESS) {
            VEMO_LOG_W("BleAdvertise", "Failed to stop advertising, error code : 0x%08lx",
                       static_cast<unsigned long>(status));
            return false;
        }
        return true;
    }
    if (w->state == DeviceConnected) {
        VEMO_LOG_W("BleAdvertise", "Skip stop advertising, device is connected");
        return true;
    }
    return false;
}

// ---- the connection and its parameter sequence

void connection_free(BleConnectionContext* c) {
    if (c == nullptr) return;
    // The timer is stopped and freed before the context, so it cannot fire again for this
    // connection.
    if (c->update_param_timer != nullptr) {
        vemo_event_loop_timer_stop(c->update_param_timer);
        vemo_event_loop_timer_free(c->update_param_timer);
    }
    free(c);
}

// Bit n of the feature mask. For example, bit 8 is byte 1 bit 0, and bit 5 is byte 0 bit 5.
bool feature(const BleConnectionContext* c, unsigned bit) { return (c->features[bit / 8] >> (bit % 8)) & 1; }

// Runs one step per call. A step the central's features rule out, or whose bit is already set, is
// skipped by moving to the next command, and a command the SDK accepts also moves on. A command
// the SDK rejects stays, to be retried next round. The PHY and length bits are set only by their
// events; the buffer bit is set here.
void run_update_command(BleConnectionContext* c) {
    int8_t peer[6];
    memcpy(peer, c->peer_addr, 6);
    switch (c->next_update_command) {
        case UpdatePhy:
            if (!feature(c, 8)) {
                VEMO_LOG_I("BleConnection", "2MPhy not supported, skip");
                c->next_update_command = UpdateDataLength;
            } else if (c->current_status & kPhy2mDone) {
                VEMO_LOG_I("BleConnection", "2MPhy already, skip");
                c->next_update_command = UpdateDataLength;
            } else {
                int32_t status = rsi_ble_setphy(peer, 2, 2, 0);
                if (status == RSI_SUCCESS) c->next_update_command = UpdateDataLength;
                else VEMO_LOG_W("BleConnection", "Failed to set phy, error code : 0x%08lx", static_cast<unsigned long>(status));
            }
            break;
        case UpdateDataLength:
            if (!feature(c, 5)) {
                c->next_update_command = EnableNwpDle;
            } else if (c->current_status & kLengthDone) {
                VEMO_LOG_I("BleConnection", "Length already set, skip");
                c->next_update_command = EnableNwpDle;
            } else {
                int32_t status = rsi_ble_set_data_len(c->peer_addr, 251, 17040);
                if (status == RSI_SUCCESS) c->next_update_command = EnableNwpDle;
                else VEMO_LOG_W("BleConnection", "\n Set data length cmd failed with error code = %lx \n", static_cast<unsigned long>(status));
            }
            break;
        case EnableNwpDle:
            if (c->current_status & kDleDone) {
                VEMO_LOG_I("BleConnection", "Dle already set, goto start");
                c->next_update_command = UpdatePhy;
            } else {
                // Buffer mode 1 with 10 buffers, as the log says. No event confirms this step, so
                // its bit is set at once.
                int32_t status = rsi_ble_set_wo_resp_notify_buf_info(c->peer_addr, 1, 10);
                if (status == RSI_SUCCESS) {
                    VEMO_LOG_I("BleConnection", "Buffer configuration done for notify and set_att cmds buf mode = %d , max buff count =%d", 1, 10);
                    c->current_status |= kDleDone;
                    c->next_update_command = UpdatePhy;
                } else {
                    VEMO_LOG_W("BleConnection", "Failed to set the buffer configuration mode, error: 0x%08lx", static_cast<unsigned long>(status));
                }
            }
            break;
    }
}

// Runs once directly from start_update_parameters and then from the one-shot timer on the worker.
// With both features, expected_status is 0x07, and rounds continue until the PHY event, the length
// event and the buffer step have set all three bits. Notifications are enabled when the bits match
// or after the tenth unfinished round, so they are never held back for good.
void connection_update_callback(void* context) {
    BleWorker* w = static_cast<BleWorker*>(context);
    BleConnectionContext* c = w->connection;
    if (c == nullptr) return;
    VEMO_LOG_I("BleConnection", "%s", "connection_update_callback");
    run_update_command(c);
    bool done = c->current_status == c->expected_status;
    if (!done && ++c->update_param_retry_count >= kUpdateRetries) {
        VEMO_LOG_W("BleConnection", "Max retry count exceeded");
        done = true;
    }
    if (done) {
        ble_transmitter_enable_notifications(w->transport);
        return;
    }
    vemo_event_loop_timer_start(c->update_param_timer, kUpdateRetryMs);
}

void start_update_parameters(BleWorker* w) {
    BleConnectionContext* c = w->connection;
    // The timer marks a sequence as started, so a second encryption event on the same connection
    // does not restart it.
    if (c == nullptr || c->update_param_timer != nullptr) return;  // once per connection
    c->update_param_timer = vemo_event_loop_timer_alloc(w->event_loop, connection_update_callback, VemoEventLoopTimerTypeOnce, w);
    c->next_update_command = UpdatePhy;
    // Computed from the features known now. With features still zero and no PHY or length event
    // yet, only kDleDone is needed, and the sequence ends in three rounds (PHY skipped, length
    // skipped, buffer step), about 1 s.
    c->expected_status = static_cast<uint8_t>((feature(c, 8) ? kPhy2mDone : 0) | (feature(c, 5) ? kLengthDone : 0) |
                                              kDleDone);
    connection_update_callback(w);
}

// Handles the connected event on the worker. The connection and its receiver are allocated
// together and published under the lock, so BleSrv sees both or neither. A second connection while
// one is open is refused, and its event returns false.
bool connection_open(BleWorker* w, const uint8_t* peer, const rsi_ble_event_enhance_conn_status_t* e) {
    vemo_mutex_acquire(w->lock, VemoWaitForever);
    if (w->state == DeviceConnected) {
        vemo_mutex_release(w->lock);
        VEMO_LOG_W(TAG_DEVICE, "Already connected with remote");
        return false;
    }
    BleConnectionContext* c = static_cast<BleConnectionContext*>(calloc(1, sizeof(BleConnectionContext)));
    BleReceiverContext* r = ble_receiver_alloc(peer);
    if (c == nullptr || r == nullptr) {
        free(c);
        // Either may be null here; both free calls accept null.
        ble_receiver_free(r);
        vemo_mutex_release(w->lock);
        return false;
    }
    memcpy(c->peer_addr, peer, 6);
    c->interval = e->conn_interval;
    c->latency = e->conn_latency;
    c->timeout = e->supervision_timeout;
    w->connection = c;
    w->receiver = r;
    w->mtu_size = kDefaultMtu;  // until the central exchanges its own
    w->state = DeviceConnected;
    vemo_mutex_release(w->lock);
    return true;
}

// Every registered characteristic goes back to unsubscribed, so the next central starts with
// neither notifications nor indications.
void reset_cccds(BleWorker* w) {
    for (uint8_t i = 0; i < w->registry.count; ++i) {
        BleCharacteristicObject* c = w->registry.entries[i].characteristic;
        if (c != nullptr) ble_characteristic_set_cccd_value(c, 0);
    }
}

// Drops the connection's state; whatever BleSrv could still use is freed under the lock.
void connection_drop(BleWorker* w) {
    // Reset first, so queued notifications are freed and a pending indication can no longer be
    // completed before the connection goes.
    ble_transmitter_reset(w->transport);
    vemo_mutex_acquire(w->lock, VemoWaitForever);
    BleConnectionContext* c = w->connection;
    BleReceiverContext* r = w->receiver;
    // Detached under the lock and freed after it. BleSrv uses these only under the lock, so once
    // they are detached it can no longer reach them.
    w->connection = nullptr;
    w->receiver = nullptr;
    w->mtu_size = kDefaultMtu;
    w->state = DeviceIdle;
    vemo_mutex_release(w->lock);
    connection_free(c);
    ble_receiver_free(r);
    reset_cccds(w);
}

// Only a connected device closes, and advertising restarts at once for the next central.
bool connection_close(BleWorker* w) {
    if (w->state != DeviceConnected) {
        VEMO_LOG_W(TAG_DEVICE, "Already disconnected");
        return false;
    }
    connection_drop(w);
    start_advertise(w);
    return true;
}

// Asks the NWP to drop the link; the connection itself is dropped when its disconnection event
// comes. Returns true unless the device is in error, including when not connected or when the
// request failed.
bool disconnect(BleWorker* w) {
    if (w->state == DeviceError) return false;
    if (w->state != DeviceConnected || w->connection == nullptr) return true;
    int8_t peer[6];
    memcpy(peer, w->connection->peer_addr, 6);
    int32_t status = rsi_ble_disconnect(peer);
    if (status != RSI_SUCCESS)
        VEMO_LOG_W(TAG_DEVICE, "Failed to disconnect, error code : 0x%08lx", static_cast<unsigned long>(status));
    return true;
}

// ---- the central's requests

BleWriteTarget write_target(void*, uint8_t, uint16_t handle, const void* data, size_t size) {
    // Refuses an unknown handle, a handle without a characteristic, and an empty write, so a CCCD
    // write always has a first byte to read.
    BleWorker* w = ble_worker_instance;
    const BleServiceRegistryEntry* e = ble_service_registry_find(&w->registry, handle);
    if (e == nullptr || e->characteristic == nullptr || size == 0) return BleWriteTargetRefused;
    BleCharacteristicObject* c = e->characteristic;
    if (ble_characteristic_is_cccd_handle(c, handle)) {
        // Only the first byte is kept; e.g. a write of 02 00 stores 2, the indication bit.
        ble_characteristic_set_cccd_value(c, static_cast<const uint8_t*>(data)[0]);
        return BleWriteTargetCccd;
    }
    // The value is stored and the host told before the write is answered. The answer goes out when
    // the host calls ble_worker_receive_confirm.
    if (!ble_characteristic_set_data(c, data, size)) return BleWriteTargetRefused;
    if (w->value_written_cb != nullptr) w->value_written_cb(e->service, c, w->value_written_ctx);
    return BleWriteTargetValue;
}

// Answers a read or read blob request, with type 0 selecting the plain read. Returns false
// whenever the answer was an error or could not be sent.
bool process_read(BleWorker* w, const rsi_ble_read_req_t* r) {
    uint8_t addr[6];
    memcpy(addr, r->dev_addr, 6);
    const uint8_t op = r->type == 0 ? kAttReadRequest : kAttReadBlobRequest;
    const BleServiceRegistryEntry* e = ble_service_registry_find(&w->registry, r->handle);
    // Every read is answered: an unknown handle or an offset past the end with an error,
    // an empty value or one read to its end with no bytes.
    if (e == nullptr || e->characteristic == nullptr) {
        rsi_ble_att_error_response(addr, r->handle, op, kAttInvalidHandle);
        return false;
    }
    const BleCharacteristicObject* c = e->characteristic;
    uint8_t value[RSI_BLE_MAX_ATT_VALUE];
    size_t size = 0;
    if (ble_characteristic_is_cccd_handle(c, r->handle)) {
        // The CCCD reads as two bytes: the stored value, then 0.
        value[0] = ble_characteristic_get_cccd_value(c);
        value[1] = 0;
        size = 2;
    } else {
        size = ble_characteristic_get_data_size(c);
        if (size != 0) memcpy(value, ble_characteristic_get_data(c), size);
    }
    // For example, with size 5, offset 5 sends 0 bytes and offset 6 gets the invalid-offset error.
    if (r->offset > size) {
        VEMO_LOG_W(TAG_DEVICE, "Wrong offset");
        rsi_ble_att_error_response(addr, r->handle, op, kAttInvalidOffset);
        return false;
    }
    int32_t status = rsi_ble_gatt_read_response(addr, r->type, r->handle, r->offset,
                                                static_cast<uint16_t>(size - r->offset), value + r->offset);
    if (status != RSI_SUCCESS) VEMO_LOG_W(TAG_DEVICE, "Read response failed status: %08lX", static_cast<unsigned long>(status));
    return status == RSI_SUCCESS;
}

// ---- event handlers (worker thread)

template <typename T>
const T* event_as(size_t size, const void* data) {
    // An event whose size differs from that of the expected struct gives null, and every handler
    // then returns false without reading it.
    return size == sizeof(T) ? static_cast<const T*>(data) : nullptr;
}

BleWorker* worker_of(void* context) { return static_cast<BleWorker*>(context); }

// Handles the exit event from ble_worker_stop, whose data is empty. It ends the connection and
// advertising, then stops the loop so that worker_thread returns.
bool on_exit(size_t, const void*, void* context) {
    BleWorker* w = worker_of(context);
    VEMO_LOG_I("BleGAPEvent", "ble_event_handler_gap_exit");
    if (disconnect(w)) {
        // The disconnection's event will not be handled by this run: the connection ends here.
        if (w->state == DeviceConnected) connection_drop(w);
        // The state becomes idle unless advertising was on and could not be stopped; in that case
        // it stays DeviceAdvertising.
        if (stop_advertise(w) || w->state == DeviceIdle) w->state = DeviceIdle;
    }
    vemo_event_loop_stop(w->event_loop);
    return true;
}

bool on_connected(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_ble_event_enhance_conn_status_t>(size, data);
    if (e == nullptr) return false;
    uint8_t text[BLE_ADDRESS_TEXT_SIZE];
    address_text(e->dev_addr, text);
    VEMO_LOG_I("BleGAPEvent", "Connected, address : %s", reinterpret_cast<const char*>(text));
    return connection_open(worker_of(context), e->dev_addr, e);
}

// A closed connection is reported to the host. An event with no open connection, such as one after
// on_exit already dropped it, is not reported again.
bool on_disconnected(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_ble_event_disconnect_t>(size, data);
    if (e == nullptr) return false;
    uint8_t text[BLE_ADDRESS_TEXT_SIZE];
    address_text(e->dev_addr, text);
    VEMO_LOG_I("BleGAPEvent", "Disconnect, address : %s", reinterpret_cast<const char*>(text));
    BleWorker* w = worker_of(context);
    const bool closed = connection_close(w);
    if (closed) invoke_disconnect_callback(w);
    return closed;
}

bool on_phy(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_ble_event_phy_update_t>(size, data);
    BleConnectionContext* c = worker_of(context)->connection;
    if (e == nullptr || c == nullptr) return false;
    c->tx_phy = e->TxPhy;
    c->rx_phy = e->RxPhy;
    // Only the transmit PHY counts, with bit 0x02 marking 2M. Any other PHY clears the bit, so the
    // sequence keeps asking for 2M.
    if (e->TxPhy & 0x02) c->current_status |= kPhy2mDone;
    else c->current_status &= static_cast<uint8_t>(~kPhy2mDone);
    VEMO_LOG_I("BleGAPEvent", "Tx Phy rate = 0x%x and Rx Phy rate = 0x%x", e->TxPhy, e->RxPhy);
    return true;
}

bool on_conn_update(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_ble_event_conn_update_t>(size, data);
    BleConnectionContext* c = worker_of(context)->connection;
    if (e == nullptr || c == nullptr) return false;
    c->interval = e->conn_interval;
    c->latency = e->conn_latency;
    c->timeout = e->timeout;
    return true;
}

bool on_data_length(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_ble_event_data_length_update_t>(size, data);
    BleConnectionContext* c = worker_of(context)->connection;
    if (e == nullptr || c == nullptr) return false;
    c->max_tx_octets = e->MaxTxOctets;
    c->max_tx_time = e->MaxTxTime;
    c->max_rx_octets = e->MaxRxOctets;
    c->max_rx_time = e->MaxRxTime;
    // Any data-length event completes the length step, whatever lengths it reports.
    c->current_status |= kLengthDone;
    VEMO_LOG_I("BleGAPEvent", "Length set done");
    return true;
}

bool on_features(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_ble_event_remote_features_t>(size, data);
    BleConnectionContext* c = worker_of(context)->connection;
    if (e == nullptr || c == nullptr) return false;
    // The mask shapes the sequence only if it arrives before encryption starts.
    memcpy(c->features, e->remote_features, 8);
    return true;
}

bool on_read(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_ble_read_req_t>(size, data);
    return e != nullptr && process_read(worker_of(context), e);
}

bool on_write(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_ble_event_write_t>(size, data);
    BleWorker* w = worker_of(context);
    if (e == nullptr) return false;
    // Handle and length arrive as little-endian byte pairs, e.g. {0x1A, 0x00} is handle 26. The
    // length is capped to what the value buffer can hold.
    const uint16_t handle = static_cast<uint16_t>(e->handle[0] | e->handle[1] << 8);
    size_t length = static_cast<size_t>(e->length[0] | e->length[1] << 8);
    if (length > RSI_BLE_MAX_ATT_VALUE) length = RSI_BLE_MAX_ATT_VALUE;
    switch (e->pkt_type) {
        case RSI_BLE_WRITE_REQUEST_EVENT:
            // Only write requests are answered, and no receiver means no connection, so the write
            // is dropped. Handling one can block the worker for up to 10 s while a previous value
            // write still waits for the host.
            if (w->receiver == nullptr) return false;
            return ble_receiver_process_write_request(w->receiver, write_target, nullptr, 0, handle, length,
                                                      e->att_value);
        // Writes without response and the central's notifications and indications are only logged;
        // their data is not used.
        case RSI_BLE_WRITE_CMD_EVENT: VEMO_LOG_W("BleGATTEvent", "CMD event"); return false;
        case RSI_BLE_NOTIFICATION_EVENT: VEMO_LOG_W("BleGATTEvent", "Notification event"); return false;
        case RSI_BLE_INDICATION_EVENT: VEMO_LOG_W("BleGATTEvent", "Indication event"); return false;
        default: return false;
    }
}

bool on_mtu(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_ble_event_mtu_t>(size, data);
    BleWorker* w = worker_of(context);
    // An MTU below 23 is ignored. For example, 247 gives 244-byte chunks in ble_worker_send.
    if (e == nullptr || e->mtu_size < kDefaultMtu) return false;
    w->mtu_size = e->mtu_size;
    VEMO_LOG_I(TAG_DEVICE, "MTU size: %u, max payload size: %u", e->mtu_size, static_cast<unsigned>(e->mtu_size - 3));
    return true;
}

bool on_smp_response(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_bt_event_smp_resp_t>(size, data);
    BleWorker* w = worker_of(context);
    if (e == nullptr) return false;
    VEMO_LOG_I("BleSMPEvent", "%s", "ble_event_handler_smp_response");
    uint8_t peer[6];
    memcpy(peer, e->dev_addr, 6);
    // A central that starts to pair while a pairing is stored is disconnected. Only one bonded
    // central is kept, and the stored one must be forgotten first.
    if (ble_security_pairing_present(w->security_data)) {
        VEMO_LOG_W("BleSMPEvent", "Device is paired, remove previous pairing!");
        disconnect(w);
        return true;
    }
    int32_t status = rsi_ble_smp_pair_response(peer, kIoNoInputNoOutput, 1);
    if (status != RSI_SUCCESS) VEMO_LOG_W("BleSMPEvent", "Failed to send pairing capabilities: %lX", static_cast<unsigned long>(status));
    return status == RSI_SUCCESS;
}

bool on_ltk_request(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_bt_event_le_ltk_request_t>(size, data);
    BleWorker* w = worker_of(context);
    if (e == nullptr) return false;
    VEMO_LOG_I("BleSMPEvent", "%s", "ble_event_handler_smp_ltk_request");
    uint8_t peer[6];
    memcpy(peer, e->dev_addr, 6);
    int32_t status;
    const bool paired = ble_security_pairing_present(w->security_data);
    if (paired) {
        const rsi_bt_event_encryption_enabled_t* k = ble_security_get_pairing_data(w->security_data);
        // Bit 0 is always set here, and sc_enable goes into bit 7.
        const uint8_t type = static_cast<uint8_t>(k->enabled | (k->sc_enable << 7) | 1);
        status = rsi_ble_ltk_req_reply(peer, type, k->localltk);
    } else {
        VEMO_LOG_I("BleSMPEvent", "Not paired device");
        // Answered without a key; pairing is then requested from this side.
        status = rsi_ble_ltk_req_reply(peer, 0, nullptr);
    }
    if (status != RSI_SUCCESS) {
        VEMO_LOG_W("BleSMPEvent", "Encryption response failed: %08lX", static_cast<unsigned long>(status));
        return false;
    }
    // A bonded central is reported once its encryption has started, not at the reply.
    if (!paired) {
        VEMO_LOG_I("BleSMPEvent", "Request pairing...");
        status = rsi_ble_smp_pair_request(peer, kIoNoInputNoOutput, 1);
        if (status != RSI_SUCCESS) VEMO_LOG_W("BleSMPEvent", "Request pairing failed: %08lX", static_cast<unsigned long>(status));
    }
    // Returns true once the key reply succeeded, even if the pairing request failed.
    return true;
}

bool on_encrypt_started(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_bt_event_encryption_enabled_t>(size, data);
    BleWorker* w = worker_of(context);
    if (e == nullptr) return false;
    VEMO_LOG_I("BleSMPEvent", "%s", "ble_event_handler_smp_encrypt_started");
    if (ble_security_pairing_present(w->security_data)) {
        VEMO_LOG_I("BleSMPEvent", "Encryption start with previously paired device");
        invoke_connect_callback(w);
    } else {
        // Kept in memory; stored with the central's identity when the keys come.
        ble_security_set_pairing_data(w->security_data, e);
    }
    // Notifications are enabled only by the parameter sequence, which begins here after
    // encryption, so an unencrypted link never gets notifications.
    start_update_parameters(w);
    return true;
}

bool on_security_keys(size_t size, const void* data, void* context) {
    const auto* e = event_as<rsi_bt_event_le_security_keys_t>(size, data);
    BleWorker* w = worker_of(context);
    if (e == nullptr) return false;
    VEMO_LOG_I("BleSMPEvent", "%s", "ble_event_handler_smp_security_keys");
    // The central's keys are kept in memory whether or not the bond completes.
    ble_security_set_rpa_data(w->security_data, e);
    // Saved only after address resolution is enabled. If either step fails, nothing is saved and a
    // warning is logged.
    if (ble_security_bond_complete(w->security_data)) {
        if (ble_security_rpa_enable(w->security_data) && ble_security_save_data(w->security_data))
            VEMO_LOG_I("BleSMPEvent", "RPA keys saved");
        else
            VEMO_LOG_W("BleSMPEvent", "Failed to save Security");
    } else {
        // Paired without a bond (no identity given): the link is secure, nothing is kept.
        VEMO_LOG_W("BleSMPEvent", "No identity from the central, not bonded");
        memset(&w->security_data->irk, 0, sizeof(w->security_data->irk));
        memset(&w->security_data->ltk, 0, sizeof(w->security_data->ltk));
    }
    invoke_connect_callback(w);
    return true;
}

bool on_pairing_failed(size_t, const void*, void* context) {
    VEMO_LOG_I("BleSMPEvent", "%s", "ble_event_handler_smp_pairing_failed");
    BleWorker* w = worker_of(context);
    // What a failed pairing left in memory is no bond.
    if (!ble_security_bond_complete(w->security_data)) {
        memset(&w->security_data->irk, 0, sizeof(w->security_data->irk));
        memset(&w->security_data->ltk, 0, sizeof(w->security_data->ltk));
    }
    // The disconnection event then closes the connection and restarts advertising.
    disconnect(w);
    return true;
}

// Handlers in the order of BleIncomingNwpEventType; the two null entries have no handler here.
// Adding a type means adding its handler at the same position.
const BleIncomingNwpEventHandler event_handlers[BleIncomingNwpEventTypeCount] = {
    nullptr,        on_exit,     on_connected, on_disconnected, on_phy,          on_conn_update,
    on_data_length, on_features, on_read,      on_write,        nullptr,         on_mtu,
    on_smp_response, on_encrypt_started, on_ltk_request, on_security_keys, on_pairing_failed};

// ---- the NWP's callbacks (SDK event thread): copy and queue

void spawn(BleIncomingNwpEventType type, size_t size, const void* data) {
    // Events arriving before ble_worker_init has set the instance are dropped.
    if (ble_worker_instance != nullptr)
        ble_incoming_nwp_event_processor_spawn_event(ble_worker_instance->event_proc, type, size, data);
}

void cb_connect(rsi_ble_event_enhance_conn_status_t* e) { spawn(BleIncomingNwpEventTypeConnected, sizeof(*e), e); }
void cb_disconnect(rsi_ble_event_disconnect_t* e, uint16_t) { spawn(BleIncomingNwpEventTypeDisconnected, sizeof(*e), e); }
void cb_phy(uint16_t, rsi_ble_event_phy_update_t* e) { spawn(BleIncomingNwpEventTypePhyUpdateComplete, sizeof(*e), e); }
void cb_conn_update(rsi_ble_event_conn_update_t* e, uint16_t) { spawn(BleIncomingNwpEventTypeConnUpdate, sizeof(*e), e); }
void cb_data_length(rsi_ble_event_data_length_update_t* e) { spawn(BleIncomingNwpEventTypeDataLengthChange, sizeof(*e), e); }
void cb_features(rsi_ble_event_remote_features_t* e) { spawn(BleIncomingNwpEventTypeReceiveRemoteFeatures, sizeof(*e), e); }
void cb_read(uint16_t, rsi_ble_read_req_t* e) { spawn(BleIncomingNwpEventTypeReadRequest, sizeof(*e), e); }
void cb_write(uint16_t, rsi_ble_event_write_t* e) { spawn(BleIncomingNwpEventTypeWrite, sizeof(*e), e); }
void cb_mtu(rsi_ble_event_mtu_t* e) { spawn(BleIncomingNwpEventTypeMtu, sizeof(*e), e); }
void cb_smp_response(rsi_bt_event_smp_resp_t* e) { spawn(BleIncomingNwpEventTypeSmpResponse, sizeof(*e), e); }
void cb_encrypted(uint16_t, rsi_bt_event_encryption_enabled_t* e) { spawn(BleIncomingNwpEventTypeSmpEncryptStarted, sizeof(*e), e); }
void cb_ltk(rsi_bt_event_le_ltk_request_t* e) { spawn(BleIncomingNwpEventTypeSmpLtkRequest, sizeof(*e), e); }
void cb_keys(rsi_bt_event_le_security_keys_t* e) { spawn(BleIncomingNwpEventTypeSmpSecurityKeys, sizeof(*e), e); }
void cb_failed(uint16_t, rsi_bt_event_smp_failed_t* e) { spawn(BleIncomingNwpEventTypeSmpPairingFailed, sizeof(*e), e); }
// Handled on the SDK thread rather than queued, because the thread that sent the indication is
// blocked waiting for this confirmation. A non-zero status is only logged, and the confirmation
// still counts.
void cb_confirm(uint16_t status, rsi_ble_set_att_resp_t* e) {
    if (status != 0) VEMO_LOG_W("BleNWP", "Indicate_CB: %d", status);
    if (ble_worker_instance != nullptr) ble_transmitter_indication_done(ble_worker_instance->transport, e->handle);
}
// Also not queued: send_item blocks the worker while waiting for this announcement, so a queued
// one would be seen only after the 500 ms wait had timed out.
void cb_more_data(rsi_ble_event_le_dev_buf_ind_t*) {
    if (ble_worker_instance != nullptr) ble_transmitter_need_more_data(ble_worker_instance->transport);
}

// Each event callback only copies its event to the worker, except the indication confirmation and
// the buffer announcement.
void ble_nwp_core_config_callbacks(void) {
    rsi_ble_gap_register_callbacks(nullptr, cb_disconnect, nullptr, cb_phy, cb_data_length, cb_connect, nullptr,
                                   cb_conn_update, nullptr);
    rsi_ble_gap_extended_register_callbacks(cb_features, cb_more_data);
    rsi_ble_gatt_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, cb_write, nullptr,
                                    nullptr, cb_read, cb_mtu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, cb_confirm, nullptr);
    rsi_ble_smp_register_callbacks(nullptr, cb_smp_response, nullptr, cb_failed, cb_encrypted, nullptr, nullptr, cb_ltk,
                                   cb_keys, nullptr, nullptr);
}

// The event loop belongs to this thread, so notifications are sent and NWP events handled here one
// at a time. Advertising starts only from DeviceIdle, not after an init error. Once on_exit stops
// the loop, everything is unsubscribed and the loop freed, and ble_worker_start can then create a
// new thread.
int32_t worker_thread(void* context) {
    BleWorker* w = static_cast<BleWorker*>(context);
    w->event_loop = vemo_event_loop_alloc();
    ble_transmitter_subscribe(w->transport, w->event_loop, w);
    ble_incoming_nwp_event_processor_subscribe(w->event_proc, w->event_loop);
    if (w->state == DeviceIdle) start_advertise(w);
    vemo_event_loop_run(w->event_loop);
    ble_incoming_nwp_event_processor_unsubscribe(w->event_proc, w->event_loop);
    ble_transmitter_unsubscribe(w->transport, w->event_loop);
    vemo_event_loop_free(w->event_loop);
    w->event_loop = nullptr;
    return 0;
}

}  // namespace

extern "C" {

// Creates the single worker; a second call returns the existing one and ignores its arguments. The
// worker is returned even when the local address could not be read or set, with state DeviceError
// so the thread will not advertise.
BleWorker* ble_worker_init(BleConnectionStateChanged cb, void* ctx) {
    if (ble_worker_instance != nullptr) return ble_worker_instance;  // one worker per system
    BleWorker* w = static_cast<BleWorker*>(calloc(1, sizeof(BleWorker)));
    if (w == nullptr) return nullptr;
    w->on_connection_changed_cb = cb;
    w->on_connection_changed_ctx = ctx;
    w->lock = vemo_mutex_alloc(VemoMutexTypeNormal);
    w->event_proc = ble_incoming_nwp_event_processor_alloc(w, event_handlers);
    w->transport = ble_transmitter_alloc();
    w->mtu_size = kDefaultMtu;
    ble_service_registry_init(&w->registry);
    w->advertise = ble_advertise_alloc();
    ble_advertise_set_name(w->advertise, BLE_DEVICE_DEFAULT_NAME);
    w->security_data = ble_security_alloc();
    // Set before the SDK callbacks are registered, since they reach the worker only through it.
    ble_worker_instance = w;
    ble_nwp_core_config_callbacks();
    ble_security_init(w->security_data);
    w->state = DeviceIdle;
    sl_status_t status = rsi_bt_get_local_device_address(w->local_addr);
    if (status != SL_STATUS_OK) {
        VEMO_LOG_E("BleWorker", "Get local device address failed = 0x%08lx", static_cast<unsigned long>(status));
        w->state = DeviceError;
    } else if (rsi_ble_set_random_address_with_value(w->local_addr) != RSI_SUCCESS) {
        VEMO_LOG_E("BleWorker", "Failed to set address: %08lX", 0ul);
        w->state = DeviceError;
    }
    return w;
}

// Read by the worker in write_target without the lock, so setting it before ble_worker_start keeps
// the callback and its context consistent.
void ble_worker_set_value_written_callback(BleValueWritten cb, void* ctx) {
    if (ble_worker_instance == nullptr) return;
    ble_worker_instance->value_written_cb = cb;
    ble_worker_instance->value_written_ctx = ctx;
}

// True from ble_worker_start until ble_worker_stop.
bool ble_worker_running(void) {
    return ble_worker_instance != nullptr && ble_worker_instance->thread != nullptr;
}

bool ble_worker_start(void) {
    BleWorker* w = ble_worker_instance;
    if (w == nullptr) return false;
    // Starting twice is harmless: an existing thread makes this return true.
    if (w->thread != nullptr) return true;
    w->thread = vemo_thread_alloc_ex("BleWorker", BLE_WORKER_STACK_SIZE, worker_thread, w);
    if (w->thread == nullptr) return false;
    vemo_thread_start(w->thread);
    return true;
}

void ble_worker_stop(void) {
    BleWorker* w = ble_worker_instance;
    if (w == nullptr || w->thread == nullptr) return;
    // The exit event goes through the same processor as the NWP's events. The join waits for
    // worker_thread to return after on_exit stops the loop.
    ble_incoming_nwp_event_processor_spawn_event(w->event_proc, BleIncomingNwpEventTypeExit, 0, nullptr);
    vemo_thread_join(w->thread);
    vemo_thread_free(w->thread);
    w->thread = nullptr;
    VEMO_LOG_I("BleWorker", "BLE Stopped");
}

bool ble_worker_register_service(const BleServiceDescriptor* descriptor, BleCharacteristicObject* const* chars,
                                 void* service, BleServiceRegistration* out) {
    BleWorker* w = ble_worker_instance;
    return w != nullptr && ble_service_registry_add_service_entry(&w->registry, descriptor, chars, service, out);
}

// Splits data into chunks of mtu_size - 3 bytes and hands each to the transmitter, which indicates
// or notifies according to cccd_value. The peer and chunk size are copied under the lock, so
// sending runs without it. For example, MTU 23 and 50 bytes give chunks of 20, 20 and 10. The
// first failing chunk ends the send, after earlier chunks were already sent or queued, and zero
// bytes send nothing and return true.
bool ble_worker_send(uint16_t handle, uint16_t data_size, const uint8_t* data, uint16_t cccd_value) {
    BleWorker* w = ble_worker_instance;
    if (w == nullptr) return false;
    vemo_mutex_acquire(w->lock, VemoWaitForever);
    const bool connected = w->state == DeviceConnected && w->connection != nullptr;
    uint8_t peer[6] = {};
    if (connected) memcpy(peer, w->connection->peer_addr, 6);
    const uint16_t chunk = static_cast<uint16_t>(w->mtu_size - 3);
    vemo_mutex_release(w->lock);
    if (!connected) return false;
    for (uint16_t at = 0; at < data_size; at = static_cast<uint16_t>(at + chunk)) {
        const uint16_t n = static_cast<uint16_t>(data_size - at < chunk ? data_size - at : chunk);
        if (!ble_transmitter_send_chunk(w->transport, peer, handle, n, data + at, cccd_value)) {
            VEMO_LOG_W(TAG_DEVICE, "[%04X] - Tx terminated!", handle);
            return false;
        }
    }
    return true;
}

void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
    BleWorker* w = ble_worker_instance;
    if (w == nullptr) return;
    // The receiver goes with the connection: used only under the lock that frees it.
    vemo_mutex_acquire(w->lock, VemoWaitForever);
    // The result is ignored; an acknowledgement for a handle that is not pending does nothing.
    if (w->state == DeviceConnected && w->receiver != nullptr) ble_receiver_transfer_confirm(w->receiver, handle, cccd_value);
    vemo_mutex_release(w->lock);
}

void ble_worker_set_name(const char* name) {
    BleWorker* w = ble_worker_instance;
    if (w == nullptr) return;
    ble_advertise_set_name(w->advertise, name);
    // A new name takes effect now only if advertising could be stopped; otherwise it is used at
    // the next start.
    if (w->state == DeviceAdvertising && stop_advertise(w)) start_advertise(w);
}

bool ble_worker_pairing_exists(void) {
    return ble_worker_instance != nullptr && ble_security_pairing_present(ble_worker_instance->security_data);
}

bool ble_worker_forget_pairing(void) {
    BleWorker* w = ble_worker_instance;
    if (w == nullptr) return false;
    // Advertising is stopped while the data is removed and restarted after, so it restarts with
    // the unpaired configuration. An open connection is left as it is.
    const bool advertising = w->state == DeviceAdvertising;
    if (advertising) stop_advertise(w);
    ble_security_rpa_disable();
    const bool deleted = ble_security_delete_data(w->security_data);
    if (advertising) start_advertise(w);
    if (deleted) VEMO_LOG_I(TAG_DEVICE, "Security data removed");
    return deleted;
}

// Returns 23 when no worker exists, the same as before any MTU exchange.
uint16_t ble_worker_mtu(void) { return ble_worker_instance != nullptr ? ble_worker_instance->mtu_size : kDefaultMtu; }

}  // extern "C"
