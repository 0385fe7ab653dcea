// The Wi-Fi station with the whole firmware booted, driven as the host drives it: requests
// on WifiControl, Ethernet frames on WifiData, through the in-process host peer; the access
// point's wired side is the test network. All in virtual time.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>

#include <string>
#include <vector>

#include <chip/nwp/sim_nwp_wifi.h>
#include <lwip/netif.h>
#include <wiseconnect/sl_wifi_types.h>
#include <services/wifi/wifi_frame.h>
#include <services/wifi/wifi_messages.h>
#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>
#include <support/test_network.h>

namespace {

// Intercom channel ids for Wi-Fi control, Wi-Fi data and the shell; Host opens a handler on each.
constexpr uint8_t kControl = 1;
constexpr uint8_t kData = 2;
constexpr uint8_t kCli = 4;
// The host's IPv4 address, on the same subnet as the router's kIp4.
const std::array<uint8_t, 4> kHostIp4 = {192, 0, 2, 17};

// Each search resumes one character after the previous hit, so overlapping occurrences also count.
size_t count_logged(const std::string& text) {
    const std::string log = captured_log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

WifiRequest request(WifiRequestType type, const std::string& ssid = "", const std::string& passphrase = "",
                    WifiSecurityMode mode = WifiSecurityModeOpen) {
    WifiRequest r;
    // Zeroing first leaves every byte after the copied text at zero. Copies stop at 33 SSID bytes
    // and 63 passphrase bytes.
    memset(&r, 0, sizeof(r));
    r.type = type;
    memcpy(r.connect_request.credentials.ssid, ssid.data(), std::min<size_t>(ssid.size(), 33));
    memcpy(r.connect_request.credentials.passphrase, passphrase.data(), std::min<size_t>(passphrase.size(), 63));
    r.connect_request.credentials.security_mode = mode;
    return r;
}

// The handlers capture this, so they collect into the members of the Host that opened them.
struct Host {
    HostPeer peer;
    std::vector<WifiResponse> responses;
    std::vector<Frame> frames;
    // Assembly state that carries over between data-channel messages; cut is passed only as
    // wifi_frame_assembly_add's out parameter.
    WifiFrameAssembly assembly{};
    size_t cut = 0;
    std::string screen;

    Host() {
        peer.link().open_channel(kControl, [this](const uint8_t* data, size_t size) {
            // A wrong-sized message still gets recorded after the failed expectation: short ones
            // are zero-padded, long ones truncated.
            EXPECT_EQ(size, sizeof(WifiResponse));
            WifiResponse r;
            memset(&r, 0, sizeof(r));
            memcpy(&r, data, std::min(size, sizeof(r)));
            responses.push_back(r);
        });
        peer.link().open_channel(kData, [this](const uint8_t* data, size_t size) {
            const uint8_t* frame = nullptr;
            // A non-zero length means a whole Ethernet frame is ready at frame; zero means more
            // messages are needed first.
            const size_t length = wifi_frame_assembly_add(&assembly, data, size, &frame, &cut);
            if (length != 0) frames.emplace_back(frame, frame + length);
        });
        peer.link().open_channel(kCli, [this](const uint8_t* data, size_t size) {
            // Only messages whose first byte has 10 in its top two bits carry screen text, and the
            // text starts after that byte.
            if (size > 0 && data[0] >> 6 == 2) screen.append(reinterpret_cast<const char*>(data) + 1, size - 1);
        });
    }

    void send(const WifiRequest& r) { peer.link().send(kControl, reinterpret_cast<const uint8_t*>(&r), sizeof(r)); }
    void send_raw(const std::vector<uint8_t>& bytes) { peer.link().send(kControl, bytes.data(), bytes.size()); }
    void send_frame(const Frame& frame) { peer.link().send(kData, frame.data(), frame.size()); }
    // As the host's stack sends it on an interface whose MTU fits one Intercom frame.
    void send_ip4(const Frame& frame) {
        for (const Frame& f : ipv4_fragments(frame, WIFI_FRAME_HOST_MTU)) send_frame(f);
    }

    // Sends a request and runs until its answer (not a link report) arrives.
    WifiResponse ask(const WifiRequest& r, uint64_t limit_ms = 10000) {
        // Only responses that arrived after this request are searched, and the first with the same
        // type wins, so link reports are skipped. Time advances in 10 ms steps: the default limit
        // allows 1000 steps, and an answer may be seen up to 10 ms after it arrived.
        const size_t before = responses.size();
        send(r);
        for (uint64_t waited = 0; waited < limit_ms; waited += 10) {
            run_for_ms(10);
            for (size_t i = before; i < responses.size(); ++i) {
                if (responses[i].type == r.type) return responses[i];
            }
        }
        ADD_FAILURE() << "no answer to request type " << int(r.type);
        return WifiResponse{};
    }

    // Link reports are the BackendInfo responses, kept in arrival order.
    std::vector<uint8_t> reported_states() const {
        std::vector<uint8_t> states;
        for (const WifiResponse& r : responses) {
            if (r.type == WifiRequestTypeBackendInfo) states.push_back(r.backend_info.state);
        }
        return states;
    }

    std::string shell(const std::string& line, uint64_t settle_ms = 100) {
        // Sends a one-byte spawn message, waits 50 ms and discards what it printed, then sends the
        // line and a carriage return in one message whose first byte is 0x80 ORed with the key
        // count. Example: "netstat" makes 8 keys and a first byte of 0x88. Lines of up to 62
        // characters keep that byte's top two bits at 10.
        screen.clear();
        const std::vector<uint8_t> spawn = {0x00};
        peer.link().send(kCli, spawn.data(), spawn.size());
        run_for_ms(50);
        screen.clear();
        const std::string keys = line + "\r";
        std::vector<uint8_t> message = {static_cast<uint8_t>(0x80 | keys.size())};
        message.insert(message.end(), keys.begin(), keys.end());
        peer.link().send(kCli, message.data(), message.size());
        run_for_ms(settle_ms);
        return screen;
    }
};

void boot_with(Host& host, const SimWifiEnvironment& environment = sim_wifi_default_environment()) {
    // The environment and the wire are set up before the firmware boots, and 600 ms of virtual
    // time then covers the sync and the announcement of both Wi-Fi channels. A failed ASSERT
    // returns from this helper only.
    sim_wifi_set_environment(environment);
    host.peer.start();
    boot_firmware();
    run_for_ms(600);
    ASSERT_EQ(host.peer.link().state(), HostLinkState::Synced) << host.peer.link().error();
    ASSERT_TRUE(host.peer.link().channel_announced(kControl));
    ASSERT_TRUE(host.peer.link().channel_announced(kData));
}

// The same fe80::/64 EUI-64 derivation as TestNetwork::link_local, for any MAC.
Ip6 link_local_of(const Mac& mac) {
    Ip6 prefix{};
    prefix[0] = 0xfe;
    prefix[1] = 0x80;
    return TestNetwork::eui64_address(prefix, mac);
}

// The address as the stack prints it (upper case, zeros compressed).
std::string lwip_text(const Ip6& ip) {
    // The first four groups are written as FE80:: and the rest in upper case without leading
    // zeros. Example: the interface id 00AA:00FF:FE00:0001 prints as FE80::AA:FF:FE00:1.
    char text[64];
    snprintf(text, sizeof(text), "FE80::%X:%X:%X:%X", (ip[8] << 8) | ip[9], (ip[10] << 8) | ip[11],
             (ip[12] << 8) | ip[13], (ip[14] << 8) | ip[15]);
    return text;
}

void connect_to_lab(Host& host) {
    // Joins the WPA2 network of the default environment, which ConnectOutcomes shows accepting
    // this passphrase.
    const WifiResponse r = host.ask(request(WifiRequestTypeConnect, "VaroLab", "varo-lab-2024", WifiSecurityModeWpa2));
    ASSERT_EQ(r.status, WifiStatusOk);
}

// Example: n = 10 gives BSSID 02:10:00:00:00:0A on channel 11, and n = 11 wraps to channel 1.
SimAccessPoint ap(const std::string& ssid, uint8_t n, int32_t rssi, uint8_t security, const std::string& passphrase) {
    SimAccessPoint a;
    a.ssid = ssid;
    a.bssid = {0x02, 0x10, 0, 0, 0, n};
    a.channel = static_cast<uint8_t>(1 + n % 11);
    a.rssi = rssi;
    a.security = security;
    a.passphrase = passphrase;
    return a;
}

}  // namespace

TEST(Wifi, InitAnswersWithTheStationMac) {
    Host host;
    boot_with(host);
    const WifiResponse r = host.ask(request(WifiRequestTypeInit));
    EXPECT_EQ(r.status, WifiStatusOk);
    const Mac mac = sim_wifi_station_mac();
    EXPECT_EQ(0, memcmp(r.hw_address, mac.data(), 6));
    // Init draws its answer only: no link report follows it.
    EXPECT_EQ(host.reported_states(), std::vector<uint8_t>{});
}

TEST(Wifi, ScanOfTheDefaultEnvironment) {
    Host host;
    boot_with(host);
    const WifiResponse r = host.ask(request(WifiRequestTypeScan));
    ASSERT_EQ(r.status, WifiStatusOk);
    // The default environment yields exactly four networks in this order, with the RSSI values the
    // scan answer carries; every slot after them up to WIFI_SCAN_RESULTS_MAX has an empty SSID.
    ASSERT_EQ(r.scan_results.count, 4);
    struct Expected {
        const char* ssid;
        uint8_t mode;
        uint8_t rssi;
    };
    const Expected expected[] = {{"VaroLab", WifiSecurityModeWpa2, 42},
                                 {"VaroGuest", WifiSecurityModeOpen, 55},
                                 {"Workshop-WPA3", WifiSecurityModeWpa3, 63},
                                 {"OldPrinter", WifiSecurityModeWpa, 78}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(r.scan_results.results[i].ssid, expected[i].ssid);
        EXPECT_EQ(r.scan_results.results[i].security_mode, expected[i].mode) << i;
        EXPECT_EQ(r.scan_results.results[i].rssi, expected[i].rssi) << i;
    }
    for (size_t i = 4; i < WIFI_SCAN_RESULTS_MAX; ++i) EXPECT_EQ(r.scan_results.results[i].ssid[0], 0);
}

TEST(Wifi, ScanReportsAtMost28Networks) {
    SimWifiEnvironment environment;
    // Thirty networks with RSSI -30 down to -59; only the first 28, net-0 to net-27, are expected
    // in the answer.
    for (uint8_t i = 0; i < 30; ++i) {
        // Security types 0 to 10 in turn, enterprise ones included.
        environment.access_points.push_back(
            ap("net-" + std::to_string(i), i, -30 - i, static_cast<uint8_t>(i % 11), i % 11 ? "passphrase-x" : ""));
    }
    Host host;
    boot_with(host, environment);
    const WifiResponse r = host.ask(request(WifiRequestTypeScan));
    ASSERT_EQ(r.status, WifiStatusOk);
    EXPECT_EQ(r.scan_results.count, 28);
    // Result i comes from net-i, whose security type is i % 11, so results 4, 6 and 8 check how
    // types 4, 6 and 8 are mapped.
    EXPECT_STREQ(r.scan_results.results[0].ssid, "net-0");
    EXPECT_STREQ(r.scan_results.results[27].ssid, "net-27");
    EXPECT_EQ(r.scan_results.results[4].security_mode, WifiSecurityModeUnsupported);   // WPA2 enterprise
    EXPECT_EQ(r.scan_results.results[6].security_mode, WifiSecurityModeWpaWpa2Mixed);
    EXPECT_EQ(r.scan_results.results[8].security_mode, WifiSecurityModeWpa3Transition);
}

TEST(Wifi, ConnectOutcomes) {
    struct Case {
        const char* ssid;
        const char* passphrase;
        WifiSecurityMode mode;
        WifiStatus status;
        size_t attempts;
    };
    const Case cases[] = {
        {"VaroGuest", "", WifiSecurityModeOpen, WifiStatusOk, 1},
        {"VaroLab", "varo-lab-2024", WifiSecurityModeWpa2, WifiStatusOk, 1},
        {"VaroLab", "wrong-passphrase", WifiSecurityModeWpa2, WifiStatusAuthenticationFailed, 3},
        {"NoSuchNetwork", "whatever1", WifiSecurityModeWpa2, WifiStatusAccessPointNotFound, 3},
    };
    Host host;
    boot_with(host);
    size_t failures = 0;
    // All cases share one boot: each successful join is undone with Disconnect so the next case
    // starts unassociated, and each failure is expected to cost three attempts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ssid + std::string(" / ") + c.passphrase);
        const uint64_t attempts_before = sim_wifi_connect_attempts();
        const WifiResponse r = host.ask(request(WifiRequestTypeConnect, c.ssid, c.passphrase, c.mode));
        EXPECT_EQ(r.type, WifiRequestTypeConnect);
        EXPECT_EQ(r.status, c.status);
        run_for_ms(100);
        if (c.status == WifiStatusOk) {
            std::array<uint8_t, 6> bssid{};
            EXPECT_TRUE(sim_wifi_associated(&bssid));
            EXPECT_EQ(host.ask(request(WifiRequestTypeDisconnect)).status, WifiStatusOk);
            EXPECT_FALSE(sim_wifi_associated(nullptr));
        } else {
            ++failures;
            EXPECT_EQ(sim_wifi_connect_attempts() - attempts_before, c.attempts);
        }
    }
    // The two failing cases log one line each, and the two successful joins each log a link-local
    // address.
    EXPECT_EQ(count_logged("Failed to bring Wifi interface UP"), failures);
    EXPECT_EQ(count_logged("IPv6 link-local addr: FE80::"), 2u);
}

