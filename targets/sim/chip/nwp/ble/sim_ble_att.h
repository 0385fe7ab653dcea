// ATT server of the simulated BLE controller, one per connection: answers a central's
// requests from the GATT table, hands reads and writes of host-owned values to the firmware
// and sends its answers, and carries notifications and indications with the client
// configuration each central set. Every request gets exactly one answer; a malformed PDU
// gets an error response (requests) or is dropped (commands). Single-threaded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <vector>

#include "sim_ble_gatt.h"

namespace simble {

// ATT error codes used here.
enum AttError : uint8_t {
    kAttInvalidHandle = 0x01,
    kAttReadNotPermitted = 0x02,
    kAttWriteNotPermitted = 0x03,
    kAttInvalidPdu = 0x04,
    kAttRequestNotSupported = 0x06,
    kAttInvalidOffset = 0x07,
    kAttPrepareQueueFull = 0x09,
    kAttAttributeNotFound = 0x0A,
    kAttAttributeNotLong = 0x0B,
    kAttInvalidValueLength = 0x0D,
    kAttUnlikely = 0x0E,
    kAttInsufficientEncryption = 0x0F,
    kAttUnsupportedGroupType = 0x10,
    kAttCccdImproperlyConfigured = 0xFD,
};

constexpr uint16_t kAttDefaultMtu = 23;
constexpr uint16_t kAttServerMtu = 247;  // one 251-octet link-layer packet

// Results of notify / indicate.
enum class AttSend { Sent, NotSubscribed, TooLong, Busy, NoSuchHandle };

class AttServer {
   public:
    struct Hooks {
        std::function<void(const std::vector<uint8_t>&)> send;  // a PDU to the central
        // A read of a host-owned value (offset > 0 for blobs); answered by read_response.
        std::function<void(uint16_t handle, uint16_t offset)> read;
        // A write of a host-owned value (a request, or a command when !response_expected);
        // a request is answered by write_response.
        std::function<void(uint16_t handle, const uint8_t* data, size_t length, bool response_expected)> write;
        std::function<void(uint16_t mtu)> mtu_exchanged;
        std::function<void(uint16_t handle)> indication_confirmed;
    };

    AttServer(GattTable& table, Hooks hooks) : table_(table), hooks_(std::move(hooks)) {}

    // A PDU from the central.
    void receive(const uint8_t* pdu, size_t length);
    // The firmware's answers to a handed-over read or write; false when none is open for
    // that handle (a late or stray answer changes nothing).
    bool read_response(uint16_t handle, const uint8_t* data, size_t length);
    bool write_response(uint16_t handle);
    bool error_response(uint16_t handle, uint8_t error);

    AttSend notify(uint16_t handle, const uint8_t* data, size_t length);
    AttSend indicate(uint16_t handle, const uint8_t* data, size_t length);

    uint16_t mtu() const { return mtu_; }
    void set_encrypted(bool encrypted) { encrypted_ = encrypted; }
    uint16_t cccd(uint16_t value_handle) const;
    bool request_open() const { return pending_.op != 0; }
    bool indication_in_flight() const { return indicating_ != 0; }

   private:
    struct Pending {
        uint8_t op = 0;  // request opcode awaiting the firmware (0: none)
        uint16_t handle = 0;
        uint16_t offset = 0;
    };
    struct Prepared {
        uint16_t handle;
        uint16_t offset;
        std::vector<uint8_t> data;
    };

    void error(uint8_t op, uint16_t handle, uint8_t code);
    void send(std::vector<uint8_t> pdu) { hooks_.send(pdu); }
    uint8_t check_read(const Attribute& a) const;
    uint8_t check_write(const Attribute& a, bool command) const;
    void exchange_mtu(const uint8_t* p, size_t n);
    void find_information(const uint8_t* p, size_t n);
    void find_by_type_value(const uint8_t* p, size_t n);
    void read_by_type(const uint8_t* p, size_t n);
    void read(uint8_t op, const uint8_t* p, size_t n);
    void read_by_group_type(const uint8_t* p, size_t n);
    void write(uint8_t op, const uint8_t* p, size_t n);
    void prepare_write(const uint8_t* p, size_t n);
    void execute_write(const uint8_t* p, size_t n);
    void next_executed_write();
    void confirmation();
    std::vector<uint8_t> value_of(const Attribute& a) const;
    bool write_cccd(const Attribute& a, const uint8_t* data, size_t length, bool command);

    GattTable& table_;
    Hooks hooks_;
    uint16_t mtu_ = kAttDefaultMtu;
    bool encrypted_ = false;
    Pending pending_;
    std::map<uint16_t, uint16_t> cccds_;  // value handle -> configuration
    std::vector<Prepared> prepared_;
    size_t prepared_bytes_ = 0;
    std::vector<Prepared> executing_;
    uint16_t indicating_ = 0;
};

}  // namespace simble
