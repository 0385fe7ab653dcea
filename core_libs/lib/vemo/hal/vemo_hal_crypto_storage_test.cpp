// Key store on the simulated NWP's common flash: slots, lookup, duplicates, limits, CRC,
// access mode, damaged flash, and power cuts during appends and wipes.
#include "vemo_hal_crypto_storage.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chip/nwp/sim_nwp.h>
#include <nvm3/nvm3.h>
#include <services/nvm/nvm.h>
#include <toolbox/crc32.h>
#include <vemo/core/record.h>
#include <wiseconnect/sl_si91x_flash.h>

#include <string>
#include <vector>

#include "support/firmware_test.h"

namespace {

constexpr VemoHalCryptoPartition kMain = VemoHalCryptoPartitionMain;
constexpr VemoHalCryptoPartition kUser = VemoHalCryptoPartitionUser;

// Only its address is used, as the data handed to vemo_record_create; its value is never read.
int wifi_record_data;

// The settings store as at start-up (the NWP "runs" once "wifi" exists).
void start_settings_store() {
    // Every test calls this before its first store, write or wipe, each of which reads the access
    // mode through RECORD_NVM.
    vemo_record_create("wifi", &wifi_record_data);
    nvm_on_system_start();
}

// A deterministic pattern that differs by seed, so a key read back under the wrong id shows up.
// Example: seed 1 starts 14, 21, 28, and values wrap modulo 256.
std::vector<uint8_t> bytes_of(uint32_t seed, size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed * 13 + i * 7 + 1);
    return data;
}

// Goes through vemo_hal_crypto_key_init_raw, so a length the type does not accept fails before the
// store is touched. After a write, the key is freed whatever the write returned.
VemoHalCryptoStatus store(VemoHalCryptoPartition partition, VemoHalCryptoKeyType type, uint32_t id,
                          const std::vector<uint8_t>& data, VemoHalCryptoKeySlot* slot = nullptr) {
    VemoHalCryptoKey* key = nullptr;
    VemoHalCryptoStatus status = vemo_hal_crypto_key_init_raw(&key, type, data.data(), data.size());
    if (status != VemoHalCryptoStatusOk) return status;
    status = vemo_hal_crypto_storage_write_ex(key, partition, id, slot);
    vemo_hal_crypto_key_free(key);
    return status;
}

// Reads a key: its status, and its bytes when found.
VemoHalCryptoStatus load(VemoHalCryptoPartition partition, VemoHalCryptoKeyType type, uint32_t id,
                         std::vector<uint8_t>* data = nullptr) {
    // On any status other than Ok, data is left untouched and no key is left to free.
    VemoHalCryptoKey* key = nullptr;
    VemoHalCryptoStatus status = vemo_hal_crypto_storage_read(&key, partition, type, id);
    if (status == VemoHalCryptoStatusOk) {
        EXPECT_EQ(key->type, type);
        if (data) data->assign(key->data, key->data + key->length);
        vemo_hal_crypto_key_free(key);
    }
    return status;
}

// Reads through the same NWP command that the store uses.
std::vector<uint8_t> flash(uint32_t address, size_t length) {
    std::vector<uint8_t> data(length);
    EXPECT_EQ(sl_si91x_command_to_read_common_flash(address, length, data.data()), SL_STATUS_OK);
    return data;
}

// Damage as the flash itself may suffer it, below the NWP's program command (which takes
// erased bytes only).
void program(uint32_t address, const std::vector<uint8_t>& data) {
    // Writes straight into the simulated flash and bypasses the store's checks. ASSERT here
    // returns only from this helper.
    ASSERT_EQ(sim_nwp_state().common_flash().program(address, data.data(), data.size()), SimFlashResult::Ok);
}

// Overlapping matches count too, since each search resumes one past the last hit.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// 32 bytes from seed 1, stored as the EcdsaPriv256 key throughout.
const std::vector<uint8_t> kPriv = bytes_of(1, 32);

}  // namespace

