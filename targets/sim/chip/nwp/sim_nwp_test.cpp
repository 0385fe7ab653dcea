// The simulated NWP: state directory handling, NOR flash rules, the crypto accelerator
// (checked against Mbed TLS itself), wrapping bound to the device, the TRNG.
#include "sim_nwp.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/aes.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>
#include <wiseconnect/sl_si91x_crypto.h>
#include <wiseconnect/sl_si91x_flash.h>
#include <wiseconnect/sl_wifi_device.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// mkdtemp fills in the XXXXXX suffix in place and creates the directory. A failure is only
// recorded, and the unfilled pattern is still returned.
std::string temp_dir() {
    char pattern[] = "/tmp/varo-nwp-test-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    return pattern;
}

// Deletes a tree through the shell. rm -rf exits 0 for a path that does not exist, which lets the
// damage loop clear its case directory before the first copy.
void remove_dir(const std::string& dir) {
    std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(command.c_str()), 0);
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content, creating the file if needed; the damage cases use it to plant
// copied or altered files.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every wrap and every use of a wrapped key in these tests shares this IV.
// WrappedKeysWorkOnlyOnTheirOwnDevice flips its last bit to show that the IV is bound into the
// wrapped form.
const uint8_t kWrapIv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// A P-256 key pair made with Mbed TLS: the private scalar and the public point.
struct KeyPair {
    // The raw 32-byte big-endian scalar, kept so the tests can hand it to the NWP directly or wrap
    // it first.
    std::vector<uint8_t> d;
    mbedtls_ecp_keypair pair;
    // Builds a fixed key, so every run signs with the same scalar: bytes 0x21, 0x24, 0x27 up to
    // 0x7E, a number below the P-256 group order. Q is computed as d times the generator, so
    // verifies can check signatures against the public point.
    KeyPair() {
        mbedtls_ecp_keypair_init(&pair);
        mbedtls_ecp_group_load(&pair.grp, MBEDTLS_ECP_DP_SECP256R1);
        d.assign(32, 0);
        for (int i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(0x21 + i * 3);
        mbedtls_mpi_read_binary(&pair.d, d.data(), 32);
        mbedtls_ecp_mul(&pair.grp, &pair.Q, &pair.d, &pair.grp.G, nullptr, nullptr);
    }
    ~KeyPair() { mbedtls_ecp_keypair_free(&pair); }
    // Hashes the message with SHA-256 here (the last argument 0 selects SHA-256, not SHA-224). It
    // accepts only a DER signature that Mbed TLS verifies against Q.
    bool verifies(const std::vector<uint8_t>& message, const uint8_t* sig, size_t sig_length) {
        uint8_t hash[32];
        mbedtls_sha256_ret(message.data(), message.size(), hash, 0);
        mbedtls_ecdsa_context ctx;
        mbedtls_ecdsa_init(&ctx);
        mbedtls_ecdsa_from_keypair(&ctx, &pair);
        bool ok = mbedtls_ecdsa_read_signature(&ctx, hash, 32, sig, sig_length) == 0;
        mbedtls_ecdsa_free(&ctx);
        return ok;
    }
};

// Signs a message on the NWP with P-256 and SHA-256. On entry *out_length is the room in out; on
// return it holds the length the NWP reported, copied back whatever the status. With wrapped set,
// the key is marked as wrapped under kWrapIv in CBC mode, so the NWP unwraps it before signing.
sl_status_t sign(const uint8_t* key, uint8_t key_length, bool wrapped, const std::vector<uint8_t>& message,
                 uint8_t* out, uint8_t* out_length) {
    sl_si91x_ecdsa_config_t config{};
    config.ecdsa_operation = SL_SI91X_ECDSA_GENERATE_SIGN;
    config.curve_id = SL_SI91X_ECC_SECP256R1;
    config.sha_mode = SL_SI91X_ECDSA_SHA_256;
    config.private_key = key;
    config.private_key_length = key_length;
    config.msg = message.data();
    config.msg_length = static_cast<uint16_t>(message.size());
    config.signature_length = *out_length;
    if (wrapped) {
        config.key_config.b0.key_type = SL_SI91X_WRAPPED_KEY;
        config.key_config.b0.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
        memcpy(config.key_config.b0.wrap_iv, kWrapIv, 16);
    }
    sl_status_t status = sl_si91x_ecdsa(&config, out);
    *out_length = config.signature_length;
    return status;
}

// Asks the NWP to wrap a plain key with CBC IV mode; hmac selects padding and HMAC-SHA-256. The
// NWP writes the wrapped length back into config.key_size, which trims the result: a 32-byte key
// gives SL_SI91X_WRAPPED_KEY_SIZE, and a 20-byte HMAC key gives 40.
std::vector<uint8_t> wrap(const std::vector<uint8_t>& key, bool hmac = false) {
    sl_si91x_wrap_config_t config{};
    config.key_type = SL_SI91X_TRANSPARENT_KEY;
    config.key_size = static_cast<uint32_t>(key.size());
    config.padding = hmac ? 1 : 0;
    config.hmac_sha_mode = hmac ? SL_SI91X_HMAC_SHA_256 : 0;
    config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(config.wrap_iv, kWrapIv, 16);
    memcpy(config.key_buffer, key.data(), key.size());
    std::vector<uint8_t> out(SL_SI91X_WRAP_KEY_MAX + 16);
    EXPECT_EQ(sl_si91x_wrap(&config, out.data()), SL_STATUS_OK);
    out.resize(config.key_size);
    return out;
}

// TearDown runs even after a failed ASSERT, so each test starts with the NWP off and
// sim_flash_power_restore already called.
class SimNwpTest : public ::testing::Test {
   protected:
    void TearDown() override {
        sim_nwp_power_off();
        sim_flash_power_restore();
    }
};

}  // namespace

