// Key-value store on the settings store (see the header).
#include "key_value_store.h"

#include <stdlib.h>
#include <string.h>

#include <matter/crypto/crypto.h>

#include "config_store.h"
#include "platform_manager.h"

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

using Internal::SilabsConfig;

namespace {
// The one store handed out by KeyValueStoreMgrImpl(); the persistent storage delegate's calls at
// the end of this file all go to it.
KeyValueStoreManagerImpl sInstance;
constexpr const char* kLogModule = "DeviceLayer";

// Settings key of a map slot: slot 0 is kConfigKey_KvsFirstKeySlot and slot 254 the last entry
// key. Map index and entry key move in step, which lets _Put and _Delete turn nvm3Key back into a
// slot by subtraction.
uint32_t SlotKey(size_t slot) { return SilabsConfig::kConfigKey_KvsFirstKeySlot + uint32_t(slot); }

// Key length, or 0 for a key that is empty or too long to be stored.
size_t KeyLength(const char* key) {
    // Counting stops at kMaxKeyLength + 1, so a 65-character key yields 65 and is rejected without
    // scanning the rest; a 64-character key is kept.
    size_t length = strnlen(key, KeyValueStoreManagerImpl::kMaxKeyLength + 1);
    return length > KeyValueStoreManagerImpl::kMaxKeyLength ? 0 : length;
}
}  // namespace

KeyValueStoreManagerImpl& KeyValueStoreMgrImpl() { return sInstance; }

// The hash is the first nonzero 16-bit little-endian word among overlapping byte pairs of the
// SHA-256 digest. Digest bytes 00 00 5A give 0 at i=0, then 0x5A00 at i=1. A zero slot marks a
// free one, so a zero word is passed over while a later pair is nonzero.
uint16_t KeyValueStoreManagerImpl::hashKvsKeyString(const char* key) {
    uint8_t digest[Crypto::kSHA256_Hash_Length];
    Crypto::Hash_SHA256(reinterpret_cast<const uint8_t*>(key), strlen(key), digest);
    for (size_t i = 0; i + 1 < sizeof(digest); i++) {
        uint16_t word = uint16_t(digest[i] | (digest[i + 1] << 8));
        if (word != 0) return word;
    }
    return 0;
}

bool KeyValueStoreManagerImpl::IsValidKvsNvm3Key(uint32_t key) {
    return key >= SilabsConfig::kConfigKey_KvsFirstKeySlot && key <= SilabsConfig::kConfigKey_KvsLastKeySlot;
}

// The settings store starts first and migrations run before the map is read, so the map is read in
// its current layout. A missing map leaves every slot free, as on a first start. KvsKeyMapCleanup
// then reconciles the map with the entries that actually exist.
CHIP_ERROR KeyValueStoreManagerImpl::Init() {
    ReturnErrorOnFailure(SilabsConfig::Init());
    Silabs::MigrationManager::GetMigrationInstance().applyMigrations();
    memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    size_t read = 0;
    CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                                      reinterpret_cast<uint8_t*>(mKvsKeyMap), sizeof(mKvsKeyMap), read);
    if (err == CHIP_ERROR_BUFFER_TOO_SMALL) {
        // A map of another size is no map of this layout: rebuild it from the entries.
        memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    } else if (err != CHIP_NO_ERROR && err != CHIP_ERROR_CONFIG_VALUE_NOT_FOUND) {
        return err;
    }
    KvsKeyMapCleanup();
    return CHIP_NO_ERROR;
}

// Checks every slot against the existence of its entry. Any corrections are written back once, at
// the end.
void KeyValueStoreManagerImpl::KvsKeyMapCleanup() {
    bool changed = false;
    for (size_t slot = 0; slot < kMaxEntries; slot++) {
        size_t size = 0;
        bool exists = SilabsConfig::ConfigValueExists(SlotKey(slot), size);
        if (mKvsKeyMap[slot] != 0 && !exists) {
            mKvsKeyMap[slot] = 0;
            changed = true;
        } else if (mKvsKeyMap[slot] == 0 && exists) {
            char name[kMaxKeyLength + 1] = {};
            size_t read = 0;
            // The key is taken from the entry itself: up to 65 bytes are read, and the key ends at
            // the first zero. Entry "b\0" + "2" gives read 3 and length 1, so the slot gets the
            // hash of "b". An empty key, or no zero within the bytes read, means this is not a
            // key-prefixed entry, and the slot stays free.
            SilabsConfig::ReadConfigValueBin(SlotKey(slot), reinterpret_cast<uint8_t*>(name), sizeof(name), read);
            size_t length = strnlen(name, read);
            if (length == 0 || length == read) continue;  // no key and separator: not an entry of ours
            mKvsKeyMap[slot] = hashKvsKeyString(name);
            changed = true;
        }
    }
    // One write covers all repairs; nothing is written when the map and the entries already agree.
    if (changed) ForceKeyMapSave();
}

