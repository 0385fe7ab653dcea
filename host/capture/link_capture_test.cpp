// Link captures: what is redacted on each channel, the Cli stream of `crypto` sessions, the
// packets' flags and comments, and frame boundaries after the handshake.
#include "capture/link_capture.h"

#include <gtest/gtest.h>
#include <services/cli_intercom/cli_intercom.h>
#include <services/intercom/intercom_frame.h>
#include <services/tls_crypto/tls_crypto_messages.h>
#include <services/wifi/wifi_messages.h>
#include <stdlib.h>
#include <string.h>
#include <system/crypto_backup/crypto_backup_messages.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/pcapng_test_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A whole frame on the wire, its unused tail filled with `tail`.
Bytes frame_bytes(uint8_t channel, const Bytes& payload, uint8_t tail = 0xEE) {
    // The whole frame is filled with `tail` before it is built, so every byte past the payload
    // starts non-zero; the redactor test can then prove that the unused tail was cleared, which an
    // all-zero start would hide.
    IntercomFrame frame;
    memset(&frame, tail, sizeof(frame));
    intercom_build_frame(&frame, channel, payload.data(), payload.size());
    // The copy spans the whole frame struct, not just the payload; later tests rely on this being
    // the 1024 bytes that the capture and the framer deal in.
    const auto* raw = reinterpret_cast<const uint8_t*>(&frame);
    return Bytes(raw, raw + sizeof(frame));
}

// Reads the payload length from the frame's own header, so the caller must pass at least a whole
// frame; the result is what the redactor left in the first data_size bytes.
Bytes payload_of(const Bytes& frame) {
    const auto* f = reinterpret_cast<const IntercomFrame*>(frame.data());
    return Bytes(f->data, f->data + intercom_frame_get_data_size(f));
}

// True only when the frame's stored check matches its contents; used to show that redaction
// rewrites the check of a whole frame.
bool valid(const Bytes& frame) { return intercom_frame_is_valid(reinterpret_cast<const IntercomFrame*>(frame.data())); }

template <typename T>
Bytes bytes_of(const T& value) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(raw, raw + sizeof(T));
}

// The whole event struct is returned whatever `size` is, so the payload length is
// sizeof(CryptoBackupEvent); the non-zero address shows that header fields survive redaction. With
// fill 0 and size 0 the data area is already zero, so the redactor reports nothing and the Ask
// case expects an empty comment.
Bytes backup(uint32_t cmd, uint8_t fill, uint32_t size) {
    CryptoBackupEvent event{};
    event.cmd = cmd;
    event.address = 0x200;
    event.data_size = size;
    memset(event.data, fill, size);
    return bytes_of(event);
}

// The expected range 8..808 must match what the redactor clears: from message.bytes up to
// message.length, so the type, id, key id and length stay readable.
Bytes sign_request(const char* message) {
    TlsCryptoRequest request{};
    request.type = TlsCryptoRequestTypeSignMessage;
    request.id = 7;
    request.sign_message.key_id = TlsCryptoKeyIdDevice;
    request.message.length = static_cast<uint32_t>(strlen(message));
    memcpy(request.message.bytes, message, strlen(message));
    return bytes_of(request);
}

// A coprocessor response; the redactor only clears TlsCrypto requests from the host, so the
// signature is expected back unchanged.
Bytes sign_response() {
    TlsCryptoResponse response{};
    response.type = TlsCryptoRequestTypeSignMessage;
    response.id = 7;
    response.signature.length = 70;
    memset(response.signature.bytes, 0x30, 70);
    return bytes_of(response);
}

// Only the passphrase field (35..99 in the expectation) is cleared; the SSID "home" and the
// security mode must stay. Both strings must fit their fields for strcpy.
Bytes connect_request(const char* ssid, const char* passphrase) {
    WifiRequest request{};
    request.type = WifiRequestTypeConnect;
    strcpy(request.connect_request.credentials.ssid, ssid);
    strcpy(request.connect_request.credentials.passphrase, passphrase);
    request.connect_request.credentials.security_mode = WifiSecurityModeWpa2;
    return bytes_of(request);
}