TEST(Wifi, LinkReportsEvery15SecondsWhileConnected) {
    Host host;
    boot_with(host);
    connect_to_lab(host);
    run_for_ms(100);
    const size_t first = host.responses.size();
    // Right after joining there is exactly one report, Connected.
    ASSERT_EQ(host.reported_states(), std::vector<uint8_t>{WifiBackendStateConnected});
    const WifiResponse& report = host.responses.back();
    EXPECT_EQ(report.status, WifiStatusOk);
    // The report carries a signed RSSI, where the scan answer above carries 42 for the same
    // network.
    EXPECT_EQ(report.backend_info.rssi, -42);
    EXPECT_EQ(report.backend_info.channel, 6);
    const uint8_t bssid[6] = {0x02, 0x5A, 0x17, 0x00, 0x00, 0x01};
    EXPECT_EQ(0, memcmp(report.backend_info.bssid, bssid, 6));
    run_for_ms(45000);
    // One report every 15 s while connected: 45 s adds three.
    EXPECT_EQ(host.responses.size() - first, 3u);
    EXPECT_EQ(host.ask(request(WifiRequestTypeDisconnect)).status, WifiStatusOk);
    run_for_ms(100);
    // The report after disassociation carries only the state.
    EXPECT_EQ(host.reported_states().back(), WifiBackendStateDisconnected);
    const size_t after = host.responses.size();
    run_for_ms(30000);
    // After disconnecting, 30 s of virtual time bring no more reports.
    EXPECT_EQ(host.responses.size(), after);
}

