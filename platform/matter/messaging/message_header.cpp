/*
 * Reads and writes the Matter packet header and payload header in little-endian order, and builds
 * the 13-byte nonce from security flags, counter and node id. Each Decode fills a local copy and
 * assigns it to *this only after every check passes, so a failed decode leaves the object
 * unchanged; consumed then reports the bytes taken, skipped extensions included. Each Encode
 * checks the buffer against EncodeSizeBytes() first and then writes exactly that many bytes, with
 * no extension.
 */
#include "matter/messaging/message_header.h"

namespace chip {
namespace {

uint64_t read_le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    // Builds the value from the last byte down, so bytes 0x34 0x12 with n = 2 give 0x1234.
    for (size_t i = n; i > 0; --i) v = v << 8 | p[i - 1];
    return v;
}

void write_le(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

size_t PacketHeader::EncodeSizeBytes() const {
    // The fixed 8 bytes are the message flags, the 2-byte session id, the security flags and the
    // 4-byte counter.
    return 8 + (hasSourceNodeId ? 8 : 0) + (hasDestNodeId ? 8 : 0) + (hasDestGroupId ? 2 : 0);
}

CHIP_ERROR PacketHeader::Decode(const uint8_t* data, size_t length, size_t& consumed) {
    if (data == nullptr || length < 8) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    const uint8_t flags = data[0];
    // The upper four bits of the message flags hold the version, and only 0 is taken.
    if ((flags >> 4) != 0) return CHIP_ERROR_VERSION_MISMATCH;
    if ((flags & kDestNodeId) && (flags & kDestGroupId)) return CHIP_ERROR_INVALID_ARGUMENT;
    PacketHeader h;
    h.sessionId = static_cast<uint16_t>(read_le(data + 1, 2));
    h.securityFlags = data[3];
    // Privacy-obfuscated headers, control messages and group sessions are not taken here.
    if (h.securityFlags & (kPrivacy | kControl)) return CHIP_ERROR_NOT_IMPLEMENTED;
    if ((h.securityFlags & kSessionTypeMask) != kUnicastSession) return CHIP_ERROR_NOT_IMPLEMENTED;
    if (flags & kDestGroupId) return CHIP_ERROR_INVALID_ARGUMENT;
    h.messageCounter = static_cast<uint32_t>(read_le(data + 4, 4));
    h.hasSourceNodeId = (flags & kSourceNodeId) != 0;
    h.hasDestNodeId = (flags & kDestNodeId) != 0;
    size_t pos = 8;
    // This decode never sets hasDestGroupId, so this checks the fixed part plus the node ids; once
    // it passes, length - pos cannot wrap in the extension checks below.
    if (length < h.EncodeSizeBytes()) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    if (h.hasSourceNodeId) {
        h.sourceNodeId = read_le(data + pos, 8);
        pos += 8;
    }
    if (h.hasDestNodeId) {
        h.destNodeId = read_le(data + pos, 8);
        pos += 8;
    }
    // Message extensions: a length and bytes this node skips.
    if (h.securityFlags & kMessageExtension) {
        // For example, with a source node id and a 3-byte extension, pos goes 8, 16, 18, 21, and
        // consumed is 21.
        if (length - pos < 2) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        const size_t n = static_cast<size_t>(read_le(data + pos, 2));
        pos += 2;
        if (length - pos < n) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        pos += n;
    }
    *this = h;
    consumed = pos;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PacketHeader::Encode(uint8_t* out, size_t size, size_t& written) const {
    const size_t n = EncodeSizeBytes();
    if (out == nullptr || size < n) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // The high nibble, the version, stays 0 to match what Decode accepts.
    out[0] = static_cast<uint8_t>((hasDestNodeId ? kDestNodeId : 0) | (hasDestGroupId ? kDestGroupId : 0) |
                                  (hasSourceNodeId ? kSourceNodeId : 0));
    write_le(out + 1, sessionId, 2);
    // Extensions are never sent.
    out[3] = static_cast<uint8_t>(securityFlags & ~kMessageExtension);
    write_le(out + 4, messageCounter, 4);
    size_t pos = 8;
    if (hasSourceNodeId) {
        write_le(out + pos, sourceNodeId, 8);
        pos += 8;
    }
    if (hasDestNodeId) {
        write_le(out + pos, destNodeId, 8);
        pos += 8;
    }
    if (hasDestGroupId) {
        write_le(out + pos, destGroupId, 2);
        pos += 2;
    }
    written = pos;
    return CHIP_NO_ERROR;
}

size_t PayloadHeader::EncodeSizeBytes() const {
    // The fixed 6 bytes are the exchange flags, the message type, the 2-byte exchange id and the
    // 2-byte protocol id. The vendor id counts only when nonzero, and the ack counter only when
    // kAck is set.
    return 6 + (vendorId != 0 ? 2 : 0) + ((exchangeFlags & kAck) ? 4 : 0);
}

CHIP_ERROR PayloadHeader::Decode(const uint8_t* data, size_t length, size_t& consumed) {
    if (data == nullptr || length < 6) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    PayloadHeader h;
    h.exchangeFlags = data[0];
    h.messageType = data[1];
    h.exchangeId = static_cast<uint16_t>(read_le(data + 2, 2));
    size_t pos = 4;
    if (h.exchangeFlags & kVendorId) {
        // length is at least 6 and pos is 4 here, so the subtraction cannot wrap.
        if (length - pos < 2) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        h.vendorId = static_cast<uint16_t>(read_le(data + pos, 2));
        pos += 2;
    }
    if (length - pos < 2) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    h.protocolId = static_cast<uint16_t>(read_le(data + pos, 2));
    pos += 2;
    if (h.exchangeFlags & kAck) {
        if (length - pos < 4) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        h.ackMessageCounter = static_cast<uint32_t>(read_le(data + pos, 4));
        pos += 4;
    }
    if (h.exchangeFlags & kSecuredExtension) {
        if (length - pos < 2) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        const size_t n = static_cast<size_t>(read_le(data + pos, 2));
        pos += 2;
        if (length - pos < n) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        pos += n;
    }
    // The secured extension was skipped, so its flag is cleared to keep the decoded header in line
    // with what Encode writes.
    h.exchangeFlags = static_cast<uint8_t>(h.exchangeFlags & ~kSecuredExtension);
    // A vendor id of 0 on the wire is the common vendor: the same as none.
    if (h.vendorId == 0) h.exchangeFlags = static_cast<uint8_t>(h.exchangeFlags & ~kVendorId);
    *this = h;
    consumed = pos;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PayloadHeader::Encode(uint8_t* out, size_t size, size_t& written) const {
    const size_t n = EncodeSizeBytes();
    if (out == nullptr || size < n) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // Only the initiator, ack and needs-ack bits pass through. kVendorId is derived from vendorId
    // itself, so the flag and the field always agree on the wire.
    out[0] = static_cast<uint8_t>((exchangeFlags & (kInitiator | kAck | kNeedsAck)) | (vendorId != 0 ? kVendorId : 0));
    out[1] = messageType;
    write_le(out + 2, exchangeId, 2);
    size_t pos = 4;
    if (vendorId != 0) {
        write_le(out + pos, vendorId, 2);
        pos += 2;
    }
    write_le(out + pos, protocolId, 2);
    pos += 2;
    if (exchangeFlags & kAck) {
        write_le(out + pos, ackMessageCounter, 4);
        pos += 4;
    }
    written = pos;
    return CHIP_NO_ERROR;
}

void BuildMessageNonce(uint8_t securityFlags, uint32_t messageCounter, NodeId nodeId,
                       uint8_t out[kMessageNonceLength]) {
    // Byte 0 is the flags, bytes 1 to 4 the counter and bytes 5 to 12 the node id, 13 bytes in
    // all.
    out[0] = securityFlags;
    write_le(out + 1, messageCounter, 4);
    write_le(out + 5, nodeId, 8);
}

}  // namespace chip
