// The Matter configuration store: numbered values in the settings store's Matter band
// (0x87200-0x876FF, and every key below 0x10000). Matter thread, under the stack lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {
namespace DeviceLayer {
namespace Internal {

// Declares the numbered keys of the Matter configuration store and static typed accessors over the
// settings store. The migration manager converts older layouts into these keys and keeps its
// progress under kConfigKey_MigrationCounter.
class SilabsConfig {
public:
    static constexpr uint32_t kMinConfigKey_MatterConfig = 0x87200;
    static constexpr uint32_t kMaxConfigKey_MatterConfig = 0x876FF;
    static constexpr uint32_t kConfigKey_HardwareVersion = 0x87218;
    // Start of the range FactoryResetConfig deletes, inclusive up to kConfigKey_FactoryResetLast.
    static constexpr uint32_t kConfigKey_FactoryResetFirst = 0x87300;
    static constexpr uint32_t kConfigKey_BootCount = 0x87321;
    static constexpr uint32_t kConfigKey_TotalOperationalHours = 0x87322;
    static constexpr uint32_t kConfigKey_FactoryResetLast = 0x87322;
    // Counter index i lives at this base plus i.
    static constexpr uint32_t kConfigKey_CounterBase = 0x87400;
    static constexpr uint32_t kConfigKey_MigrationCounter = 0x87403;
    static constexpr uint32_t kConfigKey_KvsStringKeyMap = 0x87500;
    // Slots from kConfigKey_KvsFirstKeySlot to kConfigKey_KvsLastKeySlot inclusive, 255 keys after
    // the map at 0x87500.
    static constexpr uint32_t kConfigKey_KvsFirstKeySlot = 0x87501;
    static constexpr uint32_t kConfigKey_KvsLastKeySlot = 0x875FF;

    static CHIP_ERROR Init();
    static bool ValidConfigKey(uint32_t key);
    static bool ConfigValueExists(uint32_t key);
    static bool ConfigValueExists(uint32_t key, size_t& size);

    static CHIP_ERROR ReadConfigValue(uint32_t key, bool& val);
    static CHIP_ERROR ReadConfigValue(uint32_t key, uint16_t& val);
    static CHIP_ERROR ReadConfigValue(uint32_t key, uint32_t& val);
    static CHIP_ERROR ReadConfigValue(uint32_t key, uint64_t& val);
    static CHIP_ERROR WriteConfigValue(uint32_t key, bool val);
    static CHIP_ERROR WriteConfigValue(uint32_t key, uint16_t val);
    static CHIP_ERROR WriteConfigValue(uint32_t key, uint32_t val);
    static CHIP_ERROR WriteConfigValue(uint32_t key, uint64_t val);
    static CHIP_ERROR ReadConfigValueStr(uint32_t key, char* buf, size_t bufSize, size_t& outLen);
    // A strLen of 0 means the length is taken with strlen.
    static CHIP_ERROR WriteConfigValueStr(uint32_t key, const char* str, size_t strLen = 0);
    // offset picks where in the stored value reading starts, for reading a long value in pieces.
    static CHIP_ERROR ReadConfigValueBin(uint32_t key, uint8_t* buf, size_t bufSize, size_t& outLen,
                                         size_t offset = 0);
    static CHIP_ERROR WriteConfigValueBin(uint32_t key, const uint8_t* data, size_t dataLen);
    // index is added to kConfigKey_CounterBase to form the key.
    static CHIP_ERROR ReadConfigValueCounter(uint8_t index, uint32_t& value);
    static CHIP_ERROR WriteConfigValueCounter(uint8_t index, uint32_t value);
    static CHIP_ERROR ClearConfigValue(uint32_t key);
    static CHIP_ERROR FactoryResetConfig();

private:
    template <typename T>
    static CHIP_ERROR ReadFixed(uint32_t key, T& val);
    template <typename T>
    static CHIP_ERROR WriteFixed(uint32_t key, T val);
};

}  // namespace Internal

namespace Silabs {
// One-time conversions of older layouts, numbered; the last applied number is kept at 0x87403.
class MigrationManager {
public:
    static MigrationManager& GetMigrationInstance();
    void applyMigrations();
    // Copies the old key's value to the new key, then deletes the old one; a missing old key is
    // success.
    static CHIP_ERROR MigrateUint16(uint32_t oldKey, uint32_t newKey);
    static CHIP_ERROR MigrateUint32(uint32_t oldKey, uint32_t newKey);
};
void MigrateKvsMap();
}  // namespace Silabs

}  // namespace DeviceLayer
}  // namespace chip