TEST(Wifi, AccessPointAwayAndBack) {
    SimWifiEnvironment environment = sim_wifi_default_environment();
    // The AP goes away and comes back at the two timeline entries; the expected reports are
    // Connected twice, Reconnecting, then Connected twice more, with only one link-local line
    // logged.
    environment.timeline = {{20000, 0, SimWifiChange::Away, "", 0}, {40000, 0, SimWifiChange::Back, "", 0}};
    Host host;
    boot_with(host, environment);
    connect_to_lab(host);
    run_for_ms(60000);
    EXPECT_EQ(host.reported_states(),
              (std::vector<uint8_t>{WifiBackendStateConnected, WifiBackendStateConnected, WifiBackendStateReconnecting,
                                    WifiBackendStateConnected, WifiBackendStateConnected}));
    EXPECT_EQ(count_logged("IPv6 link-local addr: FE80::"), 2u);
    EXPECT_TRUE(sim_wifi_associated(nullptr));
}

TEST(Wifi, PassphraseChangedWhileAwayDisconnects) {
    SimWifiEnvironment environment = sim_wifi_default_environment();
    // The passphrase changes while the AP is away, so the rejoin with the old one fails: the last
    // two reports must be Reconnecting, then Disconnected.
    environment.timeline = {{10000, 0, SimWifiChange::Away, "", 0},
                            {15000, 0, SimWifiChange::Passphrase, "new-lab-passphrase", 0},
                            {20000, 0, SimWifiChange::Back, "", 0}};
    Host host;
    boot_with(host, environment);
    connect_to_lab(host);
    run_for_ms(40000);
    const std::vector<uint8_t> states = host.reported_states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], WifiBackendStateReconnecting);
    EXPECT_EQ(states.back(), WifiBackendStateDisconnected);
    EXPECT_EQ(count_logged("AP credentials were changed, disconnecting"), 1u);
    EXPECT_FALSE(sim_wifi_associated(nullptr));
}