TEST_F(SimNwpTest, StateDirectoryIsCreatedKeptAndReused) {
    // The device directory is one level below a fresh temporary directory, so power-on has to
    // create it.
    std::string dir = temp_dir() + "/device";
    std::string error;
    ASSERT_TRUE(sim_nwp_power_on(dir, 7, &error)) << error;
    SimNwpIdentity first = sim_nwp_state().identity();
    const uint8_t data[] = {0x12, 0x34};
    // 0x4FFE is the last two-byte span before 0x5000, which CommonFlashIsNor shows is the first
    // invalid address, so this write touches the very end of the common flash.
    ASSERT_EQ(sl_si91x_command_to_write_common_flash(0x4FFE, data, 2, 0), SL_STATUS_OK);
    sim_nwp_power_off();
    // Another seed does not change an existing device.
    ASSERT_TRUE(sim_nwp_power_on(dir, 8, &error)) << error;
    // The identity comes back from the state directory, so seed 8 has no effect here.
    EXPECT_EQ(sim_nwp_state().identity().device_id, first.device_id);
    EXPECT_EQ(sim_nwp_state().identity().wifi_mac, first.wifi_mac);
    uint8_t back[2];
    ASSERT_EQ(sl_si91x_command_to_read_common_flash(0x4FFE, 2, back), SL_STATUS_OK);
    EXPECT_EQ(memcmp(back, data, 2), 0);
    sl_wifi_firmware_version_t version;
    ASSERT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_OK);
    // The firmware version fields come from the identity's firmware bytes: chip_id from byte 0 and
    // build_num from byte 7.
    EXPECT_EQ(version.chip_id, first.firmware[0]);
    EXPECT_EQ(version.build_num, first.firmware[7]);
    sl_mac_address_t mac;
    ASSERT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
    EXPECT_EQ(memcmp(mac.octet, first.wifi_mac.data(), 6), 0);
    uint8_t ble[6];
    ASSERT_EQ(rsi_bt_get_local_device_address(ble), SL_STATUS_OK);
    EXPECT_EQ(ble[0], first.ble_mac[5]);  // least significant byte first
    sim_nwp_power_off();
    // The same seed makes the same fresh device.
    std::string twin = temp_dir() + "/twin";
    // A fresh directory with seed 7 yields the same device_id as the first one, so a new device's
    // identity depends on the seed alone.
    ASSERT_TRUE(sim_nwp_power_on(twin, 7, &error)) << error;
    EXPECT_EQ(sim_nwp_state().identity().device_id, first.device_id);
    sim_nwp_power_off();
    // Removing the parent temporary directory also removes the device subdirectory inside it.
    remove_dir(dir.substr(0, dir.rfind('/')));
    remove_dir(twin.substr(0, twin.rfind('/')));
}

