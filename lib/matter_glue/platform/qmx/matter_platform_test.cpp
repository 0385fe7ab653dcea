// The Matter stack's platform in virtual time on the simulated core: the key-value and
// configuration stores on the settings store, the identity providers on the key store, the
// system layer's timers, the event loop, the clock, the log bridge and the Wi-Fi events.
#include <gtest/gtest.h>
#include <matter/crypto/crypto.h>
#include <matter_glue/platform/qmx/config_store.h>
#include <matter_glue/platform/qmx/configuration_manager.h>
#include <matter_glue/platform/qmx/connectivity_manager.h>
#include <matter_glue/platform/qmx/identity.h>
#include <matter_glue/platform/qmx/key_value_store.h>
#include <matter_glue/platform/qmx/platform_manager.h>
#include <services/network/network.h>
#include <services/nvm/nvm.h>
#include <services/wifi/wifi.h>
#include <vemo/core/kernel.h>
#include <vemo/core/pubsub.h>
#include <vemo/core/record.h>
#include <vemo/core/thread.h>

#include <string>
#include <vector>

#include "support/firmware_test.h"
#include "support/key_store_fixture.h"

using namespace chip;
using namespace chip::DeviceLayer;
using chip::DeviceLayer::Internal::SilabsConfig;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreManagerImpl;

namespace {

// Kept so flap_wifi publishes into the same pubsub that start_records registers as RECORD_WIFI.
VemoPubSub* wifi_pubsub = nullptr;

// The records the platform opens, as the services would create them at boot.
void start_records() {
    wifi_pubsub = vemo_pubsub_alloc();
    vemo_record_create(RECORD_WIFI, wifi_pubsub);
    nvm_on_system_start();
    network_on_system_start();
}

// Records must exist before InitChipStack. An ASSERT failing here ends only this helper, not the
// test body that called it.
void start_stack() {
    start_records();
    ASSERT_EQ(PlatformMgr().InitChipStack(), CHIP_NO_ERROR);
}

// Raw access to the settings store below the key-value layer, for tests that damage or inspect
// records directly.
Nvm* nvm() { return static_cast<Nvm*>(vemo_record_open(RECORD_NVM)); }

// Reads at most 64 bytes. On not-found, read stays at the 0 that _Get sets first, so the result is
// empty and err carries the code.
std::string get(KeyValueStoreManagerImpl& kvs, const char* key, CHIP_ERROR* err = nullptr) {
    char buffer[64] = {};
    size_t read = 0;
    CHIP_ERROR result = kvs._Get(key, buffer, sizeof(buffer), &read);
    if (err != nullptr) *err = result;
    return std::string(buffer, read);
}

// A key of the given stem whose 16-bit hash equals that of `other`.
std::string colliding_key(const std::string& stem, const char* other) {
    uint16_t target = KeyValueStoreManagerImpl::hashKvsKeyString(other);
    for (uint32_t n = 0;; n++) {
        std::string key = stem + std::to_string(n);
        if (key != other && KeyValueStoreManagerImpl::hashKvsKeyString(key.c_str()) == target) return key;
    }
}

}  // namespace

// ---- key-value store ----

