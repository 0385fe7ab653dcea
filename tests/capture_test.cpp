// Captures of whole sessions, read back by tshark with the link's dissector
// (tools/wireshark/varo.lua): a shell command, a Wi-Fi scan and connect, an IPv4 ping
// through the coprocessor, a TLS signature, a key store dump and a frame with a bad check,
// driven by the in-process host in virtual time; then a capture cut by a power cut of
// varo-sim. Skipped without tshark.
#include <gtest/gtest.h>
#include <services/intercom/intercom_frame.h>
#include <services/tls_crypto/tls_crypto_messages.h>
#include <services/wifi/wifi_messages.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <system/crypto_backup/crypto_backup_messages.h>
#include <unistd.h>

#include <chip/nwp/sim_nwp_wifi.h>
#include <program/sim_capture.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <support/child_process.h>
#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>
#include <support/test_network.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Row = std::map<std::string, std::string>;

// The host side's IPv4 address, from the range reserved for documentation; run_session puts it
// with the station's MAC into the ping frame.
const std::array<uint8_t, 4> kHostIp4 = {192, 0, 2, 17};
// shell() waits for this prompt twice: once to know a fresh shell is ready, once to know the typed
// line has finished.
const std::string kPrompt = "917>: ";

// system() returns 0 only when the shell command succeeds, and command -v succeeds only when
// tshark is on the PATH.
bool have_tshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