// Builds two devices from different seeds. For each case it copies device a to a fresh directory,
// damages one file, and checks three things: power-on fails, the error names the file and the
// reason, and the NWP stays off. Seed 1 matches device a, so only the damage can cause the
// refusal.
TEST_F(SimNwpTest, ForeignOrDamagedStateIsRefusedWithFileAndReason) {
    std::string root = temp_dir();
    std::string error;
    ASSERT_TRUE(sim_nwp_power_on(root + "/a", 1, &error)) << error;
    sim_nwp_power_off();
    ASSERT_TRUE(sim_nwp_power_on(root + "/b", 2, &error)) << error;
    sim_nwp_power_off();
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> damage;
        const char* file;
        const char* reason;
    } cases[] = {
        {"flash from another device",
         [&](const std::string& dir) { write_text(dir + "/common_flash.bin", read_text(root + "/b/common_flash.bin")); },
         "common_flash.bin", "belongs to device"},
        {"secret from another device",
         [&](const std::string& dir) { write_text(dir + "/secret.bin", read_text(root + "/b/secret.bin")); },
         "secret.bin", "belongs to device"},
        {"short flash file",
         [&](const std::string& dir) {
             // Drops the last byte, so the file is one byte shorter than its expected size.
             std::string text = read_text(dir + "/nvm3_flash.bin");
             write_text(dir + "/nvm3_flash.bin", text.substr(0, text.size() - 1));
         },
         "nvm3_flash.bin", "expected"},
        {"garbage identity", [&](const std::string& dir) { write_text(dir + "/nwp.txt", "\x01\x02garbage"); },
         "nwp.txt", "not a state directory"},
        {"bad MAC line",
         [&](const std::string& dir) {
             std::string text = read_text(dir + "/nwp.txt");
             text.replace(text.find("wifi_mac ") + 9, 2, "zz");
             write_text(dir + "/nwp.txt", text);
         },
         "nwp.txt", "line 3"},
        {"missing boot record", [&](const std::string& dir) { unlink((dir + "/boot_record.bin").c_str()); },
         "boot_record.bin", "No such file"},
        {"wrong file kind",
         [&](const std::string& dir) { write_text(dir + "/boot_record.bin", read_text(dir + "/secret.bin")); },
         "boot_record.bin", "not a BOOT file"},
    };
    for (const Case& c : cases) {
        std::string dir = root + "/case";
        // The case directory must not exist before the copy, or cp -r would put the copy inside it
        // as case/a.
        remove_dir(dir);
        ASSERT_EQ(system(("cp -r '" + root + "/a' '" + dir + "'").c_str()), 0);
        c.damage(dir);
        error.clear();
        EXPECT_FALSE(sim_nwp_power_on(dir, 1, &error)) << c.what;
        EXPECT_NE(error.find(c.file), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(sim_nwp_is_on());
    }
    // A path that names a plain file is refused rather than used or replaced.
    write_text(root + "/plain-file", "x");
    EXPECT_FALSE(sim_nwp_power_on(root + "/plain-file", 1, &error));
    EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
    remove_dir(root);
}

TEST_F(SimNwpTest, TemporaryStateLeavesNothingBehind) {
    std::string error;
    ASSERT_TRUE(sim_nwp_power_on("", 1, &error)) << error;
    struct stat st;
    EXPECT_NE(stat(sim_nwp_state().dir().c_str(), &st), 0);  // names gone, files open
    const uint8_t data[] = {0x5A};
    EXPECT_EQ(sl_si91x_command_to_write_common_flash(0, data, 1, 0), SL_STATUS_OK);
    std::string error2;
    // Data written before the cycle reads back after it, so temporary state lasts across power
    // cycles even though its names are gone from disk.
    sim_nwp_power_cycle();
    uint8_t back = 0;
    EXPECT_EQ(sl_si91x_command_to_read_common_flash(0, 1, &back), SL_STATUS_OK);
    EXPECT_EQ(back, 0x5A);
}