TEST(Wifi, HostIpv4TrafficReachesTheNetworkAndBack) {
    // Created before boot, so it is registered with the AP before the station sends anything.
    TestNetwork network;
    Host host;
    boot_with(host);
    connect_to_lab(host);
    const Mac mac = sim_wifi_station_mac();
    host.frames.clear();
    // ARP (42 bytes) arrives at the host raised to 60.
    host.send_frame(arp_request(mac, kHostIp4, TestNetwork::kIp4));
    run_for_ms(50);
    ASSERT_EQ(host.frames.size(), 1u);
    EXPECT_EQ(host.frames[0].size(), 60u);
    EXPECT_EQ(host.frames[0][21], 2);  // ARP reply
    // 1400 bytes go in two fragments; the reply comes back whole, in two Intercom frames.
    for (size_t payload : {32u, 1400u}) {
        host.frames.clear();
        // Addressed to the router's MAC from the station's MAC; send_ip4 splits it into fragments
        // as the host's stack would.
        host.send_ip4(ipv4_ping(TestNetwork::kMac, mac, TestNetwork::kIp4, kHostIp4, 7, payload));
        run_for_ms(50);
        ASSERT_EQ(host.frames.size(), 1u) << payload;
        const Frame& reply = host.frames[0];
        // 14 Ethernet + 20 IP + 8 ICMP header bytes plus the payload: 74 bytes for 32 and 1442 for
        // 1400.
        EXPECT_EQ(reply.size(), 14 + 20 + 8 + payload);
        EXPECT_EQ(reply[34], 0);  // echo reply
        EXPECT_EQ(0, memcmp(reply.data(), mac.data(), 6));
    }
    // Frames not from the station's own MAC are not forwarded by the AP.
    const size_t forwarded = network.received().size();
    // A source MAC other than the station's.
    host.send_frame(ipv4_ping(TestNetwork::kMac, {0x02, 1, 2, 3, 4, 5}, TestNetwork::kIp4, kHostIp4, 8));
    run_for_ms(50);
    EXPECT_EQ(network.received().size(), forwarded);
}

