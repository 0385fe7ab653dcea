// An outside central against the whole simulator: varo-sim in realtime with its virtual HCI
// controller, noble (tests/ble_noble_central.mjs) as the central, and this test as the host
// on the Ble channel through the link socket. Skipped without node or noble (installed by
// scripts/setup.sh into the build tree).
#include <gtest/gtest.h>
#include <link_session.h>
#include <socket_transport.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/host_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kBle = 5;
constexpr uint8_t kSystem = 1, kService = 2;
constexpr uint8_t kRequest = 1, kResponse = 2;
constexpr uint8_t kInit = 1, kEnable = 3, kSetStatus = 6;
constexpr uint8_t kServiceInit = 1, kServiceUpdate = 4;
constexpr uint16_t kNordicUart = 4;
constexpr uint8_t kStatusConnected = 5;

const char kName[] = "VARO e2e";
const char kHostValue[] = "hello from the host";
const char kCentralValue[] = "hello from noble";

void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

Bytes frame(uint8_t source, uint8_t command, uint16_t service, uint8_t type, const Bytes& data) {
    Bytes f = {1, command, static_cast<uint8_t>(service), static_cast<uint8_t>(service >> 8)};
    put32(f, 0);
    f.push_back(source);
    f.push_back(type);
    put32(f, static_cast<uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

Bytes entry(uint16_t index, uint8_t type, uint32_t seq, const Bytes& value) {
    Bytes e = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
               static_cast<uint8_t>(value.size()), static_cast<uint8_t>(value.size() >> 8), type};
    put32(e, seq);
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

Bytes payload(const std::vector<Bytes>& entries) {
    Bytes p;
    put32(p, static_cast<uint32_t>(entries.size()));
    for (const Bytes& e : entries) p.insert(p.end(), e.begin(), e.end());
    return p;
}

Bytes text(const char* s) {
    return Bytes(s, s + strlen(s));
}

// The first entry of a service frame: index, type, seq, value (false when there is none).
struct Entry {
    uint16_t index;
    uint8_t type;
    uint32_t seq;
    Bytes value;
};
bool first_entry(const Bytes& f, Entry* e) {
    if (f.size() < 14 + 4 + 9 || get32(&f[14]) == 0) return false;
    const uint8_t* p = &f[18];
    const size_t length = p[2] | p[3] << 8;
    if (f.size() < 18 + 9 + length) return false;
    *e = Entry{static_cast<uint16_t>(p[0] | p[1] << 8), p[4], get32(p + 5),
               Bytes(p + 9, p + 9 + length)};
    return true;
}

// Values the host gives the six services at Init.
const std::vector<std::vector<Bytes>> kInitialValues = {
    {text(kName), {0x80, 0x08}},
    {{0, 0, 0, 0}},
    {text("SN-1"), text("HW-1"), text("SW-1")},
    {{100}, {0, 0, 0}},
    {{0}, {0}, {0, 0, 0, 0}},
    {{0}, {0}},
};

std::string noble_dir() {
    return VARO_NOBLE_DIR;
}

// The host's end: the Ble channel over the simulator's link socket, run in short rounds.
struct Host {
    SocketTransport port;
    LinkSession session;
    std::vector<Bytes> frames;

    explicit Host(const std::string& socket_path)
        : port(socket_path), session(port, HostPeer::firmware_revision()) {
        session.link().open_channel(
            kBle, [this](const uint8_t* d, size_t n) { frames.emplace_back(d, d + n); });
    }
    void round() { session.step(10); }
    void send(const Bytes& f) { session.link().send(kBle, f.data(), f.size()); }
    bool up(int limit_ms) {
        for (int waited = 0; waited < limit_ms; waited += 10) {
            round();
            if (session.synced() && session.link().channel_announced(kBle)) return true;
        }
        return false;
    }
    // Rounds until a frame from the coprocessor matches; the frame, or empty.
    Bytes wait_for(uint8_t source, uint8_t command, uint8_t type, uint16_t service, int limit_ms) {
        for (int waited = 0;; waited += 10) {
            if (Bytes f = take(source, command, type, service); !f.empty()) return f;
            if (waited >= limit_ms) return {};
            round();
        }
    }
    Bytes take(uint8_t source, uint8_t command, uint8_t type, uint16_t service) {
        for (size_t i = 0; i < frames.size(); ++i) {
            const Bytes& f = frames[i];
            if (f.size() >= 14 && f[8] == source && f[1] == command && f[9] == type &&
                (source == kSystem || (f[2] | f[3] << 8) == service)) {
                Bytes found = f;
                frames.erase(frames.begin() + static_cast<long>(i));
                return found;
            }
        }
        return {};
    }
};

bool have_noble(std::string* why) {
    if (system("command -v node >/dev/null 2>&1") != 0) {
        *why = "node is not installed";
        return false;
    }
    struct stat info;
    if (stat((noble_dir() + "/node_modules/@stoprocent/noble/package.json").c_str(), &info) != 0) {
        *why = "noble is not installed in " + noble_dir() + " (scripts/setup.sh installs it)";
        return false;
    }
    return true;
}

}  // namespace

TEST(BleNobleE2e, AnOutsideCentralScansConnectsDiscoversExchangesAndPairs) {
    std::string why;
    if (!have_noble(&why)) GTEST_SKIP() << why;
    char pattern[] = "/tmp/varo-ble-noble-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    {
        ChildProcess sim({VARO_SIM_PATH, "--time", "realtime", "--run-for", "120000", "--link",
                          "unix:" + dir + "/link.sock", "--ble-hci", "pty:" + dir + "/hci",
                          "--ble-require-encryption", "2A19"},
                         dir + "/sim.log");
        Host host(dir + "/link.sock");
        ASSERT_TRUE(host.up(15000)) << host.session.why_not_synced() << "\n" << sim.out();

        host.send(frame(kSystem, kInit, 0, kRequest, {}));
        ASSERT_FALSE(host.wait_for(kSystem, kInit, kResponse, 0, 5000).empty()) << sim.out();
        for (uint16_t s = 0; s < kInitialValues.size(); ++s) {
            std::vector<Bytes> entries;
            for (uint16_t i = 0; i < kInitialValues[s].size(); ++i)
                entries.push_back(entry(i, kRequest, 0, kInitialValues[s][i]));
            host.send(frame(kService, kServiceInit, s, kRequest, payload(entries)));
            ASSERT_FALSE(host.wait_for(kService, kServiceInit, kResponse, s, 5000).empty())
                << "service " << s;
        }
        host.send(frame(kSystem, kEnable, 0, kRequest, {}));
        ASSERT_FALSE(host.wait_for(kSystem, kEnable, kResponse, 0, 5000).empty());
        // Advertising starts under the firmware's name; the host's update renames it.
        host.send(frame(kService, kServiceUpdate, 0, kRequest,
                        payload({entry(0, kRequest, 1, text(kName))})));
        ASSERT_FALSE(host.wait_for(kService, kServiceUpdate, kResponse, 0, 5000).empty());

        // Two centrals one after the other: the terminal serves the next host stack afresh.
        for (uint32_t run = 1; run <= 2; ++run) {
            SCOPED_TRACE("central " + std::to_string(run));
            ChildProcess central(
                {"/usr/bin/env", "BLUETOOTH_HCI_SOCKET_UART_PORT=" + dir + "/hci",
                 "NOBLE_DIR=" + noble_dir(), std::string("VARO_BLE_NAME=") + kName,
                 std::string("VARO_HOST_VALUE=") + kHostValue, "node", VARO_NOBLE_SCRIPT},
                dir + "/central" + std::to_string(run) + ".log");
            // The host's part while the central runs: acknowledge the central's write, give a
            // value once the central has subscribed, and note the connection reports.
            Bytes written;
            bool given = false;
            std::vector<uint8_t> reported;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(75);
            while (std::chrono::steady_clock::now() < end) {
                host.round();
                const std::string out = central.out();
                if (out.find("done") != std::string::npos || out.find("error") != std::string::npos)
                    break;
                if (Bytes f = host.take(kService, kServiceUpdate, kRequest, kNordicUart);
                    !f.empty()) {
                    Entry e{};
                    if (first_entry(f, &e) && e.index == 0 && e.type == kRequest) {
                        written = e.value;
                        host.send(frame(kService, kServiceUpdate, kNordicUart, kRequest,
                                        payload({entry(0, kResponse, e.seq, {})})));
                    }
                }
                if (Bytes f = host.take(kSystem, kSetStatus, kRequest, 0); f.size() > 14)
                    reported.push_back(f[14]);
                if (!given && !written.empty() && out.find("subscribed") != std::string::npos) {
                    host.send(frame(kService, kServiceUpdate, kNordicUart, kRequest,
                                    payload({entry(1, kRequest, run, text(kHostValue))})));
                    given = true;
                }
            }
            const int status = central.wait_exit();
            const std::string out = central.out();
            const std::string context = "central:\n" + out + "\nsimulator:\n" + sim.out();
            EXPECT_EQ(status, 0) << context;
            EXPECT_NE(out.find("found "), std::string::npos) << context;
            EXPECT_NE(out.find("services "
                               "1800,1801,180a,180f,6e400001b5a3f393e0a9e50e24dcca9e,"
                               "0000ffe000001000800000805f9b34fb\n"),
                      std::string::npos)
                << context;
            EXPECT_NE(out.find(std::string("name ") + kName + "\n"), std::string::npos) << context;
            EXPECT_EQ(written, text(kCentralValue)) << context;
            EXPECT_NE(out.find(std::string("received ") + kHostValue + "\n"), std::string::npos)
                << context;
            EXPECT_NE(out.find("battery 100\n"), std::string::npos) << context;
            // "Connected" reaches the host once the link is encrypted, which only the pairing did.
            EXPECT_NE(std::find(reported.begin(), reported.end(), kStatusConnected), reported.end())
                << context;
        }
    }
    std::filesystem::remove_all(dir);
}