TEST(MatterKeyValueStore, KeysSharingAHashAreToldApartEvenWhenOneIsAPrefixOfTheOther) {
    run_in_firmware([] {
        start_records();
        KeyValueStoreManagerImpl kvs;
        ASSERT_EQ(kvs.Init(), CHIP_NO_ERROR);
        // "f/1" and a longer key starting with it that has the same hash; a lookup that
        // compared only the shorter key's bytes would find one for the other.
        const std::string longer = colliding_key("f/1", "f/1");
        ASSERT_EQ(longer.rfind("f/1", 0), 0u);
        const std::string other = colliding_key("g/", "f/1");
        struct Case {
            std::string key, value;
        } cases[] = {{longer, "long"}, {"f/1", "short"}, {other, "other"}};
        // The put order fixes the slots. The longer key takes slot 0. "f/1" meets slot 0's hash,
        // but its 4-byte read ends in a digit, not a zero, so it takes slot 1. The other key takes
        // slot 2.
        for (const Case& c : cases) ASSERT_EQ(kvs._Put(c.key.c_str(), c.value.data(), c.value.size()), CHIP_NO_ERROR);
        for (const Case& c : cases) EXPECT_EQ(get(kvs, c.key.c_str()), c.value) << c.key;
        // Deleting "f/1" clears only slot 1; the longer key in slot 0 must still read back.
        ASSERT_EQ(kvs._Delete("f/1"), CHIP_NO_ERROR);
        CHIP_ERROR err;
        get(kvs, "f/1", &err);
        EXPECT_EQ(err, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_EQ(get(kvs, longer.c_str()), "long");
    });
}

TEST(MatterKeyValueStore, ReadsValuesInPartsAndRefusesWhatDoesNotFit) {
    run_in_firmware([] {
        start_records();
        KeyValueStoreManagerImpl kvs;
        ASSERT_EQ(kvs.Init(), CHIP_NO_ERROR);
        ASSERT_EQ(kvs._Put("acl/0", "0123456789", 10), CHIP_NO_ERROR);
        char buffer[8] = {};
        size_t read = 0;
        // From an offset into the value, not into the stored key.
        EXPECT_EQ(kvs._Get("acl/0", buffer, sizeof(buffer), &read, 4), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(buffer, read), "456789");
        // Into a smaller buffer: its first part and 0x19.
        EXPECT_EQ(kvs._Get("acl/0", buffer, 4, &read), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(std::string(buffer, read), "0123");
        // An offset past the value reads nothing of the neighbouring bytes.
        EXPECT_EQ(kvs._Get("acl/0", buffer, sizeof(buffer), &read, 11), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(kvs._Get(nullptr, buffer, 4, &read), CHIP_ERROR_INVALID_ARGUMENT);
        // 65 characters is one more than kMaxKeyLength.
        EXPECT_EQ(kvs._Put(std::string(65, 'k').c_str(), "v", 1), CHIP_ERROR_INVALID_ARGUMENT);
    });
}

TEST(MatterKeyValueStore, AFullStoreRefusesAKeyAndKeepsTheOthers) {
    run_in_firmware([] {
        start_records();
        KeyValueStoreManagerImpl kvs;
        ASSERT_EQ(kvs.Init(), CHIP_NO_ERROR);
        // The settings store fills before the 255 slots do, or the slots run out (0x9F).
        int stored = 0;
        CHIP_ERROR err = CHIP_NO_ERROR;
        // Tries up to 256 keys, one more than there are slots, so some put must fail; stored ends
        // as the count of successful puts.
        for (; stored <= 255; stored++) {
            std::string key = "k/" + std::to_string(stored);
            err = kvs._Put(key.c_str(), &stored, sizeof(stored));
            if (err != CHIP_NO_ERROR) break;
        }
        ASSERT_LE(stored, 255);
        EXPECT_TRUE(err == CHIP_ERROR_INTERNAL || err == CHIP_ERROR_PERSISTED_STORAGE_FAILED) << err.AsInteger();
        // A fresh instance knows only what Init reads back, so this checks that the map saved on
        // each put agrees with the entries.
        KeyValueStoreManagerImpl after;
        ASSERT_EQ(after.Init(), CHIP_NO_ERROR);
        for (int i = 0; i < stored; i++) {
            std::string key = "k/" + std::to_string(i);
            int value = -1;
            ASSERT_EQ(after._Get(key.c_str(), &value, sizeof(value)), CHIP_NO_ERROR) << key;
            EXPECT_EQ(value, i);
        }
        // The refused key left nothing behind that a lookup could find.
        CHIP_ERROR missing;
        get(after, ("k/" + std::to_string(stored)).c_str(), &missing);
        EXPECT_EQ(missing, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    });
}

TEST(MatterKeyValueStore, AStoredKeySurvivesARestartRightAfterItsWrite) {
    run_in_firmware([] {
        start_records();
        {
            KeyValueStoreManagerImpl kvs;
            ASSERT_EQ(kvs.Init(), CHIP_NO_ERROR);
            ASSERT_EQ(kvs._Put("f/1/n", "noc", 3), CHIP_NO_ERROR);
            ASSERT_EQ(kvs._Put("f/1/r", "root", 4), CHIP_NO_ERROR);
        }  // power cut: nothing but the settings store is left
        // Lookups here rely on the map that _Put saved when each key took its slot; a map kept
        // only in memory would leave both keys unfound.
        KeyValueStoreManagerImpl after;
        ASSERT_EQ(after.Init(), CHIP_NO_ERROR);
        EXPECT_EQ(get(after, "f/1/n"), "noc");
        EXPECT_EQ(get(after, "f/1/r"), "root");
    });
}

TEST(MatterKeyValueStore, StartUpRepairsTheMapAgainstTheEntries) {
    run_in_firmware([] {
        start_records();
        {
            KeyValueStoreManagerImpl kvs;
            ASSERT_EQ(kvs.Init(), CHIP_NO_ERROR);
            ASSERT_EQ(kvs._Put("a", "1", 1), CHIP_NO_ERROR);
            ASSERT_EQ(kvs._Put("b", "2", 1), CHIP_NO_ERROR);
        }
        // A power cut between an entry's write and the map's: slot 1's hash is missing; and an
        // entry removed behind the map's back leaves a slot pointing at nothing.
        uint16_t map[255] = {};
        ASSERT_TRUE(nvm_read(nvm(), SilabsConfig::kConfigKey_KvsStringKeyMap, map, sizeof(map)));
        map[1] = 0;
        ASSERT_TRUE(nvm_write(nvm(), SilabsConfig::kConfigKey_KvsStringKeyMap, map, sizeof(map)));
        ASSERT_TRUE(nvm_delete(nvm(), SilabsConfig::kConfigKey_KvsFirstKeySlot + 0));
        KeyValueStoreManagerImpl after;
        // Init's cleanup clears slot 0, which has a hash but no entry, and restores slot 1 from
        // the "b" at the head of its entry. It then saves the map, which the reads below inspect.
        ASSERT_EQ(after.Init(), CHIP_NO_ERROR);
        EXPECT_EQ(get(after, "b"), "2");
        CHIP_ERROR err;
        get(after, "a", &err);
        EXPECT_EQ(err, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        ASSERT_TRUE(nvm_read(nvm(), SilabsConfig::kConfigKey_KvsStringKeyMap, map, sizeof(map)));
        EXPECT_EQ(map[0], 0);
        EXPECT_EQ(map[1], KeyValueStoreManagerImpl::hashKvsKeyString("b"));
    });
}

TEST(MatterKeyValueStore, DeletingAKeyWhoseEntryVanishedReportsTheShadowKey) {
    run_in_firmware([] {
        start_records();
        KeyValueStoreManagerImpl kvs;
        ASSERT_EQ(kvs.Init(), CHIP_NO_ERROR);
        ASSERT_EQ(kvs._Put("s", "1", 1), CHIP_NO_ERROR);
        // Deletes slot 0's entry behind the store's back; the in-memory hash stays.
        ASSERT_TRUE(nvm_delete(nvm(), SilabsConfig::kConfigKey_KvsFirstKeySlot));
        // The lookup finds the hash without an entry, logs it, and matches nothing else. The
        // delete therefore returns not-found before any clear.
        EXPECT_EQ(kvs._Delete("s"), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_NE(captured_log().find("potential Shadow key detected"), std::string::npos);
    });
}

TEST(MatterKeyValueStore, ErasingThePartitionForgetsEveryKey) {
    run_in_firmware([] {
        start_records();
        KeyValueStoreManagerImpl kvs;
        ASSERT_EQ(kvs.Init(), CHIP_NO_ERROR);
        ASSERT_EQ(kvs._Put("x", "1", 1), CHIP_NO_ERROR);
        // The entries and the map record are both cleared, so the instance below starts from an
        // empty map.
        kvs.ErasePartition();
        KeyValueStoreManagerImpl after;
        ASSERT_EQ(after.Init(), CHIP_NO_ERROR);
        CHIP_ERROR err;
        get(after, "x", &err);
        EXPECT_EQ(err, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    });
}

// ---- configuration store ----

TEST(MatterConfigStore, ValuesStringsAndKeysOutsideTheBand) {
    run_in_firmware([] {
        start_records();
        ASSERT_EQ(SilabsConfig::Init(), CHIP_NO_ERROR);
        // An empty string is one zero byte and reads back as length 0.
        ASSERT_EQ(SilabsConfig::WriteConfigValueStr(0x87210, ""), CHIP_NO_ERROR);
        size_t stored = 0;
        EXPECT_TRUE(SilabsConfig::ConfigValueExists(0x87210, stored));
        EXPECT_EQ(stored, 1u);
        char text[8];
        size_t length = 99;
        // length was preset to 99, so a 0 shows the string was really read back as empty.
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(0x87210, text, sizeof(text), length), CHIP_NO_ERROR);
        EXPECT_EQ(length, 0u);
        ASSERT_EQ(SilabsConfig::WriteConfigValueStr(0x87211, "abcdefgh"), CHIP_NO_ERROR);
        // Eight characters plus a terminator need 9 bytes, and text holds only 8.
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(0x87211, text, sizeof(text), length), CHIP_ERROR_BUFFER_TOO_SMALL);
        // A value of another width is refused.
        ASSERT_EQ(SilabsConfig::WriteConfigValue(0x87212, uint16_t(5)), CHIP_NO_ERROR);
        uint32_t wide = 0;
        // Stored as 2 bytes, but the read asks for 4.
        EXPECT_EQ(SilabsConfig::ReadConfigValue(0x87212, wide), CHIP_ERROR_INVALID_ARGUMENT);
        // Keys outside the band.
        EXPECT_EQ(SilabsConfig::WriteConfigValue(0x20000, uint32_t(1)), CHIP_ERROR_CONFIG_VALUE_NOT_FOUND);
        // A null buffer is refused even with size 0.
        EXPECT_EQ(SilabsConfig::WriteConfigValueBin(0x87213, nullptr, 0), CHIP_ERROR_INVALID_ARGUMENT);
    });
}

TEST(MatterConfigStore, MigrationsRunOnceAndMoveTheCounters) {
    run_in_firmware([] {
        start_records();
        uint32_t boots = 41;
        // A boot count of 41 is placed at 0x87400, where the migrations are expected to find it.
        ASSERT_TRUE(nvm_write(nvm(), 0x87400, &boots, sizeof(boots)));
        KeyValueStoreManagerImpl kvs;
        // Init runs the migrations through applyMigrations before opening the map.
        ASSERT_EQ(kvs.Init(), CHIP_NO_ERROR);
        uint32_t value = 0;
        EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, value), CHIP_NO_ERROR);
        EXPECT_EQ(value, 41u);
        EXPECT_FALSE(SilabsConfig::ConfigValueExists(0x87400));
        EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, value), CHIP_NO_ERROR);
        // The migration counter records that migrations up to 4 have run.
        EXPECT_EQ(value, 4u);
        // At 4 nothing runs again.
        ASSERT_TRUE(nvm_write(nvm(), 0x87400, &boots, sizeof(boots)));
        KeyValueStoreManagerImpl again;
        ASSERT_EQ(again.Init(), CHIP_NO_ERROR);
        // The old key is left alone this time, so the boot-count migration did not run again.
        EXPECT_TRUE(SilabsConfig::ConfigValueExists(0x87400));
    });
}

TEST(MatterConfigStore, BootCountRisesByOnePerStart) {
    run_in_firmware([] {
        start_records();
        uint32_t counts[3] = {};
        // Each ConfigurationMgrImpl().Init counts one start. From an empty store this gives 1, 2
        // and 3.
        for (uint32_t& count : counts) {
            ASSERT_EQ(ConfigurationMgrImpl().Init(), CHIP_NO_ERROR);
            ASSERT_EQ(ConfigurationMgrImpl().GetRebootCount(count), CHIP_NO_ERROR);
        }
        EXPECT_EQ(counts[0], 1u);
        EXPECT_EQ(counts[1], 2u);
        EXPECT_EQ(counts[2], 3u);
        // Preset to 99, so a 0 proves the value was written.
        uint32_t hours = 99;
        EXPECT_EQ(ConfigurationMgrImpl().GetTotalOperationalHours(hours), CHIP_NO_ERROR);
        EXPECT_EQ(hours, 0u);
    });
}

TEST(MatterConfigStore, PersistedCountersNeverShareAKey) {
    run_in_firmware([] {
        start_records();
        ASSERT_EQ(ConfigurationMgrImpl().WritePersistedStorageValue(0x01, 10), CHIP_NO_ERROR);
        // 0x101 would land on counter 1.
        EXPECT_EQ(ConfigurationMgrImpl().WritePersistedStorageValue(0x101, 20), CHIP_ERROR_INVALID_ARGUMENT);
        uint32_t value = 0;
        // The refused write to 0x101 left counter 1 at 10.
        EXPECT_EQ(ConfigurationMgrImpl().ReadPersistedStorageValue(0x01, value), CHIP_NO_ERROR);
        EXPECT_EQ(value, 10u);
        // Counter 2 was never written and reads as not-found.
        EXPECT_EQ(ConfigurationMgrImpl().ReadPersistedStorageValue(0x02, value),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    });
}

// ---- identity ----

TEST(MatterIdentity, SetupRecordsAndShortNumbers) {
    run_in_firmware([] {
        // The key store's main partition starts empty here, so every setup record is missing.
        key_fixture_start_settings_store();
        auto& setup = QMX::GetCommissionableDataProvider();
        uint32_t passcode = 0;
        uint16_t discriminator = 0;
        EXPECT_EQ(setup.GetSetupPasscode(passcode), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_EQ(setup.GetSetupDiscriminator(discriminator), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        // Numbers stored with fewer bytes than their width fill the whole variable.
        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeMatterSetup, QMX::kSetupDiscriminator, {0x34});
        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeMatterSetup, QMX::kSetupPasscode, {0x15, 0xCD, 0x5B});
        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeMatterSetup, QMX::kSetupIterations, {0xE8, 0x03, 0, 0, 0});
        discriminator = 0xFFFF;
        passcode = 0xFFFFFFFF;
        EXPECT_EQ(setup.GetSetupDiscriminator(discriminator), CHIP_NO_ERROR);
        // The 1-byte record 0x34 replaces the whole preset 0xFFFF, giving 0x0034, not 0xFF34.
        EXPECT_EQ(discriminator, 0x34);
        EXPECT_EQ(setup.GetSetupPasscode(passcode), CHIP_NO_ERROR);
        // Three bytes, little-endian: 0x15 + 0xCD<<8 + 0x5B<<16 = 0x5BCD15, with the top byte of
        // the preset cleared.
        EXPECT_EQ(passcode, 0x5BCD15u);
        uint32_t iterations = 0;
        // A 5-byte record does not fit the 4-byte count.
        EXPECT_EQ(setup.GetSpake2pIterationCount(iterations), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(setup.SetSetupPasscode(1), CHIP_ERROR_NOT_IMPLEMENTED);
    });
}

TEST(MatterIdentity, DeviceInstanceInformation) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        auto& info = QMX::GetDeviceInstanceInfoProvider();
        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeMatterDeviceInfo, QMX::kVendorName,
                          {'V', 'a', 'r', 'o', ' ', 'L', 'a', 'b', 's', 0});
        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeMatterDeviceInfo, QMX::kVendorId, {0xF1, 0xFF});
        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeMatterDeviceInfo, QMX::kManufacturingDate,
                          {0xEA, 0x07, 12, 17});
        char small[8], large[33];
        // The record is 10 bytes with its zero, which overflows 8 but fits 33.
        EXPECT_EQ(info.GetVendorName(small, sizeof(small)), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(info.GetVendorName(large, sizeof(large)), CHIP_NO_ERROR);
        EXPECT_STREQ(large, "Varo Labs");
        uint16_t vendor = 0, year = 0;
        uint8_t month = 0, day = 0;
        EXPECT_EQ(info.GetVendorId(vendor), CHIP_NO_ERROR);
        // Bytes F1 FF, little-endian, give 0xFFF1.
        EXPECT_EQ(vendor, 0xFFF1);
        EXPECT_EQ(info.GetManufacturingDate(year, month, day), CHIP_NO_ERROR);
        // The record is a little-endian 16-bit year followed by a month byte and a day byte; they
        // are checked together as year*10000 + month*100 + day.
        EXPECT_EQ(year * 10000 + month * 100 + day, 20261217);
        uint16_t hw = 0;
        // No version has been set yet, so the getter refuses.
        EXPECT_EQ(info.GetHardwareVersion(hw), CHIP_ERROR_INCORRECT_STATE);
        info.SetHardwareVersion(3, "rev C with a long name beyond the field");
        EXPECT_EQ(info.GetHardwareVersion(hw), CHIP_NO_ERROR);
        EXPECT_EQ(hw, 3);
        EXPECT_EQ(info.GetHardwareVersionString(large, sizeof(large)), CHIP_NO_ERROR);
        // The text is cut to kHardwareVersionStringMax (19) characters, which fit in the 33-byte
        // buffer.
        EXPECT_EQ(std::string(large), std::string("rev C with a long name beyond the field").substr(0, 19));
        auto& locales = QMX::GetDeviceInfoProvider();
        EXPECT_STREQ(locales.GetSupportedLocale(2), "ru-RU");
        // Three locales, so index 2 is the last and index 3 gives null.
        EXPECT_EQ(locales.GetSupportedLocale(3), nullptr);
    });
}

