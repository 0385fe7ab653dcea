// The six GATT services the coprocessor offers: their UUIDs and characteristics, compiled
// in; their contents belong to the host.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ble_characteristic.h"
#include "ble_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    BleServiceIndexGenericAccess = 0,
    BleServiceIndexGenericAttribute = 1,
    BleServiceIndexDeviceInfo = 2,
    BleServiceIndexBattery = 3,
    BleServiceIndexNordicUart = 4,
    BleServiceIndexHm10Uart = 5,
    BleServiceIndexCount = 6,
} BleServiceIndex;

typedef enum {
    BleServiceInitMethodLocal = 0,
    BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

struct BleServiceObject;

typedef struct {
    Char_UUID_t uuid;
    uint8_t uuid_size;
    BleServiceIndex index;
    uint8_t char_count;
    BleServiceInitMethod init_method;
    const BleCharacteristicDescriptor* char_descriptors;
    const char* name;
    bool (*init)(struct BleServiceObject* service);  // optional; false refuses the Init
    bool (*run)(struct BleServiceObject* service);   // optional; not called
} BleServiceDescriptor;

extern const BleServiceDescriptor service_config[BleServiceIndexCount];

#ifdef __cplusplus
}
#endif