TEST(KeyStore, EmptyPartitionThenFirstSlotAtOffsetZero) {
    // Run for both partitions: in a fresh store, the read and the iterator both end at the erased
    // first header with NotFound, and the first append lands at offset 0.
    run_in_firmware([] {
        start_settings_store();
        for (VemoHalCryptoPartition partition : {kMain, kUser}) {
            EXPECT_EQ(load(partition, VemoHalCryptoKeyTypeEcdsaPriv256, 17), VemoHalCryptoStatusNotFound);
            VemoHalCryptoKeyIter iter = vemo_hal_crypto_key_iter_init(partition);
            VemoHalCryptoKey* key = nullptr;
            EXPECT_EQ(vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, nullptr), VemoHalCryptoStatusNotFound);
            VemoHalCryptoKeySlot slot;
            ASSERT_EQ(store(partition, VemoHalCryptoKeyTypeEcdsaPriv256, 17, kPriv, &slot), VemoHalCryptoStatusOk);
            EXPECT_EQ(slot.address.offset, 0u);
            EXPECT_EQ(slot.address.partition, partition);
            std::vector<uint8_t> got;
            EXPECT_EQ(load(partition, VemoHalCryptoKeyTypeEcdsaPriv256, 17, &got), VemoHalCryptoStatusOk);
            EXPECT_EQ(got, kPriv);
        }
    });
}

TEST(KeyStore, SlotLayoutInFlash) {
    run_in_firmware([] {
        start_settings_store();
        VemoHalCryptoKeySlot slot;
        ASSERT_EQ(store(kUser, VemoHalCryptoKeyTypeEcdsaPriv256, 0x11223344, kPriv, &slot), VemoHalCryptoStatusOk);
        std::vector<uint8_t> raw = flash(0x4000, 28 + 32);
        // The 24 bytes are the header fields in struct order, little-endian: magic, reserved
        // 0xFFFF, size 32, type 8, flags 0, id, and reserved1 all ones.
        const uint8_t expected_head[24] = {0x4B, 0x59, 0x53, 0x54, 0xFF, 0xFF, 32,   0,    8,    0,    0,    0,
                                           0,    0,    0,    0,    0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(memcmp(raw.data(), expected_head, 24), 0);
        // CRC over header bytes 0-23, then the data zero-extended to 996 bytes.
        std::vector<uint8_t> padded(996, 0);
        memcpy(padded.data(), kPriv.data(), kPriv.size());
        // Recomputed with crc32_calc_buffer rather than slot_crc, so the format is pinned
        // independently: 24 header bytes, then 996 data bytes of which 32 are the key.
        uint32_t crc = crc32_calc_buffer(crc32_calc_buffer(0, raw.data(), 24), padded.data(), padded.size());
        uint32_t stored;
        memcpy(&stored, raw.data() + 24, 4);
        EXPECT_EQ(stored, crc);
        EXPECT_EQ(slot.header.crc32, crc);
        EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 28, raw.end()), kPriv);
        // The CRC covers the reserved field too.
        VemoHalCryptoKeySlotHeader changed = slot.header;
        changed.reserved = 0xFFFE;
        EXPECT_NE(vemo_hal_crypto_storage_slot_crc(&changed, kPriv.data()), crc);
    });
}