TEST_F(SimNwpTest, CommonFlashIsNor) {
    std::string error;
    ASSERT_TRUE(sim_nwp_power_on("", 1, &error)) << error;
    const uint8_t first[] = {0xF0, 0x0F};
    const uint8_t second[] = {0x3C, 0xFF};
    uint8_t back[2];
    uint8_t back3[3];
    // Programs 0xF0 and 0x0F at 0x100 and 0x101, leaving 0x102 erased.
    ASSERT_EQ(sl_si91x_command_to_write_common_flash(0x100, first, 2, 0), SL_STATUS_OK);
    // The NWP programs erased bytes only: a request over programmed ones changes nothing.
    const uint8_t half_erased[] = {0x00, 0x00, 0x00};
    EXPECT_EQ(sl_si91x_command_to_write_common_flash(0x100, second, 2, 0), SL_STATUS_SI91X_FLASH_NOT_ERASED);
    // This range covers the programmed byte at 0x101 and erased bytes beyond it. The whole request
    // is refused, so 0x102 still reads 0xFF below.
    EXPECT_EQ(sl_si91x_command_to_write_common_flash(0x101, half_erased, 3, 0), SL_STATUS_SI91X_FLASH_NOT_ERASED);
    ASSERT_EQ(sl_si91x_command_to_read_common_flash(0x100, 3, back3), SL_STATUS_OK);
    EXPECT_EQ(back3[0], 0xF0);
    EXPECT_EQ(back3[1], 0x0F);
    EXPECT_EQ(back3[2], 0xFF);
    // The flash underneath is NOR: programming only clears bits.
    ASSERT_EQ(sim_nwp_state().common_flash().program(0x100, second, 2), SimFlashResult::Ok);
    ASSERT_EQ(sl_si91x_command_to_read_common_flash(0x100, 2, back), SL_STATUS_OK);
    EXPECT_EQ(back[0], 0x30);
    EXPECT_EQ(back[1], 0x0F);
    // With erase set, address and length must cover whole 0x1000-byte sectors inside the
    // 0x5000-byte flash. Any byte past 0x4FFF is an invalid address, including the 0xFFFFFFFF
    // start whose end wraps past zero in 32 bits. Erase values other than 0 and 1 are invalid
    // parameters.
    struct Case {
        uint32_t address;
        uint32_t length;
        uint8_t erase;
        sl_status_t expected;
    } cases[] = {
        {0x0000, 0x1000, 1, SL_STATUS_OK},
        {0x0000, 0x5000, 1, SL_STATUS_OK},
        {0x0800, 0x1000, 1, SL_STATUS_INVALID_PARAMETER},  // not a whole sector
        {0x4000, 0x2000, 1, SL_STATUS_SI91X_FLASH_INVALID_ADDRESS},
        {0x4FFF, 2, 0, SL_STATUS_SI91X_FLASH_INVALID_ADDRESS},
        {0x5000, 1, 0, SL_STATUS_SI91X_FLASH_INVALID_ADDRESS},
        {0xFFFFFFFF, 2, 0, SL_STATUS_SI91X_FLASH_INVALID_ADDRESS},
        {0x0000, 1, 2, SL_STATUS_INVALID_PARAMETER},
    };
    uint8_t data[2] = {0, 0};
    for (const Case& c : cases) {
        // Erase requests pass no data buffer.
        EXPECT_EQ(sl_si91x_command_to_write_common_flash(c.address, c.erase ? nullptr : data, c.length, c.erase),
                  c.expected) << std::hex << c.address << " " << c.length;
    }
    EXPECT_EQ(sl_si91x_command_to_read_common_flash(0x4FFF, 2, back), SL_STATUS_SI91X_FLASH_INVALID_ADDRESS);
    ASSERT_EQ(sl_si91x_command_to_read_common_flash(0x100, 2, back), SL_STATUS_OK);
    // The whole-flash erase among the cases reset 0x100 to 0xFF.
    EXPECT_EQ(back[0], 0xFF);  // erased above
}