std::string temp_path(const std::string& name) {
    // The process id keeps test processes running at once from writing over each other's files in
    // /tmp.
    return "/tmp/varo_capture_" + std::to_string(getpid()) + "_" + name;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// tshark's fields of every packet (dissector loaded), one row each; what tshark says on
// standard error goes to *complaints.
std::vector<Row> tshark_rows(const std::string& path, const std::vector<std::string>& fields,
                             std::string* complaints = nullptr, const std::string& filter = "") {
    const std::string out = path + ".fields", err = path + ".err";
    // -T fields prints one line per packet with the fields tab-separated in the order given;
    // occurrence=a with aggregator=, puts every occurrence of a field into one comma-joined cell.
    std::string command = "tshark -X lua_script:" VARO_DISSECTOR_PATH " -r " + path +
                          " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    // The display filter is wrapped in single quotes, so it must not contain one itself.
    if (!filter.empty()) command += " -Y '" + filter + "'";
    for (const std::string& field : fields) command += " -e " + field;
    // Output and error text go to files beside the capture, read back below and removed before
    // returning.
    command += " > " + out + " 2> " + err;
    const int status = system(command.c_str());
    EXPECT_EQ(status, 0) << command << "\n" << file_text(err);
    std::vector<Row> rows;
    std::istringstream lines(file_text(out));
    std::string line;
    while (std::getline(lines, line)) {
        Row row;
        size_t at = 0;
        for (const std::string& field : fields) {
            // Cells are cut at tabs in field order; once the tabs run out the remaining fields get
            // empty strings, so every row has every key. Example: "3\t1" with three fields gives
            // "3", "1" and "".
            const size_t tab = line.find('\t', at);
            row[field] = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
            at = tab == std::string::npos ? line.size() : tab + 1;
        }
        rows.push_back(row);
    }
    if (complaints) *complaints = file_text(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return rows;
}

std::vector<Row> where(const std::vector<Row>& rows, const std::string& field, const std::string& value) {
    std::vector<Row> found;
    for (const Row& row : rows) {
        // The whole cell must equal the value, so a comma-joined cell matches only as full text;
        // row.at throws if the field was not asked of tshark_rows.
        if (row.at(field) == value) found.push_back(row);
    }
    return found;
}

// How many of the pieces are in the file.
size_t pieces_in(const std::string& file, const std::vector<Bytes>& pieces) {
    size_t found = 0;
    for (const Bytes& piece : pieces) {
        const std::string text(piece.begin(), piece.end());
        // Each piece counts once however often it occurs, and is searched as raw bytes anywhere in
        // the file, not only in decoded fields.
        found += file.find(text) != std::string::npos;
    }
    return found;
}

// Bytes as `crypto read` prints them: "30 77 02 01".
std::string printed(const Bytes& bytes, size_t count) {
    std::string text;
    char two[4];
    for (size_t i = 0; i < count && i < bytes.size(); ++i) {
        // two[4] fits a space, two hex digits and the terminator. Example: {0x30, 0x77, 0x02} with
        // count 2 gives "30 77".
        snprintf(two, sizeof(two), i ? " %02x" : "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// The key bytes of `crypto read` output: the lines after "key_data:" that start "%08lx: ".
Bytes key_data_of(const std::string& screen) {
    Bytes key;
    const size_t start = screen.find("key_data:");
    if (start == std::string::npos) return key;
    std::istringstream lines(screen.substr(start));
    std::string line;
    while (std::getline(lines, line)) {
        // Only lines with a colon at index 8, as after an eight-digit hex offset, carry key bytes;
        // prompts and other text are too short or fail that test. Hex tokens are read from index
        // 10.
        if (line.size() < 10 || line[8] != ':') continue;
        std::istringstream bytes(line.substr(10));
        std::string two;
        while (bytes >> two) key.push_back(static_cast<uint8_t>(strtoul(two.c_str(), nullptr, 16)));
    }
    return key;
}

// The host of a capture session: the channels it drives, what comes back on them.
struct Host {
    HostPeer peer;
    std::string screen;
    // Every Wi-Fi control response in arrival order, so wifi_request can skip those that came
    // before its request.
    std::vector<WifiResponse> wifi;
    std::vector<Bytes> data_frames, tls, backup;

    Host() {
        peer.link().open_channel(IntercomChannelIdCli, [this](const uint8_t* data, size_t size) {
            // The top two bits of the first byte give the message kind; only kind 2 (0x80 to 0xBF)
            // is taken as text, and the bytes after that header go onto screen.
            if (size > 0 && data[0] >> 6 == 2) screen.append(reinterpret_cast<const char*>(data) + 1, size - 1);
        });
        peer.link().open_channel(IntercomChannelIdWifiControl, [this](const uint8_t* data, size_t size) {
            WifiResponse r{};
            // Copied into a zeroed WifiResponse and cut to its size, so a short message leaves the
            // remaining fields zero.
            memcpy(&r, data, std::min(size, sizeof(r)));
            wifi.push_back(r);
        });
        peer.link().open_channel(IntercomChannelIdWifiData, [this](const uint8_t* data, size_t size) {
            data_frames.emplace_back(data, data + size);
        });
        peer.link().open_channel(IntercomChannelIdTlsCrypto, [this](const uint8_t* data, size_t size) {
            tls.emplace_back(data, data + size);
        });
        peer.link().open_channel(IntercomChannelIdCryptoBackup, [this](const uint8_t* data, size_t size) {
            backup.emplace_back(data, data + size);
        });
    }

    void send(uint8_t channel, const void* data, size_t size) {
        peer.link().send(channel, static_cast<const uint8_t*>(data), size);
    }

    void cli(uint8_t header, const std::string& text = "") {
        Bytes message(1 + text.size());
        message[0] = header;
        memcpy(message.data() + 1, text.data(), text.size());
        send(IntercomChannelIdCli, message.data(), message.size());
    }

    // Runs a line in a fresh shell and returns what it printed.
    std::string shell(const std::string& line) {
        // Header 0x00 opens the shell; screen is cleared after its first prompt so that prompt
        // cannot end the wait for the command.
        cli(0x00);
        run_until([&] { return screen.find(kPrompt) != std::string::npos; });
        screen.clear();
        const std::string keys = line + "\r";
        // The header's low six bits hold the piece's length, so text goes in pieces of at most 63
        // bytes. Example: a 70-character line plus "\r" is 71 bytes, sent as 63 under header 0xBF
        // and 8 under 0x88.
        for (size_t at = 0; at < keys.size(); at += 63) {
            const std::string piece = keys.substr(at, 63);
            cli(static_cast<uint8_t>(0x80 | piece.size()), piece);
        }
        run_until([&] { return screen.find(kPrompt) != std::string::npos; });
        const std::string printed = screen;
        // After header 0x40, 200 ms of output is dropped so the next call starts from an empty
        // screen.
        cli(0x40);
        run_for_ms(200);
        screen.clear();
        return printed;
    }

    WifiResponse wifi_request(WifiRequestType type, const char* ssid = "", const char* passphrase = "") {
        WifiRequest r{};
        r.type = type;
        // ssid and passphrase must fit their fields; a scan sends them empty, and the security
        // mode is WPA2 whatever the type.
        strcpy(r.connect_request.credentials.ssid, ssid);
        strcpy(r.connect_request.credentials.passphrase, passphrase);
        r.connect_request.credentials.security_mode = WifiSecurityModeWpa2;
        // Only responses after this request count, and the first of the same type is taken; if
        // none arrives in time, answer stays zeroed and run_until records the failure.
        const size_t before = wifi.size();
        send(IntercomChannelIdWifiControl, &r, sizeof(r));
        WifiResponse answer{};
        run_until([&] {
            for (size_t i = before; i < wifi.size(); ++i) {
                if (wifi[i].type == type) {
                    answer = wifi[i];
                    return true;
                }
            }
            return false;
        });
        return answer;
    }

    template <typename Condition>
    void run_until(Condition done, uint64_t limit_ms = 130000) {
        // Virtual time moves in 10 ms steps until the condition holds or the limit passes; the
        // default allows at most 13000 steps, and done() is asked once more afterwards.
        for (uint64_t waited = 0; waited < limit_ms && !done(); waited += 10) run_for_ms(10);
        EXPECT_TRUE(done()) << "gave up waiting";
    }
};

// What the session leaves to check: the key it made and the capture files.
struct Session {
    // Named after the process id and removed by the destructor however the test ends.
    std::string link_path = temp_path("link.pcapng");
    std::string air_path = temp_path("air.pcapng");
    Bytes private_key;           // as `crypto read` prints it
    std::vector<Bytes> stored;   // the key store's bytes from the dump
    ~Session() {
        unlink(link_path.c_str());
        unlink(air_path.c_str());
    }
};

// Capture starts before the network, the host and the boot so the files cover the session from
// power-on; keep_secrets decides whether redaction applies.
void run_session(Session& session, bool keep_secrets) {
    SimCaptureSettings settings;
    settings.link_path = session.link_path;
    settings.air_path = session.air_path;
    settings.keep_secrets = keep_secrets;
    settings.revision = HostPeer::firmware_revision();
    std::string error;
    ASSERT_TRUE(sim_capture_start(settings, &error)) << error;

    TestNetwork network;
    sim_wifi_set_environment(sim_wifi_default_environment());
    Host host;
    host.peer.start();
    boot_firmware();
    // Three seconds of virtual time for the link to sync; the shell, signing and dump all need it.
    run_for_ms(3000);
    ASSERT_EQ(host.peer.link().state(), HostLinkState::Synced) << host.peer.link().error();

    EXPECT_NE(host.shell("echo captured").find("captured"), std::string::npos);
    EXPECT_NE(host.shell("crypto gen_csr 0 11 0 CN=capture").find("RET: 0"), std::string::npos);
    // The key made by gen_csr is read back through the shell; its printed bytes are kept so the
    // capture can be searched for them.
    session.private_key = key_data_of(host.shell("crypto read 0 8 11"));
    ASSERT_GE(session.private_key.size(), 32u);

    TlsCryptoRequest sign{};
    sign.type = TlsCryptoRequestTypeSignMessage;
    sign.id = 42;
    sign.sign_message.key_id = TlsCryptoKeyIdDevice;
    const char message[] = "capture this message";
    // Copied without the terminator, so the length is 20, which the first test expects to see as
    // 40 zero hex digits.
    memcpy(sign.message.bytes, message, sizeof(message) - 1);
    sign.message.length = sizeof(message) - 1;
    host.send(IntercomChannelIdTlsCrypto, &sign, sizeof(sign));
    host.run_until([&] { return !host.tls.empty(); });

    CryptoBackupEvent dump{};
    dump.cmd = CryptoBackupCmdRead;
    host.send(IntercomChannelIdCryptoBackup, &dump, sizeof(dump));
    host.run_until([&] { return host.backup.size() >= CRYPTO_BACKUP_DUMP_MESSAGES; });
    for (const Bytes& message : host.backup) {
        // The store's bytes in 16-byte pieces, leaving out the erased and empty ones.
        for (size_t at = 12; at + 16 <= message.size(); at += 16) {
            const Bytes piece(message.begin() + at, message.begin() + at + 16);
            // A piece of one repeated byte, such as all 0xFF, could match bytes in any capture by
            // chance and spoil the searches for stored pieces.
            if (std::count(piece.begin(), piece.end(), piece[0]) != 16) session.stored.push_back(piece);
        }
    }
    ASSERT_FALSE(session.stored.empty());

    EXPECT_EQ(host.wifi_request(WifiRequestTypeScan).status, WifiStatusOk);
    EXPECT_EQ(host.wifi_request(WifiRequestTypeConnect, "VaroLab", "varo-lab-2024").status, WifiStatusOk);
    const Frame ping = ipv4_ping(TestNetwork::kMac, sim_wifi_station_mac(), TestNetwork::kIp4, kHostIp4, 7);
    host.send(IntercomChannelIdWifiData, ping.data(), ping.size());
    // The wait ends at the first frame back on WifiData, which the first test expects to be the
    // echo reply.
    host.run_until([&] { return !host.data_frames.empty(); });

    // Last, as it ends the link: a frame whose check fails.
    Bytes bad = host_frame_bytes(IntercomChannelIdCli, {0x82, 'l', 's'});
    // XOR with 0xFF changes every bit of the check byte, so the check cannot pass.
    bad[INTERCOM_FRAME_CHECK_OFFSET] ^= 0xFF;
    host.peer.send_raw(bad);
    run_for_ms(100);
    sim_capture_stop();
}

// The column order tshark prints; every row gets all of these keys, even for packets lacking the
// field.
const std::vector<std::string> kFields = {
    "varo.channel",      "varo.from_host",     "varo.check.good", "frame.packet_flags_crc_error",
    "varo.cli.text",     "varo.wifi.type",     "varo.wifi.ssid",  "varo.wifi.passphrase",
    "varo.wifi.scan.count", "icmp.type",       "varo.tls.type",   "varo.tls.signature",
    "varo.tls.message",  "varo.backup.cmd",    "varo.redacted",   "varo.meta.type",
    "frame.time_epoch",
};


TEST(Capture, ASessionReadsBackChannelByChannelWithoutItsSecrets) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    Session session;
    run_session(session, false);
    std::string complaints;
    const std::vector<Row> rows = tshark_rows(session.link_path, kFields, &complaints);
    ASSERT_FALSE(rows.empty());
    // "cut short" from tshark would mean the file ends inside a packet.
    EXPECT_EQ(complaints.find("cut short"), std::string::npos) << complaints;

    // Every frame but the last holds its check; the last is marked.
    for (size_t i = 0; i + 1 < rows.size(); ++i) ASSERT_EQ(rows[i].at("varo.check.good"), "1") << i;
    EXPECT_EQ(rows.back().at("varo.check.good"), "0");
    EXPECT_EQ(rows.back().at("frame.packet_flags_crc_error"), "1");
    EXPECT_EQ(rows.back().at("varo.from_host"), "1");

    // Firmware time stamps: the coprocessor's heartbeats 5 s apart, counted from power-on.
    std::vector<double> beats;
    for (const Row& row : where(where(rows, "varo.meta.type", "1"), "varo.from_host", "0"))
        beats.push_back(strtod(row.at("frame.time_epoch").c_str(), nullptr));
    ASSERT_GE(beats.size(), 2u);
    // Stamps below 600 s show time counted from power-on, not from the wall clock's epoch.
    EXPECT_LT(beats.back(), 600.0);
    for (size_t i = 1; i < beats.size(); ++i) EXPECT_NEAR(beats[i] - beats[i - 1], 5.0, 0.01) << i;
    // tshark shows the carriage return as backslash and r, hence the escaped backslash; the short
    // line went as one piece, so one row.
    const std::vector<Row> typed = where(rows, "varo.cli.text", "echo captured\\r");
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].at("varo.from_host"), "1");

    bool scan_seen = false;
    // Scan responses come from the device as type 1; the SSID cell may join several names with
    // commas, so only containment is checked.
    for (const Row& row : where(rows, "varo.wifi.type", "1")) {
        if (row.at("varo.from_host") == "0") {
            scan_seen = true;
            EXPECT_NE(row.at("varo.wifi.ssid").find("VaroLab"), std::string::npos);
            EXPECT_NE(row.at("varo.wifi.scan.count"), "0");
        }
    }
    EXPECT_TRUE(scan_seen);
    const std::vector<Row> connect = where(where(rows, "varo.wifi.type", "2"), "varo.from_host", "1");
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0].at("varo.wifi.ssid"), "VaroLab");
    EXPECT_EQ(connect[0].at("varo.wifi.passphrase"), "");
    // The connect request keeps its SSID but shows an empty passphrase and is marked redacted.
    EXPECT_EQ(connect[0].at("varo.redacted"), "1");

    // ICMP inside WifiData: the request from the host, the reply from the network.
    EXPECT_EQ(where(where(rows, "icmp.type", "8"), "varo.from_host", "1").size(), 1u);
    EXPECT_EQ(where(where(rows, "icmp.type", "0"), "varo.from_host", "0").size(), 1u);

    const std::vector<Row> tls = where(rows, "varo.channel", "7");
    // Exactly two frames on channel 7: the first shows the message zeroed, the second at least 64
    // signature bytes as hex.
    ASSERT_EQ(tls.size(), 2u);
    EXPECT_EQ(tls[0].at("varo.tls.message"), std::string(2 * 20, '0')) << "the signed message goes";
    EXPECT_GE(tls[1].at("varo.tls.signature").size(), 2u * 64) << "the signature stays";

    // No key bytes anywhere in the file: not the dump's, not the `crypto read` lines'.
    const std::string file = file_text(session.link_path);
    EXPECT_EQ(pieces_in(file, session.stored), 0u);
    // The first eight key bytes as the shell printed them would appear in the CLI text of the
    // read's output.
    EXPECT_EQ(file.find(printed(session.private_key, 8)), std::string::npos);
    const std::string message = "capture this message";
    EXPECT_EQ(file.find(message), std::string::npos);
    EXPECT_EQ(file.find("varo-lab-2024"), std::string::npos);
}