TEST(KeyStore, DuplicatesSizesAndIteration) {
    run_in_firmware([] {
        start_settings_store();
        EXPECT_EQ(store(kMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17, kPriv), VemoHalCryptoStatusOk);
        // Same type and id are refused whatever the data.
        EXPECT_EQ(store(kMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17, bytes_of(2, 32)), VemoHalCryptoStatusDuplicate);
        EXPECT_NE(captured_log().find("Key with type 8 and id 0x00000011 already exists"), std::string::npos);
        // The same id with another type is a different key; 996 bytes is the largest data a slot
        // takes.
        EXPECT_EQ(store(kMain, VemoHalCryptoKeyTypeCrtDerEcdsa256, 17, bytes_of(3, 996)), VemoHalCryptoStatusOk);
        // The same pair in the other partition is another key.
        EXPECT_EQ(store(kUser, VemoHalCryptoKeyTypeEcdsaPriv256, 17, bytes_of(4, 32)), VemoHalCryptoStatusOk);

        // The table pins which lengths init_raw accepts per type, with no flash involved.
        struct RawCase {
            VemoHalCryptoKeyType type;
            size_t size;
            VemoHalCryptoStatus expected;
        } raw_cases[] = {
            {VemoHalCryptoKeyTypeCrtDerEcdsa256, 996, VemoHalCryptoStatusOk},
            {VemoHalCryptoKeyTypeCrtDerEcdsa256, 997, VemoHalCryptoStatusInvalidParameter},
            {VemoHalCryptoKeyTypeAes128, 16, VemoHalCryptoStatusOk},
            {VemoHalCryptoKeyTypeAes128, 15, VemoHalCryptoStatusInvalidParameter},
            {VemoHalCryptoKeyTypeEcdsaPub256, 65, VemoHalCryptoStatusOk},
            {VemoHalCryptoKeyTypeEcdsaPub256, 64, VemoHalCryptoStatusInvalidParameter},
            {VemoHalCryptoKeyTypeHmacSha256, 0, VemoHalCryptoStatusOk},
            {static_cast<VemoHalCryptoKeyType>(16), 4, VemoHalCryptoStatusInvalidParameter},
        };
        for (const RawCase& c : raw_cases) {
            std::vector<uint8_t> data = bytes_of(5, c.size);
            VemoHalCryptoKey* key = nullptr;
            EXPECT_EQ(vemo_hal_crypto_key_init_raw(&key, c.type, data.data(), data.size()), c.expected)
                << c.type << " " << c.size;
            vemo_hal_crypto_key_free(key);
        }

        // Only main's two slots are walked: the private key at 0 (28 + 32 bytes) and the 996-byte
        // certificate at 60. The erased header at 60 + 1024 = 1084 ends the walk with NotFound.
        VemoHalCryptoKeyIter iter = vemo_hal_crypto_key_iter_init(kMain);
        std::vector<uint32_t> offsets;
        VemoHalCryptoKey* key = nullptr;
        VemoHalCryptoKeySlot slot;
        VemoHalCryptoStatus status;
        while ((status = vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot)) == VemoHalCryptoStatusOk) {
            offsets.push_back(slot.address.offset);
            vemo_hal_crypto_key_free(key);
        }
        EXPECT_EQ(status, VemoHalCryptoStatusNotFound);
        EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 28 + 32}));
    });
}

TEST(KeyStore, UserPartitionFillsUp) {
    run_in_firmware([] {
        start_settings_store();
        uint32_t id = 0;
        VemoHalCryptoStatus status;
        // Each 900-byte key takes 928 bytes. After four, the fifth would start at 0x4E80 and end
        // at 0x5220.
        while ((status = store(kUser, VemoHalCryptoKeyTypeCrtDerEcdsa256, id, bytes_of(id, 900))) ==
               VemoHalCryptoStatusOk) {
            ++id;
        }
        EXPECT_EQ(status, VemoHalCryptoStatusStorageFull);
        EXPECT_EQ(id, 4u);  // 4 x 928 bytes; a fifth does not fit before 0x4FFF
        EXPECT_NE(captured_log().find("Key exceeds storage limits"), std::string::npos);
        // Small keys still fit in what is left, until even a header does not.
        while ((status = store(kUser, VemoHalCryptoKeyTypeAes128, id, bytes_of(id, 16))) == VemoHalCryptoStatusOk) ++id;
        EXPECT_EQ(status, VemoHalCryptoStatusStorageFull);
        // write_ex logs this for any StorageFull, the refused small key included.
        EXPECT_NE(captured_log().find("No free space for key storage"), std::string::npos);
        for (uint32_t i = 0; i < id; ++i) {
            EXPECT_EQ(load(kUser, i < 4 ? VemoHalCryptoKeyTypeCrtDerEcdsa256 : VemoHalCryptoKeyTypeAes128, i),
                      VemoHalCryptoStatusOk) << i;
        }
        // The wipe erases all 4096 bytes, which the next line checks, and every key written before
        // is gone.
        EXPECT_EQ(vemo_hal_crypto_storage_wipe(kUser), VemoHalCryptoStatusOk);
        EXPECT_EQ(flash(0x4000, 4096), std::vector<uint8_t>(4096, 0xFF));
        EXPECT_EQ(load(kUser, VemoHalCryptoKeyTypeCrtDerEcdsa256, 0), VemoHalCryptoStatusNotFound);
    });
}

