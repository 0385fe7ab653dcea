// Reading a command's fields structure: every context-tagged member is handed to a callback
// by its tag; other members are skipped. Network input: any error means a malformed command.
#pragma once

#include <matter/tlv/tlv.h>

namespace chip {
namespace app {
namespace Clusters {

// on(uint8_t tag, TLV::TLVReader& reader) -> CHIP_ERROR. A tag seen twice is refused.
template <typename F>
CHIP_ERROR ForEachCommandField(TLV::TLVReader& fields, F&& on) {
    if (fields.GetType() == TLV::kTLVType_NotSpecified) return CHIP_NO_ERROR;  // no fields at all
    if (fields.GetType() != TLV::kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLV::TLVType outer;
    ReturnErrorOnFailure(fields.EnterContainer(outer));
    uint32_t seen[8] = {};
    CHIP_ERROR err;
    while ((err = fields.Next()) == CHIP_NO_ERROR) {
        const TLV::Tag tag = fields.GetTag();
        if (!TLV::IsContextTag(tag) || TLV::TagNumFromTag(tag) > 255) continue;
        const uint8_t n = static_cast<uint8_t>(TLV::TagNumFromTag(tag));
        if (seen[n / 32] & (1u << (n % 32))) return CHIP_ERROR_INVALID_TLV_TAG;
        seen[n / 32] |= 1u << (n % 32);
        ReturnErrorOnFailure(on(n, fields));
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    return fields.ExitContainer(outer);
}

// A byte string member's bytes (pointing into the message), at most maxLength long.
inline CHIP_ERROR GetFieldBytes(TLV::TLVReader& reader, const uint8_t*& data, size_t& length, size_t maxLength) {
    if (reader.GetType() != TLV::kTLVType_ByteString) return CHIP_ERROR_WRONG_TLV_TYPE;
    if (reader.GetLength() > maxLength) return CHIP_ERROR_INVALID_ARGUMENT;
    length = reader.GetLength();
    return reader.GetDataPtr(data);
}

}  // namespace Clusters
}  // namespace app
}  // namespace chip