TEST(MatterIdentity, AttestationKeySignsWrappedOrPlainAndRefusesAShortOne) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        auto& dac = Credentials::QMX::GetDeviceAttestationCredentialsProvider();
        const KeyBytes message = {'a', 't', 't', 'e', 's', 't'};
        uint8_t raw[64];
        for (bool wrap : {true, false}) {
            SCOPED_TRACE(wrap ? "wrapped" : "plain");
            // The wipe leaves slot 0 holding only this round's key.
            vemo_hal_crypto_storage_wipe(VemoHalCryptoPartitionMain);
            KeyBytes point;
            // The fixture returns the private scalar and fills point with the matching public key.
            // wrap chooses wrapped or plain storage.
            KeyBytes scalar = key_fixture_store_p256(0, wrap, &point);
            key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeMatterAttestation, 0, scalar, wrap);
            MutableByteSpan signature(raw);
            ASSERT_EQ(dac.SignWithDeviceAttestationKey(ByteSpan(message.data(), message.size()), signature), CHIP_NO_ERROR);
            ASSERT_EQ(signature.size(), 64u);
            // The 64-byte r || s signature is checked against the fixture's public point over the
            // same message.
            EXPECT_EQ(Crypto::ECDSA_validate_msg_signature(point.data(), message.data(), message.size(), raw),
                      CHIP_NO_ERROR);
        }
        // The plain round must have logged the unwrapped-key warning.
        EXPECT_NE(captured_log().find("WARNING: Using unwrapped private key"), std::string::npos);
        vemo_hal_crypto_storage_wipe(VemoHalCryptoPartitionMain);
        // A 31-byte scalar is one byte short of a P-256 key's 32.
        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeMatterAttestation, 0, KeyBytes(31, 1));
        MutableByteSpan signature(raw);
        EXPECT_EQ(dac.SignWithDeviceAttestationKey(ByteSpan(message.data(), message.size()), signature),
                  CHIP_ERROR_INVALID_PRIVATE_KEY);
    });
}