// For each key size and mode, encrypts 64 bytes on the NWP and compares the result with Mbed TLS.
// It then decrypts the NWP's output back to the message.
TEST_F(SimNwpTest, AesModesMatchTheReference) {
    std::string error;
    ASSERT_TRUE(sim_nwp_power_on("", 1, &error)) << error;
    uint8_t key[32], iv[16], message[64];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 5 + 1);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 64; ++i) message[i] = static_cast<uint8_t>(i);
    for (uint32_t key_size : {16u, 24u, 32u}) {
        for (uint8_t mode : {SL_SI91X_AES_CBC, SL_SI91X_AES_ECB, SL_SI91X_AES_CTR}) {
            sl_si91x_aes_config_t config{};
            config.aes_mode = mode;
            config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
            config.msg = message;
            config.msg_length = sizeof(message);
            config.iv = iv;
            config.key_config.b0.key_size = key_size;
            memcpy(config.key_config.b0.key_buffer, key, key_size);
            uint8_t out[64], expected[64];
            ASSERT_EQ(sl_si91x_aes(&config, out), SL_STATUS_OK);
            mbedtls_aes_context aes;
            mbedtls_aes_init(&aes);
            mbedtls_aes_setkey_enc(&aes, key, key_size * 8);
            uint8_t running_iv[16];
            // Mbed TLS advances the IV in CBC and the counter in CTR. Working on a copy keeps iv
            // intact for the NWP's decrypt pass.
            memcpy(running_iv, iv, 16);
            if (mode == SL_SI91X_AES_CBC) {
                mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, 64, running_iv, message, expected);
            } else if (mode == SL_SI91X_AES_ECB) {
                for (int i = 0; i < 64; i += 16) mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, message + i, expected + i);
            } else {
                size_t offset = 0;
                uint8_t stream[16];
                // CTR starts at offset 0 with the IV as the full 16-byte counter block, so the NWP
                // has to step its counter the same way to match.
                mbedtls_aes_crypt_ctr(&aes, 64, &offset, running_iv, stream, message, expected);
            }
            mbedtls_aes_free(&aes);
            EXPECT_EQ(memcmp(out, expected, 64), 0) << key_size << " mode " << int(mode);
            // And back.
            config.encrypt_decrypt = SL_SI91X_AES_DECRYPT;
            config.msg = out;
            uint8_t plain[64];
            ASSERT_EQ(sl_si91x_aes(&config, plain), SL_STATUS_OK);
            EXPECT_EQ(memcmp(plain, message, 64), 0);
        }
    }
    sl_si91x_aes_config_t bad{};
    bad.aes_mode = SL_SI91X_AES_CBC;
    bad.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    bad.msg = message;
    // 17 is not a multiple of the 16-byte block; the status expected for that is
    // INPUT_MSG_LENGTH_EXCEEDED.
    bad.msg_length = 17;
    bad.iv = iv;
    bad.key_config.b0.key_size = 16;
    uint8_t out[64];
    EXPECT_EQ(sl_si91x_aes(&bad, out), SL_STATUS_SI91X_CRYPTO_INPUT_MSG_LENGTH_EXCEEDED);
    bad.msg_length = 16;
    bad.iv = nullptr;
    EXPECT_EQ(sl_si91x_aes(&bad, out), SL_STATUS_NULL_POINTER);
    // The IV is still null here, yet the expected status is the key-size error, so the key size is
    // checked before the IV.
    bad.key_config.b0.key_size = 20;
    EXPECT_EQ(sl_si91x_aes(&bad, out), SL_STATUS_SI91X_CRYPTO_INVALID_PARAMETER);
}

TEST_F(SimNwpTest, EcdsaSignaturesVerifyPlainAndWrapped) {
    std::string error;
    ASSERT_TRUE(sim_nwp_power_on("", 3, &error)) << error;
    KeyPair keys;
    // The NWP hashes all 800 bytes, and the signature must still fit the 72-byte buffer.
    std::vector<uint8_t> message(800, 0x42);
    uint8_t signature[72];
    uint8_t length = 72;
    ASSERT_EQ(sign(keys.d.data(), 32, false, message, signature, &length), SL_STATUS_OK);
    EXPECT_LE(length, 72);
    EXPECT_EQ(signature[0], 0x30);  // DER SEQUENCE
    EXPECT_TRUE(keys.verifies(message, signature, length));
    // The wrapped form of a 32-byte scalar is SL_SI91X_WRAPPED_KEY_SIZE bytes.
    std::vector<uint8_t> wrapped = wrap(keys.d);
    ASSERT_EQ(wrapped.size(), SL_SI91X_WRAPPED_KEY_SIZE);
    length = 0;  // 0: the largest signature
    ASSERT_EQ(sign(wrapped.data(), SL_SI91X_WRAPPED_KEY_SIZE, true, message, signature, &length), SL_STATUS_OK);
    EXPECT_TRUE(keys.verifies(message, signature, length));
    length = 8;  // too small a buffer is refused, not overrun
    EXPECT_EQ(sign(keys.d.data(), 32, false, message, signature, &length), SL_STATUS_SI91X_CRYPTO_INVALID_PARAMETER);
    length = 72;
    // A 31-byte key is refused for P-256, which takes 32.
    EXPECT_EQ(sign(keys.d.data(), 31, false, message, signature, &length), SL_STATUS_SI91X_CRYPTO_INVALID_PARAMETER);
    std::vector<uint8_t> zero(32, 0);
    // A zero scalar must fail, though no particular status is required.
    EXPECT_NE(sign(zero.data(), 32, false, message, signature, &length), SL_STATUS_OK);
}