// The same message with a range replaced by zeros.
Bytes zeroed(Bytes bytes, size_t from, size_t to) {
    // The size bound keeps a range past the message end from writing out of bounds; zeros land
    // only inside the message.
    for (size_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = 0;
    return bytes;
}

// One row per channel and direction; `expected` is built from the same helper as `payload`, so
// only the redacted range differs.
struct ChannelCase {
    const char* name;
    uint8_t channel;
    bool from_host;
    Bytes payload;
    Bytes expected;       // payload as captured
    const char* what;     // what the comment names ("" none)
};

TEST(LinkRedactor, ReplacesTheSecretsOfEachChannelAndKeepsTheRest) {
    const ChannelCase cases[] = {
        {"backup read of the key store", IntercomChannelIdCryptoBackup, false, backup(CryptoBackupCmdRead, 0xA5, 512),
         zeroed(backup(CryptoBackupCmdRead, 0xA5, 512), 12, 524), "CryptoBackup data"},
        {"backup write from the host", IntercomChannelIdCryptoBackup, true, backup(CryptoBackupCmdWrite, 0x5A, 100),
         zeroed(backup(CryptoBackupCmdWrite, 0x5A, 100), 12, 524), "CryptoBackup data"},
        {"backup acknowledgement", IntercomChannelIdCryptoBackup, false, backup(CryptoBackupCmdAsk, 0, 0),
         backup(CryptoBackupCmdAsk, 0, 0), ""},
        {"message to sign", IntercomChannelIdTlsCrypto, true, sign_request("client hello and more"),
         zeroed(sign_request("client hello and more"), 8, 808), "TlsCrypto message"},
        {"signature", IntercomChannelIdTlsCrypto, false, sign_response(), sign_response(), ""},
        {"Wi-Fi connect", IntercomChannelIdWifiControl, true, connect_request("home", "hunter22"),
         zeroed(connect_request("home", "hunter22"), 35, 99), "Wi-Fi passphrase"},
        {"a status lights command", IntercomChannelIdStatusLights, true, Bytes{0, 1, 255, 0, 0, 0},
         Bytes{0, 1, 255, 0, 0, 0}, ""},
    };
    // A fresh redactor per case keeps any Cli state from one case out of the next.
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRedactor redactor;
        Bytes frame = frame_bytes(c.channel, c.payload);
        // redact changes the frame in place; the returned text is what the capture would put in
        // the packet comment.
        const std::string what = redactor.redact(frame.data(), c.from_host);
        EXPECT_EQ(payload_of(frame), c.expected);
        EXPECT_EQ(what, c.what);
        // The frame was valid before redaction, so the redactor must have rewritten the check
        // after clearing bytes.
        EXPECT_TRUE(valid(frame)) << "a whole frame stays whole";
        // The unused tail may hold an earlier frame's bytes: it goes too.
        const auto* f = reinterpret_cast<const IntercomFrame*>(frame.data());
        // Everything from the payload's end to INTERCOM_FRAME_DATA_SIZE_MAX held 0xEE and must now
        // be zero, even on channels with nothing secret.
        for (size_t i = c.payload.size(); i < INTERCOM_FRAME_DATA_SIZE_MAX; ++i) ASSERT_EQ(f->data[i], 0) << i;
    }
}

// A frame that failed its check keeps its (wrong) check, and its secrets still go.
TEST(LinkRedactor, ABrokenFrameStaysBrokenAndLosesItsSecrets) {
    LinkRedactor redactor;
    Bytes frame = frame_bytes(IntercomChannelIdCryptoBackup, backup(CryptoBackupCmdRead, 0xA5, 512));
    // Flipping one bit of the check makes the frame invalid; the redactor only rewrites the check
    // when the frame was valid, so it must stay invalid after the data is cleared.
    frame[INTERCOM_FRAME_CHECK_OFFSET] ^= 1;
    EXPECT_EQ(redactor.redact(frame.data(), false), "CryptoBackup data");
    EXPECT_FALSE(valid(frame));
    EXPECT_EQ(payload_of(frame), zeroed(backup(CryptoBackupCmdRead, 0xA5, 512), 12, 524));
}

