// Views of bytes owned elsewhere: ByteSpan (read) and MutableByteSpan (a caller's buffer
// whose length shrinks to what was written).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <matter/core/chip_error.h>

namespace chip {

class ByteSpan {
public:
    constexpr ByteSpan() = default;
    constexpr ByteSpan(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    template <size_t N>
    constexpr ByteSpan(const uint8_t (&array)[N]) : m_data(array), m_size(N) {}
    constexpr const uint8_t* data() const { return m_data; }
    constexpr size_t size() const { return m_size; }
    constexpr bool empty() const { return m_size == 0; }
    bool data_equal(const ByteSpan& other) const {
        return m_size == other.m_size && (m_size == 0 || memcmp(m_data, other.m_data, m_size) == 0);
    }

private:
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

class MutableByteSpan {
public:
    constexpr MutableByteSpan() = default;
    constexpr MutableByteSpan(uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    template <size_t N>
    constexpr MutableByteSpan(uint8_t (&array)[N]) : m_data(array), m_size(N) {}
    constexpr uint8_t* data() const { return m_data; }
    constexpr size_t size() const { return m_size; }
    constexpr bool empty() const { return m_size == 0; }
    // Shrinks the view to its first `size` bytes (never grows it).
    void reduce_size(size_t size) {
        if (size < m_size) m_size = size;
    }
    operator ByteSpan() const { return ByteSpan(m_data, m_size); }

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

// Copies from into to and shrinks to to the copied length; BUFFER_TOO_SMALL (to unchanged)
// when it does not fit.
inline CHIP_ERROR CopySpanToMutableSpan(const ByteSpan& from, MutableByteSpan& to) {
    if (from.size() > to.size()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    if (from.size() != 0) memcpy(to.data(), from.data(), from.size());
    to.reduce_size(from.size());
    return CHIP_NO_ERROR;
}

}  // namespace chip