// One Intercom frame from the host is one Ethernet frame: a frame cut by its sender is
// dropped alone, and the frame after it goes to the air as the host sent it.
TEST(Wifi, HostFramesAreNeverJoinedAndACutFrameSpoilsNoOther) {
    TestNetwork network;
    Host host;
    boot_with(host);
    connect_to_lab(host);
    const Mac mac = sim_wifi_station_mac();
    const Frame long_ping = ipv4_ping(TestNetwork::kMac, mac, TestNetwork::kIp4, kHostIp4, 30, 1472);   // 1514 bytes
    const Frame ping_1400 = ipv4_ping(TestNetwork::kMac, mac, TestNetwork::kIp4, kHostIp4, 31, 1372);   // IP 1400
    const Frame ping_495 = ipv4_ping(TestNetwork::kMac, mac, TestNetwork::kIp4, kHostIp4, 32, 495 - 42);
    const Frame ping_1019 = ipv4_ping(TestNetwork::kMac, mac, TestNetwork::kIp4, kHostIp4, 33, 1019 - 42);
    const Frame arp = arp_request(mac, kHostIp4, TestNetwork::kIp4);
    // Each cut frame is 1019 bytes while its IP total length claims more, so the service drops it
    // with one log line; the next frame must reach the network byte for byte and draw a reply of
    // the listed size (the ARP reply raised to 60 bytes).
    struct Case {
        const char* name;
        Frame cut;   // what a host that died or split frames left
        Frame next;  // a frame of its own
        size_t reply_size;
    };
    const Case cases[] = {
        {"first 1019 bytes of 1514, then a 495-byte frame", Frame(long_ping.begin(), long_ping.begin() + 1019),
         ping_495, 495},
        {"1019 bytes claiming 1400, then ARP", Frame(ping_1400.begin(), ping_1400.begin() + 1019), arp, 60},
        {"first 1019 bytes of 1514, then a whole 1019-byte frame", Frame(long_ping.begin(), long_ping.begin() + 1019),
         ping_1019, 1019},
    };
    size_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = network.received().size();
        host.frames.clear();
        host.send_frame(c.cut);
        host.send_frame(c.next);
        run_for_ms(50);
        // Each case adds one drop line, so the running count equals the number of cases done so
        // far.
        ++dropped;
        EXPECT_EQ(count_logged("TX: Dropped frame from host (IP header gives more bytes than the frame has, 1019 bytes"),
                  dropped);
        ASSERT_EQ(network.received().size(), before + 1);
        EXPECT_EQ(network.received().back(), c.next);
        ASSERT_EQ(host.frames.size(), 1u);
        EXPECT_EQ(host.frames[0].size(), c.reply_size);
    }
}