TEST(MatterIdentity, CertificationDeclarationIsTheHostsLatest) {
    run_in_firmware([] {
        auto& dac = Credentials::QMX::GetDeviceAttestationCredentialsProvider();
        uint8_t out[16];
        MutableByteSpan span(out);
        // Nothing has been set yet.
        EXPECT_EQ(dac.GetCertificationDeclaration(span), CHIP_ERROR_CERT_NOT_FOUND);
        const uint8_t first[] = {1, 2, 3}, second[] = {4, 5};
        EXPECT_TRUE(dac.SetCertificationDeclaration(first, sizeof(first)));
        // A second initialisation from the host replaces it instead of stopping the system.
        EXPECT_TRUE(dac.SetCertificationDeclaration(second, sizeof(second)));
        span = MutableByteSpan(out);
        EXPECT_EQ(dac.GetCertificationDeclaration(span), CHIP_NO_ERROR);
        // The span is reduced to the 2 bytes of the second declaration.
        EXPECT_EQ(std::vector<uint8_t>(span.data(), span.data() + span.size()), std::vector<uint8_t>(second, second + 2));
        span = MutableByteSpan(out, 1);
        // A 1-byte span cannot hold the 2-byte declaration.
        EXPECT_EQ(dac.GetCertificationDeclaration(span), CHIP_ERROR_BUFFER_TOO_SMALL);
        std::vector<uint8_t> oversized(513, 0);
        // A 513-byte declaration is refused with false.
        EXPECT_FALSE(dac.SetCertificationDeclaration(oversized.data(), oversized.size()));
    });
}