CHIP_ERROR KeyValueStoreManagerImpl::ForceKeyMapSave() {
    return SilabsConfig::WriteConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                             reinterpret_cast<const uint8_t*>(mKvsKeyMap), sizeof(mKvsKeyMap));
}

// Scans all 255 slots, so an existing entry is preferred to a free slot seen earlier. With
// isSlotNeeded, the first zero slot is remembered and returned when no entry matches. Without it,
// no match gives VALUE_NOT_FOUND. Keys that are empty or longer than 64 characters are refused
// before any scan.
CHIP_ERROR KeyValueStoreManagerImpl::MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvm3Key,
                                                     bool isSlotNeeded) {
    size_t length = KeyLength(key);
    if (length == 0) return CHIP_ERROR_INVALID_ARGUMENT;
    bool haveFree = false;
    size_t freeSlot = 0;
    for (size_t slot = 0; slot < kMaxEntries; slot++) {
        if (mKvsKeyMap[slot] == hash) {
            // The stored key and its terminating zero: a longer or shorter key never matches.
            char stored[kMaxKeyLength + 1] = {};
            size_t read = 0;
            // Only length+1 bytes are read. For key "f/1", entry "f/12\0..." reads as "f/12", and
            // stored[3] is '2', not zero. For key "f/10", entry "f/1\0s..." reads 5 bytes, with
            // stored[4] nonzero and a memcmp mismatch at byte 3.
            CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(SlotKey(slot), reinterpret_cast<uint8_t*>(stored),
                                                              length + 1, read);
            // A hash with no entry is logged and skipped, and the scan goes on. Such a slot is
            // neither matched nor taken as free, since its map value is not zero.
            if (err == CHIP_ERROR_CONFIG_VALUE_NOT_FOUND) {
                Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error,
                                       "Key Hash with no associated NVM3 entry - potential Shadow key detected");
            } else if (read == length + 1 && stored[length] == '\0' && memcmp(stored, key, length) == 0) {
                nvm3Key = SlotKey(slot);
                return CHIP_NO_ERROR;
            }
        } else if (isSlotNeeded && !haveFree && mKvsKeyMap[slot] == 0) {
            haveFree = true;
            freeSlot = slot;
        }
    }
    if (!isSlotNeeded) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    // Every slot holds some hash and none matched: the put fails before anything is written.
    if (!haveFree) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    nvm3Key = SlotKey(freeSlot);
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                                          size_t offset_bytes) {
    if (key == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // Zeroed up front, so every early error reports 0 bytes read.
    if (read_bytes_size != nullptr) *read_bytes_size = 0;
    uint32_t nvm3Key = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hashKvsKeyString(key), nvm3Key, false));
    size_t stored = 0;
    if (!SilabsConfig::ConfigValueExists(nvm3Key, stored)) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    // The value starts after the key and its zero. For "acl/0" with a 10-byte value, the entry is
    // 16 bytes and valueStart is 6. Offsets 0 to 10 are accepted; 11 is refused before any read.
    size_t valueStart = strlen(key) + 1;
    if (offset_bytes > stored - valueStart) return CHIP_ERROR_INVALID_ARGUMENT;
    size_t read = 0;
    CHIP_ERROR err;
    if (value == nullptr || value_size == 0) {
        // Size query: nothing is copied.
        read = 0;
        // With no buffer, the result only says whether bytes remain past the offset:
        // BUFFER_TOO_SMALL if some do, success when the offset reaches the value's end.
        err = stored - valueStart - offset_bytes > 0 ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
    } else {
        err = SilabsConfig::ReadConfigValueBin(nvm3Key, static_cast<uint8_t*>(value), value_size, read,
                                               valueStart + offset_bytes);
    }
    if (read_bytes_size != nullptr) *read_bytes_size = read;
    // The settings store's not-found is turned into the persisted-storage code the stack's callers
    // test for.
    if (err == CHIP_ERROR_CONFIG_VALUE_NOT_FOUND) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    return err;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Put(const char* key, const void* value, size_t value_size) {
    if (key == nullptr || (value == nullptr && value_size != 0)) return CHIP_ERROR_INVALID_ARGUMENT;
    uint16_t hash = hashKvsKeyString(key);
    uint32_t nvm3Key = 0;
    // Finds the key's existing slot or the first free one. Nothing is written yet, so a refusal
    // here or in the size check below leaves the store untouched.
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hash, nvm3Key, true));
    size_t length = strlen(key);
    // An entry is the key, a zero, then the value: "acl/0" with a 10-byte value makes total 16.
    size_t total = length + 1 + value_size;
    if (total > 4092) return CHIP_ERROR_INVALID_ARGUMENT;  // the settings store's largest value
    uint8_t* buffer = static_cast<uint8_t*>(malloc(total));
    if (buffer == nullptr) return CHIP_ERROR_NO_MEMORY;
    memcpy(buffer, key, length);
    buffer[length] = 0;
    if (value_size > 0) memcpy(buffer + length + 1, value, value_size);
    // The entry is written before the map. A power cut between the two leaves an entry with no
    // hash, which KvsKeyMapCleanup restores at the next start.
    CHIP_ERROR err = SilabsConfig::WriteConfigValueBin(nvm3Key, buffer, total);
    free(buffer);
    ReturnErrorOnFailure(err);
    size_t slot = nvm3Key - SilabsConfig::kConfigKey_KvsFirstKeySlot;
    // Overwriting an existing key keeps its slot and hash, so the map is saved only when a new
    // slot is taken.
    if (mKvsKeyMap[slot] != hash) {
        mKvsKeyMap[slot] = hash;
        err = ForceKeyMapSave();
        if (!err.IsSuccess()) {
            // Not stored after all: the entry goes, so a restart does not bring it back.
            mKvsKeyMap[slot] = 0;
            SilabsConfig::ClearConfigValue(nvm3Key);
        }
    }
    return err;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Delete(const char* key) {
    if (key == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    uint32_t nvm3Key = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hashKvsKeyString(key), nvm3Key, false));
    // If the clear fails, this returns before the slot is touched, so map and entry still agree.
    ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(nvm3Key));
    mKvsKeyMap[nvm3Key - SilabsConfig::kConfigKey_KvsFirstKeySlot] = 0;
    return ForceKeyMapSave();
}

