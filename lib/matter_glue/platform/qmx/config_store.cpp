// Configuration store on the settings store, and the layout migrations.
#include "config_store.h"

#include <string.h>

#include <services/nvm/nvm.h>
#include <vemo/core/record.h>

#include "key_value_store.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

namespace {
// Maps the Matter configuration API onto the settings store, where every value is a keyed record.
// Fixed-size numbers are stored as their raw bytes, strings without a terminator, and counters
// through the store's own counter calls. All access goes through Store(), which opens the
// settings-store record on first use and caches the handle in sNvm; Init only forces that first
// open. Reads check the key range and the stored size before touching the caller's output.
// MigrationManager runs the numbered migration table and records the highest number applied, so
// each migration runs once per device.
Nvm* sNvm = nullptr;

Nvm* Store() {
    if (sNvm == nullptr) sNvm = static_cast<Nvm*>(vemo_record_open(RECORD_NVM));
    return sNvm;
}
}  // namespace

CHIP_ERROR SilabsConfig::Init() {
    Store();
    return CHIP_NO_ERROR;
}

bool SilabsConfig::ValidConfigKey(uint32_t key) {
    // Accepts the Matter band 0x87200 to 0x876FF inclusive, plus any key below 0x10000.
    return (key >= kMinConfigKey_MatterConfig && key <= kMaxConfigKey_MatterConfig) || key < 0x10000;
}

bool SilabsConfig::ConfigValueExists(uint32_t key) { return nvm_exists(Store(), key, nullptr); }

bool SilabsConfig::ConfigValueExists(uint32_t key, size_t& size) { return nvm_exists(Store(), key, &size); }

template <typename T>
CHIP_ERROR SilabsConfig::ReadFixed(uint32_t key, T& val) {
    size_t size = 0;
    if (!ValidConfigKey(key) || !ConfigValueExists(key, size)) return CHIP_ERROR_CONFIG_VALUE_NOT_FOUND;
    // The stored size must match the type exactly: a 2-byte record read as uint32_t gives
    // CHIP_ERROR_INVALID_ARGUMENT, not a widened value.
    if (size != sizeof(T)) return CHIP_ERROR_INVALID_ARGUMENT;
    // Read into a local first, so val is left unchanged on every failure.
    T value;
    if (!nvm_read(Store(), key, &value, sizeof(T))) return CHIP_ERROR_INTERNAL;
    val = value;
    return CHIP_NO_ERROR;
}