// ---- system layer, event loop, clock, log ----

namespace {
// Fire counts per timer, indexed by the state pointer cast back to an integer; indices 0 to 30 and
// 39 are used.
int fired[40];
void on_timer(System::Layer*, void* state) { fired[reinterpret_cast<intptr_t>(state)]++; }
}  // namespace

TEST(MatterPlatform, TimersFireInOrderFromAFixedPool) {
    run_in_firmware([] {
        start_stack();
        PlatformMgr().LockChipStack();
        auto& layer = System::SystemLayer();
        // One timer is the operational-hours timer: 31 more fill the pool.
        for (intptr_t i = 0; i < 31; i++) ASSERT_EQ(layer.StartTimer(100 + uint32_t(i), on_timer, reinterpret_cast<void*>(i)), CHIP_NO_ERROR);
        // A 32nd distinct timer finds no free node.
        EXPECT_EQ(layer.StartTimer(5, on_timer, reinterpret_cast<void*>(39)), CHIP_ERROR_NO_MEMORY);
        // Restarting the same timer reuses its node.
        EXPECT_EQ(layer.StartTimer(50, on_timer, reinterpret_cast<void*>(0)), CHIP_NO_ERROR);
        // Cancelled, so fired[30] must stay 0.
        layer.CancelTimer(on_timer, reinterpret_cast<void*>(30));
        // Extending to 0 ms is refused.
        EXPECT_EQ(layer.ExtendTimerTo(0, on_timer, nullptr), CHIP_ERROR_INVALID_ARGUMENT);
        uint64_t until = System::Clock::GetMonotonicMilliseconds64() + 200;
        while (System::Clock::GetMonotonicMilliseconds64() < until) PlatformMgr().RunEventLoopOnce(10);
        PlatformMgr().UnlockChipStack();
        for (int i = 0; i < 30; i++) EXPECT_EQ(fired[i], 1) << i;
        EXPECT_EQ(fired[30], 0);
    });
}

