// What the node says about itself in Basic Information: vendor and product, hardware and
// software versions, serial number and the like. The firmware's identity provider implements
// it (values from the key store and the host's start-up message); every method may fail,
// and the cluster then reports an empty value. Matter thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {
namespace DeviceLayer {

class DeviceInstanceInfoProvider {
public:
    virtual ~DeviceInstanceInfoProvider() = default;
    // Text goes into buf (bufSize bytes, terminated); too long a value fails with 0x19.
    virtual CHIP_ERROR GetVendorName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetVendorId(uint16_t& vendorId) = 0;
    virtual CHIP_ERROR GetProductName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetProductId(uint16_t& productId) = 0;
    virtual CHIP_ERROR GetPartNumber(char* buf, size_t bufSize) { return Unsupported(buf, bufSize); }
    virtual CHIP_ERROR GetProductURL(char* buf, size_t bufSize) { return Unsupported(buf, bufSize); }
    virtual CHIP_ERROR GetProductLabel(char* buf, size_t bufSize) { return Unsupported(buf, bufSize); }
    virtual CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) {
        (void)year, (void)month, (void)day;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    virtual CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) = 0;
    virtual CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize) = 0;
    // The software this node runs.
    virtual CHIP_ERROR GetSoftwareVersion(uint32_t& version) {
        (void)version;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    virtual CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) { return Unsupported(buf, bufSize); }
    // A persistent unique id (at most 32 characters). Without one the cluster makes a random
    // one once and keeps it in storage.
    virtual CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) { return Unsupported(buf, bufSize); }

protected:
    static CHIP_ERROR Unsupported(char* buf, size_t bufSize) {
        if (buf != nullptr && bufSize > 0) buf[0] = 0;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

// The provider Basic Information asks (null: none yet, every value empty).
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider);
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider();

}  // namespace DeviceLayer
}  // namespace chip
