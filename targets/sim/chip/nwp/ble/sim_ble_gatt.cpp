// GATT table of the simulated BLE controller.
#include "sim_ble_gatt.h"

#include <string.h>

#include <algorithm>

namespace simble {

// Equal sizes compare octet by octet, so two empty UUIDs are equal. Across sizes only a 2-octet
// and a 16-octet form can match, whichever side holds which. Any other pair of sizes is unequal.
bool Uuid::operator==(const Uuid& o) const {
    // A 16-bit UUID equals its 128-bit form on the Bluetooth base.
    static const uint8_t kBase[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                                      0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    if (size == o.size) return memcmp(bytes, o.bytes, size) == 0;
    const Uuid& s = size == 2 ? *this : o;
    const Uuid& l = size == 2 ? o : *this;
    if (s.size != 2 || l.size != 16) return false;
    // The long form matches when its first 12 octets equal kBase, octets 12 and 13 carry the short
    // value, and octets 14 and 15 are zero.
    return memcmp(l.bytes, kBase, 12) == 0 && l.bytes[12] == s.bytes[0] && l.bytes[13] == s.bytes[1] &&
           l.bytes[14] == 0 && l.bytes[15] == 0;
}

uint16_t GattTable::add_service(const Uuid& uuid) {
    // The next handle follows the highest handle in the sorted table, attributes included. For
    // example, with a service at 1 and attributes up to 5, the new service gets 6. After 0xFFFF
    // the handle wraps to 0, which the next line rejects.
    uint16_t handle = attrs_.empty() ? 1 : static_cast<uint16_t>(attrs_.back().handle + 1);
    if (handle == 0 || (uuid.size != 2 && uuid.size != 16)) return 0;
    Attribute a;
    a.handle = handle;
    a.service = handle;
    a.type = Uuid::u16(kUuidPrimaryService);
    a.properties = kPropRead;
    // The declaration's value is the service UUID in its wire octets, 2 or 16 of them.
    a.value.assign(uuid.bytes, uuid.bytes + uuid.size);
    attrs_.push_back(a);
    return handle;
}

bool GattTable::add_attribute(uint16_t service, uint16_t handle, const Uuid& type, uint8_t properties, uint8_t config,
                              const uint8_t* value, size_t length) {
    const Attribute* decl = find(service);
    // `service` must be a service's own declaration: an attribute whose service field equals its
    // handle and whose type is the primary service UUID.
    if (decl == nullptr || decl->service != service || !decl->type.is16(kUuidPrimaryService)) return false;
    // The handle must lie after the declaration and be free. The value may be at most
    // kMaxAttributeValue octets.
    if (handle <= service || find(handle) != nullptr || length > kMaxAttributeValue) return false;
    if (type.size != 2 && type.size != 16) return false;
    // Services are filled in order: nothing of a later service may lie past this one's start.
    for (const Attribute& a : attrs_)
        if (a.handle > service && a.service != service) return false;
    Attribute a;
    a.handle = handle;
    a.service = service;
    a.type = type;
    a.properties = properties;
    a.config = config;
    if (value != nullptr) a.value.assign(value, value + length);
    // Inserting at the lower bound keeps attrs_ sorted by handle, which find and add_service rely
    // on.
    auto at = std::lower_bound(attrs_.begin(), attrs_.end(), handle,
                               [](const Attribute& x, uint16_t h) { return x.handle < h; });
    attrs_.insert(at, a);
    return true;
}

const Attribute* GattTable::find(uint16_t handle) const {
    auto at = std::lower_bound(attrs_.begin(), attrs_.end(), handle,
                               [](const Attribute& x, uint16_t h) { return x.handle < h; });
    // This is a binary search over the sorted vector. It returns null when no attribute has
    // exactly this handle.
    return at != attrs_.end() && at->handle == handle ? &*at : nullptr;
}

Attribute* GattTable::find(uint16_t handle) {
    // Reuses the const lookup and drops const from its result, since this overload is only reached
    // on a non-const table.
    return const_cast<Attribute*>(static_cast<const GattTable*>(this)->find(handle));
}

uint16_t GattTable::service_end(uint16_t service) const {
    uint16_t end = service;
    // A service with no attributes ends at its declaration. Otherwise the last attribute carrying
    // this start handle wins, since attrs_ is in handle order.
    for (const Attribute& a : attrs_)
        if (a.service == service) end = a.handle;
    return end;
}

uint16_t GattTable::value_of_cccd(uint16_t cccd) const {
    const Attribute* c = find(cccd);
    if (c == nullptr || !c->type.is16(kUuidCccd)) return 0;
    uint16_t value = 0;
    for (const Attribute& a : attrs_) {
        if (a.handle >= cccd) break;
        // Keeps the last characteristic declaration before the descriptor in its service. Its
        // value is the properties octet, then the value handle low first; e.g. {0x10, 0x2A, 0x00}
        // yields 0x002A.
        if (a.service == c->service && a.type.is16(kUuidCharacteristic) && a.value.size() >= 3)
            value = static_cast<uint16_t>(a.value[1] | a.value[2] << 8);
    }
    return value;
}

void GattTable::set_encryption_required(uint16_t handle, bool required) {
    // An unknown handle is ignored.
    if (Attribute* a = find(handle)) a->encryption_required = required;
}

}  // namespace simble
