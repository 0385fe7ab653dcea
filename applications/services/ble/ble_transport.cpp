// Indications, notifications and the central's writes.
#include "ble_transport.h"

#include <stdlib.h>
#include <string.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <wiseconnect/rsi_ble.h>

namespace {

// The ATT opcode of a Write Request, and the ATT error code that a refused write is answered with;
// the test expects the central to receive 0x0E.
constexpr uint8_t kAttWriteRequest = 0x12;
constexpr uint8_t kAttErrorUnlikely = 0x0E;

// One queued notification in a single heap block: the header followed by data_size bytes of value.
// The queue carries only the pointer, so whoever takes it off the queue owns the block and must
// free it.
struct BleDataItem {
    uint16_t handle;
    uint32_t data_size;
    uint8_t remote_dev_address[6];
    uint8_t data[];
};

// Sends one indication and blocks the calling thread until ble_transmitter_indication_done, on the
// SDK event thread, releases indication_sem for this handle. Only one indication is outstanding at
// a time, and the handle and in_flight tell the confirmation callback which one it may complete.
bool indicate_chunk(BleTransmitterIndicateContext* c, const uint8_t* dev_addr, uint16_t handle, uint16_t size,
                    const uint8_t* data) {
    // A confirmation left over from an indication given up on must not count for this one.
    while (vemo_semaphore_acquire(c->indication_sem, 0) == VemoStatusOk) {
    }
    // Cleared before the handle is set, so a confirmation that arrives before the NWP has taken
    // this indication is ignored.
    c->in_flight = false;
    c->tx_pending_handle = handle;
    uint8_t addr[6];
    memcpy(addr, dev_addr, 6);
    int32_t status = RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS;
    // With 4 attempts and a 100 ms pause after each busy answer (the last one too), an NWP still
    // busy with an earlier indication gets about 400 ms before the chunk fails. Any other error
    // ends the loop at once.
    for (int attempt = 0; attempt < BLE_TRANSMITTER_INDICATE_ATTEMPTS; ++attempt) {
        status = rsi_ble_indicate_value(addr, handle, size, const_cast<uint8_t*>(data));
        if (status == RSI_SUCCESS) {
            c->in_flight = true;
            break;
        }
        if (status != RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS) break;
        vemo_delay_ms(BLE_TRANSMITTER_INDICATE_RETRY_MS);
        // Set once and not cleared by reset, so only the first retry in the transmitter's life is
        // logged.
        if (!c->retry_logged) {
            c->retry_logged = true;
            VEMO_LOG_W("BleTransmitterIndicate", "Indicate retry: %04X", handle);
        }
    }
    if (status != RSI_SUCCESS) {
        // No confirmation is expected now: with the handle cleared and in_flight false, a stray
        // one is ignored.
        c->tx_pending_handle = 0;
        VEMO_LOG_W("BleTransmitterIndicate", "Indication failed: %08lX", static_cast<unsigned long>(status));
        return false;
    }
    // Waits up to 1000 ms. On timeout both fields are cleared so a late confirmation no longer
    // releases the semaphore; one that slips in before they are cleared is swallowed by the drain
    // at the next call.
    if (vemo_semaphore_acquire(c->indication_sem, BLE_TRANSMITTER_CONFIRM_TIMEOUT_MS) != VemoStatusOk) {
        c->in_flight = false;
        c->tx_pending_handle = 0;
        VEMO_LOG_W("BleTransmitterIndicate", "Indicate timeout expired");
        return false;
    }
    return true;
}

// Queues one notification for the worker; true means queued, not sent. Chunks are dropped here
// until ble_transmitter_enable_notifications is called, and again after each reset.
bool set_chunk(BleTransmitterSetContext* c, const uint8_t* dev_addr, uint16_t handle, uint16_t size,
               const uint8_t* data) {
    if (!c->enabled) {
        VEMO_LOG_W("BleTransmitter", "Notification drop");
        return false;
    }
    // Header and value in one allocation; e.g. 20 bytes of value take sizeof(BleDataItem) + 20.
    BleDataItem* item = static_cast<BleDataItem*>(malloc(sizeof(BleDataItem) + size));
    if (item == nullptr) return false;
    item->handle = handle;
    item->data_size = size;
    memcpy(item->remote_dev_address, dev_addr, 6);
    memcpy(item->data, data, size);
    // The queue holds 20 pointers. If it stays full for 300 ms the block is freed here and the
    // caller's chunk fails.
    if (vemo_message_queue_put(c->tx_queue, &item, BLE_TRANSMITTER_PUT_TIMEOUT_MS) != VemoStatusOk) {
        VEMO_LOG_W("BleTransmitter", "[%04X] - failed to put in queue", handle);
        free(item);
        return false;
    }
    return true;
}

// Runs on the worker. While the NWP reports its buffers full, waits up to 500 ms per round for
// ble_transmitter_need_more_data to release more_data_sem, then tries again. On timeout
// send_buffer_error makes tx_queue_handler discard the rest of the queue until the next buffer
// announcement clears it.
bool send_item(BleTransmitterSetContext* c, BleDataItem* item) {
    for (;;) {
        int32_t status = rsi_ble_notify_value(item->remote_dev_address, item->handle,
                                              static_cast<uint16_t>(item->data_size), item->data);
        if (status == RSI_SUCCESS) return true;
        if (status != RSI_ERROR_BLE_DEV_BUF_FULL) {
            VEMO_LOG_W("BleTransmitter", "Notify error: %08lX", static_cast<unsigned long>(status));
            return false;
        }
        if (vemo_semaphore_acquire(c->more_data_sem, BLE_TRANSMITTER_MORE_DATA_TIMEOUT_MS) != VemoStatusOk) {
            VEMO_LOG_W("BleTransmitter", "Notify timeout");
            c->send_buffer_error = true;
            return false;
        }
    }
}

// Called by the worker's event loop when the queue has input. It drains the queue without waiting
// and frees every item, sent or discarded, so notifications leave in the order they were queued.
void tx_queue_handler(void*, void* context) {
    BleTransmitterSetContext* c = static_cast<BleTransmitterSetContext*>(context);
    BleDataItem* item = nullptr;
    while (vemo_message_queue_get(c->tx_queue, &item, 0) == VemoStatusOk) {
        if (!c->send_buffer_error) send_item(c, item);
        free(item);
    }
}

// Frees the blocks still queued; the queue holds only pointers, so dropping them without this
// would leak the blocks.
void drop_queued(BleTransmitterSetContext* c) {
    BleDataItem* item = nullptr;
    while (vemo_message_queue_get(c->tx_queue, &item, 0) == VemoStatusOk) free(item);
}

// Answers the open write request with success.
void write_response(BleReceiverContext* r) {
    int32_t status = rsi_ble_gatt_write_response(r->peer_addr, 0);
    if (status != RSI_SUCCESS) VEMO_LOG_W("BleRecv", "Write request confirm fail %08lX", static_cast<unsigned long>(status));
}

}  // namespace

