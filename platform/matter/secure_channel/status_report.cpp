/*
 * Encodes and decodes the fixed 8-byte head of a status report, each field little-endian: the
 * general code in bytes 0 and 1, the protocol id in bytes 2 to 5, and the protocol code in bytes 6
 * and 7. Decode checks for null or short input before it reads anything, and it never reads past
 * byte 7.
 */
#include "matter/secure_channel/status_report.h"

namespace chip {
namespace SecureChannel {

void StatusReport::Encode(uint8_t out[kEncodedLength]) const {
    const uint16_t general = static_cast<uint16_t>(generalCode);
    out[0] = static_cast<uint8_t>(general);
    out[1] = static_cast<uint8_t>(general >> 8);
    // Shifting by 0, 8, 16 and 24 puts the lowest byte of protocolId first. For example,
    // 0x00000003 is written as 03 00 00 00.
    for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<uint8_t>(protocolId >> (8 * i));
    out[6] = static_cast<uint8_t>(protocolCode);
    out[7] = static_cast<uint8_t>(protocolCode >> 8);
}

CHIP_ERROR StatusReport::Decode(const uint8_t* data, size_t length) {
    if (data == nullptr || length < kEncodedLength) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    generalCode = static_cast<GeneralStatusCode>(data[0] | data[1] << 8);
    protocolId = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8 |
                 static_cast<uint32_t>(data[4]) << 16 | static_cast<uint32_t>(data[5]) << 24;
    protocolCode = static_cast<uint16_t>(data[6] | data[7] << 8);
    return CHIP_NO_ERROR;
}

}  // namespace SecureChannel
}  // namespace chip