// One Cli Data message per step, in link order; `expected` is what the capture holds.
struct CliStep {
    // `text` "<spawn>" and "<disconnect>" stand for those message types and send an empty Data
    // part; any other text is sent as a Data message.
    bool from_host;
    std::string text;
    std::string expected;
};

// The header packs the type into bits 7-6 and the length into bits 5-0, so the text must be at
// most 63 bytes or it spills into the type bits. For example "ls\r" gives length 3.
Bytes cli_message(uint8_t type, const std::string& text) {
    Bytes payload(1 + text.size());
    payload[0] = static_cast<uint8_t>(type << 6 | text.size());
    memcpy(payload.data() + 1, text.data(), text.size());
    return payload;
}

// One redactor serves every step, because the words of each line and whether a `crypto` command
// runs carry over from one message to the next.
void run_cli_session(const char* name, const std::vector<CliStep>& steps) {
    SCOPED_TRACE(name);
    LinkRedactor redactor;
    for (const CliStep& step : steps) {
        const uint8_t type = step.text == "<spawn>" ? CliIntercomMessageTypeSpawn
                             : step.text == "<disconnect>" ? CliIntercomMessageTypeDisconnect
                                                           : CliIntercomMessageTypeData;
        const std::string text = type == CliIntercomMessageTypeData ? step.text : "";
        Bytes frame = frame_bytes(IntercomChannelIdCli, cli_message(type, text));
        const std::string what = redactor.redact(frame.data(), step.from_host);
        const Bytes payload = payload_of(frame);
        // Skips the header byte; the redactor writes '0' over secret characters, so the captured
        // text keeps the original length.
        const std::string captured(payload.begin() + 1, payload.end());
        const std::string expected = type == CliIntercomMessageTypeData ? step.expected : "";
        EXPECT_EQ(captured, expected) << "step " << step.text;
        // A comment must appear exactly when the captured text differs from what was sent.
        EXPECT_EQ(what.empty(), captured == text) << "step " << step.text;
        EXPECT_TRUE(valid(frame));
    }
}

// Names for the `from_host` flag, so the steps read as host or coprocessor.
const bool kHost = true, kCoprocessor = false;