TEST(KeyStore, DamagedSlotIsSteppedOverAndReportedOnce) {
    run_in_firmware([] {
        start_settings_store();
        // Three slots at offsets 0, 60 and 120, of 60, 60 and 44 bytes.
        ASSERT_EQ(store(kMain, VemoHalCryptoKeyTypeAes256, 1, bytes_of(1, 32)), VemoHalCryptoStatusOk);
        ASSERT_EQ(store(kMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17, kPriv), VemoHalCryptoStatusOk);
        ASSERT_EQ(store(kMain, VemoHalCryptoKeyTypeAes128, 3, bytes_of(3, 16)), VemoHalCryptoStatusOk);
        // One bit of the device key's data cleared.
        std::vector<uint8_t> one = flash(60 + 28 + 5, 1);
        // Byte 5 of kPriv is 1*13 + 5*7 + 1 = 49, which is odd, so clearing bit 0 changes it. The
        // fallback clears bit 1 when bit 0 was already clear.
        one[0] &= 0xFE;
        if (one[0] == flash(60 + 28 + 5, 1)[0]) one[0] &= 0xFD;
        program(60 + 28 + 5, one);
        EXPECT_EQ(load(kMain, VemoHalCryptoKeyTypeAes256, 1), VemoHalCryptoStatusOk);
        // The header at 120 follows this slot, so it is not last and reads as a CRC mismatch, not
        // an unfinished write.
        EXPECT_EQ(load(kMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17), VemoHalCryptoStatusErrorCrc);
        // Keys behind it are still found; the damage is logged once, with where and what.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(load(kMain, VemoHalCryptoKeyTypeAes128, 3), VemoHalCryptoStatusOk);
        // 0x003c is offset 60. Four reads walked past the slot, yet the store's ring logs it only
        // once.
        EXPECT_EQ(count(captured_log(), "Error: Key CRC32 mismatch for read key at main 0x003c (type 8, id 0x00000011)"), 1u)
            << captured_log();
        // The iterator reports it with its slot and goes on.
        VemoHalCryptoKeyIter iter = vemo_hal_crypto_key_iter_init(kMain);
        VemoHalCryptoKey* key = nullptr;
        VemoHalCryptoKeySlot slot;
        ASSERT_EQ(vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, nullptr), VemoHalCryptoStatusOk);
        vemo_hal_crypto_key_free(key);
        key = nullptr;
        EXPECT_EQ(vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot), VemoHalCryptoStatusErrorCrc);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(slot.header.type, static_cast<uint32_t>(VemoHalCryptoKeyTypeEcdsaPriv256));
        EXPECT_EQ(slot.header.id, 17u);
        EXPECT_EQ(slot.address.offset, 60u);
        ASSERT_EQ(vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot), VemoHalCryptoStatusOk);
        EXPECT_EQ(slot.header.id, 3u);
        vemo_hal_crypto_key_free(key);
        EXPECT_EQ(vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot), VemoHalCryptoStatusNotFound);
        // New keys are still appended behind it.
        EXPECT_EQ(store(kMain, VemoHalCryptoKeyTypeAes128, 4, bytes_of(4, 16)), VemoHalCryptoStatusOk);
        EXPECT_EQ(load(kMain, VemoHalCryptoKeyTypeAes128, 4), VemoHalCryptoStatusOk);
    });
}

