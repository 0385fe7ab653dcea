// The wired side of the simulated access point for system tests: a router with one MAC,
// an IPv4 and an IPv6 address. It answers ARP, neighbour solicitations and pings (IPv4 and
// IPv6; IPv4 fragments are put back together first), sends router advertisements and pings
// of its own, and keeps every frame it got.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include <chip/nwp/sim_nwp_wifi.h>

using Mac = std::array<uint8_t, 6>;
using Ip6 = std::array<uint8_t, 16>;
using Frame = std::vector<uint8_t>;

class TestNetwork : public SimWifiDistribution {
   public:
    static constexpr Mac kMac = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
    static constexpr std::array<uint8_t, 4> kIp4 = {192, 0, 2, 1};

    TestNetwork();
    ~TestNetwork() override;

    // Every frame the AP forwarded, in order.
    const std::vector<Frame>& received() const { return received_; }
    // Frames into the AP (between runs of the simulation).
    void send(const Frame& frame);
    void send_router_advertisement(const Ip6& prefix);
    void send_ping6(const Mac& to_mac, const Ip6& to, uint16_t sequence);
    // ICMPv6 echo replies received from ip (their sequence numbers).
    std::vector<uint16_t> ping6_replies_from(const Ip6& ip) const;

    void on_frame(const uint8_t* data, size_t size) override;

    static Ip6 link_local();
    // The modified EUI-64 address of a MAC under a /64 prefix.
    static Ip6 eui64_address(const Ip6& prefix, const Mac& mac);

   private:
    void answer(const Frame& f);
    // An IPv4 packet in fragments (its first fragment's frame, payload bytes by offset).
    struct Reassembly {
        Frame first;
        std::vector<uint8_t> payload;
        std::vector<bool> have;
        size_t total = 0;  // payload length, known once the last fragment came
    };
    void reassemble(const Frame& f);
    std::vector<Reassembly> reassembly_;
    std::vector<Frame> received_;
};

// Frame builders shared by the tests (checksums filled in).
Frame ethernet(const Mac& to, const Mac& from, uint16_t ether_type, const std::vector<uint8_t>& payload);
Frame ipv4_ping(const Mac& to_mac, const Mac& from_mac, const std::array<uint8_t, 4>& to,
                const std::array<uint8_t, 4>& from, uint16_t sequence, size_t payload_size = 32);
// An IPv4 frame cut into fragments whose IP packets are at most mtu bytes, as a host's
// stack sends it on an interface of that MTU (one frame when it fits).
std::vector<Frame> ipv4_fragments(const Frame& frame, size_t mtu);
Frame arp_request(const Mac& from_mac, const std::array<uint8_t, 4>& from, const std::array<uint8_t, 4>& to);
Frame icmp6_frame(const Mac& to_mac, const Mac& from_mac, const Ip6& to, const Ip6& from,
                  const std::vector<uint8_t>& icmp, uint8_t hop_limit = 64);
std::string ip6_text(const Ip6& ip);
