// The GATT database of the BLE service in the NWP: each service's declaration,
// characteristic declarations, values and client configuration descriptors added in a
// fixed layout, and the map from an attribute handle to (service, characteristic) that
// the central's reads and writes are dispatched through. Registration runs on BleSrv;
// lookups on BleWorker (entries are only added, before the worker uses them).
// Log tag "BleRegistry".
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wiseconnect/rsi_ble.h>

#include "ble_characteristic.h"
#include "ble_service_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_SERVICE_REGISTRY_SIZE 32  // value and configuration handles of all six services

typedef struct {
    void* service;  // the service object
    uint8_t char_index;
    BleCharacteristicObject* characteristic;
} BleServiceRegistryEntry;

typedef struct {
    uint16_t handles[BLE_SERVICE_REGISTRY_SIZE];
    BleServiceRegistryEntry entries[BLE_SERVICE_REGISTRY_SIZE];
    uint8_t count;
} BleServiceRegistry;

// What the registry writes back into a service: its NWP handle and start handle.
typedef struct {
    void* service_handler;
    uint16_t handle;
} BleServiceRegistration;

void ble_service_registry_init(BleServiceRegistry* registry);
// Adds a service (descriptor and its characteristic objects, indexed by intercom_index);
// false when the NWP refuses the service or the map is full.
bool ble_service_registry_add_service_entry(BleServiceRegistry* registry, const BleServiceDescriptor* descriptor,
                                            BleCharacteristicObject* const* chars, void* service,
                                            BleServiceRegistration* out);
const BleServiceRegistryEntry* ble_service_registry_find(const BleServiceRegistry* registry, uint16_t handle);
void ble_service_registry_prepare_128bit_uuid(const uint8_t text[16], uuid_t* out);

#ifdef __cplusplus
}
#endif
