// The key-value store the stack persists its state through (the fabric table, access
// control, counters). Keys are short text; values are blobs of at most 64 KiB.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {

class PersistentStorageDelegate {
public:
    static constexpr size_t kKeyLengthMax = 32;

    // size: in, the room in buffer; out, the bytes read. A missing key gives
    // CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND; a value longer than the room gives
    // CHIP_ERROR_BUFFER_TOO_SMALL (the buffer then holds its first part).
    virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
    virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
    // A missing key gives CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND.
    virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;

protected:
    ~PersistentStorageDelegate() = default;
};

}  // namespace chip
