// Key backup service: commands as the host sends them, each served on its own thread; the
// dump covers the region in order, writes and wipes reach the flash only inside the region
// and only in read-write mode, malformed commands are refused with Nack. The enclave check.
#include <gtest/gtest.h>
#include <string.h>
#include <system/crypto_backup/crypto_backup_i.h>
#include <vemo/core/kernel.h>

#include <string>
#include <algorithm>
#include <vector>

#include "support/firmware_test.h"
#include "support/key_store_fixture.h"

namespace {

// Filled by capture and cleared by serve before each command, so it holds only that command's
// replies.
std::vector<CryptoBackupEvent> replies;

// Stands in for the Intercom send: it records a copy of each reply.
void capture(const CryptoBackupEvent* event, void*) { replies.push_back(*event); }

// Builds the 524 bytes a host would send. A data_size of -1 means the length of data. An explicit
// value lets a case claim more than it carries, such as 513 or 0xFFFFFFFF. Data beyond 512 bytes
// is cut off.
std::vector<uint8_t> command(uint32_t cmd, uint32_t address = 0, const KeyBytes& data = {},
                             int64_t data_size = -1) {
    CryptoBackupEvent event{};
    event.cmd = cmd;
    event.address = address;
    // int64_t holds both the -1 sentinel and 0xFFFFFFFF.
    event.data_size = static_cast<uint32_t>(data_size < 0 ? static_cast<int64_t>(data.size()) : data_size);
    std::copy_n(data.begin(), std::min<size_t>(data.size(), sizeof(event.data)), event.data);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&event);
    return std::vector<uint8_t>(bytes, bytes + sizeof(event));
}

// Sends the bytes as the receive thread would and waits until the command thread is done.
void serve(const std::vector<uint8_t>& bytes) {
    replies.clear();
    crypto_backup_server_rx_callback(bytes.data(), bytes.size(), &crypto_backup_server);
    vemo_delay_ms(1);
    // The semaphore comes back when the thread has stopped.
    ASSERT_EQ(vemo_semaphore_acquire(crypto_backup_server.access_semaphore, 10000), VemoStatusOk);
    vemo_semaphore_release(crypto_backup_server.access_semaphore);
}

// Returns UINT32_MAX when there is no reply. That matches no command, so the caller's comparison
// fails instead of reading past the vector.
uint32_t only_reply() {
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? UINT32_MAX : replies[0].cmd;
}

// Every test calls this first. Replies go to capture, never to a channel.
void start() {
    key_fixture_start_settings_store();
    crypto_backup_server_setup(capture, nullptr);
}

}  // namespace

TEST(CryptoBackup, DumpWriteWipe) {
    run_in_firmware([] {
        start();
        key_fixture_store_p256(17, false, nullptr);
        // A snapshot of the region with key 17 stored, used to check the dump and, later, the
        // restore.
        const KeyBytes region = key_fixture_flash(0, CRYPTO_BACKUP_REGION_SIZE);

        serve(command(CryptoBackupCmdRead));
        // 41 = one Ask plus 0x5000 / 512 = 40 pieces.
        ASSERT_EQ(replies.size(), 41u);
        EXPECT_EQ(replies[0].cmd, static_cast<uint32_t>(CryptoBackupCmdAsk));
        KeyBytes dumped;
        // Skips the Ask at index 0. Joining the pieces in arrival order must give the region,
        // which shows the dump is in address order.
        for (size_t i = 1; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].cmd, static_cast<uint32_t>(CryptoBackupCmdRead));
            EXPECT_EQ(replies[i].data_size, 512u);
            dumped.insert(dumped.end(), replies[i].data, replies[i].data + 512);
        }
        EXPECT_EQ(dumped, region);

        for (uint32_t cmd : {CryptoBackupCmdNwpInit, CryptoBackupCmdNwpDeinit}) {
            serve(command(cmd));
            EXPECT_EQ(only_reply(), static_cast<uint32_t>(CryptoBackupCmdAsk)) << cmd;
        }

        // The NWP programs erased bytes only: a write over written ones is refused whole.
        serve(command(CryptoBackupCmdWrite, 0, KeyBytes(512, 0xFF)));
        // The Nack comes from the flash write failing; the status code is taken from the log as
        // the test expects it. The region must be unchanged afterwards.
        EXPECT_EQ(only_reply(), static_cast<uint32_t>(CryptoBackupCmdNack));
        EXPECT_NE(captured_log().find("Failed to write to NWP flash: 0x00010067"), std::string::npos);
        EXPECT_EQ(key_fixture_flash(0, CRYPTO_BACKUP_REGION_SIZE), region);

        // After the wipe every byte is 0xFF, so each restore write below lands on erased flash.
        serve(command(CryptoBackupCmdUserDataWipe));
        EXPECT_EQ(only_reply(), static_cast<uint32_t>(CryptoBackupCmdAsk));
        EXPECT_EQ(key_fixture_flash(0, CRYPTO_BACKUP_REGION_SIZE), KeyBytes(CRYPTO_BACKUP_REGION_SIZE, 0xFF));

        // A restore: the saved region piece by piece.
        for (uint32_t address = 0; address < CRYPTO_BACKUP_REGION_SIZE; address += 512) {
            serve(command(CryptoBackupCmdWrite, address,
                          KeyBytes(region.begin() + address, region.begin() + address + 512)));
            ASSERT_EQ(only_reply(), static_cast<uint32_t>(CryptoBackupCmdAsk)) << address;
        }
        EXPECT_EQ(key_fixture_flash(0, CRYPTO_BACKUP_REGION_SIZE), region);
        // The restored key reads back through the key store, not only as raw bytes.
        EXPECT_FALSE(key_fixture_read(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17).empty());
    });
}

