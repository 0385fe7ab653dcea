// Wi-Fi data path: every frame from the air that carries IPv6 goes to the local stack
// (interface "WL"), every other frame to the host on WifiData; frames from the host and from
// the stack go to the air. Also the station up/down operations the SDK dispatches to, and
// the bring-up of "WL" on behalf of "WifiSrv".
#include <lwip/ethip6.h>
#include <lwip/ip6_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>
#include <services/intercom/intercom.h>
#include <services/network/network.h>
#include <string.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <wiseconnect/sl_si91x_host.h>

#include "wifi_frame.h"
#include "wifi_i.h"

#define TAG "Wifi"

namespace {

// How long a bring-up waits for link-local address 0 to be reported valid or duplicated before it
// logs a warning and goes on.
constexpr uint32_t kIpv6ReadyTimeoutMs = 5000;
// Time allowed for handing one air frame to the host on WifiData. A send that does not finish
// counts as a receive drop.
constexpr uint32_t kHostTxTimeoutMs = 200;
constexpr uint8_t kNetifFlags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;

// Set once by wifi_net_tcpip_init. The SDK entry points below and the status callback get no
// context pointer, so they reach the service through it. The data-frame hook ignores frames while
// it is null.
Wifi* instance = nullptr;

// tcpip_lock works as a handshake. Each *_fn run on the TCP/IP thread releases it as its last
// step, and the caller waits for that release.
void wifi_net_tcpip_unlock(Wifi* wifi) { vemo_check(vemo_semaphore_release(wifi->tcpip_lock) == VemoStatusOk); }

void wifi_net_tcpip_wait_unlock(Wifi* wifi) {
    vemo_check(vemo_semaphore_acquire(wifi->tcpip_lock, VemoWaitForever) == VemoStatusOk);
}

// Runs fn(ctx) on the TCP/IP thread and waits until it has released tcpip_lock.
void wifi_net_tcpip_callback(tcpip_callback_fn fn, void* ctx) {
    // tcpip_callback only queues fn. Waiting for the release makes the call synchronous, so a
    // context on the caller's stack, such as InitContext, stays alive until fn has finished.
    vemo_check(tcpip_callback(fn, ctx) == ERR_OK);
    wifi_net_tcpip_wait_unlock(instance);
}

// linkoutput of "WL". A single pbuf is sent straight from its payload. A chain is copied into one
// static buffer, and a chain longer than 1514 bytes is refused with ERR_IF. Any SDK error also
// becomes ERR_IF.
err_t wifi_net_tcpip_output_callback(struct netif*, struct pbuf* p) {
    // Chains are gathered: the NWP takes one contiguous frame (TCP/IP thread or core lock).
    static uint8_t gather[WIFI_FRAME_MAX_SIZE];
    const void* data = p->payload;
    uint16_t length = p->len;
    if (p->next != nullptr) {
        if (p->tot_len > sizeof(gather)) return ERR_IF;
        length = pbuf_copy_partial(p, gather, p->tot_len, 0);
        data = gather;
    }
    const sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, length);
    return status == SL_STATUS_OK ? ERR_OK : ERR_IF;
}

// An MTU of 1500 plus the 14-byte Ethernet header is 1514, WIFI_FRAME_MAX_SIZE, so every frame the
// stack builds fits the gather buffer.
err_t wifi_net_tcpip_netif_init_callback(struct netif* netif) {
    network_netif_assign_name(netif, NetworkNetifWifi);
    netif->output_ip6 = ethip6_output;
    netif->linkoutput = wifi_net_tcpip_output_callback;
    netif->mtu = 1500;
    netif->mtu6 = 1500;
    netif->flags = kNetifFlags;
    return ERR_OK;
}

