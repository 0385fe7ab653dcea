// The BLE peripheral with the whole firmware booted, driven as the host drives it on the
// Ble channel (through the in-process host peer) while the test central is on the air. All
// in virtual time.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <string>
#include <vector>

#include <chip/nwp/sim_nwp_ble.h>
#include <program/sim_capture.h>
#include <support/ble_central.h>
#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>

#include "ble_command.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kBle = 5;
constexpr uint8_t kSystem = 1, kService = 2;
constexpr uint8_t kRequest = 1, kResponse = 2;
constexpr uint8_t kInit = 1, kEnable = 3, kGetStatus = 5, kSetStatus = 6, kForget = 7;
constexpr uint8_t kServiceInit = 1, kServiceUpdate = 4;
constexpr uint16_t kDeviceName = 3, kUartRx = 26, kUartTx = 28, kUartTxCccd = 29;

void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes frame(uint8_t source, uint8_t command, uint16_t service, uint8_t type, const Bytes& data, uint8_t result = 1) {
    Bytes f = {result, command, static_cast<uint8_t>(service), static_cast<uint8_t>(service >> 8)};
    put32(f, 0);
    f.push_back(source);
    f.push_back(type);
    put32(f, static_cast<uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

Bytes entry(uint16_t index, uint8_t type, uint32_t seq, const Bytes& value) {
    Bytes e = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(value.size()),
               static_cast<uint8_t>(value.size() >> 8), type};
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

Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

// A service frame's payload: the entries, then the zero fill that acknowledgements (which
// carry no value) leave at the end of the declared length.
testing::AssertionResult payload_is(const Bytes& frame, const Bytes& expected) {
    if (frame.size() < 14) return testing::AssertionFailure() << "no frame";
    const Bytes got(frame.begin() + 14, frame.end());
    if (got.size() < expected.size() || !std::equal(expected.begin(), expected.end(), got.begin()))
        return testing::AssertionFailure() << "entries differ";
    for (size_t i = expected.size(); i < got.size(); ++i)
        if (got[i] != 0) return testing::AssertionFailure() << "non-zero byte after the entries at " << i;
    return testing::AssertionSuccess();
}

struct Host {
    HostPeer peer;
    std::vector<Bytes> frames;

    Host() {
        peer.link().open_channel(kBle, [this](const uint8_t* data, size_t size) { frames.emplace_back(data, data + size); });
    }
    void send(const Bytes& f) { peer.link().send(kBle, f.data(), f.size()); }

    // Runs until a frame from the coprocessor matches; the frame, or empty.
    Bytes wait_for(uint8_t source, uint8_t command, uint8_t type, uint16_t service = 0, uint64_t limit_ms = 5000) {
        for (uint64_t waited = 0;; waited += 5) {
            for (size_t i = 0; i < frames.size(); ++i) {
                const Bytes& f = frames[i];
                if (f.size() >= 14 && f[8] == source && f[1] == command && f[9] == type &&
                    (source == kSystem || (f[2] | f[3] << 8) == service)) {
                    Bytes found = f;
                    frames.erase(frames.begin() + static_cast<long>(i));
                    return found;
                }
            }
            if (waited >= limit_ms) return {};
            run_for_ms(5);
        }
    }
    Bytes system(uint8_t command, const Bytes& data = {}) {
        send(frame(kSystem, command, 0, kRequest, data));
        return wait_for(kSystem, command, kResponse);
    }
};

// Values the host gives the six services at Init.
const std::vector<std::vector<Bytes>> kInitialValues = {
    {text("VARO Test"), {0x80, 0x08}},
    {{0, 0, 0, 0}},
    {text("SN-1"), text("HW-1"), text("SW-1")},
    {{100}, {0, 0, 0}},
    {{0}, {0}, {0, 0, 0, 0}},
    {{0}, {0}},
};

void boot_and_init(Host& host) {
    BleTestCentral::use_system_time(true);
    host.peer.start();
    boot_firmware();
    run_for_ms(600);
    ASSERT_TRUE(host.peer.link().channel_announced(kBle));
    // Before Init: nothing to enable.
    Bytes enable = host.system(kEnable);
    ASSERT_EQ(enable.size(), 15u);
    EXPECT_EQ(enable[0], 0);
    EXPECT_EQ(host.system(kInit, {0xAB}), frame(kSystem, kInit, 0, kResponse, {0xAB}));
    for (uint16_t s = 0; s < kInitialValues.size(); ++s) {
        std::vector<Bytes> entries;
        std::vector<Bytes> answers;
        for (uint16_t i = 0; i < kInitialValues[s].size(); ++i) {
            entries.push_back(entry(i, kRequest, 0, kInitialValues[s][i]));
            answers.push_back(entry(i, kResponse, 0, {}));
        }
        host.send(frame(kService, kServiceInit, s, kRequest, payload(entries)));
        Bytes answer = host.wait_for(kService, kServiceInit, kResponse, s);
        ASSERT_FALSE(answer.empty()) << "service " << s;
        EXPECT_TRUE(payload_is(answer, payload(answers))) << "service " << s;
    }
    Bytes status = host.system(kGetStatus);
    ASSERT_EQ(status.size(), 14u + 19u);
    EXPECT_EQ(status[14], 2);  // Ready
    EXPECT_EQ(Bytes(status.begin() + 15, status.end()), Bytes(18, 0));
}

simble::BleAddr central_address() {
    simble::BleAddr a;
    const uint8_t bytes[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    memcpy(a.addr, bytes, 6);
    return a;
}
const uint8_t kIrk[16] = {0x77};

}  // namespace

TEST(Ble, AdvertisesAndTakesANewNameFromTheHost) {
    Host host;
    boot_and_init(host);
    Bytes enable = host.system(kEnable);
    EXPECT_EQ(enable, frame(kSystem, kEnable, 0, kResponse, {3}));  // Advertising
    auto advertised = [](const char* name) {
        Bytes b = {0x02, 0x01, 0x06, 0x03, 0x19, 0x80, 0x08, 0x03, 0xFF, 0xFF, 0xFF, 0x03, 0x02, 0x8A, 0x30,
                   static_cast<uint8_t>(strlen(name) + 1), 0x09};
        for (const char* p = name; *p != 0; ++p) b.push_back(static_cast<uint8_t>(*p));
        return b;
    };
    SimBleAdvertisement adv;
    ASSERT_TRUE(sim_ble_advertisement(&adv));
    EXPECT_EQ(adv.data, advertised("VARO Test"));  // the name the host gave at Init
    // The host renames the device: advertising goes on under the new name.
    host.send(frame(kService, kServiceUpdate, 0, kRequest, payload({entry(0, kRequest, 1, text("VARO 2"))})));
    Bytes answer = host.wait_for(kService, kServiceUpdate, kResponse, 0);
    EXPECT_TRUE(payload_is(answer, payload({entry(0, kResponse, 1, {})})));
    ASSERT_TRUE(sim_ble_advertisement(&adv));
    EXPECT_EQ(adv.data, advertised("VARO 2"));
    BleTestCentral::use_system_time(false);
}

TEST(Ble, ValuesFlowBetweenTheHostAndAPairedCentral) {
    Host host;
    boot_and_init(host);
    host.system(kEnable);
    BleTestCentral central(central_address(), kIrk);
    ASSERT_TRUE(central.connect());
    ASSERT_TRUE(central.pair({true, true}));
    // Connected, with the central's address, only once the link is secured.
    Bytes report = host.wait_for(kSystem, kSetStatus, kRequest);
    ASSERT_EQ(report.size(), 14u + 19u);
    EXPECT_EQ(report[14], 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(report.data() + 15)), "06:05:04:03:02:01");
    EXPECT_TRUE(central.encrypted());

    Bytes name;
    EXPECT_EQ(central.read(kDeviceName, &name), 0);
    EXPECT_EQ(name, text("VARO Test"));  // the host's value

    // A central's write reaches the host and is answered once the host acknowledged it.
    ASSERT_EQ(central.subscribe(kUartTxCccd, 2), 0);
    host.frames.clear();
    Bytes update;
    bool answered_early = true;
    central.set_idle_hook([&] {
        if (!update.empty()) return;
        update = host.wait_for(kService, kServiceUpdate, kRequest, 4, 0);
        if (update.empty()) return;
        answered_early = !central.answer_pending();
        host.send(frame(kService, kServiceUpdate, 4, kRequest, payload({entry(0, kResponse, 1, {})})));
    });
    EXPECT_EQ(central.write(kUartRx, text("hi")), 0);
    central.set_idle_hook(nullptr);
    ASSERT_FALSE(update.empty());
    EXPECT_FALSE(answered_early);  // held until the host's acknowledgement
    EXPECT_TRUE(payload_is(update, payload({entry(0, kRequest, 1, text("hi"))})));

    // A host value goes to the subscribed central as an indication.
    host.send(frame(kService, kServiceUpdate, 4, kRequest, payload({entry(1, kRequest, 1, text("hello"))})));
    Bytes answer = host.wait_for(kService, kServiceUpdate, kResponse, 4);
    ASSERT_FALSE(answer.empty());
    EXPECT_TRUE(payload_is(answer, payload({entry(1, kResponse, 1, {})})));
    ASSERT_TRUE(central.wait_notifications(1));
    EXPECT_TRUE(central.notifications()[0].indication);
    EXPECT_EQ(central.notifications()[0].handle, kUartTx);
    EXPECT_EQ(central.notifications()[0].value, text("hello"));
    BleTestCentral::use_system_time(false);
}

TEST(Ble, MalformedFramesAreRefusedAndChangeNothing) {
    Host host;
    boot_and_init(host);
    const std::vector<Bytes> bad = {
        Bytes(5, 1),                                                 // shorter than a header
        frame(kService, kServiceUpdate, 9, kRequest, {1, 0, 0, 0}),  // no such service
        frame(0, kGetStatus, 0, kRequest, {}),                       // no source
        frame(kSystem, 9, 0, kRequest, {}),                          // unknown command
        [] {
            Bytes f = frame(kSystem, kGetStatus, 0, kRequest, {});
            f[10] = 200;  // data size above the frame
            return f;
        }(),
        frame(kService, kServiceUpdate, 4, kRequest, payload({entry(7, kRequest, 0, {1})})),  // no such characteristic
        frame(kService, kServiceUpdate, 4, kRequest, {2, 0, 0, 0, 0, 0}),                   // entries cut
    };
    for (const Bytes& f : bad) host.send(f);
    run_for_ms(200);
    Bytes status = host.system(kGetStatus);
    ASSERT_EQ(status.size(), 14u + 19u);
    EXPECT_EQ(status[14], 2);
    EXPECT_NE(captured_log().find("Frame refused"), std::string::npos);
    // The services still take the host's values.
    host.send(frame(kService, kServiceUpdate, 3, kRequest, payload({entry(0, kRequest, 1, {42})})));
    Bytes answer = host.wait_for(kService, kServiceUpdate, kResponse, 3);
    EXPECT_TRUE(payload_is(answer, payload({entry(0, kResponse, 1, {})})));
    EXPECT_EQ(host.system(kForget, {1, 2}), frame(kSystem, kForget, 0, kResponse, {1, 2}));
    BleTestCentral::use_system_time(false);
}

// An air capture holds the connection's packets, which Wireshark decodes down to ATT: the
// central's read of the device name and the peripheral's answer.
TEST(Ble, AirCaptureDecodesAsAtt) {
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    char path[] = "/tmp/varo-ble-air-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    SimCaptureSettings settings;
    settings.air_path = path;
    std::string error;
    ASSERT_TRUE(sim_capture_start(settings, &error)) << error;
    Host host;
    boot_and_init(host);
    host.system(kEnable);
    BleTestCentral central(central_address(), kIrk);
    ASSERT_TRUE(central.connect());
    Bytes name;
    EXPECT_EQ(central.read(kDeviceName, &name), 0);
    central.disconnect();
    sim_capture_stop();
    BleTestCentral::use_system_time(false);

    const std::string command =
        std::string("tshark -r ") + path + " -Y btatt -T fields -e btatt.opcode -e btatt.handle 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string rows;
    char line[256];
    while (fgets(line, sizeof line, out) != nullptr) rows += line;
    pclose(out);
    unlink(path);
    EXPECT_NE(rows.find("0x0a\t0x0003"), std::string::npos) << rows;  // Read Request, handle 3
    EXPECT_NE(rows.find("0x0b"), std::string::npos) << rows;            // Read Response
}

// varo-link's exchange code (ble_command) as the host, against the firmware and a central:
// the central's writes, short and long (prepared), reach it as one value each and are
// answered only once it acknowledged them; the values it gives reach the central.
TEST(Ble, VaroLinkExchangeWithACentral) {
    Host host;
    boot_and_init(host);
    host.system(kEnable);
    BleTestCentral central(central_address(), kIrk);
    ASSERT_TRUE(central.connect());
    ASSERT_TRUE(central.pair({true, true}));
    ASSERT_EQ(central.subscribe(kUartTxCccd, 2), 0);  // indications

    BleGattHost gatt;  // a new process: its counters start where Init left them
    std::vector<BleValueSet> writes;
    std::vector<const BleCharacteristicName*> acknowledged;
    std::vector<std::string> printed;
    bool answered_early = false;
    const auto pump = [&] {
        for (size_t i = 0; i < host.frames.size();) {
            BleFrame f;
            std::string why;
            const Bytes& bytes = host.frames[i];
            if (!ble_frame_decode(bytes.data(), bytes.size(), &f, &why) || f.source != kService) {
                ++i;
                continue;
            }
            BleGattHost::Received r;
            EXPECT_TRUE(gatt.receive(f, &r, &why)) << why;
            for (const BleValueSet& w : r.writes) printed.push_back(ble_write_format(*w.characteristic, w.value, false));
            if (!r.writes.empty()) answered_early = answered_early || !central.answer_pending();
            if (!r.reply.empty()) host.send(r.reply);
            writes.insert(writes.end(), r.writes.begin(), r.writes.end());
            acknowledged.insert(acknowledged.end(), r.acknowledged.begin(), r.acknowledged.end());
            host.frames.erase(host.frames.begin() + static_cast<long>(i));
        }
    };
    central.set_idle_hook(pump);
    Bytes long_value(100);
    for (size_t i = 0; i < long_value.size(); ++i) long_value[i] = static_cast<uint8_t>('a' + i % 26);
    struct Case {
        bool prepared;
        Bytes value;
    };
    const Case cases[] = {{false, text("hi")}, {true, long_value}, {false, text("again")}};
    for (const Case& c : cases) {
        writes.clear();
        EXPECT_EQ(c.prepared ? central.write_long(kUartRx, c.value, 18) : central.write(kUartRx, c.value), 0);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_STREQ(writes[0].characteristic->name, "uart-rx");
        EXPECT_EQ(writes[0].value, c.value);
    }
    EXPECT_FALSE(answered_early);  // each held until acknowledged
    EXPECT_EQ(printed[0], "write uart-rx (nordic-uart), 2 bytes: \"hi\"\n");

    for (const Bytes& f : gatt.update_frames({{ble_characteristic_find("uart-tx"), text("hello")}})) host.send(f);
    ASSERT_TRUE(central.wait_notifications(1));
    central.set_idle_hook(nullptr);
    for (int waited = 0; waited < 1000 && gatt.awaiting(); waited += 5) {
        run_for_ms(5);
        pump();
    }
    EXPECT_FALSE(gatt.awaiting());
    ASSERT_EQ(acknowledged.size(), 1u);
    EXPECT_STREQ(acknowledged[0]->name, "uart-tx");
    EXPECT_EQ(central.notifications()[0].handle, kUartTx);
    EXPECT_EQ(central.notifications()[0].value, text("hello"));
    // The host's counters matched the coprocessor's: no value was taken with a warning.
    EXPECT_EQ(captured_log().find("sequence mismatch"), std::string::npos);
    BleTestCentral::use_system_time(false);
}

namespace {

// The first life of a device in the bond test, in a child process (one boot per process):
// pairs with bonding and leaves the central's half of the bond in `bond_path`. 0 when done,
// else the step that failed.
int pair_and_keep_the_bond(const std::string& state_dir, const std::string& bond_path) {
    Host host;
    BleTestCentral::use_system_time(true);
    host.peer.start();
    boot_firmware(1, state_dir);
    run_for_ms(600);
    host.system(kInit);
    for (uint16_t s = 0; s < kInitialValues.size(); ++s) {
        std::vector<Bytes> entries;
        for (uint16_t i = 0; i < kInitialValues[s].size(); ++i) entries.push_back(entry(i, kRequest, 0, kInitialValues[s][i]));
        host.send(frame(kService, kServiceInit, s, kRequest, payload(entries)));
        if (host.wait_for(kService, kServiceInit, kResponse, s).empty()) return 1;
    }
    if (host.system(kEnable) != frame(kSystem, kEnable, 0, kResponse, {3})) return 2;  // advertising to anyone
    BleTestCentral central(central_address(), kIrk);
    if (!central.connect() || !central.pair({true, true})) return 3;
    const Bytes report = host.wait_for(kSystem, kSetStatus, kRequest);
    if (report.size() != 33 || report[14] != 5) return 4;
    FILE* out = fopen(bond_path.c_str(), "wb");
    if (out == nullptr) return 5;
    const BleTestCentral::Bond& bond = central.bond();
    const bool written = fwrite(&bond, sizeof(bond), 1, out) == 1;
    fclose(out);
    central.disconnect();
    run_for_ms(200);
    return written ? 0 : 6;
}

}  // namespace

// The bond is kept in the NWP's state: after a restart on the same state directory the
// bonded central comes back from a resolvable private address, is accepted, and encryption
// resumes with the stored key; a stranger is still refused.
TEST(Ble, BondSurvivesARestartOnTheSameState) {
    char pattern[] = "/tmp/varo-ble-bond-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string state = dir + "/state", bond_path = dir + "/bond";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(pair_and_keep_the_bond(state, bond_path));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the first life failed at step " << WEXITSTATUS(status);
    BleTestCentral::Bond bond;
    FILE* in = fopen(bond_path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(fread(&bond, sizeof(bond), 1, in), 1u);
    fclose(in);
    EXPECT_TRUE(bond.identity_given);

    Host host;
    BleTestCentral::use_system_time(true);
    host.peer.start();
    boot_firmware(1, state);
    run_for_ms(600);
    EXPECT_EQ(host.system(kInit), frame(kSystem, kInit, 0, kResponse, {}));
    for (uint16_t s = 0; s < kInitialValues.size(); ++s) {
        std::vector<Bytes> entries;
        for (uint16_t i = 0; i < kInitialValues[s].size(); ++i) entries.push_back(entry(i, kRequest, 0, kInitialValues[s][i]));
        host.send(frame(kService, kServiceInit, s, kRequest, payload(entries)));
        ASSERT_FALSE(host.wait_for(kService, kServiceInit, kResponse, s).empty());
    }
    // The bond was loaded: connectable only to the bonded central.
    EXPECT_EQ(host.system(kEnable), frame(kSystem, kEnable, 0, kResponse, {4}));
    SimBleAdvertisement adv;
    ASSERT_TRUE(sim_ble_advertisement(&adv));
    EXPECT_EQ(adv.filter_policy, 3);
    simble::BleAddr other = central_address();
    other.addr[0] = 0x99;
    BleTestCentral stranger(other, kIrk);
    EXPECT_FALSE(stranger.connect());
    BleTestCentral central(central_address(), kIrk);
    ASSERT_TRUE(central.connect({}, true));
    EXPECT_EQ(central.address().type, 1);  // a resolvable private address, not the identity
    EXPECT_EQ(central.address().addr[5] & 0xC0, 0x40);
    EXPECT_EQ(central.encrypt(bond), 0);
    const Bytes report = host.wait_for(kSystem, kSetStatus, kRequest);
    ASSERT_EQ(report.size(), 33u);
    EXPECT_EQ(report[14], 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(report.data() + 15)), "06:05:04:03:02:01");
    Bytes name;
    EXPECT_EQ(central.read(kDeviceName, &name), 0);
    BleTestCentral::use_system_time(false);
    std::filesystem::remove_all(dir);
}

// A central that asks to pair and then says nothing more: the pairing ends after 30 s of
// simulated time with a pairing-failed event, the firmware ends the link, advertises again,
// and the next central pairs and is reported.
TEST(Ble, AStalledPairingEndsAfterThirtySecondsAndTheFirmwareRecovers) {
    Host host;
    boot_and_init(host);
    host.system(kEnable);
    {
        BleTestCentral silent(central_address(), kIrk);
        ASSERT_TRUE(silent.connect({}, false));
        silent.raw_smp_send({0x01, 0x03, 0x00, 0x09, 0x10, 0x01, 0x03});  // Pairing Request, then nothing
        run_for_ms(29000);
        EXPECT_TRUE(silent.connected());
        EXPECT_EQ(captured_log().find("ble_event_handler_smp_pairing_failed"), std::string::npos);
        run_for_ms(2000);
        EXPECT_NE(captured_log().find("ble_event_handler_smp_pairing_failed"), std::string::npos);
        run_for_ms(500);
        EXPECT_FALSE(silent.connected());
        EXPECT_EQ(silent.disconnect_reason(), kSimBleReasonLocalHost);
    }
    // Nothing of it was kept: anyone may connect and pair.
    EXPECT_EQ(host.system(kGetStatus), frame(kSystem, kGetStatus, 0, kResponse, [] {
                  Bytes state(19, 0);
                  state[0] = 3;  // advertising
                  return state;
              }()));
    simble::BleAddr other = central_address();
    other.addr[0] = 0x42;
    host.frames.clear();  // the report of the first link's end
    BleTestCentral next(other, kIrk);
    ASSERT_TRUE(next.connect());
    ASSERT_TRUE(next.pair({false, true}));
    const Bytes report = host.wait_for(kSystem, kSetStatus, kRequest);
    ASSERT_EQ(report.size(), 33u);
    EXPECT_EQ(report[14], 5);
    BleTestCentral::use_system_time(false);
}
