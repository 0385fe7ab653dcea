// Connectivity manager and diagnostic data (see the header).
#include "connectivity_manager.h"

#include <string.h>

#include <lwip/netif.h>
#include <lwip/tcpip.h>
#include <services/network/network.h>
#include <services/wifi/wifi.h>
#include <vemo/core/pubsub.h>
#include <vemo/core/record.h>

#include "configuration_manager.h"

namespace chip {
namespace DeviceLayer {

namespace {
// Follows the Wi-Fi service through a pubsub subscription and turns its state changes into Matter
// connectivity events on the event loop. The Wi-Fi thread and the loop share only two atomics: the
// latest state byte and a pending flag. WifiEvent sets both and posts a no-op event only when the
// flag was clear; ProcessWifiChange clears the flag and reports the newest state. The same file
// answers General Diagnostics queries from the configuration manager, the monotonic clock and
// lwIP's interface list.
constexpr const char* kLogModule = "DeviceLayer";
constexpr uint8_t kWifiConnected = 1;
}  // namespace

ConnectivityManagerImpl& ConnectivityMgrImpl() {
    static ConnectivityManagerImpl instance;
    return instance;
}

CHIP_ERROR ConnectivityManagerImpl::_Init() {
    network_init_current_thread(static_cast<Network*>(vemo_record_open(RECORD_NETWORK)));
    mIsConnected = false;
    mWifiPubSub = static_cast<VemoPubSub*>(vemo_record_open(RECORD_WIFI));
    // this is passed as the context, which WifiEvent casts back to reach the instance.
    mPubSubSub = vemo_pubsub_subscribe(mWifiPubSub, WifiEvent, this);
    return CHIP_NO_ERROR;
}

void ConnectivityManagerImpl::_OnPlatformEvent(const ChipDeviceEvent* event) {
    Logging::Platform::Log(kLogModule, Logging::kLogCategory_Detail, "Platform event of type %hu", event->Type);
}

void ConnectivityManagerImpl::WifiEvent(const void* message, void* context) {
    auto* self = static_cast<ConnectivityManagerImpl*>(context);
    // Each message is a single state byte.
    uint8_t state = *static_cast<const uint8_t*>(message);
    Logging::Platform::Log(kLogModule, Logging::kLogCategory_Detail, "ConnectivityManagerImpl::WifiEvent(%d)", state);
    self->mLatestState.store(state);
    // The state is stored before the flag is tested, so a pass already due reads it. States 1, 0,
    // 1 arriving before the loop runs post one wake, and the loop reports 1.
    if (self->mChangePending.exchange(true)) return;  // the loop has yet to see the last one
    // Wakes the loop; when the queue is full the loop is busy and sees the change anyway.
    ChipDeviceEvent wake{};
    wake.Type = DeviceEventType::kNoOp;
    PlatformMgr().PostEvent(&wake);
}

void ConnectivityManagerImpl::ProcessWifiChange() {
    // The flag is cleared before the state is read, so a change landing after this point sets the
    // flag again and posts a new wake instead of being lost.
    if (!mChangePending.exchange(false)) return;
    mIsConnected = mLatestState.load() == kWifiConnected;
    ConnectivityChange change = mIsConnected ? kConnectivity_Established : kConnectivity_Lost;
    ChipDeviceEvent event{};
    event.Type = DeviceEventType::kWiFiConnectivityChange;
    event.WiFiConnectivityChange.Result = change;
    PlatformMgr().DispatchEvent(&event);
    event = ChipDeviceEvent{};
    event.Type = DeviceEventType::kInternetConnectivityChange;
    // Only IPv6 is reported; IPv4 is marked unchanged.
    event.InternetConnectivityChange.IPv4 = kConnectivity_NoChange;
    event.InternetConnectivityChange.IPv6 = change;
    PlatformMgr().DispatchEvent(&event);
    event = ChipDeviceEvent{};
    event.Type = DeviceEventType::kInterfaceIpAddressChanged;
    event.InterfaceIpAddressChanged.Type = mIsConnected ? IPAddressChange::kIPv6_Assigned : IPAddressChange::kIPv6_Lost;
    PlatformMgr().DispatchEvent(&event);
    event = ChipDeviceEvent{};
    event.Type = DeviceEventType::kDnssdRestartNeeded;
    PlatformMgr().DispatchEvent(&event);
}

DiagnosticDataProviderImpl& DiagnosticDataProviderImpl::GetDefaultInstance() {
    static DiagnosticDataProviderImpl instance;
    return instance;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetUpTime(uint64_t& upTime) {
    // Whole seconds, truncated: 2999 ms gives 2.
    upTime = System::Clock::GetMonotonicMilliseconds64() / 1000u;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetTotalOperationalHours(uint32_t& hours) {
    return ConfigurationMgrImpl().GetTotalOperationalHours(hours);
}

CHIP_ERROR DiagnosticDataProviderImpl::GetRebootCount(uint16_t& count) {
    uint32_t value = 0;
    ReturnErrorOnFailure(ConfigurationMgrImpl().GetRebootCount(value));
    // A count that does not fit the cluster's 16-bit field is refused rather than truncated.
    if (value > UINT16_MAX) return CHIP_ERROR_INVALID_INTEGER_VALUE;
    count = uint16_t(value);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetBootReason(uint8_t& reason) {
    uint32_t value = 0;
    ReturnErrorOnFailure(ConfigurationMgrImpl().GetBootReason(value));
    if (value > UINT8_MAX) return CHIP_ERROR_INVALID_INTEGER_VALUE;
    reason = uint8_t(value);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetNetworkInterfaces(NetworkInterface* out, size_t room, size_t& count) {
    count = 0;
    // The interface list belongs to the TCP/IP core, so it is walked under the core lock.
    LOCK_TCPIP_CORE();
    struct netif* netif;
    NETIF_FOREACH(netif) {
        // Once room entries are filled, any later interfaces are left out.
        if (count == room) break;
        if ((netif->flags & NETIF_FLAG_ETHARP) == 0 && netif->hwaddr_len == 0) continue;  // loopback
        NetworkInterface& entry = out[count];
        memset(&entry, 0, sizeof(entry));
        char name[13];
        netif_index_to_name(netif_get_index(netif), name);
        // The entry was zeroed, so copying one byte fewer than the field keeps a terminator.
        memcpy(entry.name, name, sizeof(entry.name) - 1);
        entry.isOperational = true;
        entry.type = 1;  // the station is the only radio interface
        // Clamped to the 8-byte field.
        entry.hardwareAddressLength = netif->hwaddr_len > 8 ? 8 : netif->hwaddr_len;
        memcpy(entry.hardwareAddress, netif->hwaddr, entry.hardwareAddressLength);
        // Takes valid IPv6 addresses in slot order, at most 8.
        for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES && entry.ipv6AddressCount < 8; i++) {
            if (!ip6_addr_isvalid(netif_ip6_addr_state(netif, i))) continue;
            memcpy(entry.ipv6Addresses[entry.ipv6AddressCount++], netif_ip6_addr(netif, i)->addr, 16);
        }
        count++;
    }
    UNLOCK_TCPIP_CORE();
    return CHIP_NO_ERROR;
}

}  // namespace DeviceLayer
}  // namespace chip
