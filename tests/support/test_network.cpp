// Test network behind the simulated access point.
#include "test_network.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Internet checksum: 16-bit big-endian words are summed, an odd last byte is padded with a zero
// low byte, carries are folded back in, and the result is inverted. Example: bytes 00 01 FF FF sum
// to 0x10000, which folds to 0x0001 and returns 0xFFFE. Callers zero the checksum field first and
// store the result high byte first.
uint16_t checksum(const uint8_t* data, size_t size, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (size & 1) sum += data[size - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The IPv6 pseudo-header is source, destination, a 32-bit upper-layer length, three zero bytes and
// next header 58 (ICMPv6), followed by the message; the message's checksum field must already be
// zero.
uint16_t icmp6_checksum(const Ip6& from, const Ip6& to, const std::vector<uint8_t>& icmp) {
    std::vector<uint8_t> pseudo(from.begin(), from.end());
    pseudo.insert(pseudo.end(), to.begin(), to.end());
    const uint32_t length = static_cast<uint32_t>(icmp.size());
    pseudo.insert(pseudo.end(), {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, 58});
    pseudo.insert(pseudo.end(), icmp.begin(), icmp.end());
    return checksum(pseudo.data(), pseudo.size());
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

Ip6 ip6_at(const uint8_t* p) {
    Ip6 ip;
    memcpy(ip.data(), p, 16);
    return ip;
}

Mac mac_at(const uint8_t* p) {
    Mac mac;
    memcpy(mac.data(), p, 6);
    return mac;
}

}  // namespace

// Untagged Ethernet II: destination, source and the EtherType in big-endian order. No padding to
// 60 bytes and no FCS are added.
Frame ethernet(const Mac& to, const Mac& from, uint16_t ether_type, const std::vector<uint8_t>& payload) {
    Frame frame(to.begin(), to.end());
    frame.insert(frame.end(), from.begin(), from.end());
    frame.push_back(static_cast<uint8_t>(ether_type >> 8));
    frame.push_back(static_cast<uint8_t>(ether_type));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Builds an ICMP echo request (type 8, identifier 0x1234) whose payload counts 0, 1, 2 and so on,
// wrapping at 256, inside an IPv4 header with no options, ID 1, TTL 64 and protocol 1. Each
// checksum covers only its own part: the ICMP sum spans the ICMP message, the IP sum spans the 20
// header bytes.
Frame ipv4_ping(const Mac& to_mac, const Mac& from_mac, const std::array<uint8_t, 4>& to,
                const std::array<uint8_t, 4>& from, uint16_t sequence, size_t payload_size) {
    std::vector<uint8_t> icmp = {8, 0, 0, 0, 0x12, 0x34, static_cast<uint8_t>(sequence >> 8),
                                 static_cast<uint8_t>(sequence)};
    for (size_t i = 0; i < payload_size; ++i) icmp.push_back(static_cast<uint8_t>(i));
    const uint16_t icmp_sum = checksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<uint8_t>(icmp_sum >> 8);
    icmp[3] = static_cast<uint8_t>(icmp_sum);
    // Example: payload_size 32 gives a 40-byte ICMP message and a total length of 60.
    const uint16_t total = static_cast<uint16_t>(20 + icmp.size());
    std::vector<uint8_t> ip = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1, 0, 0, 64, 1, 0, 0};
    ip.insert(ip.end(), from.begin(), from.end());
    ip.insert(ip.end(), to.begin(), to.end());
    const uint16_t ip_sum = checksum(ip.data(), 20);
    ip[10] = static_cast<uint8_t>(ip_sum >> 8);
    ip[11] = static_cast<uint8_t>(ip_sum);
    ip.insert(ip.end(), icmp.begin(), icmp.end());
    return ethernet(to_mac, from_mac, 0x0800, ip);
}

// Assumes a 14-byte Ethernet header followed by a 20-byte IP header with no options; the payload
// size is read from the total length at frame offset 16.
std::vector<Frame> ipv4_fragments(const Frame& frame, size_t mtu) {
    const size_t header = 20;
    const size_t payload_size = be16(frame.data() + 16) - header;
    if (header + payload_size <= mtu) return {frame};
    // Offsets are counted in 8-byte units, so every fragment except the last carries a multiple of
    // 8 bytes. Example: mtu 1500 gives a step of 1480; a 1500-byte payload then goes out as 1480
    // bytes at offset 0 and 20 bytes at offset unit 185.
    const size_t step = (mtu - header) / 8 * 8;
    std::vector<Frame> fragments;
    for (size_t offset = 0; offset < payload_size; offset += step) {
        const size_t size = std::min(step, payload_size - offset);
        // Each fragment repeats the original Ethernet and IP headers, so all fragments share the
        // identification, then carries its own slice of the payload.
        Frame f(frame.begin(), frame.begin() + 14 + header);
        f.insert(f.end(), frame.begin() + 14 + header + offset, frame.begin() + 14 + header + offset + size);
        const uint16_t total = static_cast<uint16_t>(header + size);
        // More Fragments (0x2000) is set on all fragments but the last, and the low 13 bits hold
        // the offset in units. Any DF bit in the original is overwritten.
        const uint16_t flags = static_cast<uint16_t>((offset + size < payload_size ? 0x2000 : 0) | (offset / 8));
        f[16] = static_cast<uint8_t>(total >> 8);
        f[17] = static_cast<uint8_t>(total);
        f[20] = static_cast<uint8_t>(flags >> 8);
        f[21] = static_cast<uint8_t>(flags);
        // The header checksum is zeroed before it is recomputed over the 20 header bytes.
        f[24] = f[25] = 0;
        const uint16_t sum = checksum(f.data() + 14, header);
        f[24] = static_cast<uint8_t>(sum >> 8);
        f[25] = static_cast<uint8_t>(sum);
        fragments.push_back(f);
    }
    return fragments;
}

// ARP request for IPv4 over Ethernet (hardware type 1, protocol 0x0800, address lengths 6 and 4,
// opcode 1), with the target MAC left zero and the frame broadcast; 42 bytes, unpadded.
Frame arp_request(const Mac& from_mac, const std::array<uint8_t, 4>& from, const std::array<uint8_t, 4>& to) {
    std::vector<uint8_t> arp = {0, 1, 8, 0, 6, 4, 0, 1};
    arp.insert(arp.end(), from_mac.begin(), from_mac.end());
    arp.insert(arp.end(), from.begin(), from.end());
    arp.insert(arp.end(), 6, 0);
    arp.insert(arp.end(), to.begin(), to.end());
    return ethernet({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, from_mac, 0x0806, arp);
}

Frame icmp6_frame(const Mac& to_mac, const Mac& from_mac, const Ip6& to, const Ip6& from,
                  const std::vector<uint8_t>& icmp_in, uint8_t hop_limit) {
    // The message is copied so its checksum field can be zeroed and then filled in; icmp_in must
    // hold at least four bytes.
    std::vector<uint8_t> icmp = icmp_in;
    icmp[2] = icmp[3] = 0;
    const uint16_t sum = icmp6_checksum(from, to, icmp);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    const uint16_t length = static_cast<uint16_t>(icmp.size());
    // Version 6 with the traffic class and flow label zero, the payload length, next header 58 and
    // the hop limit.
    std::vector<uint8_t> ip = {0x60, 0, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 58, hop_limit};
    ip.insert(ip.end(), from.begin(), from.end());
    ip.insert(ip.end(), to.begin(), to.end());
    ip.insert(ip.end(), icmp.begin(), icmp.end());
    return ethernet(to_mac, from_mac, 0x86DD, ip);
}

// Each group is printed in lower-case hex without leading zeros and with no :: compression.
// Example: the router's link-local address prints as fe80:0:0:0:aa:ff:fe00:1.
std::string ip6_text(const Ip6& ip) {
    std::string text;
    // Eight bytes fit a colon, up to four hex digits and the terminator.
    char part[8];
    for (size_t i = 0; i < 16; i += 2) {
        snprintf(part, sizeof(part), "%s%x", i ? ":" : "", be16(ip.data() + i));
        text += part;
    }
    return text;
}

// The network receives the AP's frames only while it exists; the destructor unregisters it.
TestNetwork::TestNetwork() { sim_wifi_set_distribution(this); }

TestNetwork::~TestNetwork() { sim_wifi_set_distribution(nullptr); }

// The router's own address, kMac under fe80::/64, which gives fe80::aa:ff:fe00:1.
Ip6 TestNetwork::link_local() {
    Ip6 prefix{};
    prefix[0] = 0xfe;
    prefix[1] = 0x80;
    return eui64_address(prefix, kMac);
}

// Modified EUI-64: the first MAC byte has its universal/local bit flipped and FF FE goes between
// the third and fourth MAC bytes, while bytes 0 to 7 come from the prefix unchanged. Example:
// 02:AA:00:00:00:01 gives the interface id 00AA:00FF:FE00:0001.
Ip6 TestNetwork::eui64_address(const Ip6& prefix, const Mac& mac) {
    Ip6 ip = prefix;
    ip[8] = mac[0] ^ 0x02;
    ip[9] = mac[1];
    ip[10] = mac[2];
    ip[11] = 0xFF;
    ip[12] = 0xFE;
    ip[13] = mac[3];
    ip[14] = mac[4];
    ip[15] = mac[5];
    return ip;
}

void TestNetwork::send(const Frame& frame) { sim_wifi_distribution_send(frame.data(), frame.size()); }

void TestNetwork::send_router_advertisement(const Ip6& prefix) {
    // RA: hop limit 64, lifetime 1800 s, one prefix option (on-link, autonomous).
    std::vector<uint8_t> ra = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
    // Prefix information option: type 3, length 4 in 8-byte units, prefix length 64 and flags 0xC0
    // (on-link, autonomous), then the valid and preferred lifetimes, four reserved bytes and the
    // prefix.
    std::vector<uint8_t> option = {3, 4, 64, 0xC0, 0, 0, 0x1C, 0x20, 0, 0, 0x0E, 0x10, 0, 0, 0, 0};
    option.insert(option.end(), prefix.begin(), prefix.end());
    ra.insert(ra.end(), option.begin(), option.end());
    // Source link-layer address option: type 1, one 8-byte unit, carrying kMac.
    std::vector<uint8_t> source = {1, 1};
    source.insert(source.end(), kMac.begin(), kMac.end());
    ra.insert(ra.end(), source.begin(), source.end());
    Ip6 all_nodes{};
    all_nodes[0] = 0xff;
    all_nodes[1] = 0x02;
    all_nodes[15] = 1;
    // Sent to all-nodes ff02::1 at its Ethernet multicast mapping 33:33:00:00:00:01, with hop
    // limit 255 as neighbour discovery requires.
    send(icmp6_frame({0x33, 0x33, 0, 0, 0, 1}, kMac, all_nodes, link_local(), ra, 255));
}

void TestNetwork::send_ping6(const Mac& to_mac, const Ip6& to, uint16_t sequence) {
    // Echo request type 128 with identifier 0x4321, the sequence and a four-byte payload.
    std::vector<uint8_t> echo = {128, 0, 0, 0, 0x43, 0x21, static_cast<uint8_t>(sequence >> 8),
                                 static_cast<uint8_t>(sequence), 'v', 'a', 'r', 'o'};
    send(icmp6_frame(to_mac, kMac, to, link_local(), echo));
}

std::vector<uint16_t> TestNetwork::ping6_replies_from(const Ip6& ip) const {
    std::vector<uint16_t> sequences;
    for (const Frame& f : received_) {
        // Fixed offsets assume an untagged frame with no IPv6 extension headers: the EtherType is
        // at 12, the next header at 20, the source at 22, the ICMPv6 type at 54 (129, echo reply)
        // and the sequence at 60. Any shorter or different frame is skipped.
        if (f.size() < 62 || be16(f.data() + 12) != 0x86DD || f[20] != 58) continue;
        if (ip6_at(f.data() + 22) != ip || f[54] != 129) continue;
        sequences.push_back(be16(f.data() + 60));
    }
    return sequences;
}

void TestNetwork::on_frame(const uint8_t* data, size_t size) {
    // Every frame is recorded before it is handled, fragments included.
    received_.emplace_back(data, data + size);
    const Frame& f = received_.back();
    // The 0x3FFF mask keeps More Fragments and the offset but drops DF, so a DF-only packet is
    // answered directly and only real fragments are reassembled.
    if (size >= 34 && be16(f.data() + 12) == 0x0800 && (be16(f.data() + 20) & 0x3FFF) != 0) {
        reassemble(f);
        return;
    }
    answer(f);
}

// Fragments are matched on the IP identification at frame offset 18 and the source address at 26.
// A packet is answered once the last fragment has set total and every byte below it has arrived,
// in whatever order the fragments came.
void TestNetwork::reassemble(const Frame& f) {
    const uint16_t flags = be16(f.data() + 20);
    const size_t offset = (flags & 0x1FFFu) * 8u;
    const size_t header = (f[14] & 0x0Fu) * 4u;
    const size_t ip_total = be16(f.data() + 16);
    // Drops a total length shorter than the header, a frame too short for its own total length,
    // and a fragment that would end past 65535 payload bytes.
    if (ip_total < header || f.size() < 14 + ip_total || offset + ip_total - header > 65535) return;
    const size_t size = ip_total - header;
    Reassembly* r = nullptr;
    // With several matching entries the last one wins; with none, a new entry is opened.
    for (Reassembly& candidate : reassembly_) {
        // Same source and identification.
        if (memcmp(candidate.first.data() + 18, f.data() + 18, 2) == 0 &&
            memcmp(candidate.first.data() + 26, f.data() + 26, 4) == 0) {
            r = &candidate;
        }
    }
    if (r == nullptr) {
        reassembly_.push_back(Reassembly{});
        r = &reassembly_.back();
    }
    // Only the offset-0 fragment provides the headers for the rebuilt packet; until it arrives,
    // first stays empty and the packet cannot complete.
    if (offset == 0) r->first = f;
    // The buffers grow to the furthest byte seen so far, and gaps stay marked false in have.
    if (r->payload.size() < offset + size) {
        r->payload.resize(offset + size);
        r->have.resize(offset + size, false);
    }
    memcpy(r->payload.data() + offset, f.data() + 14 + header, size);
    std::fill(r->have.begin() + static_cast<ptrdiff_t>(offset), r->have.begin() + static_cast<ptrdiff_t>(offset + size),
              true);
    // The fragment without MF fixes the payload length. Example: 1480 bytes at offset 0 with MF,
    // then 20 bytes at unit 185 without it, gives a total of 1500, and all 1500 bytes are present.
    if ((flags & 0x2000) == 0) r->total = offset + size;
    // Completion needs the payload length to equal total exactly and no byte still missing.
    if (r->total == 0 || r->first.empty() || r->payload.size() != r->total ||
        std::find(r->have.begin(), r->have.end(), false) != r->have.end()) {
        return;
    }
    // The first fragment's headers are reused with the total length rewritten and the flags and
    // offset cleared; the header checksum is not recomputed here, and answer() recomputes it for
    // its reply.
    Frame whole(r->first.begin(), r->first.begin() + 14 + header);
    whole.insert(whole.end(), r->payload.begin(), r->payload.end());
    const uint16_t total = static_cast<uint16_t>(header + r->total);
    whole[16] = static_cast<uint8_t>(total >> 8);
    whole[17] = static_cast<uint8_t>(total);
    whole[20] = whole[21] = 0;
    // whole already holds a copy, so the entry can be erased, which invalidates r, before
    // answering.
    reassembly_.erase(reassembly_.begin() + (r - reassembly_.data()));
    answer(whole);
}

// Replies go straight to the AP and are not added to received_.
void TestNetwork::answer(const Frame& f) {
    const size_t size = f.size();
    if (size < 14) return;
    const Mac from = mac_at(f.data() + 6);
    const uint16_t type = be16(f.data() + 12);
    // ARP request (opcode 1) whose target IP at offset 38 is kIp4.
    if (type == 0x0806 && size >= 42 && be16(f.data() + 20) == 1 && memcmp(f.data() + 38, kIp4.data(), 4) == 0) {
        std::vector<uint8_t> arp = {0, 1, 8, 0, 6, 4, 0, 2};
        arp.insert(arp.end(), kMac.begin(), kMac.end());
        arp.insert(arp.end(), kIp4.begin(), kIp4.end());
        // The request's sender MAC and IP become the reply's target fields, which makes a 42-byte
        // reply.
        arp.insert(arp.end(), f.begin() + 22, f.begin() + 32);  // sender MAC and IP
        sim_wifi_distribution_send(ethernet(from, kMac, 0x0806, arp).data(), 42);
    } else if (type == 0x0800 && size >= 42 && f[23] == 1 && memcmp(f.data() + 30, kIp4.data(), 4) == 0 && f[34] == 8) {
        // The reply keeps the request's bytes and swaps the MACs and the IP addresses; the ICMP
        // type becomes 0 and both checksums are recomputed.
        Frame reply = f;
        memcpy(reply.data(), f.data() + 6, 6);
        memcpy(reply.data() + 6, kMac.data(), 6);
        memcpy(reply.data() + 26, f.data() + 30, 4);
        memcpy(reply.data() + 30, f.data() + 26, 4);
        reply[24] = reply[25] = 0;
        const uint16_t ip_sum = checksum(reply.data() + 14, 20);
        reply[24] = static_cast<uint8_t>(ip_sum >> 8);
        reply[25] = static_cast<uint8_t>(ip_sum);
        reply[34] = 0;
        reply[36] = reply[37] = 0;
        // The ICMP length comes from the IP total length, so any Ethernet padding after the packet
        // is left out of the sum.
        const size_t icmp_size = be16(f.data() + 16) - 20u;
        const uint16_t icmp_sum = checksum(reply.data() + 34, icmp_size);
        reply[36] = static_cast<uint8_t>(icmp_sum >> 8);
        reply[37] = static_cast<uint8_t>(icmp_sum);
        sim_wifi_distribution_send(reply.data(), reply.size());
    } else if (type == 0x86DD && size >= 62 && f[20] == 58) {
        const Ip6 src = ip6_at(f.data() + 22);
        const Ip6 dst = ip6_at(f.data() + 38);
        const uint8_t icmp_type = f[54];
        std::vector<uint8_t> icmp(f.begin() + 54, f.end());
        // A neighbour solicitation (135) whose target at offset 62 is the router's link-local
        // address.
        if (icmp_type == 135 && size >= 78 && ip6_at(f.data() + 62) == link_local()) {
            // Neighbour advertisement with flags 0x60 (solicited and override, router clear), the
            // target address and a target link-layer address option carrying kMac.
            std::vector<uint8_t> na = {136, 0, 0, 0, 0x60, 0, 0, 0};
            const Ip6 own = link_local();
            na.insert(na.end(), own.begin(), own.end());
            na.insert(na.end(), {2, 1});
            na.insert(na.end(), kMac.begin(), kMac.end());
            const Frame reply = icmp6_frame(from, kMac, src, link_local(), na, 255);
            sim_wifi_distribution_send(reply.data(), reply.size());
        } else if (icmp_type == 128 && dst == link_local()) {
            icmp[0] = 129;
            const Frame reply = icmp6_frame(from, kMac, src, link_local(), icmp);
            sim_wifi_distribution_send(reply.data(), reply.size());
        }
    }
}
