// The node's diagnostics as General Diagnostics reports them: reboot count, up time, boot
// reason and the network interfaces. The firmware's connectivity layer implements it; every
// method may fail and the cluster then answers with the failure. Matter thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {
namespace DeviceLayer {

// One network interface (fixed room: no allocation).
struct NetworkInterface {
    static constexpr size_t kMaxNameLength = 32;
    static constexpr size_t kMaxHardwareAddressLength = 8;
    static constexpr size_t kMaxIPv6Addresses = 8;
    enum Type : uint8_t { kUnspecified = 0, kWiFi = 1, kEthernet = 2, kCellular = 3, kThread = 4 };

    char name[kMaxNameLength + 1] = {};
    bool isOperational = false;
    Type type = kUnspecified;
    uint8_t hardwareAddress[kMaxHardwareAddressLength] = {};
    uint8_t hardwareAddressLength = 0;
    uint8_t ipv6Addresses[kMaxIPv6Addresses][16] = {};
    uint8_t ipv6AddressCount = 0;
};

class DiagnosticDataProvider {
public:
    static constexpr size_t kMaxNetworkInterfaces = 2;
    virtual ~DiagnosticDataProvider() = default;
    virtual CHIP_ERROR GetRebootCount(uint16_t& count) = 0;
    // Seconds since the node started.
    virtual CHIP_ERROR GetUpTime(uint64_t& upTime) = 0;
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) {
        (void)hours;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    virtual CHIP_ERROR GetBootReason(uint8_t& reason) {
        (void)reason;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    // At most room entries into out; count receives the entries filled.
    virtual CHIP_ERROR GetNetworkInterfaces(NetworkInterface* out, size_t room, size_t& count) = 0;
};

// The provider General Diagnostics asks (null: none; its attributes then fail).
void SetDiagnosticDataProvider(DiagnosticDataProvider* provider);
DiagnosticDataProvider* GetDiagnosticDataProvider();

}  // namespace DeviceLayer
}  // namespace chip