namespace {
bool woke = false;
void wake_timer(System::Layer*, void*) { woke = true; }
// The other thread waits 100 ms, then takes the stack lock to start a 10 ms timer whose callback
// sets woke.
int32_t start_timer_elsewhere(void*) {
    vemo_delay_ms(100);
    PlatformMgr().LockChipStack();
    System::SystemLayer().StartTimer(10, wake_timer, nullptr);
    PlatformMgr().UnlockChipStack();
    return 0;
}
}  // namespace

TEST(MatterPlatform, ATimerStartedByAnotherThreadWakesTheSleepingLoop) {
    run_in_firmware([] {
        start_stack();
        vemo_thread_start(vemo_thread_alloc_ex("Other", 2048, start_timer_elsewhere, nullptr));
        PlatformMgr().LockChipStack();
        uint64_t start = System::Clock::GetMonotonicMilliseconds64();
        // Without the wake-up the loop would sleep until the operational-hours timer.
        while (!woke && System::Clock::GetMonotonicMilliseconds64() - start < 10000) {
            // Waits almost forever; only a wake-up from the other thread's timer, or the 10000 ms
            // cap, ends the loop.
            PlatformMgr().RunEventLoopOnce(VemoWaitForever - 1);
        }
        PlatformMgr().UnlockChipStack();
        EXPECT_TRUE(woke);
    });
}