// The same session with --capture-secrets: everything the first test missed is there, so
// that test's absences are the redaction's doing.
TEST(Capture, SecretsStayWhenAskedFor) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    Session session;
    run_session(session, true);
    const std::string file = file_text(session.link_path);
    // Every stored piece is found and, below, no row is marked redacted: with secrets kept nothing
    // is removed.
    EXPECT_EQ(pieces_in(file, session.stored), session.stored.size());
    EXPECT_NE(file.find(printed(session.private_key, 8)), std::string::npos);
    EXPECT_NE(file.find("capture this message"), std::string::npos);
    EXPECT_NE(file.find("varo-lab-2024"), std::string::npos);
    const std::vector<Row> rows = tshark_rows(session.link_path, {"varo.redacted"});
    EXPECT_TRUE(where(rows, "varo.redacted", "1").empty());
}

TEST(Capture, TheAirReadsAsEthernetWithTheCoprocessorsOwnIpv6) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    Session session;
    run_session(session, false);
    const std::vector<Row> rows =
        tshark_rows(session.air_path, {"frame.packet_flags_direction", "eth.src", "icmp.type", "ipv6.src"});
    ASSERT_FALSE(rows.empty());
    char station[18];
    const Mac mac = sim_wifi_station_mac();
    snprintf(station, sizeof(station), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    for (const Row& row : rows) {
        // In pcapng packet flags direction value 2 means outbound; a frame must be outbound
        // exactly when its source is the station's MAC.
        const bool outbound = row.at("frame.packet_flags_direction") == "0x00000002";
        EXPECT_EQ(outbound, row.at("eth.src") == station) << row.at("eth.src");
    }
    EXPECT_EQ(where(where(rows, "icmp.type", "8"), "eth.src", station).size(), 1u);
    EXPECT_EQ(where(rows, "icmp.type", "0").size(), 1u);
    bool own_ipv6 = false;
    for (const Row& row : where(rows, "eth.src", station)) own_ipv6 |= !row.at("ipv6.src").empty();
    EXPECT_TRUE(own_ipv6) << "the coprocessor's IPv6 stack speaks on the air";
}

