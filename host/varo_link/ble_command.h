// varo-link ble: the host's end of the Ble channel. System requests (init, enable, disable,
// status, forget) and `gatt`, which gives the host's values to characteristics and prints
// and acknowledges what centrals write. The frame codec, the characteristic names and the
// host's side of each characteristic's exchange are separate from the link so they can be
// tested alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "link_command.h"

using BleBytes = std::vector<uint8_t>;

// One characteristic as the host names it.
struct BleCharacteristicName {
    const char* name;          // e.g. "uart-tx"
    const char* service;       // e.g. "nordic-uart"
    uint16_t service_index;    // 0 to 5
    uint16_t index;            // within its service
    uint8_t capacity;          // the coprocessor's fixed size; 0: set by the first value
    const char* initial;       // the value `ble init` gives unless told otherwise
    size_t initial_size;
};

const std::vector<BleCharacteristicName>& ble_characteristics();
const BleCharacteristicName* ble_characteristic_find(const std::string& name);
const BleCharacteristicName* ble_characteristic_at(uint16_t service_index, uint16_t index);
uint16_t ble_service_char_count(uint16_t service_index);

// A whole Ble channel frame.
struct BleFrame {
    uint8_t result = 1;
    uint8_t command = 0;
    uint16_t service_index = 0;
    uint32_t num = 0;
    uint8_t source = 0;
    uint8_t frame_type = 0;
    BleBytes data;
};

// One characteristic entry of a service frame.
struct BleEntry {
    uint16_t index = 0;
    uint8_t frame_type = 0;  // 1 Request (a value), 2 Response (an acknowledgement)
    uint32_t seq = 0;
    BleBytes value;
};

BleBytes ble_frame_encode(const BleFrame& frame);
// False with *why when the bytes are not a well-formed frame.
bool ble_frame_decode(const uint8_t* bytes, size_t size, BleFrame* frame, std::string* why);
BleBytes ble_payload_encode(const std::vector<BleEntry>& entries);
// Checks the payload whole against the service's characteristic count, then splits it.
bool ble_payload_decode(const BleBytes& payload, uint16_t service_index, std::vector<BleEntry>* entries,
                        std::string* why);

// A value on the command line: text as it is, or "hex:" and an even number of hex digits.
bool ble_value_parse(const std::string& text, BleBytes* value, std::string* why);

struct BleValueSet {
    const BleCharacteristicName* characteristic = nullptr;
    BleBytes value;
};

struct BleCommandRequest {
    std::string action;  // init, enable, disable, status, forget, gatt
    bool json = false;
    bool follow = false;
    long writes = 0;  // gatt: stop after this many writes from centrals (0: not limited)
    std::vector<BleValueSet> sets;
};

// False with *why (one line for the user) when the arguments are not a valid request.
bool ble_command_parse(const std::vector<std::string>& args, BleCommandRequest* request, std::string* why);

const char* ble_status_name(uint8_t status);
// A GetStatus answer or a SetStatus report (the 19-byte state) for people or as JSON.
std::string ble_status_format(const BleBytes& state, bool json);
// A value a central wrote, or the coprocessor's acknowledgement of one the host gave.
std::string ble_write_format(const BleCharacteristicName& characteristic, const BleBytes& value, bool json);
std::string ble_given_format(const BleCharacteristicName& characteristic, size_t size, bool json);

// The host's side of the characteristics' exchanges: its copy of each shared counter, the
// values it gave that await the coprocessor's acknowledgement, and the acknowledgements it
// owes for the centrals' values. A new process starts its counters at 1 (after Init) and
// learns the coprocessor's from every entry it receives.
class BleGattHost {
   public:
    BleGattHost();

    // The Init request of a service with the given values (all its characteristics).
    BleBytes init_frame(uint16_t service_index, const std::vector<BleBytes>& values);
    // Update requests for the values, one frame per service; each awaits its acknowledgement.
    std::vector<BleBytes> update_frames(const std::vector<BleValueSet>& sets);

    struct Received {
        std::vector<BleValueSet> writes;                      // a central's values, in order
        std::vector<const BleCharacteristicName*> acknowledged;  // the host's values taken
        BleBytes reply;                                       // the acknowledgements; empty if none
    };
    // A service frame from the coprocessor. False with *why when it is malformed (it then
    // changes nothing).
    bool receive(const BleFrame& frame, Received* received, std::string* why);

    bool awaiting() const;
    uint32_t counter(uint16_t service_index, uint16_t index) const { return counters_[service_index][index]; }

   private:
    static constexpr int kMaxChars = 3;
    uint32_t counters_[6][kMaxChars];
    bool awaiting_[6][kMaxChars] = {};
    uint32_t frames_sent_[6] = {};
};

int link_command_ble(LinkCommandContext& context);
