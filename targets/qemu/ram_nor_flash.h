// RAM that behaves as NOR flash for the qemu board: erased bytes read 0xFF, programming only
// clears bits, erasing works on whole sectors. Erased on first use; lasts until the next reset.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

enum class RamFlashResult { Ok, OutOfRange, Unaligned };

template <uint32_t Size, uint32_t SectorSize>
class RamNorFlash {
public:
    static_assert(Size % SectorSize == 0, "whole sectors");
    static constexpr uint32_t kSize = Size;
    static constexpr uint32_t kSectorSize = SectorSize;

    // data may be null only when length is 0.
    RamFlashResult read(uint32_t offset, void* data, size_t length) {
        if (!in_region(offset, length)) return RamFlashResult::OutOfRange;
        if (length > 0) memcpy(data, bytes() + offset, length);
        return RamFlashResult::Ok;
    }

    RamFlashResult program(uint32_t offset, const void* data, size_t length) {
        if (!in_region(offset, length)) return RamFlashResult::OutOfRange;
        uint8_t* target = bytes() + offset;
        const uint8_t* source = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < length; ++i) target[i] &= source[i];
        return RamFlashResult::Ok;
    }

    // Erases length bytes from offset; both must fall on sector boundaries.
    RamFlashResult erase(uint32_t offset, size_t length) {
        if (!in_region(offset, length)) return RamFlashResult::OutOfRange;
        if (offset % SectorSize != 0 || length % SectorSize != 0) return RamFlashResult::Unaligned;
        memset(bytes() + offset, 0xFF, length);
        return RamFlashResult::Ok;
    }

private:
    static bool in_region(uint32_t offset, size_t length) {
        return offset <= Size && length <= Size - offset;
    }

    uint8_t* bytes() {
        if (!erased_) {
            memset(region_, 0xFF, sizeof region_);
            erased_ = true;
        }
        return region_;
    }

    uint8_t region_[Size];
    bool erased_ = false;
};