// Installed only while wifi_net_tcpip_netif_up waits. Either outcome of the address check, valid
// or duplicated, releases the semaphore, so the wait ends before its timeout in both cases.
void wifi_net_tcpip_netif_status_callback(struct netif* netif) {
    const uint8_t state = netif_ip6_addr_state(netif, 0);
    VEMO_LOG_D(TAG, "Netif ipv6 addr status changed: 0x%02x", state);
    if (state & IP6_ADDR_VALID) {
        VEMO_LOG_D(TAG, "IPv6 address is valid");
        vemo_semaphore_release(instance->ipv6_ready_semaphore);
    } else if (state == IP6_ADDR_DUPLICATED) {
        VEMO_LOG_W(TAG, "Duplicate IPv6 address detected (possible false positive)");
        vemo_semaphore_release(instance->ipv6_ready_semaphore);
    }
}

struct InitContext {
    Wifi* wifi;
    const sl_mac_address_t* mac;
};

// Runs on the TCP/IP thread. It registers "WL" with tcpip_input as its input, makes it the default
// interface and copies the NWP's MAC into it. The unlock comes last, so the waiting caller sees a
// finished interface.
void wifi_net_tcpip_init_fn(void* context) {
    InitContext* init = static_cast<InitContext*>(context);
    Wifi* wifi = init->wifi;
    netif_add(&wifi->netif, nullptr, wifi_net_tcpip_netif_init_callback, tcpip_input);
    netif_set_default(&wifi->netif);
    wifi->netif.hwaddr_len = 6;
    memcpy(wifi->netif.hwaddr, init->mac->octet, 6);
    wifi_net_tcpip_unlock(wifi);
}

// Brings the interface and link up, enables autoconfiguration and creates link-local address 0
// from the MAC. That address then goes through its check, whose result reaches the status
// callback.
void wifi_net_tcpip_netif_up_fn(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    netif_set_up(&wifi->netif);
    netif_set_link_up(&wifi->netif);
    netif_set_ip6_autoconfig_enabled(&wifi->netif, 1);
    netif_create_ip6_linklocal_address(&wifi->netif, 1);
    wifi_net_tcpip_unlock(wifi);
}

void wifi_net_tcpip_netif_down_fn(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    netif_set_link_down(&wifi->netif);
    netif_set_down(&wifi->netif);
    // Addresses are checked again on the next link: a bring-up must not take the old
    // address's "valid" for a new one.
    for (s8_t i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) netif_ip6_addr_set_state(&wifi->netif, i, IP6_ADDR_INVALID);
    wifi_net_tcpip_unlock(wifi);
}

// The drop below applies only while address 0 is not yet preferred, to frames whose source MAC is
// ours and whose destination is not.
void wifi_net_tcpip_input(Wifi* wifi, const uint8_t* frame, uint16_t length) {
    struct netif* netif = &wifi->netif;
    // Our own multicast coming back from the air would look like a duplicate address while
    // the link-local address is still being checked.
    if (netif_ip6_addr_state(netif, 0) != IP6_ADDR_PREFERRED && memcmp(frame + 6, netif->hwaddr, 6) == 0 &&
        memcmp(frame, netif->hwaddr, 6) != 0) {
        VEMO_LOG_W(TAG, "Dropping packet");
        return;
    }
    // A pool allocation may return a chain of several pbufs, so the frame is copied in one piece
    // per link, each of that link's length.
    struct pbuf* chain = pbuf_alloc(PBUF_RAW, length, PBUF_POOL);
    if (chain == nullptr) {
        wifi->rx_drop_count++;
        return;
    }
    uint16_t offset = 0;
    for (struct pbuf* q = chain; q != nullptr; q = q->next) {
        memcpy(q->payload, frame + offset, q->len);
        offset = static_cast<uint16_t>(offset + q->len);
    }
    // On an input error the pbuf stays ours and is freed here. Both that case and a failed
    // allocation count as receive drops.
    if (netif->input(chain, netif) != ERR_OK) {
        pbuf_free(chain);
        wifi->rx_drop_count++;
    }
}