namespace {
std::vector<uint16_t> seen;
// Records the type of every event the stack delivers, in order.
void record_event(const ChipDeviceEvent* event, intptr_t) { seen.push_back(event->Type); }
int32_t flap_wifi(void*) {
    // 500 states cycling through 0, 1 and 2 are published back to back, far faster than the loop
    // drains them.
    for (int i = 0; i < 500; i++) {
        uint8_t state = uint8_t(i % 3);
        vemo_pubsub_publish(wifi_pubsub, &state);
    }
    // The last state published is Reconnecting, so it is the one the expected events reflect.
    uint8_t state = WifiBackendStateReconnecting;
    vemo_pubsub_publish(wifi_pubsub, &state);
    return 0;
}
}  // namespace

TEST(MatterPlatform, WifiFlappingReportsTheLatestStateWithoutFillingTheQueue) {
    run_in_firmware([] {
        start_stack();
        PlatformMgr().AddEventHandler(record_event, 0);
        VemoThread* flapper = vemo_thread_alloc_ex("Flapper", 2048, flap_wifi, nullptr);
        vemo_thread_start(flapper);
        // Joining makes sure all 501 states are published before the loop runs.
        vemo_thread_join(flapper);
        PlatformMgr().LockChipStack();
        // Two passes deliver whatever was queued; more events than the four expected would show in
        // seen.
        PlatformMgr().RunEventLoopOnce(10);
        PlatformMgr().RunEventLoopOnce(10);
        PlatformMgr().UnlockChipStack();
        // Reconnecting counts as lost; four events in order, then nothing more.
        const std::vector<uint16_t> expected = {DeviceEventType::kWiFiConnectivityChange,
                                                DeviceEventType::kInternetConnectivityChange,
                                                DeviceEventType::kInterfaceIpAddressChanged,
                                                DeviceEventType::kDnssdRestartNeeded};
        EXPECT_EQ(seen, expected);
        // The final Reconnecting state leaves the station reported as not connected.
        EXPECT_FALSE(ConnectivityMgrImpl().IsWiFiStationConnected());
        // No post failed, so the flapping did not overflow the event queue.
        EXPECT_EQ(captured_log().find("Failed to post event"), std::string::npos);
    });
}