// A power cut while a key is written leaves its slot half programmed at the end of the
// partition: it reads as never written, and the store goes on from there.
TEST(KeyStore, SlotCutOffByAPowerLossIsIgnored) {
    run_in_firmware([] {
        start_settings_store();
        const struct {
            const char* what;
            VemoHalCryptoPartition partition;
            uint64_t cut_at;  // flash operation of the write: 1 header, 2 data
            const char* logged;
        } cases[] = {
            {"cut in the header", kMain, 1, "Unfinished key write at main 0x003c (type 8, id 0xffffffff) ignored"},
            {"cut in the data", kUser, 2, "Unfinished key write at user 0x403c (type 8, id 0x00000011) ignored"},
        };
        // In both cases the first key fills offsets 0 to 60 and the cut slot starts at 60: 0x003c
        // in main and 0x403c in user. The header cut leaves the id unprogrammed, hence 0xffffffff
        // in the log.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const uint32_t start = vemo_hal_crypto_storage_partition_start(c.partition);
            ASSERT_EQ(store(c.partition, VemoHalCryptoKeyTypeAes256, 1, bytes_of(1, 32)), VemoHalCryptoStatusOk);
            sim_flash_power_cut_at(c.cut_at);
            EXPECT_NE(store(c.partition, VemoHalCryptoKeyTypeEcdsaPriv256, 17, kPriv), VemoHalCryptoStatusOk);
            sim_flash_power_restore();
            // The cut left bytes in flash at 60, so this is not simply an empty slot.
            EXPECT_NE(flash(start + 60, 4), std::vector<uint8_t>(4, 0xFF));
            for (int i = 0; i < 3; ++i) {
                // The header at 120 is still erased, so the cut slot counts as last and reads as
                // NotFound every time.
                EXPECT_EQ(load(c.partition, VemoHalCryptoKeyTypeEcdsaPriv256, 17), VemoHalCryptoStatusNotFound);
                EXPECT_EQ(load(c.partition, VemoHalCryptoKeyTypeAes256, 1), VemoHalCryptoStatusOk);
            }
            EXPECT_EQ(count(captured_log(), c.logged), 1u) << captured_log();
            VemoHalCryptoKeyIter iter = vemo_hal_crypto_key_iter_init(c.partition);
            VemoHalCryptoKey* key = nullptr;
            ASSERT_EQ(vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, nullptr), VemoHalCryptoStatusOk);
            vemo_hal_crypto_key_free(key);
            EXPECT_EQ(vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, nullptr), VemoHalCryptoStatusNotFound);
            // The next write goes behind it and is found.
            EXPECT_EQ(store(c.partition, VemoHalCryptoKeyTypeAes128, 3, bytes_of(3, 16)), VemoHalCryptoStatusOk);
            EXPECT_EQ(load(c.partition, VemoHalCryptoKeyTypeAes128, 3), VemoHalCryptoStatusOk);
        }
        // After the new key lands at 120, the cut slot is no longer last, yet no mismatch is
        // logged: the ring already holds its address and CRC from the unfinished-write report.
        EXPECT_EQ(count(captured_log(), "CRC32 mismatch"), 0u);
    });
}

TEST(KeyStore, ReadOnlyModeRefusesWritesAndWipesWithoutTouchingFlash) {
    run_in_firmware([] {
        start_settings_store();
        EXPECT_EQ(vemo_hal_crypto_storage_get_access_mode(), VemoHalCryptoStorageAccessModeReadWrite);
        ASSERT_EQ(store(kMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17, kPriv), VemoHalCryptoStatusOk);
        ASSERT_EQ(vemo_hal_crypto_storage_set_access_mode(VemoHalCryptoStorageAccessModeReadOnly), VemoHalCryptoStatusOk);
        EXPECT_EQ(vemo_hal_crypto_storage_get_access_mode(), VemoHalCryptoStorageAccessModeReadOnly);
        // Both partitions, 0x5000 bytes, are captured, so any write or erase would show.
        std::vector<uint8_t> before = flash(0, 0x5000);
        EXPECT_EQ(store(kMain, VemoHalCryptoKeyTypeAes128, 2, bytes_of(2, 16)), VemoHalCryptoStatusErrorAccess);
        EXPECT_EQ(store(kUser, VemoHalCryptoKeyTypeAes128, 2, bytes_of(2, 16)), VemoHalCryptoStatusErrorAccess);
        EXPECT_EQ(vemo_hal_crypto_storage_wipe(kMain), VemoHalCryptoStatusErrorAccess);
        EXPECT_EQ(vemo_hal_crypto_storage_wipe(kUser), VemoHalCryptoStatusErrorAccess);
        EXPECT_EQ(flash(0, 0x5000), before);
        EXPECT_EQ(load(kMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17), VemoHalCryptoStatusOk);

        // Counter values: 0 read-only, anything else read-write; a value that is not a
        // counter grants nothing.
        Nvm* nvm = static_cast<Nvm*>(vemo_record_open(RECORD_NVM));
        struct Case {
            bool counter;
            uint32_t value;
            VemoHalCryptoStorageAccessMode expected;
        } cases[] = {
            {true, 0, VemoHalCryptoStorageAccessModeReadOnly},
            {true, 1, VemoHalCryptoStorageAccessModeReadWrite},
            {true, 7, VemoHalCryptoStorageAccessModeReadWrite},
            {false, 1, VemoHalCryptoStorageAccessModeReadOnly},
        };
        for (const Case& c : cases) {
            ASSERT_TRUE(c.counter ? nvm_write_counter(nvm, NvmKeyCryptoAccessMode, c.value)
                                  : nvm_write(nvm, NvmKeyCryptoAccessMode, &c.value, 4));
            EXPECT_EQ(vemo_hal_crypto_storage_get_access_mode(), c.expected) << c.counter << " " << c.value;
        }
        // With the key gone, get_access_mode falls back to read-write.
        ASSERT_TRUE(nvm_delete(nvm, NvmKeyCryptoAccessMode));
        EXPECT_EQ(vemo_hal_crypto_storage_get_access_mode(), VemoHalCryptoStorageAccessModeReadWrite);
        vemo_record_close(RECORD_NVM);
    });
}

