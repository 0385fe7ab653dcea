// Bluetooth LE peripheral as the host sees it: service thread "BleSrv", record "ble", the
// Ble channel (Intercom channel 5) carrying system commands (Init, Enable, Disable, status,
// Deinit, ForgetPairing) and the six GATT services' frames. Radio work is the worker's.
// Log tag "BLE".
#pragma once

#include <stdint.h>

#define RECORD_BLE "ble"

typedef enum {
    BleServiceStatusReset = 0,
    BleServiceStatusInitialization = 1,
    BleServiceStatusReady = 2,
    BleServiceStatusAdvertising = 3,
    BleServiceStatusConnectable = 4,
    BleServiceStatusConnected = 5,
    BleServiceStatusError = 6,
} BleServiceStatus;

#define BLE_STATE_SIZE 19  // status and the central's address as text

extern "C" int32_t ble_srv(void* context);