// In "crypto write 0 0 10 0 4 a1b2c3d4" the words are crypto, write, 0, 0, 10, 0, 4 and then the
// key as the eighth word, so "a1b2c3d4" becomes "00000000". The coprocessor's echo passes through
// its own line tracker and loses the key the same way.
TEST(LinkRedactor, CryptoWriteKeysAreHiddenInTheLineAndItsEcho) {
    run_cli_session("typed in one go, echoed",
                    {{kHost, "crypto write 0 0 10 0 4 a1b2c3d4\r", "crypto write 0 0 10 0 4 00000000\r"},
                     {kCoprocessor, "crypto write 0 0 10 0 4 a1b2c3d4", "crypto write 0 0 10 0 4 00000000"},
                     {kCoprocessor, "\r\nKey 0:0:10 write SUCCESS\r\nRET: 0\r\n", "\r\nKey 0:0:10 write SUCCESS\r\nRET: 0\r\n"},
                     {kCoprocessor, "\r\n917>: ", "\r\n917>: "}});
    // Word counts carry across messages: "a1" in the third message opens the eighth word, so its
    // digits already go, and "b2c3d4" in the fourth continues it.
    run_cli_session("split across messages",
                    {{kHost, "cry", "cry"},
                     {kHost, "pto wr", "pto wr"},
                     {kHost, "ite 0 0 10 0 4 a1", "ite 0 0 10 0 4 00"},
                     {kHost, "b2c3d4\r", "000000\r"}});
    // On the host side 0x7F takes back the 'p', so the first word reads "crypto". The coprocessor
    // shows the same slip as ESC[1D (cursor left one, which erases) and ESC[0K, so its echo also
    // gives "crypto" and its key is hidden.
    run_cli_session("a typing slip taken back",
                    {{kHost, "cryptp\x7fo write 0 0 10 0 2 beef\r", "cryptp\x7fo write 0 0 10 0 2 0000\r"},
                     {kCoprocessor, "cryptp\x1b[1D\x1b[0Ko write 0 0 10 0 2 beef",
                      "cryptp\x1b[1D\x1b[0Ko write 0 0 10 0 2 0000"}});
    // The up-arrow escape adds no word. The coprocessor's redraw holds the prompt ">: ", which
    // starts a new line, so the recalled "crypto write ..." is parsed from its first word, and
    // ESC[1G erases nothing.
    run_cli_session("recalled from the history",
                    {{kHost, "\x1b[A", "\x1b[A"},
                     {kCoprocessor, "\x1b[1G917>: crypto write 0 0 10 0 2 beef\x1b[0K",
                      "\x1b[1G917>: crypto write 0 0 10 0 2 0000\x1b[0K"}});
    // The first word must be "crypto" and the second "write": "echo" and "read" keep every digit.
    run_cli_session("other commands keep their words",
                    {{kHost, "echo crypto write 0 0 10 0 2 beef\r", "echo crypto write 0 0 10 0 2 beef\r"},
                     {kHost, "crypto read 0 8 11\r", "crypto read 0 8 11\r"}});
}

// The host's "\r" after "crypto read" marks the command as running. The coprocessor's echo first
// clears that with its prompt, then sets it again at its own line end. A line whose first ten
// characters are eight hex digits, ':' and ' ' is a data line: "0000" at the end of one message
// plus "0000: " at the start of the next makes such a line, so "30 77 ..." becomes "00 00 ...".
// The prompt after RET stops the command, so the later echo of "00000000: 12 34" keeps its digits.
TEST(LinkRedactor, KeyBytesPrintedByCryptoAreHiddenUntilThePrompt) {
    run_cli_session("crypto read",
                    {{kHost, "crypto read 0 8 11\r", "crypto read 0 8 11\r"},
                     {kCoprocessor, "917>: crypto read 0 8 11\r\n", "917>: crypto read 0 8 11\r\n"},
                     {kCoprocessor, "key_size: 32\r\nkey_data:\r\n0000", "key_size: 32\r\nkey_data:\r\n0000"},
                     {kCoprocessor, "0000: 30 77 02 01 ab\r\n00000020: cd ef\r\n",
                      "0000: 00 00 00 00 00\r\n00000020: 00 00\r\n"},
                     {kCoprocessor, "\r\nKey 0:8:11 read SUCCESS\r\nRET: 0\r\n", "\r\nKey 0:8:11 read SUCCESS\r\nRET: 0\r\n"},
                     {kCoprocessor, "\r\n917>: ", "\r\n917>: "},
                     {kHost, "echo 00000000: 12 34\r", "echo 00000000: 12 34\r"},
                     {kCoprocessor, "echo 00000000: 12 34\r\n00000000: 12 34\r\n",
                      "echo 00000000: 12 34\r\n00000000: 12 34\r\n"}});
    // Disconnect resets both lines and ends the running command; after Spawn the same data line is
    // not a `crypto` command's output and stays as sent.
    run_cli_session("crypto dump, the session dropped in the middle",
                    {{kHost, "crypto dump\r", "crypto dump\r"},
                     {kCoprocessor, "Read data from NWP flash address:: 0x00000000\r\n",
                      "Read data from NWP flash address:: 0x00000000\r\n"},
                     {kCoprocessor, "00000000: ff ff 4b 45\r\n", "00000000: 00 00 00 00\r\n"},
                     {kHost, "<disconnect>", ""},
                     {kHost, "<spawn>", ""},
                     {kCoprocessor, "00000000: ff ff 4b 45\r\n", "00000000: ff ff 4b 45\r\n"}});
}