// Forwards a non-IPv6 frame from the air to the host. A send shorter than the frame counts as one
// drop.
void wifi_net_intercom_input(Wifi* wifi, const uint8_t* frame, uint16_t length) {
    const size_t sent = intercom_tx(wifi->intercom_ch_data, frame, length, kHostTxTimeoutMs);
    if (sent < length) {
        wifi->rx_drop_count++;
        VEMO_LOG_W(TAG, "RX: Dropped packet (%lu total)", static_cast<unsigned long>(wifi->rx_drop_count));
    }
}

// Sends a host frame to the air. The size fits uint16_t because wifi_frame_host_fault already
// capped it at 1019 bytes.
void wifi_net_send_host_frame(Wifi* wifi, const uint8_t* data, size_t size) {
    const sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, static_cast<uint16_t>(size));
    if (status != SL_STATUS_OK) {
        wifi->tx_drop_count++;
        VEMO_LOG_W(TAG, "TX: Dropped packet (%lu total), reason: 0x%lX", static_cast<unsigned long>(wifi->tx_drop_count),
                   static_cast<unsigned long>(status));
    }
}

void wifi_net_drop_host_frame(Wifi* wifi, const char* why, size_t size) {
    wifi->tx_drop_count++;
    VEMO_LOG_W(TAG, "TX: Dropped frame from host (%s, %lu bytes, %lu total)", why, static_cast<unsigned long>(size),
               static_cast<unsigned long>(wifi->tx_drop_count));
}

}  // namespace

Wifi* wifi_net_instance(void) { return instance; }

// False before the service exists, and then both outputs are left unchanged.
bool wifi_drop_counts(uint32_t* tx_drops, uint32_t* rx_drops) {
    const Wifi* wifi = instance;
    if (wifi == nullptr) return false;
    *tx_drops = wifi->tx_drop_count;
    *rx_drops = wifi->rx_drop_count;
    return true;
}

// instance must be set before the callback is queued, because wifi_net_tcpip_callback waits on
// instance->tcpip_lock. The check allows only one service object.
void wifi_net_tcpip_init(Wifi* wifi, sl_mac_address_t* mac_addr) {
    vemo_check(instance == nullptr);
    instance = wifi;
    InitContext context = {wifi, mac_addr};
    wifi_net_tcpip_callback(wifi_net_tcpip_init_fn, &context);
}

// Order: install the status callback under the core lock, clear any old signal, bring the
// interface up, wait, then remove the callback. This way no later status change releases the
// semaphore.
void wifi_net_tcpip_netif_up(Wifi* wifi) {
    LOCK_TCPIP_CORE();
    netif_set_status_callback(&wifi->netif, wifi_net_tcpip_netif_status_callback);
    UNLOCK_TCPIP_CORE();
    // A signal left from an earlier bring-up must not end this wait early.
    vemo_semaphore_acquire(wifi->ipv6_ready_semaphore, 0);
    wifi_net_tcpip_callback(wifi_net_tcpip_netif_up_fn, wifi);
    const VemoStatus status = vemo_semaphore_acquire(wifi->ipv6_ready_semaphore, kIpv6ReadyTimeoutMs);
    LOCK_TCPIP_CORE();
    netif_set_status_callback(&wifi->netif, nullptr);
    UNLOCK_TCPIP_CORE();
    // A timeout is not fatal: the station stays connected and the address is logged as it stands.
    // Any other status must be success.
    if (status == VemoStatusErrorTimeout) {
        VEMO_LOG_W(TAG, "IPv6 configuration failed in %d ms, continuing anyway", static_cast<int>(kIpv6ReadyTimeoutMs));
    } else {
        vemo_check(status == VemoStatusOk);
    }
    char text[IP6ADDR_STRLEN_MAX];
    LOCK_TCPIP_CORE();
    ip6addr_ntoa_r(netif_ip6_addr(&wifi->netif, 0), text, sizeof(text));
    UNLOCK_TCPIP_CORE();
    VEMO_LOG_I(TAG, "IPv6 link-local addr: %s", text);
}

