// Fuzz target "ble_air": ATT and SMP PDUs from a central (the air is untrusted) into the NWP
// model's ATT server, over a GATT table laid out as the firmware builds it, and its SMP
// responder; the firmware's side answers as the input says. Input, repeated: a byte k, a
// length byte, that many PDU bytes (cut to what is left). k & 1: 0 ATT, 1 SMP. (k >> 1) & 7,
// what the firmware's side does next: 0 nothing, 1 answers the open read (k >> 4 times 16
// bytes), 2 answers the open write, 3 refuses the open request, 4 notifies and 5 indicates a
// value of (length & 0x3F) bytes, 6 takes the pairing, 7 starts encryption with the pairing's
// key. k >> 4 seconds pass after each PDU.
// Checks besides the sanitizers: no ATT PDU longer than the link's MTU; a request taken while
// none was open and not handed to the firmware is answered exactly once; no SMP PDU longer
// than 65 bytes, and a Pairing Failed sent leaves no pairing in progress.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chip/nwp/ble/sim_ble_att.h>
#include <chip/nwp/ble/sim_ble_gatt.h>
#include <chip/nwp/ble/sim_ble_smp.h>
#include <vector>

namespace {

using namespace simble;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "ble_air: %s\n", what);
    abort();
}

Uuid nus(uint8_t n) {
    const uint8_t base[16] = {0x9E, 0xCA, 0xDC, 0x24, 0x0E, 0xE5, 0xA9, 0xE0, 0x93, 0xF3, 0xA3, 0xB5, n, 0x00, 0x40, 0x6E};
    Uuid u;
    u.size = 16;
    memcpy(u.bytes, base, 16);
    return u;
}

Bytes declaration(uint8_t properties, uint16_t value_handle, const Uuid& uuid) {
    Bytes d = {properties, static_cast<uint8_t>(value_handle), static_cast<uint8_t>(value_handle >> 8)};
    d.insert(d.end(), uuid.bytes, uuid.bytes + uuid.size);
    return d;
}

// Generic Access (a stored name, a host-owned appearance) and a UART service: a host-owned
// writable value, a host-owned readable/notify/indicate value with its configuration, a long
// stored value (blobs) and a value that needs an encrypted link.
void build(GattTable& table) {
    const Bytes name = {'V', 'A', 'R', 'O', ' ', 'B', 'a', 'r'};
    const uint16_t ga = table.add_service(Uuid::u16(0x1800));
    auto add = [&](uint16_t s, uint16_t h, const Uuid& type, uint8_t prop, uint8_t config, const Bytes& v) {
        if (!table.add_attribute(s, h, type, prop, config, v.data(), v.size())) finding("table set-up failed");
    };
    add(ga, ga + 1, Uuid::u16(kUuidCharacteristic), kPropRead, 0, declaration(kPropRead, ga + 2, Uuid::u16(0x2A00)));
    add(ga, ga + 2, Uuid::u16(0x2A00), kPropRead, 0, name);
    add(ga, ga + 3, Uuid::u16(kUuidCharacteristic), kPropRead, 0, declaration(kPropRead, ga + 4, Uuid::u16(0x2A01)));
    add(ga, ga + 4, Uuid::u16(0x2A01), kPropRead, kConfigHostValue, {});
    const uint16_t u = table.add_service(nus(1));
    add(u, u + 1, Uuid::u16(kUuidCharacteristic), kPropRead, 0, declaration(kPropWrite | kPropWriteNoResponse, u + 2, nus(2)));
    add(u, u + 2, nus(2), kPropWrite | kPropWriteNoResponse, kConfigHostValue | kConfigVariableLength, {});
    add(u, u + 3, Uuid::u16(kUuidCharacteristic), kPropRead, 0,
        declaration(kPropRead | kPropNotify | kPropIndicate, u + 4, nus(3)));
    add(u, u + 4, nus(3), kPropRead | kPropNotify | kPropIndicate, kConfigHostValue, {});
    add(u, u + 5, Uuid::u16(kUuidCccd), kPropRead | kPropWrite, kConfigHostValue, {0, 0});
    add(u, u + 6, Uuid::u16(kUuidCharacteristic), kPropRead, 0, declaration(kPropRead, u + 7, nus(4)));
    Bytes long_value(200);
    for (size_t i = 0; i < long_value.size(); ++i) long_value[i] = static_cast<uint8_t>(i);
    add(u, u + 7, nus(4), kPropRead | kPropWrite, kConfigVariableLength, long_value);
    add(u, u + 8, Uuid::u16(kUuidCharacteristic), kPropRead, 0, declaration(kPropRead | kPropWrite, u + 9, nus(5)));
    add(u, u + 9, nus(5), kPropRead | kPropWrite, kConfigHostValue, {});
    table.set_encryption_required(u + 9, true);
}

