// BLE bond: the keys of the one bonded central, kept in the settings store under
// NvmKeyBlePairingData as a 118-byte record, and the NWP's address privacy set up from them.
// The worker thread owns the data; load at worker creation and ForgetPairing run on BleSrv.
// Log tag "BleSecurity".
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <wiseconnect/rsi_ble.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_SECURITY_RECORD_SIZE 118
#define BLE_SECURITY_VERSION 1

typedef struct {
    uint8_t version;
    rsi_bt_event_le_security_keys_t irk;    // the central's keys and identity
    rsi_bt_event_encryption_enabled_t ltk;  // the key of the first encryption with it
} BleSecurityData;

BleSecurityData* ble_security_alloc(void);  // zero-filled, version 1
void ble_security_free(BleSecurityData* data);

// Load and address privacy; true when a bond was loaded.
bool ble_security_init(BleSecurityData* data);
bool ble_security_load_data(BleSecurityData* data);
// Stores the bond; refuses (false, nothing written) one that is not complete.
bool ble_security_save_data(const BleSecurityData* data);
// Deletes the stored record and clears the keys in memory.
bool ble_security_delete_data(BleSecurityData* data);

// A bond is present exactly when its LTK is not all zero.
bool ble_security_pairing_present(const BleSecurityData* data);
// A bond worth keeping: an LTK and the central's identity (a public or static random
// address). Anything less would admit no central once stored.
bool ble_security_bond_complete(const BleSecurityData* data);

const rsi_bt_event_encryption_enabled_t* ble_security_get_pairing_data(const BleSecurityData* data);
void ble_security_set_pairing_data(BleSecurityData* data, const rsi_bt_event_encryption_enabled_t* ltk);
const rsi_bt_event_le_security_keys_t* ble_security_get_rpa_data(const BleSecurityData* data);
void ble_security_set_rpa_data(BleSecurityData* data, const rsi_bt_event_le_security_keys_t* irk);

// The stored form (little-endian, fixed offsets).
void ble_security_encode(const BleSecurityData* data, uint8_t out[BLE_SECURITY_RECORD_SIZE]);
void ble_security_decode(const uint8_t in[BLE_SECURITY_RECORD_SIZE], BleSecurityData* data);

// The NWP's address privacy: the stored local IRK (or a fresh random one without a bond),
// and with a bond the central in the resolving list with resolution on.
bool ble_security_rpa_init(const BleSecurityData* data);
bool ble_security_rpa_enable(const BleSecurityData* data);
bool ble_security_rpa_disable(void);
bool ble_security_generate_and_set_irk(void);

#ifdef __cplusplus
}
#endif
