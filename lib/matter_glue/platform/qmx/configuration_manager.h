// Node configuration of the Matter stack: boot count, operational hours, software version,
// factory reset; values in the configuration store. Matter thread, under the stack lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {
namespace DeviceLayer {

class ConfigurationManagerImpl {
public:
    static constexpr uint32_t kSoftwareVersion = 3;

    CHIP_ERROR Init();
    CHIP_ERROR IncreaseBootCount();
    CHIP_ERROR GetRebootCount(uint32_t& count);
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours);
    CHIP_ERROR StoreTotalOperationalHours(uint32_t hours);
    CHIP_ERROR GetBootReason(uint32_t& reason) {
        reason = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSoftwareVersion(uint32_t& version) {
        version = kSoftwareVersion;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize);
    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t*) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR GetLocationCapability(uint8_t& capability) {
        capability = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetFirmwareBuildChipEpochTime(uint32_t) { return CHIP_ERROR_NOT_IMPLEMENTED; }
    bool CanFactoryReset() { return true; }
    // Queues DoFactoryReset on the event loop.
    void InitiateFactoryReset();
    // Persisted counters 0 to 255 of the stack; a key above 255 would share a counter with
    // another key and is refused (0x2F).
    CHIP_ERROR ReadPersistedStorageValue(uint32_t key, uint32_t& value);
    CHIP_ERROR WritePersistedStorageValue(uint32_t key, uint32_t value);
    // Run after the stores are erased, on the event loop (the server clears its state there).
    void SetFactoryResetHook(void (*hook)(void* context), void* context) {
        mFactoryResetHook = hook;
        mFactoryResetContext = context;
    }

    static ConfigurationManagerImpl& GetDefaultInstance();

private:
    static void DoFactoryReset(intptr_t arg);
    void (*mFactoryResetHook)(void* context) = nullptr;
    void* mFactoryResetContext = nullptr;
};

inline ConfigurationManagerImpl& ConfigurationMgrImpl() { return ConfigurationManagerImpl::GetDefaultInstance(); }

}  // namespace DeviceLayer
}  // namespace chip
