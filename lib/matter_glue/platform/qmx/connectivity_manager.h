// Connectivity of the Matter node: follows the Wi-Fi service's state (the host drives Wi-Fi)
// and turns its changes into the stack's connectivity events; the diagnostics the General
// Diagnostics cluster answers with.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <matter/core/chip_error.h>

#include "platform_manager.h"

typedef struct VemoPubSub VemoPubSub;
typedef struct VemoPubSubSubscription VemoPubSubSubscription;

namespace chip {
namespace DeviceLayer {

class ConnectivityManagerImpl {
public:
    // MatterSrv, during stack initialisation.
    CHIP_ERROR _Init();
    void _OnPlatformEvent(const ChipDeviceEvent* event);
    // Wi-Fi service thread: keeps only the latest state and wakes the loop; the loop reports
    // it. A flapping link therefore never fills the event queue, and the Wi-Fi service never
    // waits for the stack lock.
    static void WifiEvent(const void* message, void* context);
    // Event loop: reports a Wi-Fi state that changed since the last pass, as four events
    // (Wi-Fi and Internet connectivity, IPv6 address, DNS-SD restart).
    void ProcessWifiChange();
    bool IsWiFiStationConnected() const { return mIsConnected; }

private:
    bool mIsConnected = false;
    VemoPubSub* mWifiPubSub = nullptr;
    VemoPubSubSubscription* mPubSubSub = nullptr;
    std::atomic<uint8_t> mLatestState{0};
    std::atomic<bool> mChangePending{false};
};

ConnectivityManagerImpl& ConnectivityMgrImpl();

// Answers of the General Diagnostics cluster.
class DiagnosticDataProviderImpl {
public:
    struct NetworkInterface {
        char name[13];
        bool isOperational;
        uint8_t type;  // 0 unspecified, 1 Wi-Fi, 2 Ethernet, 3 cellular, 4 Thread
        uint8_t hardwareAddress[8];
        uint8_t hardwareAddressLength;
        uint8_t ipv6Addresses[8][16];
        uint8_t ipv6AddressCount;
    };
    static constexpr size_t kMaxNetworkInterfaces = 2;

    bool SupportsWatermarks() { return true; }
    CHIP_ERROR GetCurrentHeapFree(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR GetCurrentHeapUsed(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR ResetWatermarks() { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    // Seconds since boot.
    CHIP_ERROR GetUpTime(uint64_t& upTime);
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours);
    CHIP_ERROR GetRebootCount(uint16_t& count);
    CHIP_ERROR GetBootReason(uint8_t& reason);
    // One entry per lwIP interface, at most `room`; count receives the entries filled.
    CHIP_ERROR GetNetworkInterfaces(NetworkInterface* out, size_t room, size_t& count);

    static DiagnosticDataProviderImpl& GetDefaultInstance();
};

inline DiagnosticDataProviderImpl& GetDiagnosticDataProviderImpl() { return DiagnosticDataProviderImpl::GetDefaultInstance(); }

}  // namespace DeviceLayer
}  // namespace chip
