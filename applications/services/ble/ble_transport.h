// BLE transport: values to the central as indications (one at a time, each awaiting its
// own confirmation) or notifications (queued, sent on the worker, pausing while the NWP's
// buffers are full), and writes from the central held open until the host acknowledged
// them. Chunks come in on BleSrv; notifications go out and writes come in on BleWorker; the
// NWP's confirmations and buffer announcements arrive on the SDK's event thread.
// Log tags "BleTransmitter", "BleTransmitterIndicate", "BleRecv".
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vemo/core/event_loop.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/semaphore.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_TRANSMITTER_QUEUE_SIZE 20
#define BLE_TRANSMITTER_PUT_TIMEOUT_MS 300
#define BLE_TRANSMITTER_MORE_DATA_TIMEOUT_MS 500
#define BLE_TRANSMITTER_INDICATE_ATTEMPTS 4
#define BLE_TRANSMITTER_INDICATE_RETRY_MS 100
#define BLE_TRANSMITTER_CONFIRM_TIMEOUT_MS 1000
#define BLE_RECEIVER_WAIT_MS 10000

// Client configuration bits of the central.
#define BLE_CCCD_NOTIFY 0x01
#define BLE_CCCD_INDICATE 0x02

typedef struct {
    volatile uint16_t tx_pending_handle;  // indication awaiting its confirmation (0: none)
    volatile bool in_flight;              // the NWP took it: only now a confirmation counts
    VemoSemaphore* indication_sem;
    bool retry_logged;
} BleTransmitterIndicateContext;

typedef struct {
    VemoMessageQueue* tx_queue;
    VemoSemaphore* more_data_sem;
    volatile bool send_buffer_error;
    volatile bool enabled;
} BleTransmitterSetContext;

typedef struct {
    BleTransmitterIndicateContext indicate;
    BleTransmitterSetContext set;
} BleTransmitter;

BleTransmitter* ble_transmitter_alloc(void);
void ble_transmitter_free(BleTransmitter* transmitter);
// One chunk for the central, by what it subscribed to: indications when it enabled them,
// else notifications when it enabled those; nothing for a central that enabled neither.
bool ble_transmitter_send_chunk(BleTransmitter* transmitter, const uint8_t* dev_addr, uint16_t handle,
                                uint16_t data_size, const uint8_t* data, uint16_t cccd_value);
// The central confirmed the indication of `handle`; any other confirmation is ignored.
void ble_transmitter_indication_done(BleTransmitter* transmitter, uint16_t handle);
void ble_transmitter_need_more_data(BleTransmitter* transmitter);
void ble_transmitter_reset(BleTransmitter* transmitter);
void ble_transmitter_subscribe(BleTransmitter* transmitter, VemoEventLoop* loop, void* context);
void ble_transmitter_unsubscribe(BleTransmitter* transmitter, VemoEventLoop* loop);
void ble_transmitter_enable_notifications(BleTransmitter* transmitter);

// Where a central's write goes (the service of the handle): to the configuration descriptor
// (answered at once), to the value (answered once the host acknowledged it), or refused.
typedef enum {
    BleWriteTargetCccd = 0,
    BleWriteTargetValue = 1,
    BleWriteTargetRefused = 2,
} BleWriteTarget;
typedef BleWriteTarget (*BleReceiverWriteCallback)(void* service, uint8_t char_index, uint16_t handle,
                                                   const void* data, size_t data_size);

typedef struct {
    VemoSemaphore* receive_sem;  // held while a write awaits the host
    volatile uint16_t rx_pending_handle;
    uint8_t peer_addr[6];
} BleReceiverContext;

BleReceiverContext* ble_receiver_alloc(const uint8_t* peer_addr);
void ble_receiver_free(BleReceiverContext* receiver);
// False only when the previous write is still open after 10 s. A refused write is answered
// with an ATT error at once, so the central never waits for an answer that cannot come.
bool ble_receiver_process_write_request(BleReceiverContext* receiver, BleReceiverWriteCallback write, void* service,
                                        uint8_t char_index, uint16_t handle, size_t data_size, const void* data);
// The host acknowledged the value of `handle`; an acknowledgement of another is discarded.
bool ble_receiver_transfer_confirm(BleReceiverContext* receiver, uint16_t handle, uint8_t cccd_value);

#ifdef __cplusplus
}
#endif
