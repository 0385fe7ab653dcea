// BLE advertising data and start.
#include "ble_advertise.h"

#include <stdlib.h>
#include <string.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>

#define TAG "BleAdvertise"

namespace {

// Offset of the name structure in the buffer. Bytes 0 to 14 hold the flags, appearance,
// manufacturer and service-UUID structures, byte 15 holds this length and byte 16 the name type.
// The name itself starts at byte 17, which is the template's size.
constexpr uint8_t kNameHeader = 15;  // length byte of the local-name structure; type after it

// The template has an empty name: length 1 covers only the type byte, so a freshly allocated
// context advertises 17 bytes.
const uint8_t advertise_config_template[BLE_ADVERTISE_TEMPLATE_SIZE] = {
    0x02, 0x01, 0x06,        // flags: LE General Discoverable, BR/EDR not supported
    0x03, 0x19, 0x80, 0x08,  // appearance 0x0880
    0x03, 0xFF, static_cast<uint8_t>(BLE_ADVERTISE_COMPANY_ID & 0xFF),
    static_cast<uint8_t>(BLE_ADVERTISE_COMPANY_ID >> 8),  // manufacturer data: company identifier
    0x03, 0x02, 0x8A, 0x30,  // incomplete list of 16-bit service UUIDs: 0x308A
    0x01, BLE_AD_TYPE_COMPLETE_NAME,
};

}  // namespace

extern "C" {

BleAdvertiseContext* ble_advertise_alloc(void) {
    BleAdvertiseContext* c = static_cast<BleAdvertiseContext*>(calloc(1, sizeof(BleAdvertiseContext)));
    if (c == nullptr) return nullptr;
    c->lock = vemo_mutex_alloc(VemoMutexTypeNormal);
    memcpy(c->advertise_config, advertise_config_template, sizeof(advertise_config_template));
    c->actual_size = BLE_ADVERTISE_TEMPLATE_SIZE;
    return c;
}

void ble_advertise_free(BleAdvertiseContext* context) {
    if (context == nullptr) return;
    vemo_mutex_free(context->lock);
    free(context);
}

void ble_advertise_set_name(BleAdvertiseContext* context, const char* new_name) {
    // Starts zeroed with room for 14 characters and a terminator, so strlen below stops at the
    // copied text, and a null name counts as empty. Example: "Fifteen chars!!" (15 characters)
    // keeps "Fifteen cha" and adds "..." for 14 characters, so byte 15 becomes 15, the type
    // becomes shortened and actual_size becomes 31.
    char name[BLE_ADVERTISE_NAME_MAX + 1] = {};
    const size_t full = new_name == nullptr ? 0 : strlen(new_name);
    const bool shortened = full > BLE_ADVERTISE_NAME_MAX;
    if (shortened) {
        memcpy(name, new_name, BLE_ADVERTISE_NAME_KEEP);
        memcpy(name + BLE_ADVERTISE_NAME_KEEP, "...", 3);
    } else if (full != 0) {
        memcpy(name, new_name, full);
    }
    const size_t length = strlen(name);
    vemo_mutex_acquire(context->lock, VemoWaitForever);
    VEMO_LOG_I(TAG, "New device name: %s, size: %d", name, static_cast<int>(length));
    uint8_t* config = context->advertise_config;
    // The length byte counts the type byte as well as the name.
    config[kNameHeader] = static_cast<uint8_t>(length + 1);
    // A name cut to fit is announced as shortened, so a central does not take it for the whole.
    config[kNameHeader + 1] = shortened ? BLE_AD_TYPE_SHORTENED_NAME : BLE_AD_TYPE_COMPLETE_NAME;
    // The whole 14-byte name area is zeroed first, so a shorter name leaves no tail of the
    // previous one in the buffer.
    memset(config + BLE_ADVERTISE_TEMPLATE_SIZE, 0, BLE_ADVERTISE_NAME_MAX);
    memcpy(config + BLE_ADVERTISE_TEMPLATE_SIZE, name, length);
    context->actual_size = static_cast<uint8_t>(BLE_ADVERTISE_TEMPLATE_SIZE + length);
    vemo_mutex_release(context->lock);
}

bool ble_advertise_refresh_data(const BleAdvertiseContext* context) {
    // Holding the lock over both the copy and the SDK call means the bytes sent and actual_size
    // come from the same rename.
    vemo_mutex_acquire(context->lock, VemoWaitForever);
    uint8_t data[RSI_BLE_MAX_ADV_DATA];
    memcpy(data, context->advertise_config, sizeof(data));
    int32_t status = rsi_ble_set_advertise_data(data, context->actual_size);
    vemo_mutex_release(context->lock);
    if (status != RSI_SUCCESS) {
        VEMO_LOG_W(TAG, "Failed to set advertise data");
        return false;
    }
    return true;
}

int32_t ble_device_start_advertise_with_value(bool advertise_to_paired_only, const rsi_bt_event_le_security_keys_t* key,
                                              const BleAdvertiseContext* context) {
    rsi_ble_req_adv_t p;
    memset(&p, 0, sizeof(p));
    p.status = 1;
    p.adv_type = 0x80;
    p.adv_int_min = 0x100;
    p.adv_int_max = 0x200;
    p.adv_channel_map = 7;
    // Cleared on every start, so an address added for an earlier bonded start does not filter a
    // later open one.
    rsi_ble_clear_acceptlist();
    // With paired_only but no key, every field stays as memset left it, and advertising is open to
    // anyone.
    if (advertise_to_paired_only && key != nullptr) {
        uint8_t identity[RSI_DEV_ADDR_LEN];
        memcpy(identity, key->Identity_addr, sizeof(identity));
        rsi_ble_addto_acceptlist(reinterpret_cast<int8_t*>(identity), key->Identity_addr_type);
        p.filter_type = 3;
        p.direct_addr_type = key->Identity_addr_type;
        memcpy(p.direct_addr, identity, sizeof(identity));
        p.own_addr_type = 3;
    }
    // The data is sent before advertising starts, and the value returned is the start's status
    // alone.
    ble_advertise_refresh_data(context);
    return rsi_ble_start_advertising_with_values(&p);
}

}  // extern "C"