// The process id in the name keeps test processes that run at the same time apart; the destructor
// removes the file.
class TempPath {
   public:
    TempPath() : path_("/tmp/link_capture_test_" + std::to_string(getpid()) + ".pcapng") {}
    ~TempPath() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

   private:
    std::string path_;
};

TEST(LinkCapture, PacketsCarryDirectionCheckFlagAndComments) {
    TempPath file;
    struct Case {
        const char* name;
        Bytes frame;
        bool from_host;
        uint32_t flags;
        const char* comment;
    };
    // A host Cli frame with one bit flipped after it was built, so its check fails; flags expect
    // the host direction plus bit 24 and the comment "check fails".
    Bytes bad = frame_bytes(IntercomChannelIdCli, cli_message(CliIntercomMessageTypeData, "ls\r"));
    bad[4] ^= 0x20;
    // Meta frames travel on IntercomChannelIdMax with a two-byte payload; the three-byte one below
    // breaks that rule and gets its own comment.
    Bytes heartbeat = frame_bytes(IntercomChannelIdMax, Bytes{IntercomMetaFrameTypeHeartbeat, 0});
    Bytes meta_bad_size = frame_bytes(IntercomChannelIdMax, Bytes{IntercomMetaFrameTypeHeartbeat, 0, 0});
    const Case cases[] = {
        {"heartbeat from the coprocessor", heartbeat, false, 2, ""},
        {"a host frame that fails its check", bad, true, 1 | 1u << 24, "check fails"},
        {"meta frame of 3 bytes", meta_bad_size, true, 1, "breaks the link's rules: meta payload other than 2 bytes"},
        {"key bytes", frame_bytes(IntercomChannelIdCryptoBackup, backup(CryptoBackupCmdRead, 1, 512)), false, 2,
         "redacted: CryptoBackup data replaced by zeros"},
    };
    // The third argument false means secrets are not kept, so the CryptoBackup frame is captured
    // redacted and says so in its comment.
    LinkCapture capture;
    ASSERT_TRUE(capture.open(file.path(), "test", false)) << capture.error();
    // Each frame gets the next time value, so packet i is expected at 1000 + i.
    uint64_t time = 1000;
    for (const Case& c : cases) ASSERT_TRUE(capture.frame(c.frame.data(), c.from_host, time++));
    PcapngFile read;
    ASSERT_TRUE(pcapng_read_file(file.path(), &read)) << read.error;
    ASSERT_EQ(read.interfaces.size(), 1u);
    EXPECT_EQ(read.interfaces[0].link_type, kLinkCaptureLinkType);
    ASSERT_EQ(read.packets.size(), std::size(cases));
    for (size_t i = 0; i < read.packets.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Every packet holds the whole frame, tail included, whatever its payload length.
        EXPECT_EQ(read.packets[i].data.size(), 1024u);
        EXPECT_EQ(read.packets[i].time_ns, 1000 + i);
        EXPECT_EQ(read.packets[i].flags, cases[i].flags);
        EXPECT_EQ(read.packets[i].comment, cases[i].comment);
    }
}

// With secrets kept the captured frame equals the frame sent byte for byte, 0xEE tail included,
// and it carries no comment. The channel mask lets only CryptoBackup through: the heartbeat is
// still accepted by frame() but not written.
TEST(LinkCapture, SecretsKeptOnRequestAndChannelsFiltered) {
    TempPath file;
    LinkCapture capture;
    ASSERT_TRUE(capture.open(file.path(), "test", true));
    capture.set_channels(1u << IntercomChannelIdCryptoBackup);
    const Bytes key = frame_bytes(IntercomChannelIdCryptoBackup, backup(CryptoBackupCmdRead, 0xA5, 512));
    const Bytes heartbeat = frame_bytes(IntercomChannelIdMax, Bytes{IntercomMetaFrameTypeHeartbeat, 0});
    ASSERT_TRUE(capture.frame(heartbeat.data(), false, 1));
    ASSERT_TRUE(capture.frame(key.data(), false, 2));
    PcapngFile read;
    ASSERT_TRUE(pcapng_read_file(file.path(), &read)) << read.error;
    ASSERT_EQ(read.packets.size(), 1u);
    EXPECT_EQ(read.packets[0].data, key);
    EXPECT_EQ(read.packets[0].comment, "");
    EXPECT_NE(read.interfaces[0].description.find("secrets kept"), std::string::npos);
}