void KeyValueStoreManagerImpl::ErasePartition() {
    // Clears the map record and every entry key up to the last slot, ignoring each result. A later
    // Init then finds no map and starts with all slots free.
    for (uint32_t key = SilabsConfig::kConfigKey_KvsStringKeyMap; key <= SilabsConfig::kConfigKey_KvsLastKeySlot; key++) {
        SilabsConfig::ClearConfigValue(key);
    }
    memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
}

// Rewrites entries in place: old name i with an existing entry i becomes entry i holding the name,
// a zero and the old value, and slot i gets its hash. Name "f/1" with a 10-byte value becomes a
// 14-byte entry. The map is saved at its new 510-byte size, so a later run stops at the size
// check.
void KeyValueStoreManagerImpl::KvsMapMigration() {
    // The earlier layout: 120 key names of 33 bytes at 0x87500, entry i holding the bare value.
    constexpr size_t kOldCount = 120, kOldNameSize = 33, kOldMapSize = kOldCount * kOldNameSize;
    size_t stored = 0;
    if (!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_KvsStringKeyMap, stored)) return;
    // Only a map of exactly 120 × 33 = 3960 bytes is treated as the old layout.
    if (stored != kOldMapSize) return;  // already this layout
    uint8_t* names = static_cast<uint8_t*>(malloc(kOldMapSize));
    if (names == nullptr) return;
    size_t read = 0;
    if (!SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap, names, kOldMapSize, read)
             .IsSuccess()) {
        Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error,
                               "Migration failed ! Kvs Key map could not be recovered %lx", (unsigned long)0xAC);
        free(names);
        // Without the old map, names cannot be tied to entries, so all store contents are dropped.
        ErasePartition();
        return;
    }
    memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    for (size_t i = 0; i < kOldCount; i++) {
        // The 34-byte buffer keeps a terminating zero after a name that fills its whole 33-byte
        // field.
        char name[kOldNameSize + 1] = {};
        memcpy(name, names + i * kOldNameSize, kOldNameSize);
        size_t nameLength = strlen(name);
        size_t valueSize = 0;
        if (nameLength == 0 || !SilabsConfig::ConfigValueExists(SlotKey(i), valueSize)) continue;
        uint8_t* entry = static_cast<uint8_t*>(malloc(nameLength + 1 + valueSize));
        // A failed allocation, read or write skips only this name; its slot stays zero.
        if (entry == nullptr) continue;
        memcpy(entry, name, nameLength + 1);
        size_t got = 0;
        if (SilabsConfig::ReadConfigValueBin(SlotKey(i), entry + nameLength + 1, valueSize, got).IsSuccess() &&
            SilabsConfig::WriteConfigValueBin(SlotKey(i), entry, nameLength + 1 + got).IsSuccess()) {
            mKvsKeyMap[i] = hashKvsKeyString(name);
        }
        free(entry);
    }
    free(names);
    ForceKeyMapSave();
}

// size holds the buffer's room on entry and is set to the bytes read only on success; on any error
// it keeps the caller's value.
CHIP_ERROR KvsPersistentStorageDelegate::SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) {
    size_t read = 0;
    CHIP_ERROR err = KeyValueStoreMgrImpl()._Get(key, buffer, size, &read);
    if (err.IsSuccess()) size = uint16_t(read);
    return err;
}

CHIP_ERROR KvsPersistentStorageDelegate::SyncSetKeyValue(const char* key, const void* value, uint16_t size) {
    return KeyValueStoreMgrImpl()._Put(key, value, size);
}

CHIP_ERROR KvsPersistentStorageDelegate::SyncDeleteKeyValue(const char* key) { return KeyValueStoreMgrImpl()._Delete(key); }

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip
