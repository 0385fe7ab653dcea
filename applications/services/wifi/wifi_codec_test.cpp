// Codecs and checks of the Wi-Fi service: security modes both ways, NWP statuses, the SSID
// field, what counts as a request, and the frames of WifiData each way.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "wifi_frame.h"
#include "wifi_i.h"

namespace {

// Table-driven checks of the codecs and request validation, feeding raw inputs and comparing the
// results with expected values. Frames are built by hand, with the EtherType at bytes 12-13 and
// the IP length field right after the 14-byte Ethernet header. The frame tests treat 1019 bytes as
// the most one Intercom frame carries. Pieces are tagged by filling every byte, so a rebuilt frame
// shows where each byte came from. This first test walks enum values 0 to 7 through the encoder
// and NWP values 0 to 10 through the decoder, expects 11 to be refused, and expects only Open to
// get credential id 0.
TEST(WifiCodec, SecurityModesBothWays) {
    const sl_wifi_security_t to_nwp[] = {SL_WIFI_OPEN, SL_WIFI_WPA, SL_WIFI_WPA2, SL_WIFI_WEP,
                                         SL_WIFI_WPA_WPA2_MIXED, SL_WIFI_WPA3, SL_WIFI_WPA3_TRANSITION, SL_WIFI_OPEN};
    for (uint8_t mode = 0; mode < 8; ++mode) {
        EXPECT_EQ(wifi_encode_security_mode(static_cast<WifiSecurityMode>(mode)), to_nwp[mode]) << int(mode);
    }
    const WifiSecurityMode from_nwp[] = {
        WifiSecurityModeOpen,         WifiSecurityModeWpa,         WifiSecurityModeWpa2,
        WifiSecurityModeWep,          WifiSecurityModeUnsupported, WifiSecurityModeUnsupported,
        WifiSecurityModeWpaWpa2Mixed, WifiSecurityModeWpa3,        WifiSecurityModeWpa3Transition,
        WifiSecurityModeUnsupported,  WifiSecurityModeUnsupported};
    for (uint8_t nwp = 0; nwp < 11; ++nwp) {
        WifiSecurityMode mode;
        ASSERT_TRUE(wifi_decode_security_mode(nwp, &mode));
        EXPECT_EQ(mode, from_nwp[nwp]) << int(nwp);
    }
    WifiSecurityMode mode;
    EXPECT_FALSE(wifi_decode_security_mode(11, &mode));
    EXPECT_EQ(wifi_get_credential_id(WifiSecurityModeOpen), 0u);
    EXPECT_EQ(wifi_get_credential_id(WifiSecurityModeUnsupported), 1u);
}

TEST(WifiCodec, NwpStatuses) {
    // Raw numeric statuses: both authentication failures map to one WifiStatus, and codes outside
    // the listed four fall to WifiStatusError.
    const std::pair<sl_status_t, WifiStatus> cases[] = {
        {0, WifiStatusOk}, {0x10002, WifiStatusScanNotPossible}, {0x10003, WifiStatusAccessPointNotFound},
        {0x10008, WifiStatusAuthenticationFailed}, {0x10028, WifiStatusAuthenticationFailed},
        {0x7, WifiStatusError}, {0x10024, WifiStatusError}};
    for (const auto& [status, expected] : cases) EXPECT_EQ(wifi_decode_sl_status(status), expected) << status;
}

TEST(WifiCodec, SsidIsCutTo32Bytes) {
    sl_wifi_ssid_t ssid;
    wifi_encode_ssid(&ssid, std::string(32, 'a').c_str());
    EXPECT_EQ(ssid.length, 32);
    // longer is zero-initialised, so its 34th byte ends the 33 'b's.
    char longer[34] = {};
    memset(longer, 'b', 33);
    wifi_encode_ssid(&ssid, longer);
    EXPECT_EQ(ssid.length, 32);
    wifi_encode_ssid(&ssid, "Lab");
    EXPECT_EQ(ssid.length, 3);
    EXPECT_EQ(ssid.value[3], 0);
}

TEST(WifiCodec, RequestChecks) {
    WifiRequest good;
    memset(&good, 0, sizeof(good));
    good.type = WifiRequestTypeConnect;
    const char* reason = nullptr;
    // An all-zero Connect passes: type and security mode 0 are in range, and both strings end at
    // their first byte.
    EXPECT_TRUE(wifi_request_validate(reinterpret_cast<const uint8_t*>(&good), sizeof(good), &reason));
    // One byte short is refused on size before any field is read.
    EXPECT_FALSE(wifi_request_validate(reinterpret_cast<const uint8_t*>(&good), 99, &reason));
    EXPECT_STREQ(reason, "not 100 bytes");
    struct Case {
        void (*spoil)(WifiRequest*);
        const char* reason;
    };
    // Each case spoils one field of a copy of the good request. Types 4 and 6 lie above Disconnect
    // and security mode 8 above Unsupported, while filling a string field completely leaves it no
    // NUL.
    const Case cases[] = {
        {[](WifiRequest* r) { r->type = 4; }, "unhandled request type"},
        {[](WifiRequest* r) { r->type = 6; }, "unhandled request type"},
        {[](WifiRequest* r) { r->connect_request.credentials.security_mode = 8; }, "unknown security mode"},
        {[](WifiRequest* r) { memset(r->connect_request.credentials.ssid, 'x', 34); }, "SSID without its NUL"},
        {[](WifiRequest* r) { memset(r->connect_request.credentials.passphrase, 'x', 64); }, "passphrase without its NUL"},
    };
    for (const Case& c : cases) {
        WifiRequest bad = good;
        c.spoil(&bad);
        EXPECT_FALSE(wifi_request_validate(reinterpret_cast<const uint8_t*>(&bad), sizeof(bad), &reason));
        EXPECT_STREQ(reason, c.reason);
    }
    // Fields of a Connect do not matter for the other types.
    WifiRequest scan = good;
    scan.type = WifiRequestTypeScan;
    memset(scan.connect_request.credentials.ssid, 'x', 34);
    EXPECT_TRUE(wifi_request_validate(reinterpret_cast<const uint8_t*>(&scan), sizeof(scan), &reason));
}

TEST(WifiCodec, FramesSpanningIntercomFrames) {
    uint8_t ipv4[1019] = {};
    // EtherType 0x0800 marks IPv4, and the expected Ethernet length adds the 14-byte header to the
    // IP total: 1500 + 14 = 1514.
    ipv4[12] = 0x08;
    ipv4[16] = 0x05;  // total length 1500
    ipv4[17] = 0xDC;
    EXPECT_EQ(wifi_frame_expected_length(ipv4, sizeof(ipv4)), 1514u);
    // A full 1019-byte piece whose expected length exceeds it continues, and at 1018 bytes it does
    // not, so only full pieces start a continuation.
    EXPECT_TRUE(wifi_frame_continues(ipv4, sizeof(ipv4)));
    EXPECT_FALSE(wifi_frame_continues(ipv4, 1018));
    ipv4[16] = 0x03;  // 1014 + 14 fits in one piece
    EXPECT_FALSE(wifi_frame_continues(ipv4, sizeof(ipv4)));
    ipv4[16] = 0xFF;  // longer than any Ethernet frame: not a continuation
    EXPECT_FALSE(wifi_frame_continues(ipv4, sizeof(ipv4)));
    uint8_t ipv6[1019] = {};
    // EtherType 0x86DD marks IPv6, with the payload length at bytes 18-19: 1440 + 40-byte IPv6
    // header + 14 = 1494.
    ipv6[12] = 0x86;
    ipv6[13] = 0xDD;
    ipv6[18] = 0x05;
    ipv6[19] = 0xA0;  // payload 1440
    EXPECT_EQ(wifi_frame_expected_length(ipv6, sizeof(ipv6)), 1494u);
    uint8_t arp[60] = {};
    arp[12] = 0x08;
    arp[13] = 0x06;
    // ARP has no length field here, so the expected length is 0.
    EXPECT_EQ(wifi_frame_expected_length(arp, sizeof(arp)), 0u);
}

// An IPv4 frame of `size` bytes whose IP header gives `ip_total`, bytes tagged with `tag`.
std::vector<uint8_t> ipv4_frame(size_t size, size_t ip_total, uint8_t tag) {
    // Every byte starts as the tag; EtherType and length then overwrite bytes 12, 13, 16 and 17.
    std::vector<uint8_t> frame(size, tag);
    frame[12] = 0x08;
    frame[13] = 0x00;
    frame[16] = static_cast<uint8_t>(ip_total >> 8);
    frame[17] = static_cast<uint8_t>(ip_total);
    return frame;
}

TEST(WifiCodec, FramesFromTheHostAreWholeOrRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        const char* fault;
    };
    std::vector<uint8_t> arp(42, 0);
    arp[12] = 0x08;
    arp[13] = 0x06;
    // 1005 + 14 = 1019 fills one piece exactly, and padding beyond 28 + 14 = 42 bytes is accepted.
    // An IP length needing more bytes than given is refused, whether as a first piece or cut
    // short; 13 bytes lack the header and 1020 exceed one piece.
    const Case cases[] = {
        {"ARP", arp, nullptr},
        {"one Intercom frame, whole", ipv4_frame(1019, 1005, 1), nullptr},
        {"padded", ipv4_frame(60, 28, 1), nullptr},
        {"first piece of a longer frame", ipv4_frame(1019, 1500, 1), "IP header gives more bytes than the frame has"},
        {"cut short", ipv4_frame(500, 1400, 1), "IP header gives more bytes than the frame has"},
        {"header only", std::vector<uint8_t>(13, 0), "shorter than an Ethernet header"},
        {"too long", ipv4_frame(1020, 1006, 1), "longer than one Intercom frame"},
    };
    for (const Case& c : cases) {
        const char* fault = wifi_frame_host_fault(c.frame.data(), c.frame.size());
        EXPECT_STREQ(fault, c.fault) << c.name;
    }
}

