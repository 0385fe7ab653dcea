// BLE advertising: the legacy advertising data (flags, appearance, manufacturer data, the
// service class and the device name) and its start with the parameters for a device with
// or without a bond. Runs on BleWorker; renaming may also come from BleSrv (under `lock`).
// Log tag "BleAdvertise".
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <vemo/core/mutex.h>
#include <wiseconnect/rsi_ble.h>

#ifdef __cplusplus
extern "C" {
#endif

// Company identifier of the manufacturer-specific data (build setting; 0xFFFF: none).
#ifndef BLE_ADVERTISE_COMPANY_ID
#define BLE_ADVERTISE_COMPANY_ID 0xFFFF
#endif

#define BLE_ADVERTISE_TEMPLATE_SIZE 17
#define BLE_ADVERTISE_NAME_MAX 14
#define BLE_ADVERTISE_NAME_KEEP 11  // a longer name keeps this many characters and "..."
#define BLE_AD_TYPE_SHORTENED_NAME 0x08
#define BLE_AD_TYPE_COMPLETE_NAME 0x09

typedef struct {
    VemoMutex* lock;
    uint8_t actual_size;  // 17 + name length
    uint8_t advertise_config[RSI_BLE_MAX_ADV_DATA];
} BleAdvertiseContext;

BleAdvertiseContext* ble_advertise_alloc(void);
void ble_advertise_free(BleAdvertiseContext* context);
void ble_advertise_set_name(BleAdvertiseContext* context, const char* new_name);
bool ble_advertise_refresh_data(const BleAdvertiseContext* context);

// Starts advertising: to anyone, or with a bond only to the bonded central (through the
// accept list, from a resolvable private address). 0 or the NWP's status.
int32_t ble_device_start_advertise_with_value(bool advertise_to_paired_only, const rsi_bt_event_le_security_keys_t* key,
                                              const BleAdvertiseContext* context);

#ifdef __cplusplus
}
#endif
