// The Matter key-value store: string keys to blobs, in 255 settings entries (0x87501-0x875FF)
// and a map of 16-bit key hashes (0x87500). An entry holds the key, a zero byte and the value,
// so a key matches only an entry of its own length. Matter thread, under the stack lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/core/persistent_storage_delegate.h>

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

class KeyValueStoreManagerImpl {
public:
    static constexpr size_t kMaxEntries = 255;
    static constexpr size_t kMaxKeyLength = 64;

    CHIP_ERROR Init();
    CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size = nullptr,
                    size_t offset_bytes = 0);
    CHIP_ERROR _Put(const char* key, const void* value, size_t value_size);
    CHIP_ERROR _Delete(const char* key);
    void ErasePartition();

    static uint16_t hashKvsKeyString(const char* key);
    static bool IsValidKvsNvm3Key(uint32_t key);
    CHIP_ERROR MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvm3Key, bool isSlotNeeded);
    // Writes the map now. Every change of a slot is written at once, so that an entry a caller
    // was told is stored is still found after a power cut.
    CHIP_ERROR ForceKeyMapSave();
    // Start-up repair: clears slots whose entry is gone and restores slots of entries that a
    // power cut left without one.
    void KvsKeyMapCleanup();
    void KvsMapMigration();

private:
    uint16_t mKvsKeyMap[kMaxEntries] = {};
};

KeyValueStoreManagerImpl& KeyValueStoreMgrImpl();

// The stack's persistent storage (fabrics, access control, counters) over this store.
class KvsPersistentStorageDelegate : public PersistentStorageDelegate {
public:
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override;
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override;
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override;
};

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip
