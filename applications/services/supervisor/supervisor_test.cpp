// Supervisor with its real health check on the simulated NWP, in virtual time: no device key
// is healthy, a key that cannot sign is counted every second and stops the system at the
// eleventh failure, and the cool-down clears the count 10 s after the last failure.
#include <gtest/gtest.h>
#include <board/sim_board.h>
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
