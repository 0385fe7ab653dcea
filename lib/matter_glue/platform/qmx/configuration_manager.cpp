// Node configuration over the configuration store (see the header).
#include "configuration_manager.h"

#include <stdio.h>

#include "config_store.h"
#include "key_value_store.h"
#include "platform_manager.h"

namespace chip {
namespace DeviceLayer {

using Internal::SilabsConfig;

// Keeps the node's boot count and operational hours in the configuration store, reports the fixed
// software version, and maps the stack's persisted counters onto the store's counters. A factory
// reset is queued on the event loop. When it runs, it clears the configuration range, erases the
// key-value partition and then calls the hook registered through SetFactoryResetHook, in that
// order.
ConfigurationManagerImpl& ConfigurationManagerImpl::GetDefaultInstance() {
    static ConfigurationManagerImpl instance;
    return instance;
}

// Each Init adds one to the stored boot count.
CHIP_ERROR ConfigurationManagerImpl::Init() { return IncreaseBootCount(); }

CHIP_ERROR ConfigurationManagerImpl::IncreaseBootCount() {
    uint32_t count = 0;
    // The error is ignored: count stays 0 when the value is missing or unreadable, so the first
    // boot stores 1.
    GetRebootCount(count);
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_BootCount, count + 1);
}

CHIP_ERROR ConfigurationManagerImpl::GetRebootCount(uint32_t& count) {
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, count);
}

CHIP_ERROR ConfigurationManagerImpl::GetTotalOperationalHours(uint32_t& hours) {
    uint32_t value = 0;
    CHIP_ERROR err = SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, value);
    // A device that has never stored its hours reports 0, not an error.
    if (err == CHIP_ERROR_CONFIG_VALUE_NOT_FOUND) value = 0, err = CHIP_NO_ERROR;
    if (err.IsSuccess()) hours = value;
    return err;
}

CHIP_ERROR ConfigurationManagerImpl::StoreTotalOperationalHours(uint32_t hours) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, hours);
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersionString(char* buf, size_t bufSize) {
    int used = snprintf(buf, bufSize, "%zu", size_t(kSoftwareVersion));
    // snprintf returns the length it needed, so a value that did not fit in bufSize, terminator
    // included, is reported as too small.
    return used < 0 || size_t(used) >= bufSize ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::ReadPersistedStorageValue(uint32_t key, uint32_t& value) {
    if (key > 0xFF) return CHIP_ERROR_INVALID_ARGUMENT;
    CHIP_ERROR err = SilabsConfig::ReadConfigValueCounter(uint8_t(key), value);
    // Translated to the not-found error the stack expects for persisted counters.
    return err == CHIP_ERROR_CONFIG_VALUE_NOT_FOUND ? CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND : err;
}

CHIP_ERROR ConfigurationManagerImpl::WritePersistedStorageValue(uint32_t key, uint32_t value) {
    if (key > 0xFF) return CHIP_ERROR_INVALID_ARGUMENT;
    return SilabsConfig::WriteConfigValueCounter(uint8_t(key), value);
}

void ConfigurationManagerImpl::InitiateFactoryReset() { PlatformMgr().ScheduleWork(DoFactoryReset, 0); }

void ConfigurationManagerImpl::DoFactoryReset(intptr_t) {
    Logging::Platform::Log("DeviceLayer", Logging::kLogCategory_Progress, "Performing factory reset");
    // A failed config clear is only logged; the partition erase and the hook still run.
    CHIP_ERROR err = SilabsConfig::FactoryResetConfig();
    if (!err.IsSuccess()) {
        Logging::Platform::Log("DeviceLayer", Logging::kLogCategory_Error, "Factory reset failed: 0x%lx",
                               (unsigned long)err.AsInteger());
    }
    PersistedStorage::KeyValueStoreMgrImpl().ErasePartition();
    ConfigurationManagerImpl& self = GetDefaultInstance();
    if (self.mFactoryResetHook != nullptr) self.mFactoryResetHook(self.mFactoryResetContext);
}

}  // namespace DeviceLayer
}  // namespace chip