// The BLE air's entry writes link-layer packets that Wireshark decodes as BLE.
TEST(Capture, BleAirPacketsDecodeAsBluetoothLe) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    const std::string path = temp_path("ble.pcapng");
    SimCaptureSettings settings;
    settings.air_path = path;
    std::string error;
    ASSERT_TRUE(sim_capture_start(settings, &error)) << error;
    // ADV_IND from c0:ff:ee:00:00:01 (random), flags and the name "varo"; CRC not checked.
    const Bytes packet = {0xD6, 0xBE, 0x89, 0x8E, 0x40, 15, 0x01, 0x00, 0x00, 0xEE, 0xFF, 0xC0,
                          2, 0x01, 0x06, 5, 0x09, 'v', 'a', 'r', 'o', 0, 0, 0};
    sim_capture_ble_air(packet.data(), packet.size(), 37, -40);
    sim_capture_stop();
    const std::vector<Row> rows =
        tshark_rows(path, {"btle.advertising_address", "btcommon.eir_ad.entry.device_name"});
    // Removed before the assertions so a failing one cannot leave the file behind.
    unlink(path.c_str());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("btle.advertising_address"), "c0:ff:ee:00:00:01");
    EXPECT_EQ(rows[0].at("btcommon.eir_ad.entry.device_name"), "varo");
}

