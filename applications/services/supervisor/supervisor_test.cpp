// Supervisor with its real health check on the simulated NWP, in virtual time: no device key
// is healthy, a key that cannot sign is counted every second and stops the system at the
// eleventh failure, and the cool-down clears the count 10 s after the last failure.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <chip/nwp/sim_nwp.h>
#include <services/supervisor/supervisor_i.h>
#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

#include <string>

#include "support/firmware_test.h"
#include "support/key_store_fixture.h"

namespace {

const SupervisorPolledHealthCheck kChecks[] = {{"TlsCrypto", supervisor_is_tls_crypto_healthy}};

int32_t supervisor_thread(void*) {
    Supervisor* supervisor = supervisor_alloc(kChecks, 1);
    vemo_event_loop_run(supervisor->event_loop);
    return 0;
}

void start_supervisor() {
    vemo_thread_start(vemo_thread_alloc_ex("Supervisor", 2048, supervisor_thread, nullptr));
}

// A zero scalar is stored like a key but cannot sign.
void store_broken_device_key() {
    key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17, KeyBytes(32, 0));
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(Supervisor, HealthyWithoutAndWithAWorkingKey) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        EXPECT_TRUE(supervisor_is_tls_crypto_healthy());
        start_supervisor();
        vemo_delay_ms(3500);
        key_fixture_store_p256(17, true, nullptr);
        EXPECT_TRUE(supervisor_is_tls_crypto_healthy());
        vemo_delay_ms(3000);
        EXPECT_EQ(count(captured_log(), "Health check failed"), 0u);
    });
}

TEST(Supervisor, TenFailuresThenHealthyKeepsRunning) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        store_broken_device_key();
        EXPECT_FALSE(supervisor_is_tls_crypto_healthy());
        start_supervisor();
        vemo_delay_ms(10500);  // polls at 1 s to 10 s fail
        EXPECT_EQ(count(captured_log(), "Health check failed: TlsCrypto"), 10u);
        ASSERT_EQ(vemo_hal_crypto_storage_wipe(VemoHalCryptoPartitionMain), VemoHalCryptoStatusOk);
        vemo_delay_ms(30000);
        EXPECT_EQ(count(captured_log(), "Health check failed: TlsCrypto"), 10u);
        EXPECT_EQ(count(captured_log(), "Resetting error count"), 1u);
        // After the cool-down the count starts again from zero: ten more failures are survived.
        store_broken_device_key();
        vemo_delay_ms(10000);
        EXPECT_EQ(count(captured_log(), "Health check failed: TlsCrypto"), 20u);
    });
}

namespace {

// A key write that a power cut stops after its first flash operation (the slot's header).
void store_cut_off(VemoHalCryptoKeyType type, uint32_t id, size_t size) {
    VemoHalCryptoKey* key = nullptr;
    ASSERT_EQ(vemo_hal_crypto_gen_random_key(&key, type), VemoHalCryptoStatusOk);
    ASSERT_EQ(key->length, size);
    sim_flash_power_cut_at(1);
    EXPECT_NE(vemo_hal_crypto_storage_write_ex(key, VemoHalCryptoPartitionMain, id, nullptr), VemoHalCryptoStatusOk);
    sim_flash_power_restore();
    vemo_hal_crypto_key_free(key);
}

}  // namespace

TEST(Supervisor, DamageOutsideTheDeviceKeyLeavesItHealthy) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        start_supervisor();
        const struct {
            const char* what;
            bool key_before;  // device key stored before the cut-off write
            bool key_after;   // and after it (the cut-off slot is then no longer the last)
        } cases[] = {
            {"a cut-off write and no device key yet", false, false},
            {"a cut-off write behind the device key", true, false},
            {"a cut-off write before the device key", false, true},
        };
        for (const auto& c : cases) {
            ASSERT_EQ(vemo_hal_crypto_storage_wipe(VemoHalCryptoPartitionMain), VemoHalCryptoStatusOk);
            if (c.key_before) key_fixture_store_p256(17, true, nullptr);
            store_cut_off(VemoHalCryptoKeyTypeAes256, 5, 32);
            if (c.key_after) key_fixture_store_p256(17, true, nullptr);
            EXPECT_TRUE(supervisor_is_tls_crypto_healthy()) << c.what;
            vemo_delay_ms(12000);
            EXPECT_EQ(count(captured_log(), "Health check failed"), 0u) << c.what;
        }
    });
}

