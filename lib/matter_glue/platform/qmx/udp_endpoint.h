// UDP end points of the Matter node on lwIP (IPv6): the operational port and the mDNS port
// (joined to ff02::fb on every interface). Datagrams arrive on lwIP's thread, are copied into
// a fixed pool and handed to the Matter thread through the event queue; a full pool drops the
// datagram (the peer retransmits). Sends may come from the Matter thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <matter/core/chip_error.h>
#include <matter/messaging/session_manager.h>
#include <matter/server/dnssd.h>

struct udp_pcb;
struct pbuf;

namespace chip {
namespace Inet {

class UDPEndPointImplLwIP : public Transport::UDPEndpoint {
public:
    // Called on the Matter thread with each datagram (the buffer is the handler's until it
    // returns).
    using ReceiveHandler = void (*)(void* context, const Transport::PeerAddress& peer, uint8_t* data, size_t length);
    static constexpr size_t kReceivePoolSize = 4;

    CHIP_ERROR Bind(uint16_t port, ReceiveHandler handler, void* context);
    void Close();
    // Joins ff02::fb on every interface that has none yet (after connectivity changes).
    void JoinMdnsGroup();
    CHIP_ERROR SendTo(const Transport::PeerAddress& peer, const uint8_t* data, size_t length) override;
    // To ff02::fb:5353 on every interface with an IPv6 address.
    CHIP_ERROR SendMulticast(const uint8_t* data, size_t length);
    uint16_t GetBoundPort() const { return m_port; }
    // Datagrams dropped because every receive buffer was in use.
    uint32_t DroppedCount() const { return m_dropped.load(); }

private:
    struct Slot {
        UDPEndPointImplLwIP* owner;
        Transport::PeerAddress peer;
        size_t length;
        std::atomic<bool> busy;
        uint8_t data[Config::kMaxMessageSize];
    };
    static void OnLwipReceive(void* arg, struct udp_pcb* pcb, struct pbuf* p, const void* addr, uint16_t port);
    static void Deliver(intptr_t slot);

    struct udp_pcb* m_pcb = nullptr;
    uint16_t m_port = 0;
    ReceiveHandler m_handler = nullptr;
    void* m_context = nullptr;
    Slot m_slots[kReceivePoolSize];
    std::atomic<uint32_t> m_dropped{0};
};

// The mDNS responder's way out, over an end point bound to 5353.
class MdnsTransportLwIP : public Dnssd::MdnsTransport {
public:
    explicit MdnsTransportLwIP(UDPEndPointImplLwIP* endpoint) : m_endpoint(endpoint) {}
    CHIP_ERROR SendMulticast(const uint8_t* data, size_t length) override;
    CHIP_ERROR SendUnicast(const Transport::PeerAddress& peer, const uint8_t* data, size_t length) override;
    void GetHostAddresses(uint8_t (*addresses)[16], size_t& count) override;

private:
    UDPEndPointImplLwIP* m_endpoint;
};

}  // namespace Inet
}  // namespace chip