// varo-sim cut by a power cut in the middle of a session: its capture reads to the end.
TEST(Capture, APowerCutLeavesAReadableCapture) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    const std::string socket = temp_path("sock"), capture = temp_path("cut.pcapng");
    // varo-sim runs in real time, serving the link on a Unix socket and capturing to a file; its
    // log and output files are removed at the end.
    ChildProcess sim({VARO_SIM_PATH, "--time", "realtime", "--link", "unix:" + socket, "--capture", capture,
                      "--power-cut", "2", "--log", temp_path("cut.log")},
                     temp_path("sim.out"));
    const ProgramRun run = run_to_end(VARO_LINK_PATH, "--link unix:" + socket + " run 'crypto gen_csr 0 11 0 CN=cut'");
    // 71 is the status expected once the power cut ends varo-sim; on failure its error text and
    // varo-link's output are shown.
    EXPECT_EQ(sim.wait_exit(), 71) << sim.err() << run.output;
    std::string complaints;
    const std::vector<Row> rows = tshark_rows(capture, {"varo.cli.text", "varo.check.good"}, &complaints);
    unlink(capture.c_str());
    unlink(temp_path("cut.log").c_str());
    unlink(temp_path("sim.out").c_str());
    // Neither a truncated nor a damaged file may be reported: the capture must read to its end.
    EXPECT_TRUE(complaints.find("cut short") == std::string::npos && complaints.find("damaged") == std::string::npos)
        << complaints;
    EXPECT_EQ(where(rows, "varo.cli.text", "crypto gen_csr 0 11 0 CN=cut\\r").size(), 1u);
    EXPECT_TRUE(where(rows, "varo.check.good", "0").empty());
}

// The options: a file that cannot be written stops varo-sim before it starts, naming the
// file; keeping secrets warns.
TEST(Capture, OptionsRefuseUnwritableFilesAndWarnAboutSecrets) {
    const std::string kept = temp_path("kept.pcapng");
    struct Case {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"--capture /nonexistent-dir/x.pcapng", 64, "--capture /nonexistent-dir/x.pcapng: No such file or directory"},
        {"--capture-air /nonexistent-dir/y.pcapng", 64, "--capture-air /nonexistent-dir/y.pcapng: No such file"},
        {"--capture-secrets", 64, "--capture-secrets needs --capture"},
        {"--capture " + kept + " --capture-air " + kept, 64, "--capture and --capture-air need two files"},
        {"--capture " + kept + " --capture-secrets", 0, "warning: --capture-secrets"},
    };
    for (const Case& c : cases) {
        // Each case adds its options to a short virtual-time run, so an accepted case ends with
        // status 0 on its own.
        const ProgramRun run = run_to_end(VARO_SIM_PATH, "--time virtual --run-for 10 " + c.args);
        EXPECT_EQ(run.status, c.status) << c.args << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    unlink(kept.c_str());
}

}  // namespace