TEST(MatterPlatform, EventLoopRunsOnceAndPostedWorkRunsOnIt) {
    run_in_firmware([] {
        start_stack();
        // Static, so the capture-less lambda can reach it.
        static int runs = 0;
        // ScheduleWork posts the lambda, with 5 as its argument, to run on the event loop.
        PlatformMgr().ScheduleWork([](intptr_t arg) {
            runs += int(arg);
            // A second loop while one runs is refused at once.
            PlatformMgr().UnlockChipStack();
            PlatformMgr().RunEventLoop();
            PlatformMgr().LockChipStack();
            PlatformMgr().StopEventLoop();
        }, 5);
        // Returns once the scheduled work calls StopEventLoop.
        PlatformMgr().RunEventLoop();
        EXPECT_EQ(runs, 5);
        EXPECT_NE(captured_log().find("Error trying to run the event loop while it is already running"),
                  std::string::npos);
    });
}

TEST(MatterPlatform, ClockRealTimeAndUptime) {
    run_in_firmware([] {
        // 5 s of virtual time pass before the real-time clock is set up.
        vemo_delay_ms(5000);
        uint64_t ms = 0;
        EXPECT_EQ(System::Clock::GetClock_RealTimeMS(ms), CHIP_ERROR_REAL_TIME_NOT_SYNCED);
        ASSERT_EQ(System::Clock::InitClock_RealTime(), CHIP_NO_ERROR);
        vemo_delay_ms(1000);
        EXPECT_EQ(System::Clock::GetClock_RealTimeMS(ms), CHIP_NO_ERROR);
        // After init and a further 1000 ms, real time must lie 1000 to 1010 ms past the base
        // instant used in the check.
        EXPECT_GE(ms, 946684800000ull + 1000);
        EXPECT_LE(ms, 946684800000ull + 1010);
        // A time already passed by the monotonic clock means real time is unknown.
        ASSERT_EQ(System::Clock::SetClock_RealTime(1000), CHIP_NO_ERROR);
        EXPECT_EQ(System::Clock::GetClock_RealTimeMS(ms), CHIP_ERROR_REAL_TIME_NOT_SYNCED);
        uint64_t up = 0;
        EXPECT_EQ(GetDiagnosticDataProviderImpl().GetUpTime(up), CHIP_NO_ERROR);
        // The delays total 5000 + 1000 ms, so uptime is 6 seconds.
        EXPECT_EQ(up, 6u);
    });
}

TEST(MatterPlatform, LogBridgeKeepsPercentSignsOfTheMessage) {
    run_in_firmware([] {
        // The message is an argument to "%s", so its % signs are printed as text and not read as
        // format directives.
        Logging::Platform::Log("IM", Logging::kLogCategory_Progress, "%s", "100% done %d");
        EXPECT_NE(captured_log().find("[IM] 100% done %d"), std::string::npos);
    });
}

TEST(MatterPlatform, RebootCountAboveSixteenBitsIsRefused) {
    run_in_firmware([] {
        start_records();
        // 70000 does not fit in 16 bits (maximum 65535), so the count is refused instead of coming
        // back as 70000 - 65536 = 4464.
        ASSERT_EQ(SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_BootCount, uint32_t(70000)), CHIP_NO_ERROR);
        uint16_t count = 0;
        EXPECT_EQ(GetDiagnosticDataProviderImpl().GetRebootCount(count), CHIP_ERROR_INVALID_INTEGER_VALUE);
    });
}
