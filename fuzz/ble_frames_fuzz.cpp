// Fuzz target "ble_frames": Ble channel frames from the host into the booted firmware's BLE
// service, which was initialised (six services with their values) and enabled at boot.
// Input, repeated: a byte k; k & 3 picks the frame and k >> 4 the firmware time after it:
//   0: raw payload: a 16-bit little-endian length (cut to 1019 and to what is left), bytes;
//   1: system frame: command byte (0-8), a data length byte (& 0x1F), the data; k & 4 sends it
//      as a Response instead of a Request;
//   2: service frame: service byte (0-6), command byte (0-5), an entry count byte (& 7), then per
//      entry: index, type (0-2), sequence and value-length (& 0x3F) bytes and the value; k & 4
//      declares one entry more than it holds, k & 8 a zero result byte;
//   3: a Response entry for every characteristic of a service (byte 0-5), as the host's
//      acknowledgements.
// Besides crashes and a lost link, the service must still answer GetStatus after each input.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "support/fuzz_runtime.h"
#include "support/fuzz_system.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxFrames = 24;
constexpr uint16_t kAfterMs[16] = {0, 1, 2, 5, 10, 20, 50, 100, 120, 150, 200, 300, 400, 600, 800, 1000};
constexpr uint8_t kSystem = 1, kService = 2, kRequest = 1, kResponse = 2;
constexpr uint8_t kGetStatus = 5;
constexpr uint8_t kCharCounts[6] = {2, 1, 3, 2, 3, 2};

void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes frame(uint8_t result, uint8_t command, uint16_t service, uint8_t source, uint8_t type, const Bytes& data) {
    Bytes f = {result, command, static_cast<uint8_t>(service), static_cast<uint8_t>(service >> 8)};
    put32(f, 0);
    f.push_back(source);
    f.push_back(type);
    put32(f, static_cast<uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

void entry(Bytes& p, uint16_t index, uint8_t type, uint32_t seq, const Bytes& value) {
    p.push_back(static_cast<uint8_t>(index));
    p.push_back(static_cast<uint8_t>(index >> 8));
    p.push_back(static_cast<uint8_t>(value.size()));
    p.push_back(static_cast<uint8_t>(value.size() >> 8));
    p.push_back(type);
    put32(p, seq);
    p.insert(p.end(), value.begin(), value.end());
}

void send(const Bytes& f) { fuzz_system::send_frame(fuzz_system::kBle, f.data(), f.size()); }

// Sends a system request until its answer comes (a busy mailbox drops a system frame with a
// warning); the answer, or empty.
Bytes system_request(uint8_t command) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        send(frame(1, command, 0, kSystem, kRequest, {}));
        for (int waited = 0; waited < 6; ++waited) {
            fuzz_system::run(100);
            for (const Bytes& m : fuzz_system::take_messages(fuzz_system::kBle)) {
                if (m.size() >= 14 && m[1] == command && m[8] == kSystem && m[9] == kResponse) return m;
            }
        }
    }
    return {};
}

bool status_answers() { return system_request(kGetStatus).size() == 14 + 19; }

void bring_up() {
    if (system_request(1).empty()) fuzz_fail("the BLE service did not answer Init at boot");
    const std::vector<std::vector<Bytes>> values = {
        {{'V', 'A', 'R', 'O', ' ', 'F', 'u', 'z', 'z', ' ', 'B', 'a', 'r'}, {0x80, 0x08}},
        {{0, 0, 0, 0}},
        {{'S', 'N'}, {'H', 'W'}, {'S', 'W'}},
        {{100}, {0, 0, 0}},
        {{0}, {0}, {0, 0, 0, 0}},
        {{0}, {0}},
    };
    for (uint16_t s = 0; s < values.size(); ++s) {
        Bytes p;
        put32(p, static_cast<uint32_t>(values[s].size()));
        for (uint16_t i = 0; i < values[s].size(); ++i) entry(p, i, kRequest, 0, values[s][i]);
        send(frame(1, 1, s, kService, kRequest, p));
        fuzz_system::run(20);
    }
    const Bytes enabled = system_request(3);
    if (enabled.size() != 15 || enabled[0] != 1) fuzz_fail("the BLE service did not start advertising at boot");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_system::boot();
    fuzz_system::wait_announced(fuzz_system::kBle, 2000);
    bring_up();
    fuzz_system::end_input();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    for (size_t frames = 0; frames < kMaxFrames && at < size; ++frames) {
        const uint8_t k = next();
        switch (k & 3) {
            case 0: {
                size_t length = next();
                length |= static_cast<size_t>(next()) << 8;
                if (length > 1019) length = 1019;
                if (length > size - at) length = size - at;
                fuzz_system::send_frame(fuzz_system::kBle, data + at, length);
                at += length;
                break;
            }
            case 1: {
                const uint8_t command = next() % 9;
                const size_t length = next() & 0x1F;
                Bytes d;
                for (size_t i = 0; i < length && at < size; ++i) d.push_back(next());
                send(frame(1, command, 0, kSystem, (k & 4) ? kResponse : kRequest, d));
                break;
            }
            case 2: {
                const uint8_t service = next() % 7;
                const uint8_t command = next() % 6;
                const uint8_t count = next() & 7;
                Bytes p;
                put32(p, count + ((k & 4) ? 1u : 0u));
                for (uint8_t e = 0; e < count && at < size; ++e) {
                    const uint8_t index = next() % 4;
                    const uint8_t type = next() % 3;
                    const uint8_t seq = next();
                    const size_t length = next() & 0x3F;
                    Bytes value;
                    for (size_t i = 0; i < length && at < size; ++i) value.push_back(next());
                    entry(p, index, type, seq, value);
                }
                send(frame((k & 8) ? 0 : 1, command, service, kService, kRequest, p));
                break;
            }
            default: {
                const uint8_t service = next() % 6;
                Bytes p;
                put32(p, kCharCounts[service]);
                for (uint16_t i = 0; i < kCharCounts[service]; ++i) entry(p, i, kResponse, 0, {});
                send(frame(1, 4, service, kService, kResponse, p));
                break;
            }
        }
        fuzz_system::run(kAfterMs[k >> 4]);
    }
    if (!status_answers()) fuzz_fail("the BLE service no longer answers GetStatus");
    fuzz_system::end_input();
    return 0;
}
