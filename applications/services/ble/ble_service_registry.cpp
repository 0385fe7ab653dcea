// GATT database layout and the handle map.
#include "ble_service_registry.h"

#include <string.h>
#include <vemo/core/log.h>

#define TAG "BleRegistry"

namespace {

// GATT characteristic property bits. A characteristic with notify or indicate gets a client
// configuration descriptor.
constexpr uint8_t kPropRead = 0x02;
constexpr uint8_t kPropNotify = 0x10;
constexpr uint8_t kPropIndicate = 0x20;
constexpr uint16_t kConfigHostValue = RSI_BLE_ATT_CONFIG_HOST_VALUE | RSI_BLE_ATT_CONFIG_VARIABLE_LENGTH;

// A uuid_size of 16 takes the 128-bit conversion; any other size is treated as 16-bit.
uuid_t nwp_uuid(const Char_UUID_t& uuid, uint8_t size) {
    uuid_t u;
    memset(&u, 0, sizeof(u));
    if (size == 16) {
        ble_service_registry_prepare_128bit_uuid(uuid.Char_UUID_128, &u);
    } else {
        u.size = 2;
        u.val.val16 = uuid.Char_UUID_16;
    }
    return u;
}

// The UUID as the characteristic declaration carries it: 2 octets, or the 16 of the NWP form.
uint8_t declaration_uuid(const uuid_t& u, uint8_t* out) {
    // Returns the number of bytes written: 0x2A00 becomes 00 2A, and a 128-bit UUID is copied as
    // the bytes of the val128 structure as it lies in memory.
    if (u.size == 2) {
        out[0] = static_cast<uint8_t>(u.val.val16);
        out[1] = static_cast<uint8_t>(u.val.val16 >> 8);
        return 2;
    }
    memcpy(out, &u.val.val128, 16);
    return 16;
}

void add_attribute(void* handler, uint16_t handle, uuid_t type, uint8_t property, uint16_t config, const uint8_t* data,
                   uint16_t length) {
    rsi_ble_req_add_att_t a;
    memset(&a, 0, sizeof(a));
    a.serv_handler = handler;
    a.handle = handle;
    a.config_bitmap = config;
    a.att_uuid = type;
    a.property = property;
    // Values longer than RSI_BLE_MAX_ATT_VALUE are cut to that length. An attribute the NWP
    // refuses is only logged, and registration goes on.
    a.data_len = length > RSI_BLE_MAX_ATT_VALUE ? RSI_BLE_MAX_ATT_VALUE : length;
    if (a.data_len != 0) memcpy(a.data, data, a.data_len);
    int32_t status = rsi_ble_add_attribute(&a);
    if (status != RSI_SUCCESS) VEMO_LOG_W(TAG, "Status: %04lX", static_cast<unsigned long>(status));
}

uuid_t uuid16(uint16_t v) {
    uuid_t u;
    memset(&u, 0, sizeof(u));
    u.size = 2;
    u.val.val16 = v;
    return u;
}

bool map(BleServiceRegistry* r, uint16_t handle, void* service, BleCharacteristicObject* c) {
    // The map holds BLE_SERVICE_REGISTRY_SIZE handles. The six services use 18 of them: 13 values
    // and 5 configuration descriptors.
    if (r->count >= BLE_SERVICE_REGISTRY_SIZE) return false;
    r->handles[r->count] = handle;
    // char_index is the characteristic's intercom_index, the index the host uses.
    r->entries[r->count] = {service, static_cast<uint8_t>(c->descriptor->intercom_index), c};
    ++r->count;
    return true;
}

}  // namespace