// The NWP drops its association when a new Connect fails: the service follows it.
TEST(Wifi, FailedConnectWhileConnectedLeavesTheServiceDisconnected) {
    TestNetwork network;
    Host host;
    boot_with(host);
    connect_to_lab(host);
    run_for_ms(100);
    const Mac mac = sim_wifi_station_mac();
    const Ip6 local = link_local_of(mac);
    // A ping6 answered before the failed Connect shows the interface was up beforehand.
    network.send_ping6(mac, local, 1);
    run_for_ms(100);
    ASSERT_EQ(network.ping6_replies_from(local), std::vector<uint16_t>{1});
    // lwIP's default interface is expected to be the Wi-Fi one, named WL.
    struct netif* wl = netif_default;  // "WL"
    ASSERT_NE(wl, nullptr);
    ASSERT_EQ(std::string(wl->name, 2), "WL");
    EXPECT_TRUE(netif_is_up(wl));

    const WifiResponse r = host.ask(request(WifiRequestTypeConnect, "VaroLab", "not-the-passphrase", WifiSecurityModeWpa2));
    EXPECT_EQ(r.status, WifiStatusAuthenticationFailed);
    run_for_ms(100);
    EXPECT_FALSE(sim_wifi_associated(nullptr));
    EXPECT_FALSE(netif_is_up(wl));
    EXPECT_FALSE(netif_is_link_up(wl));
    // Reports after the failure carry the state Disconnected with status Ok; none follow.
    size_t answer = 0;
    // Finds the index of the last Connect answer; every response after it must be a Disconnected
    // report with status Ok.
    for (size_t i = 0; i < host.responses.size(); ++i) {
        if (host.responses[i].type == WifiRequestTypeConnect) answer = i;
    }
    // At least one report must follow the answer.
    ASSERT_LT(answer + 1, host.responses.size());
    for (size_t i = answer + 1; i < host.responses.size(); ++i) {
        EXPECT_EQ(host.responses[i].type, WifiRequestTypeBackendInfo) << i;
        EXPECT_EQ(host.responses[i].backend_info.state, WifiBackendStateDisconnected) << i;
        EXPECT_EQ(host.responses[i].status, WifiStatusOk) << i;
    }
    const size_t reports = host.responses.size();
    run_for_ms(30000);
    EXPECT_EQ(host.responses.size(), reports);
    // A new Connect brings everything back.
    connect_to_lab(host);
    run_for_ms(100);
    EXPECT_TRUE(netif_is_up(wl));
    EXPECT_EQ(host.reported_states().back(), WifiBackendStateConnected);
    EXPECT_EQ(host.responses.back().status, WifiStatusOk);
}

// Requests the service cannot take may be refused; what the NWP reports never is.
TEST(Wifi, ModuleStateReportsSurviveAFloodOfRequests) {
    Host host;
    boot_with(host);
    // One Connect followed by 24 Init requests, all sent without waiting; some may be refused, but
    // the stats callback must never fail and the association report must still arrive first.
    host.send(request(WifiRequestTypeConnect, "VaroLab", "varo-lab-2024", WifiSecurityModeWpa2));
    for (int i = 0; i < 24; ++i) host.send(request(WifiRequestTypeInit));
    run_for_ms(10000);
    EXPECT_EQ(count_logged("wifi_stats_callback failed"), 0u);
    const std::vector<uint8_t> states = host.reported_states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), WifiBackendStateConnected);
    // The association report started the periodic reports.
    const size_t before = host.reported_states().size();
    run_for_ms(31000);
    EXPECT_GT(host.reported_states().size(), before);
    EXPECT_TRUE(sim_wifi_associated(nullptr));
}