extern "C" {

BleTransmitter* ble_transmitter_alloc(void) {
    BleTransmitter* t = static_cast<BleTransmitter*>(calloc(1, sizeof(BleTransmitter)));
    if (t == nullptr) return nullptr;
    t->indicate.indication_sem = vemo_semaphore_alloc(1, 0);
    t->set.tx_queue = vemo_message_queue_alloc(BLE_TRANSMITTER_QUEUE_SIZE, sizeof(BleDataItem*));
    t->set.more_data_sem = vemo_semaphore_alloc(1, 0);
    return t;
}

void ble_transmitter_free(BleTransmitter* t) {
    if (t == nullptr) return;
    drop_queued(&t->set);
    vemo_message_queue_free(t->set.tx_queue);
    vemo_semaphore_free(t->set.more_data_sem);
    vemo_semaphore_free(t->indicate.indication_sem);
    free(t);
}

bool ble_transmitter_send_chunk(BleTransmitter* t, const uint8_t* dev_addr, uint16_t handle, uint16_t data_size,
                                const uint8_t* data, uint16_t cccd_value) {
    // A configuration with both bits, e.g. 0x03, takes the indication path; 0x00 returns false
    // without sending.
    if ((cccd_value & BLE_CCCD_INDICATE) != 0) return indicate_chunk(&t->indicate, dev_addr, handle, data_size, data);
    if ((cccd_value & BLE_CCCD_NOTIFY) != 0) return set_chunk(&t->set, dev_addr, handle, data_size, data);
    // The central asked for neither: it gets nothing (it reads the value when it wants it).
    return false;
}

// Runs on the SDK event thread. Clearing the fields before the release makes a second confirmation
// of the same handle a no-op. A pending handle of 0 is rejected before any comparison.
void ble_transmitter_indication_done(BleTransmitter* t, uint16_t handle) {
    BleTransmitterIndicateContext* c = &t->indicate;
    if (!c->in_flight || c->tx_pending_handle == 0 || c->tx_pending_handle != handle) return;
    c->in_flight = false;
    c->tx_pending_handle = 0;
    vemo_semaphore_release(c->indication_sem);
}

// Runs on the SDK event thread. The release wakes a send_item waiting on a full buffer, and
// clearing the error lets items queued from now on be sent again.
void ble_transmitter_need_more_data(BleTransmitter* t) {
    vemo_semaphore_release(t->set.more_data_sem);
    if (t->set.send_buffer_error) {
        t->set.send_buffer_error = false;
        VEMO_LOG_I("BleTransmitter", "Restore more data");
    }
}

// Called when a connection ends. A confirmation arriving afterwards completes nothing, queued
// notifications are freed, and further chunks are dropped until notifications are enabled for the
// next connection.
void ble_transmitter_reset(BleTransmitter* t) {
    t->indicate.in_flight = false;
    t->indicate.tx_pending_handle = 0;
    drop_queued(&t->set);
    t->set.enabled = false;
    t->set.send_buffer_error = false;
}

// tx_queue_handler then runs on the thread of that loop, with the notification context as its
// argument; the third argument is not used.
void ble_transmitter_subscribe(BleTransmitter* t, VemoEventLoop* loop, void*) {
    vemo_event_loop_subscribe_message_queue(loop, t->set.tx_queue, VemoEventLoopEventIn, tx_queue_handler, &t->set);
}

void ble_transmitter_unsubscribe(BleTransmitter* t, VemoEventLoop* loop) {
    vemo_event_loop_unsubscribe(loop, t->set.tx_queue);
}

void ble_transmitter_enable_notifications(BleTransmitter* t) {
    VEMO_LOG_I("BleTransmitter", "Notifications enabled");
    t->set.enabled = true;
}

BleReceiverContext* ble_receiver_alloc(const uint8_t* peer_addr) {
    BleReceiverContext* r = static_cast<BleReceiverContext*>(calloc(1, sizeof(BleReceiverContext)));
    if (r == nullptr) return nullptr;
    r->receive_sem = vemo_semaphore_alloc(1, 1);
    memcpy(r->peer_addr, peer_addr, 6);
    return r;
}

void ble_receiver_free(BleReceiverContext* r) {
    if (r == nullptr) return;
    vemo_semaphore_free(r->receive_sem);
    free(r);
}

bool ble_receiver_process_write_request(BleReceiverContext* r, BleReceiverWriteCallback write, void* service,
                                        uint8_t char_index, uint16_t handle, size_t data_size, const void* data) {
    // Each write holds receive_sem until it is answered, so writes are answered one at a time. A
    // value write leaves it held, and the next write waits here up to 10 s for
    // ble_receiver_transfer_confirm. The callback runs with the semaphore held, and a result
    // outside the enum is treated as a refusal.
    if (vemo_semaphore_acquire(r->receive_sem, BLE_RECEIVER_WAIT_MS) != VemoStatusOk) {
        VEMO_LOG_W("BleRecv", "receive_sem timeout!");
        return false;
    }
    switch (write(service, char_index, handle, data, data_size)) {
        case BleWriteTargetCccd:
            write_response(r);
            r->rx_pending_handle = 0;
            vemo_semaphore_release(r->receive_sem);
            return true;
        case BleWriteTargetValue:
            // The semaphore stays held; the answer goes out when the host confirms this handle.
            r->rx_pending_handle = handle;
            return true;
        case BleWriteTargetRefused:
        default: {
            // Nothing will reach the host, so nothing would ever answer the central.
            int32_t status = rsi_ble_att_error_response(r->peer_addr, handle, kAttWriteRequest, kAttErrorUnlikely);
            if (status != RSI_SUCCESS) VEMO_LOG_W("BleRecv", "Write refusal failed %08lX", static_cast<unsigned long>(status));
            r->rx_pending_handle = 0;
            vemo_semaphore_release(r->receive_sem);
            return true;
        }
    }
}

// Rejects handle 0 and any handle but the pending one; the third argument is not used. Clearing
// the handle before answering keeps a repeated confirmation from answering twice or releasing
// receive_sem again.
bool ble_receiver_transfer_confirm(BleReceiverContext* r, uint16_t handle, uint8_t) {
    if (handle == 0 || r->rx_pending_handle != handle) return false;
    r->rx_pending_handle = 0;
    write_response(r);
    vemo_semaphore_release(r->receive_sem);
    return true;
}

}  // extern "C"