extern "C" {

void ble_service_registry_init(BleServiceRegistry* registry) { memset(registry, 0, sizeof(*registry)); }

void ble_service_registry_prepare_128bit_uuid(const uint8_t b[16], uuid_t* out) {
    memset(out, 0, sizeof(*out));
    out->size = 16;
    // The bytes arrive in text order. data1 to data3 are built big-endian from octets 0 to 7.
    // data4 takes octets 8 to 15 swapped in pairs and in this group order: E0 A9 E5 0E 24 DC CA 9E
    // becomes A9 E0 0E E5 9E CA DC 24.
    out->val.val128.data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    out->val.val128.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    out->val.val128.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    const uint8_t data4[8] = {b[9], b[8], b[11], b[10], b[15], b[14], b[13], b[12]};
    memcpy(out->val.val128.data4, data4, 8);
}

bool ble_service_registry_add_service_entry(BleServiceRegistry* registry, const BleServiceDescriptor* descriptor,
                                            BleCharacteristicObject* const* chars, void* service,
                                            BleServiceRegistration* out) {
    rsi_ble_resp_add_serv_t response;
    memset(&response, 0, sizeof(response));
    if (rsi_ble_add_service(nwp_uuid(descriptor->uuid, descriptor->uuid_size), &response) != RSI_SUCCESS) return false;
    out->service_handler = response.serv_handler;
    out->handle = response.start_handle;
    // The layout is fixed: the service declaration sits at start_handle. For each characteristic,
    // a declaration goes at next + 1, the value at next + 2 and, if it notifies or indicates, a
    // descriptor right after. Example: Generic Attribute at 6 puts declaration 7, value 8,
    // descriptor 9.
    uint16_t next = response.start_handle;
    for (uint8_t i = 0; i < descriptor->char_count; ++i) {
        BleCharacteristicObject* c = chars[i];
        const BleCharacteristicDescriptor* d = c->descriptor;
        const uuid_t type = nwp_uuid(d->uuid, d->uuid_size);
        const uint16_t value_handle = static_cast<uint16_t>(next + 2);
        // The declaration value holds the properties, the value handle little-endian, then the
        // UUID. That makes 5 bytes for a 16-bit UUID or 19 for a 128-bit one, within the 20-byte
        // buffer.
        uint8_t declaration[20] = {d->char_properties, static_cast<uint8_t>(value_handle),
                                   static_cast<uint8_t>(value_handle >> 8)};
        const uint8_t length = static_cast<uint8_t>(3 + declaration_uuid(type, declaration + 3));
        add_attribute(response.serv_handler, static_cast<uint16_t>(next + 1), uuid16(0x2803), kPropRead, 0,
                      declaration, length);
        // The first value comes from the characteristic object, so whatever it holds at
        // registration is what a central reads first.
        add_attribute(response.serv_handler, value_handle, type, d->char_properties, kConfigHostValue,
                      ble_characteristic_get_data(c), ble_characteristic_get_data_size(c));
        // The object learns its value handle here, before the handle is mapped.
        ble_characteristic_set_handle(c, value_handle);
        if (!map(registry, value_handle, service, c)) return false;
        next = value_handle;
        if ((d->char_properties & (kPropNotify | kPropIndicate)) != 0) {
            const uint16_t cccd = static_cast<uint16_t>(next + 1);
            const uint8_t zero[2] = {0, 0};
            // The descriptor starts at 00 00, with nothing enabled, and is readable and writable
            // (0x0A). It is mapped to the same characteristic as the value.
            add_attribute(response.serv_handler, cccd, uuid16(0x2902), 0x0A, kConfigHostValue, zero, 2);
            ble_characteristic_set_cccd_handle(c, cccd);
            if (!map(registry, cccd, service, c)) return false;
            next = cccd;
        }
    }
    return true;
}

const BleServiceRegistryEntry* ble_service_registry_find(const BleServiceRegistry* registry, uint16_t handle) {
    // A linear search over the entries added so far. Declarations are never mapped, so their
    // handles give null.
    for (uint8_t i = 0; i < registry->count; ++i)
        if (registry->handles[i] == handle) return &registry->entries[i];
    return nullptr;
}

}  // extern "C"
