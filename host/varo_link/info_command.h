// varo-link info: the properties the coprocessor reports about itself on the SlInfo channel
// (firmware build, NWP firmware and addresses, security configuration).
#pragma once

#include <services/sl_info/sl_info_messages.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct InfoProperty {
    std::string key;
    std::string value;
    bool last = false;
};

// One SlInfo frame; false for a frame that is not 259 bytes.
bool info_unpack(const std::vector<uint8_t>& frame, InfoProperty* property);