constexpr uint16_t kNotifyHandle = 10;  // u + 4 with the services at 1 and 6

struct Air {
    GattTable table;
    std::vector<Bytes> att_sent, smp_sent;
    uint16_t open_handle = 0;
    bool pairing_asked = false;
    uint64_t now_ns = 0;
    AttServer att{table,
                  {[this](const Bytes& pdu) { att_sent.push_back(pdu); },
                   [this](uint16_t handle, uint16_t) { open_handle = handle; },
                   [this](uint16_t handle, const uint8_t*, size_t, bool response) {
                       if (response) open_handle = handle;
                   },
                   nullptr, nullptr}};
    SmpResponder smp{{0, {1, 2, 3, 4, 5, 6}},
                     {1, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
                     kIrk,
                     {[this](const Bytes& pdu) { smp_sent.push_back(pdu); },
                      [](uint8_t* out, size_t n) {
                          for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0x5A + i);
                      },
                      [this](uint8_t, uint8_t) { pairing_asked = true; }, nullptr, nullptr, nullptr, nullptr}};
    static constexpr uint8_t kIrk[16] = {0x11, 0x22, 0x33};

    Air() { build(table); }
};

bool is_request(uint8_t op) { return op != 0x1E && (op & 0x40) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Air air;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t k = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        const uint8_t* pdu = data + at;
        at += length;
        air.att_sent.clear();
        air.smp_sent.clear();
        air.smp.tick(air.now_ns);
        if ((k & 1) == 0) {
            const bool was_open = air.att.request_open();
            const bool request = length > 0 && is_request(pdu[0]);
            air.att.receive(pdu, length);
            if (request && !was_open && !air.att.request_open() && air.att_sent.size() != 1)
                finding("a request was not answered exactly once");
        } else {
            air.smp.receive(pdu, length);
        }
        switch ((k >> 1) & 7) {
            case 1: {
                Bytes value(std::min<size_t>((k >> 4) * 16u, 240), 0x33);
                air.att.read_response(air.open_handle, value.data(), value.size());
                break;
            }
            case 2: air.att.write_response(air.open_handle); break;
            case 3: air.att.error_response(air.open_handle, static_cast<uint8_t>(k)); break;
            case 4:
            case 5: {
                Bytes value(length & 0x3F, 0x44);
                if (((k >> 1) & 7) == 4) air.att.notify(kNotifyHandle, value.data(), value.size());
                else air.att.indicate(kNotifyHandle, value.data(), value.size());
                break;
            }
            case 6:
                if (air.pairing_asked) air.smp.respond(3, true);
                break;
            case 7: {
                uint8_t key[16];
                const uint8_t rand[8] = {};
                if (air.smp.pairing_key(0, rand, key)) {
                    air.att.set_encrypted(true);
                    air.smp.encryption_started();
                }
                break;
            }
            default: break;
        }
        for (const Bytes& p : air.att_sent)
            if (p.size() > air.att.mtu()) finding("an ATT PDU longer than the MTU");
        for (const Bytes& p : air.smp_sent) {
            if (p.size() > 65) finding("an SMP PDU longer than 65 bytes");
            if (!p.empty() && p[0] == 0x05 && air.smp.pairing()) finding("Pairing Failed sent, pairing still in progress");
        }
        air.now_ns += static_cast<uint64_t>(k >> 4) * 1000000000u;
    }
    return 0;
}