TEST(Supervisor, KeyWhoseSignaturesDoNotVerifyIsUnhealthy) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        KeyBytes other_point;
        const struct {
            const char* what;
            void (*store)(KeyBytes* other_point);
            bool healthy;
        } cases[] = {
            {"wrapped key beside its own public key",
             [](KeyBytes*) {
                 KeyBytes point;
                 key_fixture_store_p256(17, true, &point);
                 key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPub256, 17, point);
             },
             true},
            {"wrapped key beside another key's public key (a key restored from elsewhere)",
             [](KeyBytes* other) {
                 key_fixture_store_p256(17, true, nullptr);
                 key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPub256, 17, *other);
             },
             false},
            {"plain key that is no key", [](KeyBytes*) { store_broken_device_key(); }, false},
            {"wrapped key whose integrity check fails",
             [](KeyBytes*) {
                 VemoHalCryptoKey* priv = nullptr;
                 VemoHalCryptoKey* wrapped = nullptr;
                 ASSERT_EQ(vemo_hal_crypto_gen_random_key(&priv, VemoHalCryptoKeyTypeEcdsaPriv256), VemoHalCryptoStatusOk);
                 ASSERT_EQ(vemo_hal_crypto_wrap_key(priv, &wrapped), VemoHalCryptoStatusOk);
                 wrapped->data[3] ^= 0x40;
                 EXPECT_EQ(vemo_hal_crypto_storage_write_ex(wrapped, VemoHalCryptoPartitionMain, 17, nullptr),
                           VemoHalCryptoStatusOk);
                 vemo_hal_crypto_key_free(wrapped);
                 vemo_hal_crypto_key_free(priv);
             },
             false},
        };
        // The public half of a key that is not the device key.
        VemoHalCryptoKey* priv = nullptr;
        VemoHalCryptoKey* pub = nullptr;
        ASSERT_EQ(vemo_hal_crypto_gen_random_key(&priv, VemoHalCryptoKeyTypeEcdsaPriv256), VemoHalCryptoStatusOk);
        ASSERT_EQ(vemo_hal_crypto_gen_asymmetric_pub_key(priv, &pub), VemoHalCryptoStatusOk);
        other_point.assign(pub->data, pub->data + pub->length);
        vemo_hal_crypto_key_free(pub);
        vemo_hal_crypto_key_free(priv);
        for (const auto& c : cases) {
            ASSERT_EQ(vemo_hal_crypto_storage_wipe(VemoHalCryptoPartitionMain), VemoHalCryptoStatusOk);
            c.store(&other_point);
            // Asked twice: a verdict does not change while the key stays the same.
            EXPECT_EQ(supervisor_is_tls_crypto_healthy(), c.healthy) << c.what;
            EXPECT_EQ(supervisor_is_tls_crypto_healthy(), c.healthy) << c.what;
        }
    });
}

TEST(SupervisorDeath, EleventhFailureStopsTheSystem) {
    EXPECT_EXIT(run_in_firmware([] {
                    key_fixture_start_settings_store();
                    store_broken_device_key();
                    start_supervisor();
                    vemo_delay_ms(20000);
                }),
                testing::ExitedWithCode(SIM_EXIT_CRASH),
                // The eleventh failing poll (polls from 1 s on, one a second) ends the run.
                "\n11[0-9][0-9][0-9] [^\n]*Health check failed: TlsCrypto\r\n"
                "\r\n[^\n]*\\[CRASH\\]\\[Supervisor\\] Error threshold exceeded");
}
