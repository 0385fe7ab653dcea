// Key services with the whole firmware booted, driven only through the wire by the
// in-process host: the SlInfo properties at start, TLS requests and backup commands with
// their answers, in virtual time.
#include <gtest/gtest.h>
#include <services/intercom/intercom_frame.h>
#include <services/sl_info/sl_info_messages.h>
#include <services/tls_crypto/tls_crypto_messages.h>
#include <string.h>
#include <system/crypto_backup/crypto_backup_messages.h>

#include <algorithm>
#include <string>
#include <vector>

#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The host with the key channels and SlInfo open, keeping what arrives on each.
struct Host {
    HostPeer peer;
    // Indexed directly by channel id, so each opened channel id must be below 12; every frame
    // arriving on a channel is kept whole as one entry.
    std::vector<Bytes> received[12];

    Host() {
        // The channels are opened before `peer.start()`, so the SlInfo frames the firmware sends
        // once at start are captured too.
        for (uint8_t channel : {uint8_t{IntercomChannelIdCryptoBackup}, uint8_t{IntercomChannelIdTlsCrypto}, uint8_t{IntercomChannelIdSlInfo}}) {
            peer.link().open_channel(channel, [this, channel](const uint8_t* data, size_t size) {
                received[channel].emplace_back(data, data + size);
            });
        }
        peer.start();
        boot_firmware();
        // Long enough for the link to sync and the start-up SlInfo frames to arrive, since the
        // first test checks all 27 right after construction.
        run_for_ms(3000);
    }
    // The key services reach the NWP only once the Wi-Fi service has started it (record
    // "wifi"); that service announces its control channel first.
    bool wifi_service_runs() { return peer.link().channel_announced(IntercomChannelIdWifiControl); }
    void send(uint8_t channel, const void* data, size_t size) {
        peer.link().send(channel, static_cast<const uint8_t*>(data), size);
    }
};

}  // namespace

TEST(KeysSystem, SlInfoPropertiesOnceAtStart) {
    Host host;
    if (!host.wifi_service_runs()) GTEST_SKIP() << "needs the Wi-Fi service, which starts the NWP";
    const std::vector<Bytes>& frames = host.received[IntercomChannelIdSlInfo];
    // 27 properties, one frame each; index 26 is the only one flagged `is_last`.
    ASSERT_EQ(frames.size(), 27u) << captured_log();
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), SL_INFO_FRAME_SIZE);
        SlInfoIntercomFrame frame;
        memcpy(&frame, frames[i].data(), sizeof(frame));
        EXPECT_EQ(frame.is_last, i == 26 ? 1 : 0) << frame.key;
        EXPECT_LE(strnlen(frame.key, sizeof(frame.key)), SL_INFO_TEXT_MAX);
    }
    // The raw frame bytes are read as a C string, so the key sits at offset 0 with its terminator
    // inside the frame.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frames[0].data())), "sl_firmware_commit");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frames[26].data())), "sl_mbr_variant");
    EXPECT_NE(captured_log().find("Info sent"), std::string::npos);
    // Another 5000 ms spans at least one heartbeat period; an unchanged count shows the properties
    // are not sent again.
    run_for_ms(5000);
    EXPECT_EQ(frames.size(), 27u);
}

TEST(KeysSystem, TlsAndBackupAnswerOverTheLink) {
    Host host;
    TlsCryptoRequest request;
    memset(&request, 0, sizeof(request));
    request.type = TlsCryptoRequestTypeGetCertificate;
    request.id = 0x4242;
    request.get_cert.key_id = TlsCryptoKeyIdDevice;
    host.send(IntercomChannelIdTlsCrypto, &request, sizeof(request));
    // A short request is dropped, the next one still served.
    host.send(IntercomChannelIdTlsCrypto, &request, 100);
    request.id = 0x4343;
    host.send(IntercomChannelIdTlsCrypto, &request, sizeof(request));
    run_for_ms(200);
    const std::vector<Bytes>& answers = host.received[IntercomChannelIdTlsCrypto];
    ASSERT_EQ(answers.size(), 2u) << captured_log();
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(answers[i].size(), TLS_CRYPTO_RESPONSE_SIZE);
        // Byte 1 of a response is the status; bytes 2 and 3 hold the request id, low byte first.
        EXPECT_EQ(answers[i][1], TlsCryptoStatusErrorInternal);  // no certificate stored
    }
    EXPECT_EQ(answers[0][2] | answers[0][3] << 8, 0x4242);
    EXPECT_EQ(answers[1][2] | answers[1][3] << 8, 0x4343);

    // The TLS part above runs even without the Wi-Fi service; only the backup needs the NWP.
    if (!host.wifi_service_runs()) GTEST_SKIP() << "the backup needs the Wi-Fi service, which starts the NWP";
    CryptoBackupEvent event;
    memset(&event, 0, sizeof(event));
    event.cmd = CryptoBackupCmdRead;
    host.send(IntercomChannelIdCryptoBackup, &event, sizeof(event));
    run_for_ms(1000);
    const std::vector<Bytes>& dump = host.received[IntercomChannelIdCryptoBackup];
    // One Ask, then 40 Read frames of 512 data bytes after a 12-byte header: 40 × 512 = 20480
    // bytes, the size of a saved backup file.
    ASSERT_EQ(dump.size(), 41u) << captured_log();
    EXPECT_EQ(dump[0][0], CryptoBackupCmdAsk);
    for (size_t i = 1; i < dump.size(); ++i) {
        EXPECT_EQ(dump[i][0], CryptoBackupCmdRead);
        EXPECT_EQ(Bytes(dump[i].begin() + 12, dump[i].end()), Bytes(512, 0xFF));
    }
}

