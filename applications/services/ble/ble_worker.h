// The BLE worker: the radio side of the peripheral on its own thread "BleWorker" (the local
// device, the one connection, the GATT database, security and the bond, the central's
// requests), driven by the NWP's events. One instance; the ble_worker_* functions act on it
// and are called from BleSrv. Log tags "BleWorker", "BleDevice", "BleGAPEvent",
// "BleGATTEvent", "BleSMPEvent", "BleConnection".
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble_characteristic.h"
#include "ble_service_config.h"
#include "ble_service_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_WORKER_STACK_SIZE 3072
#define BLE_DEVICE_DEFAULT_NAME "VARO Bar"
#define BLE_ADDRESS_TEXT_SIZE 18  // "AA:BB:CC:DD:EE:FF" and its zero

// connected: the link is secured (encrypted with the bond's or a fresh pairing's key);
// address: the central's address as text, 18 zero bytes on disconnection. Worker thread.
typedef void (*BleConnectionStateChanged)(void* ctx, bool connected, const uint8_t* remote_dev_address);
// A central wrote a characteristic's value (stored in it, state ModifiedLocal): the service
// sends it to the host. Worker thread.
typedef void (*BleValueWritten)(void* service, BleCharacteristicObject* characteristic, void* ctx);

typedef struct BleWorker BleWorker;

BleWorker* ble_worker_init(BleConnectionStateChanged cb, void* ctx);
void ble_worker_set_value_written_callback(BleValueWritten cb, void* ctx);
// Starts the thread (advertising begins); stops it (disconnects, stops advertising).
bool ble_worker_start(void);
void ble_worker_stop(void);
bool ble_worker_running(void);
// Adds a service's attributes to the NWP's GATT database.
bool ble_worker_register_service(const BleServiceDescriptor* descriptor, BleCharacteristicObject* const* chars,
                                 void* service, BleServiceRegistration* out);
// Offers a value to the connected central, cut to its MTU; false when a chunk was refused.
bool ble_worker_send(uint16_t handle, uint16_t data_size, const uint8_t* data, uint16_t cccd_value);
// The host acknowledged the central's value of `handle`.
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value);
void ble_worker_set_name(const char* name);
bool ble_worker_pairing_exists(void);
bool ble_worker_forget_pairing(void);
// The MTU of the current link (23 until the central exchanged one, and after it left).
uint16_t ble_worker_mtu(void);

#ifdef __cplusplus
}
#endif