// Each direction must first send the revision "ab12" in order before its bytes count as frames.
// The host's lone 'a' comes before the coprocessor has sent anything, and each wrong 'x' is
// dropped, so after the loop both sides have passed the revision and no frame exists yet.
TEST(LinkStreamFramer, FramesStartAfterEachSideHasPassedTheRevision) {
    std::vector<std::pair<Bytes, bool>> frames;
    LinkStreamFramer framer("ab12", [&](const uint8_t* frame, bool from_host) {
        // The callback gets a pointer to a complete frame; copying 1024 bytes keeps it after the
        // framer moves on.
        frames.emplace_back(Bytes(frame, frame + 1024), from_host);
    });
    const Bytes one = frame_bytes(IntercomChannelIdCli, cli_message(CliIntercomMessageTypeData, "x"));
    const Bytes two = frame_bytes(IntercomChannelIdMax, Bytes{IntercomMetaFrameTypeHeartbeat, 0});
    // The host's 'a' before the coprocessor sent it is noise, as is its wrong 'x'.
    const uint8_t early[] = {'a'};
    framer.from_host(early, 1);
    for (const char c : std::string("ab12")) {
        const uint8_t mine = static_cast<uint8_t>(c), wrong = 'x';
        framer.from_coprocessor(&mine, 1);
        framer.from_host(&wrong, 1);
        framer.from_host(&mine, 1);
    }
    EXPECT_TRUE(frames.empty());
    // Frames in pieces of any size.
    framer.from_coprocessor(one.data(), 1000);
    framer.from_host(two.data(), 1024);
    framer.from_coprocessor(one.data() + 1000, 24);
    framer.from_coprocessor(two.data(), 1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, two);
    EXPECT_TRUE(frames[0].second);
    EXPECT_EQ(frames[1].first, one);
    EXPECT_FALSE(frames[1].second);
}

}  // namespace