namespace {

// The whole event is zeroed first, so unused command fields and the tail of `data` go out as
// zeros; `data` must fit in `event.data`.
CryptoBackupEvent backup_write(uint32_t address, const Bytes& data) {
    CryptoBackupEvent event;
    memset(&event, 0, sizeof(event));
    event.cmd = CryptoBackupCmdWrite;
    event.address = address;
    event.data_size = static_cast<uint32_t>(data.size());
    memcpy(event.data, data.data(), data.size());
    return event;
}

// Sends one backup command and returns the command word of its one answer.
uint32_t backup_answer(Host& host, const CryptoBackupEvent& event) {
    std::vector<Bytes>& received = host.received[IntercomChannelIdCryptoBackup];
    // Cleared first so the count below reflects only this command's answers.
    received.clear();
    host.send(IntercomChannelIdCryptoBackup, &event, sizeof(event));
    run_for_ms(200);
    // No answer, or more than one, is reported as `CryptoBackupCmdError`, which then fails the
    // caller's comparison.
    if (received.size() != 1) return CryptoBackupCmdError;
    uint32_t cmd = 0;
    // The command word is the first four bytes of the answer, read in host byte order.
    memcpy(&cmd, received[0].data(), sizeof(cmd));
    return cmd;
}

// The whole region as a host's Read dump gives it.
Bytes backup_dump(Host& host) {
    std::vector<Bytes>& received = host.received[IntercomChannelIdCryptoBackup];
    received.clear();
    CryptoBackupEvent event;
    memset(&event, 0, sizeof(event));
    event.cmd = CryptoBackupCmdRead;
    host.send(IntercomChannelIdCryptoBackup, &event, sizeof(event));
    run_for_ms(1000);
    Bytes image;
    // Frame 0 is the Ask and is skipped; each Read frame contributes its bytes after the 12-byte
    // header.
    for (size_t i = 1; i < received.size(); ++i) image.insert(image.end(), received[i].begin() + 12, received[i].end());
    return image;
}

}  // namespace

TEST(KeysSystem, BackupWriteOverProgrammedBytesChangesNothing) {
    Host host;
    if (!host.wifi_service_runs()) GTEST_SKIP() << "the backup needs the Wi-Fi service, which starts the NWP";
    Bytes piece(32);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(0xA0 + i);
    // The region starts erased (all 0xFF), so this first write into it is accepted.
    ASSERT_EQ(backup_answer(host, backup_write(0x0000, piece)), CryptoBackupCmdAsk) << captured_log();
    Bytes expected(CRYPTO_BACKUP_REGION_SIZE, 0xFF);
    std::copy(piece.begin(), piece.end(), expected.begin());

    Bytes ff_then_zeros(16, 0x00);
    // Four 0xFF bytes, then twelve zeros.
    std::fill(ff_then_zeros.begin(), ff_then_zeros.begin() + 4, 0xFF);
    const struct {
        const char* what;
        uint32_t address;
        Bytes data;
    } refused[] = {
        {"zeros over programmed bytes", 0x0000, Bytes(16, 0x00)},
        {"erased-looking head, zeros after", 0x0000, ff_then_zeros},
        {"the same bytes again", 0x0000, piece},
        {"a range half programmed, half erased", 0x0000 + 16, Bytes(32, 0x00)},
    };
    // Each write must be refused, and a full dump must match `expected`, which shows no byte of a
    // refused write reached the region.
    for (const auto& c : refused) {
        EXPECT_EQ(backup_answer(host, backup_write(c.address, c.data)), CryptoBackupCmdNack) << c.what;
        EXPECT_EQ(backup_dump(host), expected) << c.what;
    }
    // An erased range right behind the programmed one is still written.
    ASSERT_EQ(backup_answer(host, backup_write(0x0020, Bytes(16, 0x11))), CryptoBackupCmdAsk);
    std::fill(expected.begin() + 0x20, expected.begin() + 0x30, 0x11);
    EXPECT_EQ(backup_dump(host), expected);
}
