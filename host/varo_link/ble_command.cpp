// varo-link ble: the Ble channel's frames, the characteristic names and the host's side of
// each characteristic's exchange with the coprocessor.
#include "ble_command.h"

#include <services/ble/ble_frame.h>
#include <services/ble/service/ble.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "channel_exchange.h"

namespace {

// Returned as the reason when there is no single action word or the word is unknown.
const char kUsage[] =
    "ble takes: init [--set NAME=VALUE]... | enable | disable | status [--follow] | forget | "
    "gatt [--set NAME=VALUE]... [--follow] [--writes N]; add --json for JSON";

const char kAppearance[] = {'\x80', '\x08'};  // generic tag, least significant octet first
// Zero-filled defaults whose lengths match the capacity column of the entries that use them: kFour
// for the 4-byte ones, kThree for battery-status and kOne for the 237-byte UART ones.
const char kFour[] = {0, 0, 0, 0};
const char kThree[] = {0, 0, 0};
const char kOne[] = {0};
const char kFull[] = {100};

// TEXT leaves out the literal's terminating NUL, so "917" gives 3 bytes. BYTES takes the whole
// brace-initialised array, which has no NUL.
#define TEXT(s) s, sizeof(s) - 1
#define BYTES(b) b, sizeof(b)

// Columns: name, service, service_index, index, capacity, initial value. Each (service_index,
// index) pair must be unique, and the indices within a service must run 0, 1, … with no gap.
// run_init dereferences ble_characteristic_at(s, i) for each i below ble_service_char_count(s),
// and BleGattHost indexes its arrays by these numbers (at most 3 per service).
const std::vector<BleCharacteristicName> kCharacteristics = {
    {"device-name", "generic-access", 0, 0, 0, TEXT("VARO Bar")},
    {"appearance", "generic-access", 0, 1, 0, BYTES(kAppearance)},
    {"service-changed", "generic-attribute", 1, 0, 4, BYTES(kFour)},
    {"serial-number", "device-information", 2, 0, 0, TEXT("0000000000")},
    {"hardware-revision", "device-information", 2, 1, 0, TEXT("917")},
    {"software-revision", "device-information", 2, 2, 0, TEXT("1.0.0")},
    {"battery-level", "battery", 3, 0, 1, BYTES(kFull)},
    {"battery-status", "battery", 3, 1, 3, BYTES(kThree)},
    {"uart-rx", "nordic-uart", 4, 0, 237, BYTES(kOne)},
    {"uart-tx", "nordic-uart", 4, 1, 237, BYTES(kOne)},
    {"uart-cnt", "nordic-uart", 4, 2, 4, BYTES(kFour)},
    {"hm10-rx", "hm10-uart", 5, 0, 237, BYTES(kOne)},
    {"hm10-tx", "hm10-uart", 5, 1, 237, BYTES(kOne)},
};

// Indexed directly by the status byte. ble_status_name maps 7 and above to "unknown", so this
// keeps exactly 7 names in this order.
const char* const kStatusNames[] = {"reset",       "initialization", "ready", "advertising",
                                    "connectable", "connected",      "error"};

// The largest value one entry can carry in a frame of its own.
constexpr size_t kFrameValueMax = BLE_FRAME_MAX_SIZE - BLE_FRAME_HEADER_SIZE - 4 - 9;
// What a characteristic without a fixed size takes at most (the NWP's attribute size).
constexpr size_t kAttributeMax = 240;

// Least significant byte first: 0x1234 becomes 34 12.
void put16(BleBytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(BleBytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// p[3] is widened to uint32_t before the shift by 24, so a top byte of 0x80 or more is not shifted
// through a signed int.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Decides whether a value is shown as quoted text or as hex; an empty value is never treated as
// text.
bool printable(const BleBytes& value) {
    return !value.empty() && std::all_of(value.begin(), value.end(), [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A capacity of 0 in the table means no fixed size, so such a value is limited to the attribute
// size instead.
size_t capacity_of(const BleCharacteristicName& c) { return c.capacity != 0 ? c.capacity : kAttributeMax; }

}  // namespace

const std::vector<BleCharacteristicName>& ble_characteristics() { return kCharacteristics; }

// Linear scan on the exact name; nullptr when no entry matches, which ble_command_parse turns into
// a list of the valid names.
const BleCharacteristicName* ble_characteristic_find(const std::string& name) {
    for (const BleCharacteristicName& c : kCharacteristics)
        if (name == c.name) return &c;
    return nullptr;
}

// nullptr for a position that is not in the table.
const BleCharacteristicName* ble_characteristic_at(uint16_t service_index, uint16_t index) {
    for (const BleCharacteristicName& c : kCharacteristics)
        if (c.service_index == service_index && c.index == index) return &c;
    return nullptr;
}

// Used both as the expected entry count when a payload is checked and as the loop bound in
// run_init.
uint16_t ble_service_char_count(uint16_t service_index) {
    uint16_t count = 0;
    for (const BleCharacteristicName& c : kCharacteristics)
        if (c.service_index == service_index) ++count;
    return count;
}

// Header fields in order, multi-byte ones little-endian: result, command, service_index (2), num
// (4), source, frame_type, data size (4). That makes 14 bytes, then the data.
BleBytes ble_frame_encode(const BleFrame& frame) {
    BleBytes b = {frame.result, frame.command};
    put16(b, frame.service_index);
    put32(b, frame.num);
    b.push_back(frame.source);
    b.push_back(frame.frame_type);
    put32(b, static_cast<uint32_t>(frame.data.size()));
    b.insert(b.end(), frame.data.begin(), frame.data.end());
    return b;
}

// The header comes from ble_frame_check only after it accepts the bytes. The data is taken as
// everything past BLE_FRAME_HEADER_SIZE up to size, so *frame is written only on success.
bool ble_frame_decode(const uint8_t* bytes, size_t size, BleFrame* frame, std::string* why) {
    BleIntercomFrameHeader h;
    const BleFrameCheck check = ble_frame_check(bytes, size, &h);
    if (check != BleFrameOk) {
        *why = ble_frame_check_text(check);
        return false;
    }
    frame->result = h.result;
    frame->command = h.command;
    frame->service_index = h.service_index;
    frame->num = h.num;
    frame->source = h.source;
    frame->frame_type = h.frame_type;
    frame->data.assign(bytes + BLE_FRAME_HEADER_SIZE, bytes + size);
    return true;
}

// A 4-byte entry count, then each entry's 9-byte head and its value. For example, one 3-byte value
// gives 4 + 9 + 3 = 16 bytes.
BleBytes ble_payload_encode(const std::vector<BleEntry>& entries) {
    BleBytes b;
    put32(b, static_cast<uint32_t>(entries.size()));
    for (const BleEntry& e : entries) {
        put16(b, e.index);
        put16(b, static_cast<uint16_t>(e.value.size()));
        b.push_back(e.frame_type);
        put32(b, e.seq);
        b.insert(b.end(), e.value.begin(), e.value.end());
    }
    return b;
}

// The bounds check on service_index and the whole-payload check both come first. The loop then
// reads counts and sizes without checks of its own, relying on ble_service_data_check.
bool ble_payload_decode(const BleBytes& payload, uint16_t service_index, std::vector<BleEntry>* entries,
                        std::string* why) {
    if (service_index >= BLE_SERVICE_COUNT ||
        !ble_service_data_check(payload.data(), payload.size(), ble_service_char_count(service_index))) {
        *why = "malformed characteristic entries";
        return false;
    }
    // Cleared only after the checks pass, so a refused payload leaves *entries as it was.
    entries->clear();
    const uint32_t count = get32(payload.data());
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        BleEntry e;
        e.index = get16(&payload[at]);
        const uint16_t size = get16(&payload[at + 2]);
        e.frame_type = payload[at + 4];
        e.seq = get32(&payload[at + 5]);
        // The value is the size bytes that follow the entry's 9-byte head. The next entry starts
        // right after them.
        e.value.assign(payload.begin() + static_cast<long>(at + 9), payload.begin() + static_cast<long>(at + 9 + size));
        at += 9 + size;
        entries->push_back(std::move(e));
    }
    return true;
}

// "hex:0a1B" gives {0x0A, 0x1B}. "hex:abc" and a bare "hex:" are refused, and any text not
// starting with "hex:" is taken byte for byte. Either way an empty result is refused.
bool ble_value_parse(const std::string& text, BleBytes* value, std::string* why) {
    value->clear();
    if (text.rfind("hex:", 0) == 0) {
        const std::string digits = text.substr(4);
        if (digits.empty() || digits.size() % 2 != 0) {
            *why = "a hex: value takes an even number of hexadecimal digits";
            return false;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            const int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
            if (hi < 0 || lo < 0) {
                *why = "`" + digits + "` is not hexadecimal";
                return false;
            }
            // The first digit of each pair is the high nibble: "a1" gives 0xA1.
            value->push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
    } else {
        value->assign(text.begin(), text.end());
    }
    if (value->empty()) {
        *why = "a value takes at least one byte";
        return false;
    }
    return true;
}

// Options may appear anywhere among the words; everything else is collected as positional words.
// Only then come the one-action rule and the rules on which options go with which action. Fields
// are only ever set, never reset, so the caller passes a fresh request.
bool ble_command_parse(const std::vector<std::string>& args, BleCommandRequest* request, std::string* why) {
    std::vector<std::string> words;
    bool writes_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            request->json = true;
        } else if (a == "--follow") {
            request->follow = true;
        } else if (a == "--set" || a == "--writes") {
            // --set and --writes consume the next word as their value, which is why i is advanced
            // past it below.
            if (i + 1 >= args.size()) {
                *why = a + " needs a value";
                return false;
            }
            const std::string& value = args[++i];
            if (a == "--writes") {
                char* end = nullptr;
                const long n = strtol(value.c_str(), &end, 10);
                // Refuses an empty count and trailing characters (*end is not NUL, as with "12x"),
                // as well as anything outside 1 to 1000000.
                if (value.empty() || *end != '\0' || n < 1 || n > 1000000) {
                    *why = "--writes takes a count from 1 to 1000000";
                    return false;
                }
                request->writes = n;
                writes_given = true;
                continue;
            }
            const size_t eq = value.find('=');
            // NAME is the text before the first '=', so the value may itself contain '='. A
            // missing '=' or an unknown NAME gets the list of valid names.
            const BleCharacteristicName* c = eq == std::string::npos ? nullptr : ble_characteristic_find(value.substr(0, eq));
            if (c == nullptr) {
                std::string names;
                for (const BleCharacteristicName& each : kCharacteristics) names += std::string(names.empty() ? "" : ", ") + each.name;
                *why = "--set takes NAME=VALUE with NAME one of " + names;
                return false;
            }
            BleValueSet set;
            set.characteristic = c;
            if (!ble_value_parse(value.substr(eq + 1), &set.value, why)) return false;
            // The limit is the smaller of the characteristic's capacity and what fits in one
            // frame's entry. For example, device-name (capacity 0) is held to 240 bytes.
            if (set.value.size() > capacity_of(*c) || set.value.size() > kFrameValueMax) {
                *why = std::string(c->name) + " takes at most " + std::to_string(capacity_of(*c)) + " bytes";
                return false;
            }
            // Table entries are compared by pointer; ble_characteristic_find always returns a
            // pointer into kCharacteristics.
            for (const BleValueSet& earlier : request->sets) {
                if (earlier.characteristic == c) {
                    *why = std::string(c->name) + " is given twice";
                    return false;
                }
            }
            request->sets.push_back(std::move(set));
        } else if (a.size() > 1 && a[0] == '-') {
            *why = "unknown option `" + a + "`";
            return false;
        } else {
            words.push_back(a);
        }
    }
    static const char* const kActions[] = {"init", "enable", "disable", "status", "forget", "gatt"};
    // Exactly one positional word is allowed, and it must be one of the six actions.
    if (words.size() != 1 || std::find(std::begin(kActions), std::end(kActions), words[0]) == std::end(kActions)) {
        *why = kUsage;
        return false;
    }
    request->action = words[0];
    const std::string& action = request->action;
    if (request->follow && action != "status" && action != "gatt") {
        *why = "--follow goes with status and gatt";
        return false;
    }
    if (!request->sets.empty() && action != "init" && action != "gatt") {
        *why = "--set goes with init and gatt";
        return false;
    }
    if (writes_given && action != "gatt") {
        *why = "--writes goes with gatt";
        return false;
    }
    // --writes ends after a count while --follow runs until stopped, so at most one of them may be
    // given.
    if (writes_given && request->follow) {
        *why = "--writes and --follow: give one of them";
        return false;
    }
    // gatt with nothing to give follows the centrals' writes.
    if (action == "gatt" && request->sets.empty() && !writes_given) request->follow = true;
    return true;
}

// The status byte indexes kStatusNames; 7 and above give "unknown".
const char* ble_status_name(uint8_t status) { return status < 7 ? kStatusNames[status] : "unknown"; }

// An empty state gives status 0xFF, which prints as "unknown". A central is shown only when the
// state is exactly BLE_STATE_SIZE bytes, with the text after the status byte as its address.
std::string ble_status_format(const BleBytes& state, bool as_json) {
    using nlohmann::json;
    json out;
    const uint8_t status = state.empty() ? 0xFF : state[0];
    std::string central;
    if (state.size() == BLE_STATE_SIZE) {
        const char* text = reinterpret_cast<const char*>(state.data() + 1);
        // strnlen stops at the buffer's end, so the address text needs no terminating NUL.
        central.assign(text, strnlen(text, BLE_STATE_SIZE - 1));
        // Only what an address can hold reaches the terminal.
        if (central.find_first_not_of("0123456789ABCDEFabcdef:") != std::string::npos) central = "?";
    }
    out["status"] = ble_status_name(status);
    std::string text = std::string("status ") + ble_status_name(status);
    if (!central.empty()) {
        out["central"] = central;
        text += ", central " + central;
    }
    // Each JSON object is dumped on one line, so --follow output is one object per line.
    return as_json ? out.dump() + "\n" : text + "\n";
}

// Printable values appear quoted, anything else as "hex:" followed by exchange_hex. In JSON the
// hex is always present, and a "text" field is added when the value is printable.
std::string ble_write_format(const BleCharacteristicName& c, const BleBytes& value, bool as_json) {
    const std::string hex = exchange_hex(value.data(), value.size());
    if (as_json) {
        nlohmann::json out = {{"event", "write"}, {"service", c.service}, {"characteristic", c.name}, {"hex", hex}};
        if (printable(value)) out["text"] = std::string(value.begin(), value.end());
        return out.dump() + "\n";
    }
    std::string text = std::string("write ") + c.name + " (" + c.service + "), " + std::to_string(value.size()) +
                       (value.size() == 1 ? " byte: " : " bytes: ");
    text += printable(value) ? "\"" + std::string(value.begin(), value.end()) + "\"" : "hex:" + hex;
    return text + "\n";
}

// Reports only the size of a value the coprocessor acknowledged, not the value itself.
std::string ble_given_format(const BleCharacteristicName& c, size_t size, bool as_json) {
    if (as_json) {
        return nlohmann::json({{"event", "given"}, {"service", c.service}, {"characteristic", c.name}, {"size", size}})
                   .dump() +
               "\n";
    }
    return std::string("given ") + c.name + " (" + c.service + "), " + std::to_string(size) +
           (size == 1 ? " byte" : " bytes") + "\n";
}

// Every counter starts at 1, since a new process assumes Init has already happened. receive then
// replaces each counter with what the coprocessor sends.
BleGattHost::BleGattHost() {
    for (auto& service : counters_)
        for (uint32_t& c : service) c = 1;
}

// Resets the counter of each characteristic given to 0, sends every entry with seq 0 and marks it
// awaited. Values past kMaxChars are dropped. service_index must be below 6, because it indexes
// the arrays directly.
BleBytes BleGattHost::init_frame(uint16_t service_index, const std::vector<BleBytes>& values) {
    std::vector<BleEntry> entries;
    for (uint16_t i = 0; i < values.size() && i < kMaxChars; ++i) {
        counters_[service_index][i] = 0;
        entries.push_back({i, BleIntercomFrameTypeRequest, 0, values[i]});
        awaiting_[service_index][i] = true;
    }
    BleFrame f;
    f.command = BleServiceCommandInit;
    f.service_index = service_index;
    // num counts the frames sent on this service, in Init, Update and acknowledgement frames
    // alike.
    f.num = frames_sent_[service_index]++;
    f.source = BleIntercomFrameSourceService;
    f.frame_type = BleIntercomFrameTypeRequest;
    f.data = ble_payload_encode(entries);
    return ble_frame_encode(f);
}

// Builds at most one frame per service, in service order, with entries in the order given. Each
// entry carries the current counter as its seq. The counter itself moves only when receive sees
// the acknowledgement.
std::vector<BleBytes> BleGattHost::update_frames(const std::vector<BleValueSet>& sets) {
    std::vector<BleBytes> frames;
    for (uint16_t s = 0; s < BLE_SERVICE_COUNT; ++s) {
        std::vector<BleEntry> entries;
        for (const BleValueSet& set : sets) {
            const BleCharacteristicName& c = *set.characteristic;
            if (c.service_index != s) continue;
            entries.push_back({c.index, BleIntercomFrameTypeRequest, counters_[s][c.index], set.value});
            awaiting_[s][c.index] = true;
        }
        if (entries.empty()) continue;
        BleFrame f;
        f.command = BleServiceCommandUpdate;
        f.service_index = s;
        f.num = frames_sent_[s]++;
        f.source = BleIntercomFrameSourceService;
        f.frame_type = BleIntercomFrameTypeRequest;
        f.data = ble_payload_encode(entries);
        frames.push_back(ble_frame_encode(f));
    }
    return frames;
}

// Only service-sourced Init or Update frames are accepted. Because the payload is decoded before
// anything else, a malformed frame leaves the counters and awaited flags untouched.
bool BleGattHost::receive(const BleFrame& frame, Received* received, std::string* why) {
    received->writes.clear();
    received->acknowledged.clear();
    received->reply.clear();
    if (frame.source != BleIntercomFrameSourceService ||
        (frame.command != BleServiceCommandInit && frame.command != BleServiceCommandUpdate)) {
        *why = "not a service Init or Update frame";
        return false;
    }
    std::vector<BleEntry> entries;
    if (!ble_payload_decode(frame.data, frame.service_index, &entries, why)) return false;
    const uint16_t s = frame.service_index;
    std::vector<BleEntry> acks;
    for (const BleEntry& e : entries) {
        const BleCharacteristicName* c = ble_characteristic_at(s, e.index);
        // Both sides count each completed exchange once.
        counters_[s][e.index] = e.seq + 1;
        // Response entries acknowledge a value the host gave. Request entries are a central's
        // writes, each answered below with a Response entry that carries the same seq and no
        // value.
        if (e.frame_type == BleIntercomFrameTypeResponse) {
            awaiting_[s][e.index] = false;
            received->acknowledged.push_back(c);
        } else {
            received->writes.push_back({c, e.value});
            acks.push_back({e.index, BleIntercomFrameTypeResponse, e.seq, {}});
        }
    }
    // All acknowledgements owed for one received frame go back together in a single Update frame
    // typed Response.
    if (!acks.empty()) {
        BleFrame f;
        f.command = BleServiceCommandUpdate;
        f.service_index = s;
        f.num = frames_sent_[s]++;
        f.source = BleIntercomFrameSourceService;
        f.frame_type = BleIntercomFrameTypeResponse;
        f.data = ble_payload_encode(acks);
        received->reply = ble_frame_encode(f);
    }
    return true;
}

// True while any value given by init_frame or update_frames is still unacknowledged. give and
// run_init wait for this to become false.
bool BleGattHost::awaiting() const {
    for (const auto& service : awaiting_)
        for (bool a : service)
            if (a) return true;
    return false;
}