// The host's end: pieces in, frames out; a cut frame never takes the next frame with it.
TEST(WifiCodec, AssemblyNeverJoinsACutFrameWithTheNext) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> pieces;
        std::vector<size_t> frames;  // sizes of the frames out, in order
        size_t cut;
    };
    // 1019 + 495 = 1514, so first followed by rest completes one frame.
    const std::vector<uint8_t> first = ipv4_frame(1019, 1500, 1);  // 1514 bytes in all
    const std::vector<uint8_t> rest(495, 2);
    // cut counts abandoned partial frames. After first, a short or whole frame drops the held
    // bytes and only the new frame comes out. A second first replaces the held one, and rest then
    // completes it.
    const Case cases[] = {
        {"long frame in two pieces", {first, rest}, {1514}, 0},
        {"cut, then a short frame", {first, ipv4_frame(60, 28, 3)}, {60}, 1},
        {"cut, then a longer one", {first, ipv4_frame(1019, 1005, 3)}, {1019}, 1},
        {"cut, then another long frame", {first, first, rest}, {1514}, 1},
        {"frames of one piece", {ipv4_frame(60, 28, 3), ipv4_frame(1019, 1005, 3)}, {60, 1019}, 0},
    };
    for (const Case& c : cases) {
        WifiFrameAssembly assembly;
        // One zeroed assembly is carried across all the pieces of a case.
        memset(&assembly, 0, sizeof(assembly));
        size_t cut = 0;
        std::vector<size_t> frames;
        for (const auto& piece : c.pieces) {
            const uint8_t* frame = nullptr;
            // A result of 0 means nothing is complete yet; otherwise frame points to size bytes.
            const size_t size = wifi_frame_assembly_add(&assembly, piece.data(), piece.size(), &frame, &cut);
            if (size == 0) continue;
            frames.push_back(size);
            // The frame is the piece's own bytes, or the first piece's followed by the second's.
            if (size == 1514) {
                // Byte 1018 is the last byte of the first piece and byte 1019 the first byte of
                // the rest, so the join keeps their order.
                EXPECT_EQ(frame[1018], 1) << c.name;
                EXPECT_EQ(frame[1019], 2) << c.name;
            } else {
                EXPECT_EQ(frame[size - 1], 3) << c.name;
            }
        }
        EXPECT_EQ(frames, c.frames) << c.name;
        EXPECT_EQ(cut, c.cut) << c.name;
    }
}

}  // namespace
