// The two headers of a Matter message: the packet header (clear text, authenticated) and the
// payload header (encrypted in secure sessions), and the nonce that binds a secure message to
// its sender and counter. Decoding takes network input: every field is bounds-checked and the
// forms this node does not take (privacy, control messages, unknown versions) are refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {

using NodeId = uint64_t;
constexpr NodeId kUndefinedNodeId = 0;

namespace Protocols {
constexpr uint16_t kSecureChannel = 0x0000;
constexpr uint16_t kInteractionModel = 0x0001;
}  // namespace Protocols

namespace SecureChannel {
enum MsgType : uint8_t {
    kStandaloneAck = 0x10,
    kPBKDFParamRequest = 0x20,
    kPBKDFParamResponse = 0x21,
    kPASE_Pake1 = 0x22,
    kPASE_Pake2 = 0x23,
    kPASE_Pake3 = 0x24,
    kCASE_Sigma1 = 0x30,
    kCASE_Sigma2 = 0x31,
    kCASE_Sigma3 = 0x32,
    kCASE_Sigma2Resume = 0x33,
    kStatusReport = 0x40,
};
}  // namespace SecureChannel

constexpr size_t kMessageNonceLength = 13;
constexpr size_t kMessageMicLength = 16;

class PacketHeader {
public:
    // Message flags.
    static constexpr uint8_t kDestNodeId = 0x01;
    static constexpr uint8_t kDestGroupId = 0x02;
    static constexpr uint8_t kSourceNodeId = 0x04;
    // Security flags.
    static constexpr uint8_t kPrivacy = 0x80;
    static constexpr uint8_t kControl = 0x40;
    static constexpr uint8_t kMessageExtension = 0x20;
    static constexpr uint8_t kSessionTypeMask = 0x03;
    static constexpr uint8_t kUnicastSession = 0x00;
    static constexpr uint8_t kGroupSession = 0x01;

    uint16_t sessionId = 0;
    uint8_t securityFlags = 0;
    uint32_t messageCounter = 0;
    bool hasSourceNodeId = false;
    NodeId sourceNodeId = 0;
    bool hasDestNodeId = false;
    NodeId destNodeId = 0;
    bool hasDestGroupId = false;
    uint16_t destGroupId = 0;

    bool IsEncrypted() const { return sessionId != 0; }
    size_t EncodeSizeBytes() const;
    // length: what is there; consumed: the header's size (message extensions included).
    CHIP_ERROR Decode(const uint8_t* data, size_t length, size_t& consumed);
    CHIP_ERROR Encode(uint8_t* out, size_t size, size_t& written) const;
};

class PayloadHeader {
public:
    static constexpr uint8_t kInitiator = 0x01;
    static constexpr uint8_t kAck = 0x02;
    static constexpr uint8_t kNeedsAck = 0x04;
    static constexpr uint8_t kSecuredExtension = 0x08;
    static constexpr uint8_t kVendorId = 0x10;

    uint8_t exchangeFlags = 0;
    uint8_t messageType = 0;
    uint16_t exchangeId = 0;
    uint16_t vendorId = 0;
    uint16_t protocolId = 0;
    uint32_t ackMessageCounter = 0;  // when kAck is set

    bool IsInitiator() const { return (exchangeFlags & kInitiator) != 0; }
    bool IsAckMsg() const { return (exchangeFlags & kAck) != 0; }
    bool NeedsAck() const { return (exchangeFlags & kNeedsAck) != 0; }
    bool HasMessageType(uint16_t protocol, uint8_t type) const {
        return vendorId == 0 && protocolId == protocol && messageType == type;
    }
    size_t EncodeSizeBytes() const;
    CHIP_ERROR Decode(const uint8_t* data, size_t length, size_t& consumed);
    CHIP_ERROR Encode(uint8_t* out, size_t size, size_t& written) const;
};

// security flags || message counter || node id, little-endian.
void BuildMessageNonce(uint8_t securityFlags, uint32_t messageCounter, NodeId nodeId,
                       uint8_t out[kMessageNonceLength]);

}  // namespace chip