namespace {

// A key as earlier NWP firmware wrapped it: AES-256-CBC of the zero-padded key under
// SHA-256(device secret, label), 32 bytes, no integrity check.
std::vector<uint8_t> legacy_wrap(const std::vector<uint8_t>& key) {
    // Subtracting one from sizeof leaves the terminating NUL out of the hash.
    static const unsigned char kLabel[] = "varo-nwp key wrapping";
    uint8_t kek[32];
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    // The key depends on the secret of whichever device is on now, so this must run while the
    // device in question is on.
    mbedtls_sha256_update_ret(&sha, sim_nwp_state().secret(), kSimNwpSecretSize);
    mbedtls_sha256_update_ret(&sha, kLabel, sizeof(kLabel) - 1);
    mbedtls_sha256_finish_ret(&sha, kek);
    mbedtls_sha256_free(&sha);
    std::vector<uint8_t> plain(32, 0), out(32);
    memcpy(plain.data(), key.data(), key.size());
    uint8_t iv[16];
    // The IV is copied because Mbed TLS CBC overwrites the IV it is given with the last ciphertext
    // block.
    memcpy(iv, kWrapIv, 16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, kek, 256);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, 32, iv, plain.data(), out.data());
    mbedtls_aes_free(&aes);
    return out;
}

// Encrypts one zero block in ECB with a wrapped 16-byte AES key; only the status matters. key_size
// is the plain key's size, and wrapped_key_size is the length of the wrapped bytes.
sl_status_t aes_with_wrapped(const std::vector<uint8_t>& wrapped, uint32_t key_size, const uint8_t* iv) {
    sl_si91x_aes_config_t config{};
    config.aes_mode = SL_SI91X_AES_ECB;
    config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    uint8_t block[16] = {}, out[16];
    config.msg = block;
    config.msg_length = 16;
    config.key_config.b0.key_type = SL_SI91X_WRAPPED_KEY;
    config.key_config.b0.key_size = key_size;
    config.key_config.b0.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(config.key_config.b0.wrap_iv, iv, 16);
    memcpy(config.key_config.b0.key_buffer, wrapped.data(), wrapped.size());
    config.key_config.b0.wrapped_key_size = static_cast<uint32_t>(wrapped.size());
    return sl_si91x_aes(&config, out);
}

}  // namespace