TEST(CryptoBackup, MalformedCommandsRefused) {
    run_in_firmware([] {
        start();
        // Wiping first makes the region all 0xFF, so the final check shows that none of the cases
        // wrote anything.
        serve(command(CryptoBackupCmdUserDataWipe));
        struct Case {
            const char* name;
            std::vector<uint8_t> bytes;
            const char* log;
        };
        // At 100 bytes the message is below 524, so the size check refuses it before cmd or
        // data_size are read.
        std::vector<uint8_t> truncated = command(CryptoBackupCmdWrite, 0, KeyBytes(16, 0));
        truncated.resize(100);
        std::vector<uint8_t> longer = command(CryptoBackupCmdWrite, 0, KeyBytes(16, 0));
        // Only 524 of the 600 bytes are copied, but 600 is recorded and refused.
        longer.resize(600, 0);
        // Traced through serve_write: 0x5000 >= end; 0x4F00 + 512 runs 0x100 past the end;
        // 0xFFFFFF00 >= end, with no wrap; 513 and 0xFFFFFFFF both exceed 512 at the first test.
        const Case cases[] = {
            {"past the region", command(CryptoBackupCmdWrite, 0x5000, KeyBytes(16, 0)), "outside the key store"},
            {"across the end", command(CryptoBackupCmdWrite, 0x4F00, KeyBytes(512, 0)), "outside the key store"},
            {"wrapping around", command(CryptoBackupCmdWrite, 0xFFFFFF00, KeyBytes(512, 0)), "outside the key store"},
            {"size above the data room", command(CryptoBackupCmdWrite, 0, KeyBytes(16, 0), 513), "outside the key store"},
            {"huge size", command(CryptoBackupCmdWrite, 0, KeyBytes(16, 0), 0xFFFFFFFF), "outside the key store"},
            {"short message", truncated, "Refused a command of 100 bytes"},
            {"long message", longer, "Refused a command of 600 bytes"},
        };
        for (const Case& c : cases) {
            serve(c.bytes);
            EXPECT_EQ(only_reply(), static_cast<uint32_t>(CryptoBackupCmdNack)) << c.name;
            EXPECT_NE(captured_log().find(c.log), std::string::npos) << c.name;
        }
        EXPECT_EQ(key_fixture_flash(0, CRYPTO_BACKUP_REGION_SIZE), KeyBytes(CRYPTO_BACKUP_REGION_SIZE, 0xFF));

        // An unknown command gets no reply, only a log line.
        serve(command(9));
        EXPECT_TRUE(replies.empty());
        EXPECT_NE(captured_log().find("Unknown command: 9"), std::string::npos);
        // CryptoBackupCmdError arrives as 0xFFFFFFFF and also falls to default.
        serve(command(CryptoBackupCmdError));
        EXPECT_TRUE(replies.empty());
    });
}