TEST(KeyStore, DamagedFlashIsReportedAndNeverReadPastThePartition) {
    run_in_firmware([] {
        start_settings_store();
        uint32_t lowest = UINT32_MAX, highest = 0;
        // Records the span of every common-flash read made through the NWP command, to show that
        // no read leaves a partition.
        sim_nwp_set_common_flash_read_observer([&](uint32_t address, size_t length) {
            lowest = std::min(lowest, address);
            highest = std::max<uint32_t>(highest, address + length);
        });
        ASSERT_EQ(store(kMain, VemoHalCryptoKeyTypeAes128, 1, bytes_of(1, 16)), VemoHalCryptoStatusOk);
        // Garbage where the next header should be.
        program(44, {0x12, 0x34, 0x56, 0x78, 0x00});
        // The word at 44 is neither a slot's magic nor erased, so find_empty_slot refuses to write
        // and logs 0x002c, which is 44.
        EXPECT_EQ(store(kMain, VemoHalCryptoKeyTypeAes128, 2, bytes_of(2, 16)), VemoHalCryptoStatusFail);
        EXPECT_NE(captured_log().find("Damaged key store at 0x002c"), std::string::npos);
        // The iterator stops at the foreign header with NotFound, so key 2 is not found while key
        // 1, before it, still is.
        EXPECT_EQ(load(kMain, VemoHalCryptoKeyTypeAes128, 2), VemoHalCryptoStatusNotFound);
        EXPECT_EQ(load(kMain, VemoHalCryptoKeyTypeAes128, 1), VemoHalCryptoStatusOk);
        EXPECT_EQ(flash(44 + 5, 28), std::vector<uint8_t>(28, 0xFF));  // nothing written

        // A slot header near the end of the user partition claiming data past it.
        ASSERT_EQ(vemo_hal_crypto_storage_wipe(kUser), VemoHalCryptoStatusOk);
        // Each header claims 996 bytes and has a CRC field of 0, so slots sit at 0, 1024, 2048 and
        // 3072, none checks out, and together they fill the 4096 bytes exactly.
        std::vector<uint8_t> header = {0x4B, 0x59, 0x53, 0x54, 0xFF, 0xFF, 0xE4, 0x03, 0, 0, 0, 0, 0, 0, 0, 0,
                                       1,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
        program(0x4000, header);                           // slot of 996 bytes at offset 0
        program(0x4000 + 28 + 996, header);                // ... and again after it
        program(0x4000 + 2 * (28 + 996), header);
        program(0x4000 + 3 * (28 + 996), header);          // this one runs past 0x4FFF
        lowest = UINT32_MAX;
        highest = 0;
        // read_ex returns ErrorCrc only for a matching slot. The next header follows this one, so
        // it is not last.
        EXPECT_EQ(load(kUser, VemoHalCryptoKeyTypeAes128, 1), VemoHalCryptoStatusErrorCrc);
        VemoHalCryptoKeyIter iter = vemo_hal_crypto_key_iter_init(kUser);
        VemoHalCryptoKey* key = nullptr;
        EXPECT_EQ(vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, nullptr), VemoHalCryptoStatusErrorCrc);
        // The walk steps over all four headers to offset 4096, absolute 0x5000, where no header
        // fits, so the result is StorageFull.
        EXPECT_EQ(store(kUser, VemoHalCryptoKeyTypeAes128, 9, bytes_of(9, 16)), VemoHalCryptoStatusStorageFull);
        EXPECT_GE(lowest, 0x4000u);
        EXPECT_LE(highest, 0x5000u);
        // Cleared before lowest and highest, which the lambda holds by reference, go out of scope.
        sim_nwp_set_common_flash_read_observer(nullptr);
    });
}