template <typename T>
CHIP_ERROR SilabsConfig::WriteFixed(uint32_t key, T val) {
    if (!ValidConfigKey(key)) return CHIP_ERROR_CONFIG_VALUE_NOT_FOUND;
    return nvm_write(Store(), key, &val, sizeof(T)) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::ReadConfigValue(uint32_t key, bool& val) { return ReadFixed(key, val); }
CHIP_ERROR SilabsConfig::ReadConfigValue(uint32_t key, uint16_t& val) { return ReadFixed(key, val); }
CHIP_ERROR SilabsConfig::ReadConfigValue(uint32_t key, uint32_t& val) { return ReadFixed(key, val); }
CHIP_ERROR SilabsConfig::ReadConfigValue(uint32_t key, uint64_t& val) { return ReadFixed(key, val); }
CHIP_ERROR SilabsConfig::WriteConfigValue(uint32_t key, bool val) { return WriteFixed(key, val); }
CHIP_ERROR SilabsConfig::WriteConfigValue(uint32_t key, uint16_t val) { return WriteFixed(key, val); }
CHIP_ERROR SilabsConfig::WriteConfigValue(uint32_t key, uint32_t val) { return WriteFixed(key, val); }
CHIP_ERROR SilabsConfig::WriteConfigValue(uint32_t key, uint64_t val) { return WriteFixed(key, val); }

CHIP_ERROR SilabsConfig::ReadConfigValueStr(uint32_t key, char* buf, size_t bufSize, size_t& outLen) {
    outLen = 0;
    size_t size = 0;
    if (!ValidConfigKey(key) || !ConfigValueExists(key, size)) return CHIP_ERROR_CONFIG_VALUE_NOT_FOUND;
    // A stored string is never zero bytes long, because an empty string is written as one '\0'
    // byte.
    if (size == 0) return CHIP_ERROR_INVALID_STRING_LENGTH;
    if (buf != nullptr) {
        // The terminator needs one byte beyond the value: a 5-byte value needs bufSize of at least
        // 6.
        if (size >= bufSize) return CHIP_ERROR_BUFFER_TOO_SMALL;
        if (!nvm_read(Store(), key, buf, size)) return CHIP_ERROR_INTERNAL;
        buf[size] = '\0';
        // A single stored '\0' is the empty-string marker and reports length 0.
        outLen = (size == 1 && buf[0] == '\0') ? 0 : size;
        return CHIP_NO_ERROR;
    }
    // With no buffer this is a length query; two or more bytes cannot be the empty marker, so the
    // size is the length.
    if (size >= 2) {
        outLen = size;
        return CHIP_NO_ERROR;
    }
    // A 1-byte value is either a one-character string or the empty marker, so that byte must be
    // read to tell them apart.
    char byte = 0;
    if (!nvm_read(Store(), key, &byte, 1)) return CHIP_ERROR_INTERNAL;
    outLen = byte == '\0' ? 0 : 1;
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::WriteConfigValueStr(uint32_t key, const char* str, size_t strLen) {
    if (!ValidConfigKey(key)) return CHIP_ERROR_CONFIG_VALUE_NOT_FOUND;
    // A null string writes nothing and still reports success.
    if (str == nullptr) return CHIP_NO_ERROR;
    if (strLen == 0) strLen = strlen(str);
    static const char kEmpty = '\0';
    // An empty string is stored as one '\0' byte, which ReadConfigValueStr reads back as length 0.
    if (strLen == 0) return nvm_write(Store(), key, &kEmpty, 1) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
    return nvm_write(Store(), key, str, strLen) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::ReadConfigValueBin(uint32_t key, uint8_t* buf, size_t bufSize, size_t& outLen,
                                            size_t offset) {
    outLen = 0;
    size_t size = 0;
    if (!ValidConfigKey(key) || !ConfigValueExists(key, size)) return CHIP_ERROR_CONFIG_VALUE_NOT_FOUND;
    // A null buffer only tests that the key exists and leaves outLen at 0.
    if (buf == nullptr) return CHIP_NO_ERROR;
    if (offset > size) return CHIP_ERROR_INVALID_ARGUMENT;  // never read before the value
    size_t left = size - offset;
    // Reads the window at offset, clipped to the buffer: a 10-byte value with offset 4 and bufSize
    // 4 gives left 6 and take 4, so outLen is 4 with CHIP_ERROR_BUFFER_TOO_SMALL, and the caller
    // can go on at offset 8.
    size_t take = left <= bufSize ? left : bufSize;
    // offset equal to size gives take 0, which skips the store call and returns success with
    // outLen 0.
    if (take > 0 && !nvm_read_partial(Store(), key, buf, offset, take)) return CHIP_ERROR_INTERNAL;
    outLen = take;
    return left <= bufSize ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueBin(uint32_t key, const uint8_t* data, size_t dataLen) {
    if (!ValidConfigKey(key)) return CHIP_ERROR_CONFIG_VALUE_NOT_FOUND;
    // A null pointer is refused even with length 0: the settings store writes from a pointer.
    if (data == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    return nvm_write(Store(), key, data, dataLen) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::ReadConfigValueCounter(uint8_t index, uint32_t& value) {
    // Counter keys run from 0x87400 to 0x874FF for indices 0 to 255, all inside the Matter band.
    uint32_t key = kConfigKey_CounterBase + index;
    if (!ValidConfigKey(key) || !ConfigValueExists(key)) return CHIP_ERROR_CONFIG_VALUE_NOT_FOUND;
    return nvm_read_counter(Store(), key, &value) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueCounter(uint8_t index, uint32_t value) {
    uint32_t key = kConfigKey_CounterBase + index;
    if (!ValidConfigKey(key)) return CHIP_ERROR_CONFIG_VALUE_NOT_FOUND;
    return nvm_write_counter(Store(), key, value) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::ClearConfigValue(uint32_t key) {
    // An absent key counts as already cleared, so clearing twice succeeds.
    if (!ConfigValueExists(key)) return CHIP_NO_ERROR;
    return nvm_delete(Store(), key) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::FactoryResetConfig() {
    // Clears 0x87300 to 0x87322 inclusive, which takes in the boot count and operational hours;
    // the hardware version, counters, migration counter and key-value map keys lie outside this
    // range and survive. The loop stops at the first failing delete.
    for (uint32_t key = kConfigKey_FactoryResetFirst; key <= kConfigKey_FactoryResetLast; key++) {
        ReturnErrorOnFailure(ClearConfigValue(key));
    }
    return CHIP_NO_ERROR;
}

}  // namespace Internal

namespace Silabs {

using Internal::SilabsConfig;

namespace {
void MigrateDacProvider() {
    // Moves 0x87321 to 0x87328 down to 0x87220 to 0x87227. Because this runs before migration 3,
    // 0x87321 (kConfigKey_BootCount) is emptied before the boot count is written there.
    for (uint32_t i = 0; i < 8; i++) MigrationManager::MigrateUint32(0x87321 + i, 0x87220 + i);
}
void MigrateCounterConfigs() {
    // 0x87400 is counter index 0, whose value becomes the boot count.
    MigrationManager::MigrateUint32(0x87400, SilabsConfig::kConfigKey_BootCount);
    MigrationManager::MigrateUint32(0x87401, SilabsConfig::kConfigKey_TotalOperationalHours);
}
void MigrateHardwareVersion() { MigrationManager::MigrateUint16(0x87308, SilabsConfig::kConfigKey_HardwareVersion); }

struct Migration {
    uint32_t number;
    void (*run)();
};
constexpr Migration migrationTable[] = {
    {1, MigrateKvsMap},
    {2, MigrateDacProvider},
    {3, MigrateCounterConfigs},
    {4, MigrateHardwareVersion},
};
}  // namespace

MigrationManager& MigrationManager::GetMigrationInstance() {
    static MigrationManager instance;
    return instance;
}

// A missing or unreadable counter leaves last at 0, so every migration runs. Worked case: last 2
// runs migrations 3 and 4 and stores 4. A migration returns nothing, so the counter advances once
// it has run.
void MigrationManager::applyMigrations() {
    uint32_t last = 0;
    SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, last);
    uint32_t highest = last;
    for (const Migration& migration : migrationTable) {
        if (migration.number > last) {
            migration.run();
            if (migration.number > highest) highest = migration.number;
        }
    }
    SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter, highest);
}

CHIP_ERROR MigrationManager::MigrateUint16(uint32_t oldKey, uint32_t newKey) {
    // Writes the new key before clearing the old one, so an interrupted move leaves the old value
    // to copy again; a finished move finds no old key and does nothing.
    if (!SilabsConfig::ConfigValueExists(oldKey)) return CHIP_NO_ERROR;
    uint16_t value = 0;
    ReturnErrorOnFailure(SilabsConfig::ReadConfigValue(oldKey, value));
    ReturnErrorOnFailure(SilabsConfig::WriteConfigValue(newKey, value));
    return SilabsConfig::ClearConfigValue(oldKey);
}

CHIP_ERROR MigrationManager::MigrateUint32(uint32_t oldKey, uint32_t newKey) {
    if (!SilabsConfig::ConfigValueExists(oldKey)) return CHIP_NO_ERROR;
    uint32_t value = 0;
    ReturnErrorOnFailure(SilabsConfig::ReadConfigValue(oldKey, value));
    ReturnErrorOnFailure(SilabsConfig::WriteConfigValue(newKey, value));
    return SilabsConfig::ClearConfigValue(oldKey);
}

void MigrateKvsMap() { PersistedStorage::KeyValueStoreMgrImpl().KvsMapMigration(); }

}  // namespace Silabs
}  // namespace DeviceLayer
}  // namespace chip
