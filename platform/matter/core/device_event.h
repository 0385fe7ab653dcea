// Platform events of the Matter stack: what the stack tells the application (sessions,
// commissioning, connectivity) and the work other threads hand to the event loop. An event is
// copied by value through the platform's queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace chip {
namespace DeviceLayer {

namespace DeviceEventType {
enum : uint16_t {
    kNoOp = 1,
    kCallWorkFunct = 2,
    kChipLambdaEvent = 3,
    kConnectivityChanged = 4,  // internal: the latest Wi-Fi state is to be reported
    kRange_Public = 0x8000,
    kWiFiConnectivityChange = 0x8001,
    kInternetConnectivityChange = 0x8003,
    kInterfaceIpAddressChanged = 0x8009,
    kCommissioningComplete = 0x800F,
    kFailSafeTimerExpired = 0x8010,
    kSecureSessionEstablished = 0x8018,
    kDnssdRestartNeeded = 0x801A,
    kPaseSessionFailed = 0x8030,  // a PASE attempt ended without a session
};
}  // namespace DeviceEventType

enum ConnectivityChange : int8_t { kConnectivity_Lost = -1, kConnectivity_NoChange = 0, kConnectivity_Established = 1 };
enum class IPAddressChange : uint8_t { kIPv4_Assigned = 0, kIPv4_Lost = 1, kIPv6_Assigned = 2, kIPv6_Lost = 3 };

using AsyncWorkFunct = void (*)(intptr_t arg);

// One platform event, copied by value through the queue.
struct ChipDeviceEvent {
    uint16_t Type;
    union {
        struct {
            AsyncWorkFunct WorkFunct;
            intptr_t Arg;
        } CallWorkFunct;
        struct {
            ConnectivityChange Result;
        } WiFiConnectivityChange;
        struct {
            ConnectivityChange IPv4;
            ConnectivityChange IPv6;
        } InternetConnectivityChange;
        struct {
            IPAddressChange Type;
        } InterfaceIpAddressChanged;
        struct {
            uint8_t SessionType;  // 1 PASE, 2 CASE
            uint64_t PeerNodeId;
            uint8_t FabricIndex;
        } SecureSessionEstablished;
        struct {
            uint64_t nodeId;
            uint8_t fabricIndex;
        } CommissioningComplete;
        struct {
            uint8_t fabricIndex;
            bool addNocCommandHasBeenInvoked;
        } FailSafeTimerExpired;
        struct {
            uint32_t Error;
        } PaseSessionFailed;
    };
    bool IsPublic() const { return Type >= DeviceEventType::kRange_Public; }
};

// The queue holds 64 events of 40 bytes: the event must fit on every board.
inline constexpr size_t kChipDeviceEventSize = 40;
static_assert(sizeof(ChipDeviceEvent) <= kChipDeviceEventSize, "a platform event takes 40 bytes at most");

}  // namespace DeviceLayer
}  // namespace chip