// The access point takes a station only with a security it offers, as a real one does.
TEST(Wifi, JoinIsRefusedUnlessTheSecurityMatchesTheAccessPoint) {
    SimWifiEnvironment environment;
    // Seven APs, one per security kind, named ap-<kind> and sharing one passphrase; the open AP
    // has none.
    const uint8_t kinds[] = {SL_WIFI_OPEN, SL_WIFI_WPA, SL_WIFI_WPA2, SL_WIFI_WPA_WPA2_MIXED, SL_WIFI_WPA3,
                             SL_WIFI_WPA3_TRANSITION, SL_WIFI_WPA2_ENTERPRISE};
    for (uint8_t i = 0; i < sizeof(kinds); ++i) {
        environment.access_points.push_back(
            ap("ap-" + std::to_string(kinds[i]), i, -40, kinds[i], kinds[i] == SL_WIFI_OPEN ? "" : "passphrase-x"));
    }
    struct Case {
        uint8_t ap;
        WifiSecurityMode mode;
        WifiStatus status;
    };
    const Case cases[] = {
        {SL_WIFI_WPA2, WifiSecurityModeOpen, WifiStatusAuthenticationFailed},
        {SL_WIFI_WPA2, WifiSecurityModeUnsupported, WifiStatusAuthenticationFailed},
        {SL_WIFI_WPA2, WifiSecurityModeWpa3, WifiStatusAuthenticationFailed},
        {SL_WIFI_WPA2, WifiSecurityModeWpa2, WifiStatusOk},
        {SL_WIFI_OPEN, WifiSecurityModeWpa2, WifiStatusAuthenticationFailed},
        {SL_WIFI_OPEN, WifiSecurityModeOpen, WifiStatusOk},
        {SL_WIFI_WPA, WifiSecurityModeWpa2, WifiStatusAuthenticationFailed},
        {SL_WIFI_WPA, WifiSecurityModeWpa, WifiStatusOk},
        {SL_WIFI_WPA_WPA2_MIXED, WifiSecurityModeWpa, WifiStatusOk},
        {SL_WIFI_WPA_WPA2_MIXED, WifiSecurityModeWpa2, WifiStatusOk},
        {SL_WIFI_WPA_WPA2_MIXED, WifiSecurityModeWpa3, WifiStatusAuthenticationFailed},
        {SL_WIFI_WPA3, WifiSecurityModeWpa2, WifiStatusAuthenticationFailed},
        {SL_WIFI_WPA3, WifiSecurityModeWpa3Transition, WifiStatusOk},
        {SL_WIFI_WPA3_TRANSITION, WifiSecurityModeWpa2, WifiStatusOk},
        {SL_WIFI_WPA3_TRANSITION, WifiSecurityModeWpa3, WifiStatusOk},
        {SL_WIFI_WPA2_ENTERPRISE, WifiSecurityModeWpa2, WifiStatusAuthenticationFailed},
    };
    Host host;
    boot_with(host, environment);
    for (const Case& c : cases) {
        const std::string ssid = "ap-" + std::to_string(c.ap);
        SCOPED_TRACE(ssid + " joined as mode " + std::to_string(c.mode));
        const bool open = c.mode == WifiSecurityModeOpen;
        // Open mode sends an empty passphrase.
        EXPECT_EQ(host.ask(request(WifiRequestTypeConnect, ssid, open ? "" : "passphrase-x", c.mode)).status, c.status);
        EXPECT_EQ(sim_wifi_associated(nullptr), c.status == WifiStatusOk);
        if (c.status == WifiStatusOk) {
            EXPECT_EQ(host.ask(request(WifiRequestTypeDisconnect)).status, WifiStatusOk);
        }
    }
}

TEST(Wifi, LocalInterfaceAnswersIpv6AndTakesAGlobalAddress) {
    TestNetwork network;
    Host host;
    boot_with(host);
    connect_to_lab(host);
    const Mac mac = sim_wifi_station_mac();
    const Ip6 local = link_local_of(mac);
    // Joining logs the link-local address exactly once.
    EXPECT_EQ(count_logged("IPv6 link-local addr: " + lwip_text(local)), 1u);
    run_for_ms(3000);
    host.frames.clear();
    network.send_ping6(mac, local, 1);
    run_for_ms(100);
    EXPECT_EQ(network.ping6_replies_from(local), std::vector<uint16_t>{1});
    // IPv6 stays on the coprocessor: the host saw none of it.
    for (const Frame& f : host.frames) EXPECT_FALSE(f[12] == 0x86 && f[13] == 0xDD);

    // A 2001:db8:17::/64 prefix; after the advertisement the station is expected to answer on its
    // EUI-64 address under it.
    Ip6 prefix{0x20, 0x01, 0x0d, 0xb8, 0x00, 0x17};
    network.send_router_advertisement(prefix);
    run_for_ms(3000);
    const Ip6 global = TestNetwork::eui64_address(prefix, mac);
    network.send_ping6(mac, global, 2);
    run_for_ms(100);
    EXPECT_EQ(network.ping6_replies_from(global), std::vector<uint16_t>{2});
}