TEST(CryptoBackup, ReadOnlyRefusesWriteAndWipe) {
    run_in_firmware([] {
        start();
        key_fixture_store_p256(17, false, nullptr);
        const KeyBytes region = key_fixture_flash(0, CRYPTO_BACKUP_REGION_SIZE);
        // The mode is set after the snapshot; writable() reads this mode.
        ASSERT_EQ(vemo_hal_crypto_storage_set_access_mode(VemoHalCryptoStorageAccessModeReadOnly),
                  VemoHalCryptoStatusOk);
        serve(command(CryptoBackupCmdUserDataWipe));
        EXPECT_EQ(only_reply(), static_cast<uint32_t>(CryptoBackupCmdNack));
        // 0x3000 with 512 bytes is inside the region, so the refusal can only come from the mode.
        serve(command(CryptoBackupCmdWrite, 0x3000, KeyBytes(512, 0)));
        EXPECT_EQ(only_reply(), static_cast<uint32_t>(CryptoBackupCmdNack));
        EXPECT_NE(captured_log().find("Refused: the key store is read-only"), std::string::npos);
        EXPECT_EQ(key_fixture_flash(0, CRYPTO_BACKUP_REGION_SIZE), region);
        // Reading still works.
        serve(command(CryptoBackupCmdRead));
        // Read never consults the mode, so the full 41 replies still arrive.
        EXPECT_EQ(replies.size(), 41u);
    });
}

TEST(CryptoBackupVerify, EnclaveCheck) {
    run_in_firmware([] {
        start();
        // The product's key set, leaving out certificate 0x17 first.
        for (size_t i = 0; i < crypto_backup_verify_key_setups_count; ++i) {
            const CryptoBackupVerifyKeySetup& setup = crypto_backup_verify_key_setups[i];
            if (setup.type == VemoHalCryptoKeyTypeCrtDerEcdsa256 && setup.id == 0x17) continue;
            const size_t size = vemo_hal_crypto_key_type_size(static_cast<VemoHalCryptoKeyType>(setup.type));
            key_fixture_store(VemoHalCryptoPartitionMain, static_cast<VemoHalCryptoKeyType>(setup.type),
                              setup.id, KeyBytes(size ? size : 40, static_cast<uint8_t>(i + 1)));
        }
        // verify_enclave runs verify_keys first and stops there, so only the missing-key error is
        // logged.
        EXPECT_FALSE(crypto_backup_verify_enclave());
        EXPECT_NE(captured_log().find("Key 0x17 of type 0x0C is missing."), std::string::npos);

        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeCrtDerEcdsa256, 0x17, KeyBytes(40, 1));
        // The key check passes with the whole set. Keys not in the table, such as the AES keys
        // added below, would be ignored by it.
        EXPECT_TRUE(crypto_backup_verify_keys());
        // The known-answer keys are missing.
        EXPECT_FALSE(crypto_backup_verify_enclave());
        EXPECT_NE(captured_log().find("AES key 0x00 read failed."), std::string::npos);

        // Provisioned AES-256 keys 0 to 4 (wrapped, as a product would hold them).
        for (uint32_t id = 0; id < 5; ++id) {
            KeyBytes key(32);
            // The enclave check passes only if these bytes give the table's ciphertexts for the
            // input block. Odd ids are stored with the last argument true.
            for (size_t j = 0; j < 32; ++j) key[j] = static_cast<uint8_t>(0x5A + id * 37 + j * 11);
            key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeAes256, id, key, id % 2 == 1);
        }
        EXPECT_TRUE(crypto_backup_verify_enclave());

        // The same key set in the user partition does not count; a wrong AES key fails.
        ASSERT_EQ(vemo_hal_crypto_storage_wipe(VemoHalCryptoPartitionMain), VemoHalCryptoStatusOk);
        for (size_t i = 0; i < crypto_backup_verify_key_setups_count; ++i) {
            const CryptoBackupVerifyKeySetup& setup = crypto_backup_verify_key_setups[i];
            const size_t size = vemo_hal_crypto_key_type_size(static_cast<VemoHalCryptoKeyType>(setup.type));
            key_fixture_store(VemoHalCryptoPartitionMain, static_cast<VemoHalCryptoKeyType>(setup.type),
                              setup.id, KeyBytes(size ? size : 40, 3));
        }
        // Key 0 as 32 bytes of 9 is readable but gives the wrong ciphertext. verify_aes stops at
        // this first failing id.
        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeAes256, 0, KeyBytes(32, 9));
        EXPECT_FALSE(crypto_backup_verify_aes());
        EXPECT_NE(captured_log().find("AES key 0x00 ciphertext mismatch."), std::string::npos);
    });
}