// Wraps an EC key, an AES key and an HMAC key on device one, then checks that device two cannot
// use them while device one can. Directory one stays on disk, so powering it on again restores its
// secret.
TEST_F(SimNwpTest, WrappedKeysWorkOnlyOnTheirOwnDevice) {
    std::string root = temp_dir();
    std::string error;
    KeyPair keys;
    std::vector<uint8_t> message = {1, 2, 3};
    ASSERT_TRUE(sim_nwp_power_on(root + "/one", 1, &error)) << error;
    std::vector<uint8_t> wrapped = wrap(keys.d);
    std::vector<uint8_t> legacy = legacy_wrap(keys.d);
    std::vector<uint8_t> aes_key(16, 0x77);
    std::vector<uint8_t> wrapped_aes = wrap(aes_key);
    EXPECT_EQ(wrapped_aes.size(), SL_SI91X_WRAPPED_KEY_SIZE);
    std::vector<uint8_t> hmac_key(20, 0x11);
    // With padding set, a 20-byte key yields 40 wrapped bytes rather than the fixed wrapped size.
    EXPECT_EQ(wrap(hmac_key, true).size(), 32u + 8u);
    uint8_t other_iv[16];
    memcpy(other_iv, kWrapIv, 16);
    other_iv[15] ^= 1;
    // Flipping one IV bit makes the unwrap fail, so the checked form detects a wrong IV instead of
    // yielding a different key.
    EXPECT_EQ(aes_with_wrapped(wrapped_aes, 16, other_iv), SL_STATUS_SI91X_CRYPTO_UNWRAP_FAILED) << "another IV";
    sim_nwp_power_off();

    // Another device: every use of the checked form fails; the signer never signs with what an
    // unwrap under the wrong secret gives.
    ASSERT_TRUE(sim_nwp_power_on(root + "/two", 2, &error)) << error;
    uint8_t signature[72];
    uint8_t length = 72;
    // Device two has another secret, so the checked form fails before any signing.
    EXPECT_EQ(sign(wrapped.data(), SL_SI91X_WRAPPED_KEY_SIZE, true, message, signature, &length),
              SL_STATUS_SI91X_CRYPTO_UNWRAP_FAILED);
    EXPECT_EQ(aes_with_wrapped(wrapped_aes, 16, kWrapIv), SL_STATUS_SI91X_CRYPTO_UNWRAP_FAILED);
    sim_nwp_power_off();

    // Back on its own device both forms work again.
    ASSERT_TRUE(sim_nwp_power_on(root + "/one", 1, &error)) << error;
    EXPECT_EQ(aes_with_wrapped(wrapped_aes, 16, kWrapIv), SL_STATUS_OK);
    const struct {
        const char* what;
        const std::vector<uint8_t>& key;
    } forms[] = {{"checked form", wrapped}, {"earlier 32-byte form", legacy}};
    // Each form is passed with its own length: SL_SI91X_WRAPPED_KEY_SIZE for the checked one and
    // 32 for legacy_wrap's. Both must give a signature that verifies with the original public
    // point.
    for (const auto& f : forms) {
        length = 72;
        ASSERT_EQ(sign(f.key.data(), static_cast<uint8_t>(f.key.size()), true, message, signature, &length),
                  SL_STATUS_OK) << f.what;
        EXPECT_TRUE(keys.verifies(message, signature, length)) << f.what;
    }
    // With wrapping made unavailable, sl_si91x_wrap is refused even for a nearly empty config; the
    // flag is set back before the test ends.
    sim_nwp_set_wrap_available(false);
    sl_si91x_wrap_config_t wrap_config{};
    wrap_config.key_size = 16;
    uint8_t wrapped_out[64];
    EXPECT_EQ(sl_si91x_wrap(&wrap_config, wrapped_out), SL_STATUS_SI91X_WRAP_NOT_AVAILABLE);
    sim_nwp_set_wrap_available(true);
    remove_dir(root);
}

TEST_F(SimNwpTest, TrngIsSeededAndReportsInjectedRetries) {
    std::string error;
    ASSERT_TRUE(sim_nwp_power_on("", 1, &error)) << error;
    const uint32_t key[4] = {1, 2, 3, 4};
    EXPECT_EQ(sl_si91x_trng_entropy(), SL_STATUS_OK);
    // The key must be four 32-bit words; three is refused.
    EXPECT_EQ(sl_si91x_trng_program_key(key, 4), SL_STATUS_OK);
    EXPECT_EQ(sl_si91x_trng_program_key(key, 3), SL_STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> a(1024), b(1024);
    ASSERT_EQ(sl_si91x_trng_get_random_num(a.data(), 1024), SL_STATUS_OK);
    ASSERT_EQ(sl_si91x_trng_get_random_num(b.data(), 1024), SL_STATUS_OK);
    // Two 1024-byte reads differ and are not all zero. 1024 is the largest accepted length, and 0
    // is refused.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(sl_si91x_trng_get_random_num(a.data(), 1025), SL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sl_si91x_trng_get_random_num(a.data(), 0), SL_STATUS_INVALID_PARAMETER);
    // The next two requests report SL_STATUS_SI91X_TRNG_RETRY, and the third succeeds again.
    sim_nwp_fail_trng_requests(2);
    EXPECT_EQ(sl_si91x_trng_get_random_num(a.data(), 16), SL_STATUS_SI91X_TRNG_RETRY);
    EXPECT_EQ(sl_si91x_trng_get_random_num(a.data(), 16), SL_STATUS_SI91X_TRNG_RETRY);
    EXPECT_EQ(sl_si91x_trng_get_random_num(a.data(), 16), SL_STATUS_OK);
}

TEST_F(SimNwpTest, SilentNwpTimesOut) {
    std::string error;
    ASSERT_TRUE(sim_nwp_power_on("", 1, &error)) << error;
    // With answering off, these commands time out instead of answering; turning it back on
    // restores normal answers.
    sim_nwp_set_answering(false);
    sl_wifi_firmware_version_t version;
    EXPECT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_TIMEOUT);
    uint8_t byte;
    EXPECT_EQ(sl_si91x_command_to_read_common_flash(0, 1, &byte), SL_STATUS_TIMEOUT);
    sim_nwp_set_answering(true);
    EXPECT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_OK);
}
