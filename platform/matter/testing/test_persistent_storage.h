// Tests only: a PersistentStorageDelegate in memory, with a switch to make writes fail (a full
// or broken store) and direct access to the stored bytes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <string.h>

#include <matter/core/persistent_storage_delegate.h>

namespace chip {

class TestPersistentStorageDelegate : public PersistentStorageDelegate {
public:
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        if (key == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
        auto it = values.find(key);
        if (it == values.end()) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        const size_t n = it->second.size();
        if (n > size) {
            if (size != 0) memcpy(buffer, it->second.data(), size);
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        }
        if (n != 0) memcpy(buffer, it->second.data(), n);
        size = static_cast<uint16_t>(n);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        if (key == nullptr || strlen(key) > kKeyLengthMax) return CHIP_ERROR_INVALID_ARGUMENT;
        if (writesLeft == 0) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        if (writesLeft > 0) --writesLeft;
        const uint8_t* bytes = static_cast<const uint8_t*>(value);
        values[key] = std::vector<uint8_t>(bytes, bytes + size);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        if (key == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
        if (writesLeft == 0) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        if (writesLeft > 0) --writesLeft;
        return values.erase(key) ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    bool Has(const std::string& key) const { return values.count(key) != 0; }

    std::map<std::string, std::vector<uint8_t>> values;
    // Writes and deletes still allowed; -1 for no limit. 0 makes them fail.
    int writesLeft = -1;
};

}  // namespace chip
