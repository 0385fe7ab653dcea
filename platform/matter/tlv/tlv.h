// Matter TLV: the tag-length-value encoding of every Matter payload. The writer fills a
// caller's buffer and the reader walks one without copying; neither allocates. The reader
// takes network input: every length is checked against what is left before it is used.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {
namespace TLV {

enum TLVType : int8_t {
    kTLVType_NotSpecified = -1,
    kTLVType_SignedInteger = 0x00,
    kTLVType_UnsignedInteger = 0x04,
    kTLVType_Boolean = 0x08,
    kTLVType_FloatingPointNumber = 0x0A,
    kTLVType_UTF8String = 0x0C,
    kTLVType_ByteString = 0x10,
    kTLVType_Null = 0x14,
    kTLVType_Structure = 0x15,
    kTLVType_Array = 0x16,
    kTLVType_List = 0x17,
};

// A tag: anonymous, context-specific (0-255) or a profile tag (vendor and profile number,
// 0 for the common profile, with a 16- or 32-bit tag number).
struct Tag {
    enum Kind : uint8_t { kAnonymous, kContext, kProfile };
    Kind kind = kAnonymous;
    uint32_t profile = 0;  // vendor id << 16 | profile number; 32-bit little-endian on the wire
    uint32_t number = 0;
    constexpr bool operator==(const Tag& o) const {
        return kind == o.kind && profile == o.profile && number == o.number;
    }
    constexpr bool operator!=(const Tag& o) const { return !(*this == o); }
};

constexpr Tag AnonymousTag() { return Tag{}; }
constexpr Tag ContextTag(uint8_t number) { return Tag{Tag::kContext, 0, number}; }
constexpr Tag CommonTag(uint32_t number) { return Tag{Tag::kProfile, 0, number}; }
constexpr Tag ProfileTag(uint32_t profile, uint32_t number) { return Tag{Tag::kProfile, profile, number}; }
constexpr bool IsContextTag(const Tag& tag) { return tag.kind == Tag::kContext; }
constexpr uint32_t TagNumFromTag(const Tag& tag) { return tag.number; }

// Deepest container nesting the reader and writer accept.
constexpr uint8_t kMaxContainerDepth = 16;

class TLVWriter {
public:
    void Init(uint8_t* buffer, size_t size);
    // Integers take the shortest width that holds the value.
    CHIP_ERROR Put(Tag tag, uint64_t value);
    CHIP_ERROR Put(Tag tag, int64_t value);
    CHIP_ERROR Put(Tag tag, uint32_t value) { return Put(tag, static_cast<uint64_t>(value)); }
    CHIP_ERROR Put(Tag tag, uint16_t value) { return Put(tag, static_cast<uint64_t>(value)); }
    CHIP_ERROR Put(Tag tag, uint8_t value) { return Put(tag, static_cast<uint64_t>(value)); }
    CHIP_ERROR Put(Tag tag, int32_t value) { return Put(tag, static_cast<int64_t>(value)); }
    CHIP_ERROR Put(Tag tag, int16_t value) { return Put(tag, static_cast<int64_t>(value)); }
    CHIP_ERROR Put(Tag tag, int8_t value) { return Put(tag, static_cast<int64_t>(value)); }
    CHIP_ERROR PutBoolean(Tag tag, bool value);
    CHIP_ERROR Put(Tag tag, float value);
    CHIP_ERROR Put(Tag tag, double value);
    CHIP_ERROR PutBytes(Tag tag, const uint8_t* data, uint32_t length);
    CHIP_ERROR PutString(Tag tag, const char* text, uint32_t length);
    CHIP_ERROR PutString(Tag tag, const char* text);
    CHIP_ERROR PutNull(Tag tag);
    // Opens a structure, array or list; outer receives the enclosing container's type.
    CHIP_ERROR StartContainer(Tag tag, TLVType type, TLVType& outer);
    CHIP_ERROR EndContainer(TLVType outer);
    // Copies one whole element (with its containers) from a reader positioned on it.
    CHIP_ERROR CopyElement(Tag tag, class TLVReader& reader);
    // Checks that every container was closed.
    CHIP_ERROR Finalize();
    size_t GetLengthWritten() const { return m_len; }
    // Holds back the last bytes of the buffer (room for closing what is open), and gives
    // them back.
    CHIP_ERROR ReserveBuffer(size_t bytes);
    CHIP_ERROR UnreserveBuffer(size_t bytes);

private:
    CHIP_ERROR WriteHeader(Tag tag, uint8_t element_type);
    CHIP_ERROR WriteRaw(const void* data, size_t length);
    CHIP_ERROR WriteUint(uint64_t value, size_t width);

    uint8_t* m_buf = nullptr;
    size_t m_size = 0;
    size_t m_len = 0;
    size_t m_reserved = 0;
    TLVType m_container = kTLVType_NotSpecified;
    uint8_t m_depth = 0;
};

class TLVReader {
public:
    void Init(const uint8_t* data, size_t length);
    // Moves to the next element of the current container: CHIP_ERROR_END_OF_TLV at its end.
    CHIP_ERROR Next();
    // Next, then checks the element's type and tag.
    CHIP_ERROR Next(TLVType type, Tag tag);
    TLVType GetType() const { return m_type; }
    Tag GetTag() const { return m_tag; }
    // Bytes of a string's value.
    uint32_t GetLength() const { return m_type == kTLVType_UTF8String || m_type == kTLVType_ByteString ? m_length : 0; }
    CHIP_ERROR Get(uint64_t& value) const;
    CHIP_ERROR Get(int64_t& value) const;
    CHIP_ERROR Get(uint32_t& value) const;
    CHIP_ERROR Get(uint16_t& value) const;
    CHIP_ERROR Get(uint8_t& value) const;
    CHIP_ERROR Get(bool& value) const;
    CHIP_ERROR Get(double& value) const;
    // Points at a string's bytes inside the reader's buffer (valid while it is).
    CHIP_ERROR GetDataPtr(const uint8_t*& data) const;
    CHIP_ERROR GetBytes(uint8_t* buffer, uint32_t size) const;
    CHIP_ERROR EnterContainer(TLVType& outer);
    // Skips what is left of the container and leaves it.
    CHIP_ERROR ExitContainer(TLVType outer);
    TLVType GetContainerType() const { return m_container; }
    // Bytes consumed so far (the end of the current element once it was read).
    size_t GetLengthRead() const { return m_pos; }
    // Start of the current element's header in the buffer, and its total length in bytes
    // (containers included) once Skip has run over it.
    size_t GetElementStart() const { return m_element_start; }
    // Moves past the current element (a whole container, when it is one).
    CHIP_ERROR Skip();

private:
    friend class TLVWriter;
    CHIP_ERROR ReadUint(size_t width, uint64_t& value);
    CHIP_ERROR SkipToEndOfContainer();

    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
    size_t m_element_start = 0;
    TLVType m_type = kTLVType_NotSpecified;
    Tag m_tag;
    uint8_t m_width = 0;       // integer or float width in bytes
    uint64_t m_value = 0;      // integer, boolean or float bits
    uint32_t m_length = 0;     // string length
    size_t m_value_pos = 0;    // where a string's bytes start
    TLVType m_container = kTLVType_NotSpecified;
    uint8_t m_depth = 0;
    bool m_entered = false;    // the current element is a container not yet entered
    bool m_at_end = false;     // the end-of-container of the current container was read
};

}  // namespace TLV
}  // namespace chip
