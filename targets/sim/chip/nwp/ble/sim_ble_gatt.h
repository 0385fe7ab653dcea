// GATT table of the simulated BLE controller: services and attributes as the firmware adds
// them (the controller gives each service its start handle, the firmware places the
// attributes after it), looked up by the ATT server. Single-threaded: the NWP model's side.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace simble {

// A UUID as it travels: 2 or 16 octets, least significant first.
struct Uuid {
    uint8_t size = 0;
    uint8_t bytes[16] = {};
    static Uuid u16(uint16_t v) {
        Uuid u;
        u.size = 2;
        u.bytes[0] = static_cast<uint8_t>(v);
        u.bytes[1] = static_cast<uint8_t>(v >> 8);
        return u;
    }
    bool is16(uint16_t v) const { return size == 2 && bytes[0] == (v & 0xFF) && bytes[1] == (v >> 8); }
    bool operator==(const Uuid& o) const;
};

constexpr uint16_t kUuidPrimaryService = 0x2800;
constexpr uint16_t kUuidCharacteristic = 0x2803;
constexpr uint16_t kUuidCccd = 0x2902;

// Attribute properties (the characteristic property bits the firmware passes).
constexpr uint8_t kPropRead = 0x02;
constexpr uint8_t kPropWriteNoResponse = 0x04;
constexpr uint8_t kPropWrite = 0x08;
constexpr uint8_t kPropNotify = 0x10;
constexpr uint8_t kPropIndicate = 0x20;
// Configuration bits: the value lives in the host (reads and writes are handed to the
// firmware as events); the value's length may change.
constexpr uint8_t kConfigHostValue = 0x01;
constexpr uint8_t kConfigVariableLength = 0x10;

// Longest value the controller keeps for an attribute, and the longest a central may write.
constexpr size_t kMaxAttributeValue = 240;

struct Attribute {
    uint16_t handle = 0;
    uint16_t service = 0;  // start handle of its service
    Uuid type;
    uint8_t properties = 0;
    uint8_t config = 0;
    bool encryption_required = false;
    std::vector<uint8_t> value;
};

class GattTable {
   public:
    // A new service at the next free handle; 0 when the handle space is used up.
    uint16_t add_service(const Uuid& uuid);
    // An attribute of a service at a handle the firmware chooses: after the service's
    // declaration, before the next service, not taken. False otherwise.
    bool add_attribute(uint16_t service, uint16_t handle, const Uuid& type, uint8_t properties, uint8_t config,
                       const uint8_t* value, size_t length);
    void clear() { attrs_.clear(); }

    const Attribute* find(uint16_t handle) const;
    Attribute* find(uint16_t handle);
    // Attributes in handle order.
    const std::vector<Attribute>& all() const { return attrs_; }
    // Last handle of the service starting at `service`.
    uint16_t service_end(uint16_t service) const;
    // The characteristic value handle whose configuration descriptor is `cccd` (0 if none).
    uint16_t value_of_cccd(uint16_t cccd) const;
    // Tests and the encryption test option: attributes of a value that need an encrypted link.
    void set_encryption_required(uint16_t handle, bool required);

   private:
    std::vector<Attribute> attrs_;  // sorted by handle
};

}  // namespace simble
