// BLE bond record and the NWP's address privacy.
#include "ble_security.h"

#include <services/nvm/nvm.h>
#include <stdlib.h>
#include <string.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/hal/vemo_hal_random.h>

#define TAG "BleSecurity"

namespace {

// Passed to rsi_ble_set_addr_resolution_enable both when resolution goes on and when it goes off.
constexpr uint16_t kResolutionTimeoutS = 900;

// Serves the "no key" tests: an all-zero LTK means no bond, and an all-zero local IRK means none
// is stored.
bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Field writer and reader of the record, each field at its fixed offset.
struct Cursor {
    // Exactly one of out and in is set. A non-null out makes every call write the field into out;
    // otherwise the field is read from in. at advances the same either way, so one walk serves
    // both directions.
    uint8_t* out;
    const uint8_t* in;
    size_t at;
    void bytes(uint8_t* field, size_t n) {
        if (out != nullptr) memcpy(out + at, field, n);
        else memcpy(field, in + at, n);
        at += n;
    }
    void u8(uint8_t* field) { bytes(field, 1); }
    // Little-endian by hand, low byte first, whatever the host byte order: 0x1234 is stored as 34
    // 12.
    void u16(uint16_t* field) {
        if (out != nullptr) {
            out[at] = static_cast<uint8_t>(*field);
            out[at + 1] = static_cast<uint8_t>(*field >> 8);
        } else {
            *field = static_cast<uint16_t>(in[at] | in[at + 1] << 8);
        }
        at += 2;
    }
    // Writes a zero on encode and skips the byte on decode, whatever it holds.
    void pad() {
        if (out != nullptr) out[at] = 0;
        ++at;
    }
};

// The order of calls fixes the record layout, since each field's offset is the sum of the sizes
// before it. Traced: version and pad take 2, the keys event 80 (to 82), the encryption event 35
// (to 117), and the final pad makes 118 = BLE_SECURITY_RECORD_SIZE. Adding, removing or reordering
// a call moves every later field.
void walk(Cursor& c, BleSecurityData* d) {
    rsi_bt_event_le_security_keys_t& k = d->irk;
    rsi_bt_event_encryption_enabled_t& e = d->ltk;
    c.u8(&d->version);
    c.pad();
    c.bytes(k.dev_addr, 6);
    c.bytes(k.local_irk, 16);
    c.bytes(k.remote_irk, 16);
    uint16_t ediv = k.remote_ediv;  // packed member: through a copy
    c.u16(&ediv);
    // On decode the value read into the copy is stored back here; on encode this writes the same
    // value back.
    k.remote_ediv = ediv;
    c.bytes(k.remote_rand, 16);
    c.bytes(k.remote_ltk, 16);
    c.u8(&k.Identity_addr_type);
    c.bytes(k.Identity_addr, 6);
    c.u8(&k.dev_addr_type);
    c.bytes(e.dev_addr, 6);
    c.u8(&e.enabled);
    c.u8(&e.sc_enable);
    c.u16(&e.localediv);
    c.bytes(e.localrand, 8);
    c.bytes(e.localltk, 16);
    c.u8(&e.dev_addr_type);
    c.pad();
}

Nvm* open_nvm() { return static_cast<Nvm*>(vemo_record_open(RECORD_NVM)); }
void close_nvm() { vemo_record_close(RECORD_NVM); }

}  // namespace