namespace {

// Frames no sender should make: the dissector shows them without a Lua error.
TEST(LinkDissector, MalformedFramesDecodeWithoutErrors) {
    // The test needs tshark to run the Lua dissector; without it the test is skipped rather than
    // failed.
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    const Bytes ffff(8, 0xFF);
    Bytes scan(WIFI_RESPONSE_SIZE, 0);
    scan[0] = WifiRequestTypeScan;
    scan[1012] = 255;
    // A 14-byte BLE header followed by 20 bytes; the declared count of 1000 characteristics far
    // exceeds what follows.
    Bytes ble(14 + 20, 0);
    ble[1] = 4;  // Update
    ble[8] = 2;  // Service
    memset(&ble[10], 0xFF, 4);
    ble[14] = 0xE8;
    ble[15] = 0x03;  // 1000 characteristics
    Bytes tls(TLS_CRYPTO_RESPONSE_SIZE, 0);
    tls[0] = TlsCryptoRequestTypeSignMessage;
    memset(&tls[84], 0xFF, 4);
    // 538 bytes of 'q' with no terminating byte, so every text field runs to the end of the
    // payload.
    Bytes matter(538, 'q');
    matter[0] = 6;
    // Twelve bytes of 0xFF: a CryptoBackup header, every field all ones, with no data after it.
    Bytes backup_huge(12, 0xFF);
    const Bytes frames[] = {
        frame_bytes(IntercomChannelIdCli, Bytes{0xBF, 'x'}),           // length 63, one byte
        frame_bytes(200, Bytes{1, 2, 3}),                              // no such channel
        frame_bytes(IntercomChannelIdMax, Bytes{0, 1, 2}),             // meta of 3 bytes
        frame_bytes(IntercomChannelIdMax, Bytes{}),                    // meta of none
        frame_bytes(IntercomChannelIdWifiControl, Bytes{2, 'a'}),      // connect cut short
        frame_bytes(IntercomChannelIdWifiControl, scan),               // 255 networks
        frame_bytes(IntercomChannelIdBle, ble),
        frame_bytes(IntercomChannelIdTlsCrypto, tls),
        frame_bytes(IntercomChannelIdMatter, matter),                  // texts without an end
        frame_bytes(IntercomChannelIdSlInfo, Bytes(10, 'k')),
        frame_bytes(IntercomChannelIdCryptoBackup, backup_huge),
        frame_bytes(IntercomChannelIdInput, Bytes{2}),
        frame_bytes(IntercomChannelIdWifiData, Bytes{1, 2, 3, 4, 5}),
        frame_bytes(IntercomChannelIdStatusLights, Bytes{0}),
    };
    TempPath file;
    PcapngWriter writer;
    ASSERT_TRUE(writer.open(file.path(), "test"));
    uint32_t id = 0;
    // Uses the link type that LinkCapture's files carry, so tshark hands these packets to the Lua
    // dissector.
    ASSERT_TRUE(writer.add_interface({kLinkCaptureLinkType, "intercom", ""}, &id));
    // Bytes 1 and 2 hold data_size low byte first: 0xFC | 0x03 << 8 = 1020, far more than the one
    // byte that was built.
    Bytes sizes_over = frame_bytes(IntercomChannelIdCli, Bytes{0x81, 'x'});
    sizes_over[1] = 0xFC;  // data_size 1020
    sizes_over[2] = 0x03;
    std::vector<Bytes> packets(std::begin(frames), std::end(frames));
    packets.push_back(sizes_over);
    // Ten bytes of a frame, and then a single byte: packets shorter than a whole frame.
    packets.push_back(Bytes(frames[0].begin(), frames[0].begin() + 10));  // cut short
    packets.push_back(Bytes{4});
    for (const Bytes& bytes : packets) {
        PcapngPacket packet;
        packet.interface = id;
        packet.data = bytes.data();
        packet.size = bytes.size();
        packet.direction = PcapngDirection::Inbound;
        ASSERT_TRUE(writer.write_packet(packet));
    }
    writer.close();
    const std::string out = file.path() + ".txt";
    // Loads the dissector from VARO_DISSECTOR_PATH, prints every packet in full with -V, and sends
    // stderr to the same file so Lua errors are caught.
    const std::string command = "tshark -X lua_script:" VARO_DISSECTOR_PATH " -r " + file.path() + " -V > " + out +
                                " 2>&1";
    EXPECT_EQ(system(command.c_str()), 0);
    FILE* text = fopen(out.c_str(), "r");
    ASSERT_NE(text, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), text)) > 0) output.append(buffer, n);
    fclose(text);
    unlink(out.c_str());
    // On failure, prints up to 2000 characters that start 1500 before the first "Lua Error", or
    // from the start when it is nearer than that.
    EXPECT_EQ(output.find("Lua Error"), std::string::npos) << output.substr(output.find("Lua Error") > 1500 ? output.find("Lua Error") - 1500 : 0, 2000);
    EXPECT_EQ(output.find("[Malformed Packet"), std::string::npos) << output.substr(0, 4000);
    size_t shown = 0;
    // Counts how often the protocol's name appears, one per dissected packet.
    for (size_t at = output.find("VARO Intercom"); at != std::string::npos; at = output.find("VARO Intercom", at + 1))
        ++shown;
    // The one-byte packet is the only one expected to go without the protocol's tree.
    EXPECT_EQ(shown, packets.size() - 1) << "every packet of 5 bytes and more";
}

}  // namespace
