// Matter TLV writer and reader (little-endian, shortest integer widths on write).
#include "tlv.h"

#include <string.h>

namespace chip {
namespace TLV {
namespace {

// End-of-container element; as a whole control byte it has tag control 0. EndContainer writes it
// bare, and Next accepts it only with an anonymous tag inside a container.
constexpr uint8_t kEndOfContainer = 0x18;

// Tag-control values occupy the top three bits of each control byte. The writer emits 0, 1, 2, 3,
// 6 and 7, and the reader rejects 4 and 5.
enum TagControl : uint8_t {
    kTagAnonymous = 0,
    kTagContext = 1,
    kTagCommon2 = 2,
    kTagCommon4 = 3,
    kTagImplicit2 = 4,
    kTagImplicit4 = 5,
    kTagFull6 = 6,
    kTagFull8 = 7,
};

bool is_container(TLVType type) {
    return type == kTLVType_Structure || type == kTLVType_Array || type == kTLVType_List;
}

// Structure members carry tags; array members carry none.
bool tag_allowed(TLVType container, const Tag& tag) {
    if (container == kTLVType_Structure) return tag.kind != Tag::kAnonymous;
    if (container == kTLVType_Array) return tag.kind == Tag::kAnonymous;
    // Lists and the top level, where the container is kTLVType_NotSpecified, accept tagged and
    // anonymous elements alike.
    return true;
}

// Maps a byte width to the 2-bit size code in the element type's low bits: 1→0, 2→1, 4→2, 8→3. Any
// other width also gives 3, so callers pass only these four.
uint8_t width_code(size_t width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

}  // namespace

// ---- writer

void TLVWriter::Init(uint8_t* buffer, size_t size) {
    m_buf = buffer;
    // A null buffer gets capacity 0, and WriteHeader then refuses every element with
    // CHIP_ERROR_INCORRECT_STATE.
    m_size = buffer == nullptr ? 0 : size;
    m_len = 0;
    m_reserved = 0;
    m_container = kTLVType_NotSpecified;
    m_depth = 0;
}

CHIP_ERROR TLVWriter::ReserveBuffer(size_t bytes) {
    // m_size is the writable limit, not the buffer size, and reserving lowers it. Comparing
    // against the free space keeps m_size at or above m_len, so m_size - m_len never wraps in
    // later checks.
    if (bytes > m_size - m_len) return CHIP_ERROR_BUFFER_TOO_SMALL;
    m_size -= bytes;
    m_reserved += bytes;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::UnreserveBuffer(size_t bytes) {
    // Only reserved bytes can be given back; Reserve(4) followed by Unreserve(6) fails and changes
    // nothing.
    if (bytes > m_reserved) return CHIP_ERROR_INCORRECT_STATE;
    m_size += bytes;
    m_reserved -= bytes;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::WriteRaw(const void* data, size_t length) {
    if (length > m_size - m_len) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // Skipping memcpy at length 0 lets PutBytes and PutString pass a null pointer for an empty
    // value.
    if (length != 0) memcpy(m_buf + m_len, data, length);
    m_len += length;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::WriteUint(uint64_t value, size_t width) {
    uint8_t bytes[8];
    // Least significant byte first: 0x1234 at width 2 gives 0x34 0x12, and bytes above the width
    // are dropped.
    for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return WriteRaw(bytes, width);
}

CHIP_ERROR TLVWriter::WriteHeader(Tag tag, uint8_t element_type) {
    if (m_buf == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    // The tag is checked against m_container, which StartContainer and EndContainer keep current.
    if (!tag_allowed(m_container, tag)) return CHIP_ERROR_INVALID_TLV_TAG;
    // Nine bytes hold the worst case: the control byte, a 4-byte profile and a 4-byte tag number.
    uint8_t header[9];
    size_t n = 1;
    auto put = [&](uint64_t v, size_t w) {
        for (size_t i = 0; i < w; ++i) header[n++] = static_cast<uint8_t>(v >> (8 * i));
    };
    uint8_t control = kTagAnonymous;
    if (tag.kind == Tag::kContext) {
        // Context tag numbers take one byte on the wire, so larger numbers are rejected rather
        // than truncated.
        if (tag.number > 0xFF) return CHIP_ERROR_INVALID_TLV_TAG;
        control = kTagContext;
        put(tag.number, 1);
    } else if (tag.kind == Tag::kProfile && tag.profile == 0) {
        // Profile-0 tags use 2 bytes when the number fits and 4 otherwise; 0x12345 takes control 3
        // and four bytes.
        control = tag.number <= 0xFFFF ? kTagCommon2 : kTagCommon4;
        put(tag.number, tag.number <= 0xFFFF ? 2 : 4);
    } else if (tag.kind == Tag::kProfile) {
        // Other profiles write the 32-bit profile before the number, giving 6 or 8 tag bytes.
        control = tag.number <= 0xFFFF ? kTagFull6 : kTagFull8;
        put(tag.profile, 4);
        put(tag.number, tag.number <= 0xFFFF ? 2 : 4);
    }
    // Example: context tag 1 with a one-byte unsigned integer gives (1 << 5) | 0x04 = 0x24, then
    // 0x01, then the value byte.
    header[0] = static_cast<uint8_t>(control << 5 | element_type);
    return WriteRaw(header, n);
}

CHIP_ERROR TLVWriter::Put(Tag tag, uint64_t value) {
    // 300 needs 2 bytes, so the element type is 0x04 | 1 = 0x05, followed by 0x2C 0x01.
    const size_t width = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFFu ? 4 : 8;
    ReturnErrorOnFailure(WriteHeader(tag, static_cast<uint8_t>(kTLVType_UnsignedInteger | width_code(width))));
    return WriteUint(value, width);
}

CHIP_ERROR TLVWriter::Put(Tag tag, int64_t value) {
    size_t width = 8;
    // Width is chosen by signed range. -200 lies outside int8 but inside int16, so it takes width
    // 2 and writes 0x38 0xFF, the low two bytes of its 64-bit pattern.
    if (value >= INT8_MIN && value <= INT8_MAX) {
        width = 1;
    } else if (value >= INT16_MIN && value <= INT16_MAX) {
        width = 2;
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
        width = 4;
    }
    ReturnErrorOnFailure(WriteHeader(tag, static_cast<uint8_t>(kTLVType_SignedInteger | width_code(width))));
    return WriteUint(static_cast<uint64_t>(value), width);
}

CHIP_ERROR TLVWriter::PutBoolean(Tag tag, bool value) {
    // Booleans have no value bytes; the value is the element type's low bit, 0x08 for false and
    // 0x09 for true.
    return WriteHeader(tag, static_cast<uint8_t>(kTLVType_Boolean | (value ? 1 : 0)));
}

CHIP_ERROR TLVWriter::Put(Tag tag, float value) {
    uint32_t bits;
    // The IEEE bits are copied out with memcpy and written little-endian under element 0x0A. The
    // double overload uses 0x0B and 8 bytes.
    memcpy(&bits, &value, sizeof bits);
    ReturnErrorOnFailure(WriteHeader(tag, kTLVType_FloatingPointNumber));
    return WriteUint(bits, 4);
}

CHIP_ERROR TLVWriter::Put(Tag tag, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    ReturnErrorOnFailure(WriteHeader(tag, kTLVType_FloatingPointNumber | 1));
    return WriteUint(bits, 8);
}


CHIP_ERROR TLVWriter::PutBytes(Tag tag, const uint8_t* data, uint32_t length) {
    if (data == nullptr && length != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    // The length prefix takes the shortest of 1, 2 or 4 bytes. Because length is 32-bit, the
    // 8-byte form is never chosen.
    const size_t width = length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 4;
    ReturnErrorOnFailure(WriteHeader(tag, static_cast<uint8_t>(kTLVType_ByteString | width_code(width))));
    ReturnErrorOnFailure(WriteUint(length, width));
    return WriteRaw(data, length);
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text, uint32_t length) {
    if (text == nullptr && length != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    const size_t width = length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 4;
    ReturnErrorOnFailure(WriteHeader(tag, static_cast<uint8_t>(kTLVType_UTF8String | width_code(width))));
    ReturnErrorOnFailure(WriteUint(length, width));
    return WriteRaw(text, length);
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text) {
    if (text == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // The length comes from strlen, so the terminating NUL is not encoded.
    return PutString(tag, text, static_cast<uint32_t>(strlen(text)));
}

CHIP_ERROR TLVWriter::PutNull(Tag tag) { return WriteHeader(tag, kTLVType_Null); }

CHIP_ERROR TLVWriter::StartContainer(Tag tag, TLVType type, TLVType& outer) {
    if (!is_container(type)) return CHIP_ERROR_WRONG_TLV_TYPE;
    // The depth check runs before anything is written, so a refused container leaves the buffer
    // untouched.
    if (m_depth >= kMaxContainerDepth) return CHIP_ERROR_INVALID_ARGUMENT;
    ReturnErrorOnFailure(WriteHeader(tag, static_cast<uint8_t>(type)));
    // The caller keeps outer and hands it back to EndContainer. Until then, members are checked
    // against the new type.
    outer = m_container;
    m_container = type;
    ++m_depth;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::EndContainer(TLVType outer) {
    if (m_depth == 0) return CHIP_ERROR_INCORRECT_STATE;
    // The end marker bypasses the tag check. The enclosing container is restored only after the
    // marker is in the buffer.
    ReturnErrorOnFailure(WriteRaw(&kEndOfContainer, 1));
    m_container = outer;
    --m_depth;
    return CHIP_NO_ERROR;
}

// Only nesting is checked; the bytes already written stay, and GetLengthWritten reports their
// count.
CHIP_ERROR TLVWriter::Finalize() { return m_depth == 0 ? CHIP_NO_ERROR : CHIP_ERROR_TLV_CONTAINER_OPEN; }

CHIP_ERROR TLVWriter::CopyElement(Tag tag, TLVReader& reader) {
    // A reader not positioned on an element reports kTLVType_NotSpecified and lands in the default
    // case.
    const TLVType type = reader.GetType();
    switch (type) {
    case kTLVType_UnsignedInteger: {
        uint64_t v;
        ReturnErrorOnFailure(reader.Get(v));
        return Put(tag, v);
    }
    case kTLVType_SignedInteger: {
        int64_t v;
        ReturnErrorOnFailure(reader.Get(v));
        return Put(tag, v);
    }
    case kTLVType_Boolean: {
        bool v;
        ReturnErrorOnFailure(reader.Get(v));
        return PutBoolean(tag, v);
    }
    case kTLVType_FloatingPointNumber: {
        double v;
        ReturnErrorOnFailure(reader.Get(v));
        // The reader's width keeps the precision, so a 4-byte float is written back as 4 bytes.
        return reader.m_width == 4 ? Put(tag, static_cast<float>(v)) : Put(tag, v);
    }
    case kTLVType_UTF8String:
    case kTLVType_ByteString: {
        const uint8_t* data = nullptr;
        // The bytes are taken straight from the reader's buffer, which must stay valid until the
        // write returns.
        ReturnErrorOnFailure(reader.GetDataPtr(data));
        return type == kTLVType_ByteString
                   ? PutBytes(tag, data, reader.GetLength())
                   : PutString(tag, reinterpret_cast<const char*>(data), reader.GetLength());
    }
    case kTLVType_Null:
        return PutNull(tag);
    case kTLVType_Structure:
    case kTLVType_Array:
    case kTLVType_List: {
        // The given tag applies only to this outer element; each member keeps the tag the reader
        // reports for it.
        TLVType outer_w, outer_r;
        ReturnErrorOnFailure(StartContainer(tag, type, outer_w));
        ReturnErrorOnFailure(reader.EnterContainer(outer_r));
        // Recursion follows the nesting and stays bounded by kMaxContainerDepth, which both
        // StartContainer and EnterContainer enforce.
        CHIP_ERROR err;
        while ((err = reader.Next()) == CHIP_NO_ERROR) ReturnErrorOnFailure(CopyElement(reader.GetTag(), reader));
        // END_OF_TLV is the normal end of the members. Any other error returns with the writer's
        // container still open.
        if (err != CHIP_ERROR_END_OF_TLV) return err;
        ReturnErrorOnFailure(reader.ExitContainer(outer_r));
        return EndContainer(outer_w);
    }
    default:
        return CHIP_ERROR_WRONG_TLV_TYPE;
    }
}

// ---- reader

void TLVReader::Init(const uint8_t* data, size_t length) {
    *this = TLVReader();
    m_data = data;
    // A null buffer reads as empty: the first Next at top level returns CHIP_ERROR_END_OF_TLV.
    m_size = data == nullptr ? 0 : length;
}

CHIP_ERROR TLVReader::ReadUint(size_t width, uint64_t& value) {
    // m_pos never passes m_size, so this subtraction cannot wrap. Short input fails without moving
    // m_pos.
    if (width > m_size - m_pos) return CHIP_ERROR_TLV_UNDERRUN;
    value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(m_data[m_pos + i]) << (8 * i);
    m_pos += width;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Next() {
    // A container the caller did not enter is skipped whole, so Next lands on its following
    // sibling.
    if (m_entered) ReturnErrorOnFailure(Skip());
    // Once this container's end marker is read, every call returns END_OF_TLV until ExitContainer.
    if (m_at_end) return CHIP_ERROR_END_OF_TLV;
    // Cleared first so that a failure below leaves no stale type for the Get methods.
    m_type = kTLVType_NotSpecified;
    // Running out of bytes is a normal end only at top level; inside a container, it means the end
    // marker is missing.
    if (m_pos >= m_size) return m_depth == 0 ? CHIP_ERROR_END_OF_TLV : CHIP_ERROR_TLV_UNDERRUN;
    m_element_start = m_pos;
    const uint8_t control = m_data[m_pos++];
    const uint8_t tag_control = control >> 5;
    // Example: control byte 0x24 splits into tag control 1 (context) and element 0x04.
    const uint8_t element = control & 0x1F;
    if (element == kEndOfContainer) {
        if (tag_control != kTagAnonymous || m_depth == 0) return CHIP_ERROR_INVALID_TLV_ELEMENT;
        m_at_end = true;
        return CHIP_ERROR_END_OF_TLV;
    }
    uint64_t a = 0, b = 0;
    switch (tag_control) {
    case kTagAnonymous:
        m_tag = AnonymousTag();
        break;
    case kTagContext:
        ReturnErrorOnFailure(ReadUint(1, a));
        m_tag = ContextTag(static_cast<uint8_t>(a));
        break;
    case kTagCommon2:
    case kTagCommon4:
        ReturnErrorOnFailure(ReadUint(tag_control == kTagCommon2 ? 2 : 4, a));
        m_tag = CommonTag(static_cast<uint32_t>(a));
        break;
    case kTagFull6:
    case kTagFull8:
        ReturnErrorOnFailure(ReadUint(4, a));
        ReturnErrorOnFailure(ReadUint(tag_control == kTagFull6 ? 2 : 4, b));
        m_tag = ProfileTag(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
        break;
    default:
        return CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG;
    }
    // Same rule as the writer: an untagged structure member, or a tagged array member, is
    // rejected.
    if (!tag_allowed(m_container, m_tag)) return CHIP_ERROR_INVALID_TLV_TAG;

    // Size code from the low two bits: 0→1, 1→2, 2→4, 3→8 bytes. It serves integers and string
    // length prefixes.
    const size_t width = size_t{1} << (element & 3);
    if (element <= 0x07) {
        // Elements 0x00-0x03 are signed and 0x04-0x07 unsigned. Raw bytes are kept, and sign
        // extension waits for Get(int64_t&).
        m_type = element < 0x04 ? kTLVType_SignedInteger : kTLVType_UnsignedInteger;
        m_width = static_cast<uint8_t>(width);
        return ReadUint(width, m_value);
    }
    if (element == 0x08 || element == 0x09) {
        m_type = kTLVType_Boolean;
        m_value = element & 1;
        return CHIP_NO_ERROR;
    }
    if (element == 0x0A || element == 0x0B) {
        m_type = kTLVType_FloatingPointNumber;
        m_width = element == 0x0A ? 4 : 8;
        return ReadUint(m_width, m_value);
    }
    if (element >= 0x0C && element <= 0x13) {
        uint64_t length;
        ReturnErrorOnFailure(ReadUint(width, length));
        // The whole string must lie inside the buffer before m_pos moves past it. Only its start
        // is recorded; nothing is copied.
        if (length > m_size - m_pos) return CHIP_ERROR_TLV_UNDERRUN;
        m_type = element < 0x10 ? kTLVType_UTF8String : kTLVType_ByteString;
        m_length = static_cast<uint32_t>(length);
        m_value_pos = m_pos;
        m_pos += m_length;
        return CHIP_NO_ERROR;
    }
    if (element == kTLVType_Null) {
        m_type = kTLVType_Null;
        return CHIP_NO_ERROR;
    }
    if (element == kTLVType_Structure || element == kTLVType_Array || element == kTLVType_List) {
        m_type = static_cast<TLVType>(element);
        // The container is not entered here. m_entered lets EnterContainer enter it, or lets Next
        // and Skip pass over it.
        m_entered = true;
        return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_INVALID_TLV_ELEMENT;
}

CHIP_ERROR TLVReader::Next(TLVType type, Tag tag) {
    ReturnErrorOnFailure(Next());
    if (m_type != type) return CHIP_ERROR_WRONG_TLV_TYPE;
    if (m_tag != tag) return CHIP_ERROR_INVALID_TLV_TAG;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(uint64_t& value) const {
    if (m_type != kTLVType_UnsignedInteger) return CHIP_ERROR_WRONG_TLV_TYPE;
    value = m_value;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(int64_t& value) const {
    if (m_type != kTLVType_SignedInteger) return CHIP_ERROR_WRONG_TLV_TYPE;
    const unsigned shift = 64 - 8 * m_width;
    // The width's top bit is shifted up to bit 63 and back arithmetically. For width 2 and 0xFF38,
    // a shift of 48 gives 0xFF38000000000000, then -200.
    value = static_cast<int64_t>(m_value << shift) >> shift;
    return CHIP_NO_ERROR;
}

template <typename T>
static CHIP_ERROR narrow(const TLVReader& reader, T& value, uint64_t max) {
    uint64_t wide;
    ReturnErrorOnFailure(reader.Get(wide));
    // Too-large values fail rather than wrap; signed elements already fail in Get(uint64_t&) with
    // WRONG_TLV_TYPE.
    if (wide > max) return CHIP_ERROR_INVALID_INTEGER_VALUE;
    value = static_cast<T>(wide);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(uint32_t& value) const { return narrow(*this, value, UINT32_MAX); }
CHIP_ERROR TLVReader::Get(uint16_t& value) const { return narrow(*this, value, UINT16_MAX); }
CHIP_ERROR TLVReader::Get(uint8_t& value) const { return narrow(*this, value, UINT8_MAX); }

CHIP_ERROR TLVReader::Get(bool& value) const {
    if (m_type != kTLVType_Boolean) return CHIP_ERROR_WRONG_TLV_TYPE;
    value = m_value != 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(double& value) const {
    if (m_type != kTLVType_FloatingPointNumber) return CHIP_ERROR_WRONG_TLV_TYPE;
    if (m_width == 4) {
        float f;
        const uint32_t bits = static_cast<uint32_t>(m_value);
        memcpy(&f, &bits, sizeof f);
        value = f;
    } else {
        memcpy(&value, &m_value, sizeof value);
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetDataPtr(const uint8_t*& data) const {
    if (m_type != kTLVType_UTF8String && m_type != kTLVType_ByteString) return CHIP_ERROR_WRONG_TLV_TYPE;
    data = m_data + m_value_pos;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetBytes(uint8_t* buffer, uint32_t size) const {
    const uint8_t* data = nullptr;
    ReturnErrorOnFailure(GetDataPtr(data));
    // Copies exactly m_length bytes with no terminator; a smaller buffer fails before anything is
    // copied.
    if (m_length > size) return CHIP_ERROR_BUFFER_TOO_SMALL;
    if (m_length != 0) memcpy(buffer, data, m_length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::EnterContainer(TLVType& outer) {
    // Entering works only right after Next returned a container, and only once.
    if (!is_container(m_type) || !m_entered) return CHIP_ERROR_INCORRECT_STATE;
    // Deeper input is refused, which also bounds the recursion through Skip, ExitContainer and
    // Next.
    if (m_depth >= kMaxContainerDepth) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    outer = m_container;
    m_container = m_type;
    ++m_depth;
    m_entered = false;
    m_at_end = false;
    m_type = kTLVType_NotSpecified;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::SkipToEndOfContainer() {
    for (;;) {
        const CHIP_ERROR err = Next();
        if (err == CHIP_ERROR_END_OF_TLV) return CHIP_NO_ERROR;
        ReturnErrorOnFailure(err);
    }
}

CHIP_ERROR TLVReader::ExitContainer(TLVType outer) {
    if (m_depth == 0) return CHIP_ERROR_INCORRECT_STATE;
    // Unread members, nested containers included, are consumed up to this container's end marker.
    if (!m_at_end) ReturnErrorOnFailure(SkipToEndOfContainer());
    m_container = outer;
    --m_depth;
    // Clearing m_at_end lets the next Next read the sibling after this container in the outer one.
    m_at_end = false;
    m_entered = false;
    m_type = kTLVType_NotSpecified;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Skip() {
    // Next already passed over scalars and strings, so only an unentered container needs work.
    if (!m_entered) return CHIP_NO_ERROR;
    TLVType outer;
    ReturnErrorOnFailure(EnterContainer(outer));
    return ExitContainer(outer);
}

}  // namespace TLV
}  // namespace chip