void wifi_net_tcpip_netif_down(Wifi* wifi) { wifi_net_tcpip_callback(wifi_net_tcpip_netif_down_fn, wifi); }

// One Intercom frame is one Ethernet frame: nothing is kept between two of them.
void wifi_net_intercom_rx_callback(const uint8_t* data, size_t data_size, void* context) {
    // A frame is refused when it is shorter than an Ethernet header, longer than one Intercom
    // payload, or cut short of its IP length. Each refusal counts one transmit drop.
    Wifi* wifi = static_cast<Wifi*>(context);
    const char* fault = wifi_frame_host_fault(data, data_size);
    if (fault != nullptr) {
        wifi_net_drop_host_frame(wifi, fault, data_size);
        return;
    }
    wifi_net_send_host_frame(wifi, data, data_size);
}

extern "C" {

// The configuration passed in is handed to sl_wifi_init together with the SDK's default Wi-Fi
// event handler. The net event handler argument is not used.
sl_status_t sl_net_wifi_client_init(sl_net_interface_t, const void* configuration, void*, sl_net_event_handler_t) {
    return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                        sl_wifi_default_event_handler);
}

// Reads the stored profile, connects with a 120000 ms timeout, then brings "WL" up. That last step
// blocks for up to 5 s waiting for IPv6, and its outcome does not change the returned status.
sl_status_t sl_net_wifi_client_up(sl_net_interface_t, sl_net_profile_id_t profile_id) {
    sl_net_wifi_client_profile_t profile;
    memset(&profile, 0, sizeof(profile));
    sl_status_t status = sl_net_get_profile(SL_NET_WIFI_CLIENT_INTERFACE, profile_id, &profile);
    if (status != SL_STATUS_OK) return status;
    status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, 120000);
    if (status != SL_STATUS_OK) return status;
    wifi_net_tcpip_netif_up(instance);
    return SL_STATUS_OK;
}

// "WL" is taken down before the NWP disconnects. The returned status is the disconnect's.
sl_status_t sl_net_wifi_client_down(sl_net_interface_t) {
    wifi_net_tcpip_netif_down(instance);
    return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

// Only the client interface is served; each access-point entry point reports
// SL_STATUS_NOT_SUPPORTED.
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t, const void*, void*, sl_net_event_handler_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t, sl_net_profile_id_t) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t) { return SL_STATUS_NOT_SUPPORTED; }

// Always returns SL_STATUS_OK, so a frame dropped here is not reported to the SDK as an error.
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t* buffer) {
    uint16_t available = 0;
    const uint8_t* data = static_cast<const uint8_t*>(sl_si91x_host_get_buffer_data(buffer, 0, &available));
    if (data == nullptr || instance == nullptr || available < SL_SI91X_HOST_FRAME_DESCRIPTOR_SIZE) return SL_STATUS_OK;
    // Little-endian length from the descriptor. A length below 60 is raised to 60. For example, a
    // reported 42 becomes 60, and the buffer must then hold the descriptor plus 60 bytes.
    uint16_t length = static_cast<uint16_t>(data[0] | (data[1] << 8));
    if (length < WIFI_FRAME_MIN_SIZE) length = WIFI_FRAME_MIN_SIZE;
    if (length > WIFI_FRAME_MAX_SIZE || length > available - SL_SI91X_HOST_FRAME_DESCRIPTOR_SIZE) {
        VEMO_LOG_W(TAG, "RX: Dropped frame of %u bytes", length);
        return SL_STATUS_OK;
    }
    const uint8_t* frame = data + SL_SI91X_HOST_FRAME_DESCRIPTOR_SIZE;
    // The EtherType at bytes 12-13 is in range, since the length is at least 60. Only 0x86DD
    // (IPv6) goes to the local stack; every other type goes to the host.
    if (frame[12] == 0x86 && frame[13] == 0xDD) {
        wifi_net_tcpip_input(instance, frame, length);
    } else {
        wifi_net_intercom_input(instance, frame, length);
    }
    return SL_STATUS_OK;
}

}  // extern "C"
