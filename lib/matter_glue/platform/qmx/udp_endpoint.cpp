// lwIP UDP end points of the Matter node (see the header).
#include "udp_endpoint.h"

#include <string.h>

#include <lwip/ip6_addr.h>
#include <lwip/mld6.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>

#include "platform_manager.h"

namespace chip {
namespace Inet {

namespace {

// Fills out with the mDNS group ff02::fb; the zone is left unset here, and callers set it per
// interface where scopes are enabled.
void MdnsGroup(ip6_addr_t* out) { IP6_ADDR(out, PP_HTONL(0xFF020000UL), 0, 0, PP_HTONL(0x000000FBUL)); }

// Builds an lwIP IPv6 address from the peer's 16 raw bytes. A zone is attached only when the
// address has a scope, for example link-local, and it is taken from peer.interfaceId. A global
// address therefore carries no zone and is routed normally.
void ToLwip(const Transport::PeerAddress& peer, ip_addr_t* out) {
    memset(out, 0, sizeof(*out));
    IP_SET_TYPE_VAL(*out, IPADDR_TYPE_V6);
    memcpy(ip_2_ip6(out)->addr, peer.ip, 16);
#if LWIP_IPV6_SCOPES
    ip6_addr_clear_zone(ip_2_ip6(out));
    if (ip6_addr_has_scope(ip_2_ip6(out), IP6_UNKNOWN)) ip6_addr_set_zone(ip_2_ip6(out), uint8_t(peer.interfaceId));
#endif
}

}  // namespace

// Handler and context are stored before the receive callback is registered, so the first datagram
// already finds them. Every slot is marked free and pointed back at this end point, which Deliver
// needs because it receives only the slot. On any failure the pcb is removed and left null, so
// later sends return CHIP_ERROR_INCORRECT_STATE.
CHIP_ERROR UDPEndPointImplLwIP::Bind(uint16_t port, ReceiveHandler handler, void* context) {
    m_handler = handler;
    m_context = context;
    for (Slot& slot : m_slots) {
        slot.owner = this;
        slot.busy.store(false);
    }
    LOCK_TCPIP_CORE();
    m_pcb = udp_new_ip_type(IPADDR_TYPE_V6);
    err_t err = m_pcb == nullptr ? ERR_MEM : udp_bind(m_pcb, IP6_ADDR_ANY, port);
    if (err == ERR_OK) {
        udp_recv(m_pcb, reinterpret_cast<udp_recv_fn>(OnLwipReceive), this);
        // Read back from the pcb because port 0 lets lwIP pick one; GetBoundPort then returns the
        // port actually bound.
        m_port = m_pcb->local_port;
    } else if (m_pcb != nullptr) {
        udp_remove(m_pcb);
        m_pcb = nullptr;
    }
    UNLOCK_TCPIP_CORE();
    return err == ERR_OK ? CHIP_NO_ERROR : CHIP_ERROR_NO_MEMORY;
}

// Safe to call twice; the second call finds a null pcb. After it, SendTo and SendMulticast fail
// with CHIP_ERROR_INCORRECT_STATE.
void UDPEndPointImplLwIP::Close() {
    LOCK_TCPIP_CORE();
    if (m_pcb != nullptr) udp_remove(m_pcb);
    m_pcb = nullptr;
    UNLOCK_TCPIP_CORE();
}

void UDPEndPointImplLwIP::JoinMdnsGroup() {
    ip6_addr_t group;
    MdnsGroup(&group);
    LOCK_TCPIP_CORE();
    struct netif* netif;
    // Interfaces without a hardware address are skipped. The lookup before joining means a
    // repeated call, after a connectivity change, joins only interfaces that lack the group yet.
    NETIF_FOREACH(netif) {
        if (netif->hwaddr_len == 0) continue;
        if (mld6_lookfor_group(netif, &group) == nullptr) mld6_joingroup_netif(netif, &group);
    }
    UNLOCK_TCPIP_CORE();
}

// Runs on lwIP's thread, and lwIP hands over the pbuf, which is freed on every path. Oversized
// datagrams and IPv4 senders never claim a slot and count as drops. The compare-exchange claims
// the first free slot atomically against Deliver releasing one on the Matter thread. Example: with
// all 4 slots busy, a fifth datagram increments m_dropped and is lost.
void UDPEndPointImplLwIP::OnLwipReceive(void* arg, struct udp_pcb*, struct pbuf* p, const void* addr, uint16_t port) {
    auto* self = static_cast<UDPEndPointImplLwIP*>(arg);
    const ip_addr_t* from = static_cast<const ip_addr_t*>(addr);
    Slot* slot = nullptr;
    if (p->tot_len <= Config::kMaxMessageSize && IP_IS_V6(from)) {
        for (Slot& candidate : self->m_slots) {
            bool expected = false;
            if (candidate.busy.compare_exchange_strong(expected, true)) {
                slot = &candidate;
                break;
            }
        }
    }
    if (slot == nullptr) {
        self->m_dropped.fetch_add(1);
        pbuf_free(p);
        return;
    }
    // The size check above guarantees tot_len fits in data, so the whole datagram is copied.
    slot->length = pbuf_copy_partial(p, slot->data, p->tot_len, 0);
    memcpy(slot->peer.ip, ip_2_ip6(from)->addr, 16);
    slot->peer.port = port;
    // 0 when lwIP reports no current input interface; SendTo then lets routing choose the
    // interface for the reply.
    slot->peer.interfaceId = ip_current_netif() != nullptr ? netif_get_index(ip_current_netif()) : 0;
    pbuf_free(p);
    // If the work cannot be queued, the slot is released at once so the pool does not shrink.
    if (!DeviceLayer::PlatformMgr().ScheduleWork(Deliver, reinterpret_cast<intptr_t>(slot)).IsSuccess()) {
        self->m_dropped.fetch_add(1);
        slot->busy.store(false);
    }
}

// Runs on the Matter thread. busy is cleared only after the handler returns, which is why the
// buffer belongs to the handler until then. The slot is freed even when no handler is set.
void UDPEndPointImplLwIP::Deliver(intptr_t arg) {
    Slot* slot = reinterpret_cast<Slot*>(arg);
    UDPEndPointImplLwIP* self = slot->owner;
    if (self->m_handler != nullptr) self->m_handler(self->m_context, slot->peer, slot->data, slot->length);
    slot->busy.store(false);
}

// Rejects sends before Bind or after Close. Lengths above 65535 are refused because pbuf_alloc
// takes a 16-bit length; for example, 70000 would otherwise wrap to 4464. A failed allocation
// keeps err at ERR_MEM and, like any lwIP error, returns CHIP_ERROR_INTERNAL.
CHIP_ERROR UDPEndPointImplLwIP::SendTo(const Transport::PeerAddress& peer, const uint8_t* data, size_t length) {
    if (m_pcb == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if (length > 0xFFFF) return CHIP_ERROR_MESSAGE_TOO_LONG;
    ip_addr_t to;
    ToLwip(peer, &to);
    LOCK_TCPIP_CORE();
    err_t err = ERR_MEM;
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(length), PBUF_RAM);
    if (p != nullptr) {
        memcpy(p->payload, data, length);
        // A nonzero index that matches no interface falls back to udp_sendto and routing.
        struct netif* netif = peer.interfaceId != 0 ? netif_get_by_index(uint8_t(peer.interfaceId)) : nullptr;
        err = netif != nullptr ? udp_sendto_if(m_pcb, p, &to, peer.port, netif) : udp_sendto(m_pcb, p, &to, peer.port);
        pbuf_free(p);
    }
    UNLOCK_TCPIP_CORE();
    return err == ERR_OK ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Sends one copy per usable interface, meaning an interface that has a hardware address, is up and
// has a valid address in slot 0. Each copy gets a fresh pbuf; an allocation failure stops the loop
// for the remaining interfaces. The result is success if at least one interface accepted the
// datagram, and CHIP_ERROR_INCORRECT_STATE if none did.
CHIP_ERROR UDPEndPointImplLwIP::SendMulticast(const uint8_t* data, size_t length) {
    if (m_pcb == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    ip_addr_t to;
    memset(&to, 0, sizeof(to));
    IP_SET_TYPE_VAL(to, IPADDR_TYPE_V6);
    MdnsGroup(ip_2_ip6(&to));
    bool sent = false;
    LOCK_TCPIP_CORE();
    struct netif* netif;
    NETIF_FOREACH(netif) {
        if (netif->hwaddr_len == 0 || !netif_is_up(netif) || !ip6_addr_isvalid(netif_ip6_addr_state(netif, 0))) continue;
        struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(length), PBUF_RAM);
        if (p == nullptr) break;
        memcpy(p->payload, data, length);
#if LWIP_IPV6_SCOPES
        // The zone is reset for each interface so that the link-scoped group goes out on that
        // interface's link.
        ip6_addr_set_zone(ip_2_ip6(&to), netif_get_index(netif));
#endif
        if (udp_sendto_if(m_pcb, p, &to, Dnssd::kMdnsPort, netif) == ERR_OK) sent = true;
        pbuf_free(p);
    }
    UNLOCK_TCPIP_CORE();
    return sent ? CHIP_NO_ERROR : CHIP_ERROR_INCORRECT_STATE;
}

CHIP_ERROR MdnsTransportLwIP::SendMulticast(const uint8_t* data, size_t length) {
    return m_endpoint->SendMulticast(data, length);
}

// Unicast replies reuse SendTo, with its length and interface rules.
CHIP_ERROR MdnsTransportLwIP::SendUnicast(const Transport::PeerAddress& peer, const uint8_t* data, size_t length) {
    return m_endpoint->SendTo(peer, data, length);
}

// count is the capacity on entry and the number filled on return. Example: room 2 and one
// interface with 3 valid addresses gives count 2, and the third is skipped. Room 0 returns 0
// without copying.
void MdnsTransportLwIP::GetHostAddresses(uint8_t (*addresses)[16], size_t& count) {
    size_t room = count;
    count = 0;
    LOCK_TCPIP_CORE();
    struct netif* netif;
    NETIF_FOREACH(netif) {
        if (netif->hwaddr_len == 0) continue;
        for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES && count < room; i++) {
            if (!ip6_addr_isvalid(netif_ip6_addr_state(netif, i))) continue;
            memcpy(addresses[count++], netif_ip6_addr(netif, i)->addr, 16);
        }
    }
    UNLOCK_TCPIP_CORE();
}

}  // namespace Inet
}  // namespace chip
