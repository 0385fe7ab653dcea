// Byte strings as hex text, for the stack's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace matter_testing {

using Bytes = std::vector<uint8_t>;

// Reads two characters per byte, high nibble first. A trailing odd character is dropped.
inline Bytes from_hex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const uint8_t* b, size_t n) {
    // Lowercase, high nibble first, two characters per byte. An empty input gives an empty string.
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

}  // namespace matter_testing