// Power cuts at every program and erase of appends and wipes: slots that were good stay
// good, a half-written slot is never handed out, and the store goes on working.
TEST(KeyStorePowerCut, AppendsAndWipes) {
    run_in_firmware([] {
        start_settings_store();
        // Two good keys first; then the operations under test.
        ASSERT_EQ(store(kMain, VemoHalCryptoKeyTypeAes256, 1, bytes_of(1, 32)), VemoHalCryptoStatusOk);
        ASSERT_EQ(store(kMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17, kPriv), VemoHalCryptoStatusOk);
        // A snapshot of both partitions holding the two good keys, restored before every cut.
        const std::vector<uint8_t> base = flash(0, 0x5000);
        // The append uses id 17 with another type, so it is no duplicate of the private key; its
        // 700 bytes make a 728-byte slot.
        struct Operation {
            const char* name;
            std::function<VemoHalCryptoStatus()> run;
        } operations[] = {
            {"append", [] { return store(kMain, VemoHalCryptoKeyTypeCrtDerEcdsa256, 17, bytes_of(7, 700)); }},
            {"wipe", [] { return vemo_hal_crypto_storage_wipe(kMain); }},
        };
        for (const Operation& operation : operations) {
            // cut counts up from 1 until an operation finishes without reaching it, so every flash
            // operation of each run is cut once.
            for (uint64_t cut = 1;; ++cut) {
                // (No SCOPED_TRACE here: firmware threads never end, its storage would leak.)
                const std::string where = std::string(operation.name) + ", cut at flash operation " + std::to_string(cut);
                // The erase and restore run before the cut is armed, so they are not counted.
                ASSERT_EQ(sl_si91x_command_to_write_common_flash(0, nullptr, 0x5000, 1), SL_STATUS_OK);
                program(0, base);
                sim_flash_power_cut_at(cut);
                VemoHalCryptoStatus status = operation.run();
                // Taken before sim_nwp_power_cycle, because that decides the case below.
                bool was_cut = !sim_flash_powered();
                sim_nwp_power_cycle();
                if (!was_cut) {
                    EXPECT_EQ(status, VemoHalCryptoStatusOk) << where;
                    break;
                }
                // An operation that was cut must never report Ok.
                EXPECT_NE(status, VemoHalCryptoStatusOk) << where;
                std::vector<uint8_t> got;
                VemoHalCryptoStatus first = load(kMain, VemoHalCryptoKeyTypeAes256, 1, &got);
                VemoHalCryptoStatus second = load(kMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17, &got);
                if (std::string(operation.name) == "append") {
                    EXPECT_EQ(first, VemoHalCryptoStatusOk) << where;
                    EXPECT_EQ(second, VemoHalCryptoStatusOk) << where;
                    EXPECT_EQ(got, kPriv) << where;
                    std::vector<uint8_t> cert;
                    VemoHalCryptoStatus third = load(kMain, VemoHalCryptoKeyTypeCrtDerEcdsa256, 17, &cert);
                    // After a cut the certificate may be missing, but it is never read back with
                    // wrong bytes.
                    EXPECT_TRUE(third != VemoHalCryptoStatusOk || cert == bytes_of(7, 700)) << where;
                } else {
                    // Cut mid-wipe: a key is either gone or intact, never wrong.
                    EXPECT_TRUE(second != VemoHalCryptoStatusOk || got == kPriv) << where;
                    // A second wipe must succeed whatever the cut left behind.
                    EXPECT_EQ(vemo_hal_crypto_storage_wipe(kMain), VemoHalCryptoStatusOk) << where;
                }
                // Power back: the store works.
                ASSERT_EQ(vemo_hal_crypto_storage_wipe(kUser), VemoHalCryptoStatusOk);
                EXPECT_EQ(store(kUser, VemoHalCryptoKeyTypeAes128, 5, bytes_of(5, 16)), VemoHalCryptoStatusOk) << where;
                EXPECT_EQ(load(kUser, VemoHalCryptoKeyTypeAes128, 5), VemoHalCryptoStatusOk) << where;
                // Stops at the first failing cut, so one fault is not reported again for every
                // later cut.
                if (::testing::Test::HasFailure()) return;
            }
        }
    });
}
