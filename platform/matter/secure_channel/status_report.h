// Secure channel status reports: the answer that ends a session establishment, good or bad.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {
namespace SecureChannel {

enum class GeneralStatusCode : uint16_t { kSuccess = 0, kFailure = 1, kBusy = 0x10 };
enum ProtocolStatusCode : uint16_t {
    kProtocolCodeSuccess = 0,
    kProtocolCodeNoSharedRoot = 1,
    kProtocolCodeInvalidParam = 2,
    kProtocolCodeCloseSession = 3,
    kProtocolCodeBusy = 4,
    kProtocolCodeGeneralFailure = 0xFFFF,
};

struct StatusReport {
    GeneralStatusCode generalCode = GeneralStatusCode::kSuccess;
    uint32_t protocolId = 0;  // vendor << 16 | protocol
    uint16_t protocolCode = 0;

    static constexpr size_t kEncodedLength = 8;
    void Encode(uint8_t out[kEncodedLength]) const;
    // Protocol-specific data after the fixed part is ignored.
    CHIP_ERROR Decode(const uint8_t* data, size_t length);
};

}  // namespace SecureChannel
}  // namespace chip