extern "C" {

BleSecurityData* ble_security_alloc(void) {
    BleSecurityData* d = static_cast<BleSecurityData*>(calloc(1, sizeof(BleSecurityData)));
    if (d != nullptr) d->version = BLE_SECURITY_VERSION;
    return d;
}

void ble_security_free(BleSecurityData* data) { free(data); }

void ble_security_encode(const BleSecurityData* data, uint8_t out[BLE_SECURITY_RECORD_SIZE]) {
    // walk takes a non-const pointer and assigns remote_ediv back, so encoding runs on a copy and
    // leaves *data untouched.
    BleSecurityData copy = *data;
    Cursor c{out, nullptr, 0};
    walk(c, &copy);
}

// Overwrites every field of *data, version included, and needs 118 readable bytes.
void ble_security_decode(const uint8_t in[BLE_SECURITY_RECORD_SIZE], BleSecurityData* data) {
    Cursor c{nullptr, in, 0};
    walk(c, data);
}

bool ble_security_pairing_present(const BleSecurityData* data) { return !all_zero(data->ltk.localltk, 16); }

// Example: type 1 with id[5] = 0xD3 gives 0xD3 & 0xC0 = 0xC0 and is kept; id[5] = 0x53 gives 0x40
// and is refused. Any type other than 0 or 1 is refused.
bool ble_security_bond_complete(const BleSecurityData* data) {
    if (!ble_security_pairing_present(data)) return false;
    const uint8_t* id = data->irk.Identity_addr;
    if (all_zero(id, 6)) return false;
    // Public, or static random (the two top bits set); a private address is no identity.
    if (data->irk.Identity_addr_type == 0) return true;
    return data->irk.Identity_addr_type == 1 && (id[5] & 0xC0) == 0xC0;
}

const rsi_bt_event_encryption_enabled_t* ble_security_get_pairing_data(const BleSecurityData* data) {
    return &data->ltk;
}

void ble_security_set_pairing_data(BleSecurityData* data, const rsi_bt_event_encryption_enabled_t* ltk) {
    data->ltk = *ltk;
}

const rsi_bt_event_le_security_keys_t* ble_security_get_rpa_data(const BleSecurityData* data) { return &data->irk; }

void ble_security_set_rpa_data(BleSecurityData* data, const rsi_bt_event_le_security_keys_t* irk) { data->irk = *irk; }

// Decodes only a record of exactly 118 bytes that reads back. On any failure *data is left as it
// was and false is returned, and the store is closed on every path.
bool ble_security_load_data(BleSecurityData* data) {
    Nvm* nvm = open_nvm();
    size_t size = 0;
    uint8_t record[BLE_SECURITY_RECORD_SIZE];
    bool ok = false;
    if (!nvm_exists(nvm, NvmKeyBlePairingData, &size)) {
        VEMO_LOG_W(TAG, "Security data missing");
    } else if (size != BLE_SECURITY_RECORD_SIZE) {
        VEMO_LOG_W(TAG, "Wrong entity size %d != %d", static_cast<int>(size), BLE_SECURITY_RECORD_SIZE);
    } else if (!nvm_read(nvm, NvmKeyBlePairingData, record, sizeof(record))) {
        VEMO_LOG_W(TAG, "Failed to read security data");
    } else {
        ble_security_decode(record, data);
        ok = true;
    }
    close_nvm();
    return ok;
}

// The bond check comes before the store is opened, so a refused bond touches nothing.
bool ble_security_save_data(const BleSecurityData* data) {
    if (!ble_security_bond_complete(data)) {
        VEMO_LOG_W(TAG, "Incomplete bond not saved");
        return false;
    }
    uint8_t record[BLE_SECURITY_RECORD_SIZE];
    ble_security_encode(data, record);
    Nvm* nvm = open_nvm();
    bool ok = nvm_write(nvm, NvmKeyBlePairingData, record, sizeof(record));
    close_nvm();
    if (!ok) VEMO_LOG_W(TAG, "Failed to save security data");
    return ok;
}

bool ble_security_delete_data(BleSecurityData* data) {
    Nvm* nvm = open_nvm();
    // true when no record exists or it was deleted. The keys in memory are cleared in either case,
    // and version is kept.
    bool ok = !nvm_exists(nvm, NvmKeyBlePairingData, nullptr) || nvm_delete(nvm, NvmKeyBlePairingData);
    close_nvm();
    memset(&data->irk, 0, sizeof(data->irk));
    memset(&data->ltk, 0, sizeof(data->ltk));
    return ok;
}

bool ble_security_generate_and_set_irk(void) {
    uint8_t irk[16];
    vemo_hal_random_fill_buf(irk, sizeof(irk));
    int32_t status = rsi_ble_set_local_irk_value(irk);
    // The key buffer is wiped whatever the status.
    memset(irk, 0, sizeof(irk));
    if (status != RSI_SUCCESS) {
        VEMO_LOG_W(TAG, "Failed to set generated IRK: %08lX", static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

bool ble_security_rpa_enable(const BleSecurityData* data) {
    rsi_bt_event_le_security_keys_t k = data->irk;
    uint8_t size = 0;
    int32_t status = rsi_ble_get_resolving_list_size(&size);
    if (status != RSI_SUCCESS) {
        VEMO_LOG_W(TAG, "Failed to get resolving list size: 0x%08lx", static_cast<unsigned long>(status));
        return false;
    }
    VEMO_LOG_I(TAG, "Resolving list size: %d", size);
    // The list size is only logged. The central's identity and both IRKs are then added from the
    // copy k.
    status = rsi_ble_resolvlist(1, k.Identity_addr_type, k.Identity_addr, k.remote_irk, k.local_irk);
    if (status != RSI_SUCCESS) {
        VEMO_LOG_W(TAG, "rsi_ble_resolvlist status: 0x%08lx", static_cast<unsigned long>(status));
        return false;
    }
    status = rsi_ble_set_addr_resolution_enable(1, kResolutionTimeoutS);
    if (status != RSI_SUCCESS) {
        VEMO_LOG_W(TAG, "line %d -> status: 0x%lx", 271, static_cast<unsigned long>(status));
        return false;
    }
    status = rsi_ble_set_privacy_mode(k.Identity_addr_type, k.Identity_addr, 0);
    if (status != RSI_SUCCESS) {
        VEMO_LOG_W(TAG, "line %d -> status: 0x%lx", 279, static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

bool ble_security_rpa_disable(void) {
    // Resolution goes off, then the list is cleared, then a new local IRK is set. The first step
    // that fails returns false and skips the rest.
    int32_t status = rsi_ble_set_addr_resolution_enable(0, kResolutionTimeoutS);
    if (status != RSI_SUCCESS) {
        VEMO_LOG_W(TAG, "line %d -> status: 0x%lx", 294, static_cast<unsigned long>(status));
        return false;
    }
    uint8_t zero[16] = {};
    status = rsi_ble_resolvlist(3, 0, zero, zero, zero);
    if (status != RSI_SUCCESS) {
        VEMO_LOG_W(TAG, "Unable to clear resolvlist %08lX", static_cast<unsigned long>(status));
        return false;
    }
    // The old local IRK went to the forgotten central: a new one from now on.
    if (!ble_security_generate_and_set_irk()) return false;
    VEMO_LOG_I(TAG, "RPA disabled");
    return true;
}

bool ble_security_rpa_init(const BleSecurityData* data) {
    // Without a stored local IRK, a random one is set and nothing more happens: no central is
    // added and resolution is not enabled.
    if (all_zero(data->irk.local_irk, 16)) return ble_security_generate_and_set_irk();
    uint8_t irk[16];
    memcpy(irk, data->irk.local_irk, 16);
    int32_t status = rsi_ble_set_local_irk_value(irk);
    memset(irk, 0, sizeof(irk));
    if (status != RSI_SUCCESS) {
        VEMO_LOG_W(TAG, "Failed to set IRK: %08lX", static_cast<unsigned long>(status));
        return false;
    }
    bool ok = ble_security_rpa_enable(data);
    if (ok) VEMO_LOG_I(TAG, "RPA init done");
    else VEMO_LOG_W(TAG, "RPA init failed");
    return ok;
}

bool ble_security_init(BleSecurityData* data) {
    // Order: load, drop an incomplete bond, clear the keys left by any failure, then always set up
    // privacy from what remains, ignoring its result. A record loaded with an all-zero LTK keeps
    // its keys yet returns false, since no pairing is present.
    bool loaded = ble_security_load_data(data);
    if (loaded && ble_security_pairing_present(data) && !ble_security_bond_complete(data)) {
        // A key without the central's identity would let no central in: no bond.
        VEMO_LOG_W(TAG, "Stored bond incomplete, ignored");
        loaded = false;
    }
    if (!loaded) {
        // Whatever a failed load left behind is no bond.
        memset(&data->irk, 0, sizeof(data->irk));
        memset(&data->ltk, 0, sizeof(data->ltk));
    }
    ble_security_rpa_init(data);
    return loaded && ble_security_pairing_present(data);
}

}  // extern "C"