TEST(Wifi, BadInputIsRefusedWithALogLine) {
    Host host;
    boot_with(host);
    std::vector<std::vector<uint8_t>> bad;
    // Bad control messages: 99 and 101 bytes, next to the 100-byte messages of the type cases;
    // type bytes 4 to 7 and 255; security mode 8; and SSID and passphrase fields filled completely
    // with no terminator. Each must log "Request refused" and draw no response.
    bad.push_back(std::vector<uint8_t>(99, 0));
    bad.push_back(std::vector<uint8_t>(101, 0));
    for (uint8_t type : {4, 5, 6, 7, 255}) {
        std::vector<uint8_t> r(100, 0);
        r[0] = type;
        bad.push_back(r);
    }
    WifiRequest mode = request(WifiRequestTypeConnect, "VaroGuest");
    mode.connect_request.credentials.security_mode = 8;
    WifiRequest ssid = request(WifiRequestTypeConnect, "VaroGuest");
    memset(ssid.connect_request.credentials.ssid, 'A', WIFI_SSID_FIELD_SIZE);
    WifiRequest pass = request(WifiRequestTypeConnect, "VaroLab", "", WifiSecurityModeWpa2);
    memset(pass.connect_request.credentials.passphrase, 'p', WIFI_PASSPHRASE_FIELD_SIZE);
    for (const WifiRequest& r : {mode, ssid, pass}) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
        bad.emplace_back(bytes, bytes + sizeof(r));
    }
    for (const auto& message : bad) host.send_raw(message);
    run_for_ms(2000);
    EXPECT_EQ(count_logged("Request refused"), bad.size());
    EXPECT_TRUE(host.responses.empty());
    EXPECT_FALSE(sim_wifi_associated(nullptr));

    // WifiData: shorter than an Ethernet header, and frames while not associated.
    host.send_frame(Frame(10, 0xAB));
    host.send_frame(Frame(60, 0xAB));
    run_for_ms(50);
    EXPECT_EQ(count_logged("TX: Dropped frame from host (shorter than an Ethernet header"), 1u);
    // The 60-byte frame, sent while unassociated, is expected to log a drop counter of 2.
    EXPECT_EQ(count_logged("TX: Dropped packet (2 total)"), 1u);
    // The service still works.
    EXPECT_EQ(host.ask(request(WifiRequestTypeInit)).status, WifiStatusOk);
}

TEST(Wifi, NetstatShowsPoolsAndDrops) {
    Host host;
    boot_with(host);
    // This 10-byte frame is the one tx drop that netstat -s must report.
    host.send_frame(Frame(10, 0xAB));
    run_for_ms(50);
    const std::string stats = host.shell("netstat -s");
    EXPECT_NE(stats.find("PBUF_POOL"), std::string::npos) << stats;
    EXPECT_NE(stats.find("Dropped frames: tx 1, rx 0"), std::string::npos) << stats;
    const std::string table = host.shell("netstat");
    EXPECT_NE(table.find("Proto  Recv-Q Send-Q Local Address"), std::string::npos) << table;
    // Continuous mode refreshes every second until Ctrl-C.
    const std::string continuous = host.shell("netstat -s -c", 3500);
    size_t refreshes = 0;
    // Each refresh begins with the cursor-home sequence, so 3.5 s of continuous mode must show at
    // least three.
    for (size_t at = continuous.find("\033[1;1H"); at != std::string::npos; at = continuous.find("\033[1;1H", at + 1)) {
        ++refreshes;
    }
    EXPECT_GE(refreshes, 3u);
    host.screen.clear();
    // Shell input with a key count of 1 (0x80 | 1) carrying Ctrl-C, 0x03.
    const std::vector<uint8_t> ctrl_c = {0x81, 0x03};
    host.peer.link().send(kCli, ctrl_c.data(), ctrl_c.size());
    run_for_ms(1500);
    // No redraw within 1.5 s of Ctrl-C shows that continuous mode stopped.
    EXPECT_EQ(host.screen.find("\033[1;1H"), std::string::npos) << host.screen;
    const std::string unknown = host.shell("netstat -x");
    EXPECT_NE(unknown.find("Unknown argument: -x\r\nUsage: netstat [options]"), std::string::npos) << unknown;
}

TEST(Wifi, BadEnvironmentFileStopsTheSimulatorAtStart) {
    const std::string path = testing::TempDir() + "wifi-bad.json";
    // A secured AP (security 2) with no passphrase field; the simulator must refuse the file at
    // start with exit status 64 and name the missing field along with the file path.
    std::ofstream(path) << R"({"access_points": [{"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 6,
                                 "rssi": -40, "security": 2}]})";
    const std::string command = std::string(VARO_SIM_PATH) + " --time virtual --run-for 10 --wifi " + path + " 2>&1";
    // The command's 2>&1 merges stderr into what is read here, and pclose returns the wait status
    // that WIFEXITED and WEXITSTATUS decode.
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), out) != nullptr) text += buffer;
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 64);
    EXPECT_NE(text.find(path + ": access_points[0].passphrase: missing"), std::string::npos) << text;
}
