// Settings store: start-up order, the nvm_* calls over NVM3, many threads at once, and
// values kept across a power cycle of the NWP's flash.
#include "nvm.h"

#include <gtest/gtest.h>

#include <chip/nwp/sim_nwp.h>
#include <nvm3/nvm3.h>
#include <vemo/core/kernel.h>
#include <vemo/core/record.h>
#include <vemo/core/thread.h>

#include <vector>

#include "support/firmware_test.h"

namespace {

// Only its address matters. It gives the "wifi" record a non-null pointer, so the store's wait on
// that record returns.
int wifi_record_data;

// Creates "wifi" first, so the start-up hook runs straight through on the calling thread, then
// opens the published store. Callers close RECORD_NVM when they are done.
Nvm* start_and_open() {
    vemo_record_create("wifi", &wifi_record_data);
    nvm_on_system_start();
    return static_cast<Nvm*>(vemo_record_open(RECORD_NVM));
}

}  // namespace

TEST(SettingsStore, WaitsForWifiThenPublishes) {
    run_in_firmware([] {
        // The hook gets its own thread because it blocks until "wifi" exists.
        VemoThread* hook = vemo_thread_alloc_ex(
            "Hook thread", 2560,
            [](void*) -> int32_t {
                nvm_on_system_start();
                return 0;
            },
            nullptr);
        vemo_thread_start(hook);
        vemo_delay_tick(100);
        // After 100 ticks without a "wifi" record, "nvm" must still be absent. The zero timeout
        // makes the open return null at once instead of waiting.
        EXPECT_EQ(vemo_record_open_ex(RECORD_NVM, 0), nullptr);
        vemo_record_create("wifi", &wifi_record_data);
        // This open blocks until the hook, now released by "wifi", publishes the store.
        Nvm* nvm = static_cast<Nvm*>(vemo_record_open(RECORD_NVM));
        ASSERT_NE(nvm, nullptr);
        EXPECT_NE(captured_log().find("[Nvm] \033[0mInit OK"), std::string::npos);
        vemo_record_close(RECORD_NVM);
        vemo_thread_join(hook);
        vemo_thread_free(hook);
    });
}

TEST(SettingsStore, ObjectsCountersAndTheirRules) {
    run_in_firmware([] {
        Nvm* nvm = start_and_open();
        std::vector<uint8_t> bond(118);
        for (size_t i = 0; i < bond.size(); ++i) bond[i] = static_cast<uint8_t>(i);
        EXPECT_FALSE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
        ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, bond.data(), bond.size()));
        EXPECT_TRUE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));  // null length still answers
        size_t length = 0;
        EXPECT_TRUE(nvm_exists(nvm, NvmKeyBlePairingData, &length));
        EXPECT_EQ(length, 118u);
        std::vector<uint8_t> back(118);
        EXPECT_TRUE(nvm_read(nvm, NvmKeyBlePairingData, back.data(), back.size()));
        EXPECT_EQ(back, bond);
        uint8_t part[4];
        // Offsets 114 to 117 are the last four bytes of the 118-byte object, and the fill pattern
        // makes byte 117 hold 117.
        EXPECT_TRUE(nvm_read_partial(nvm, NvmKeyBlePairingData, part, 114, 4));
        EXPECT_EQ(part[3], 117);
        // Offset 115 plus 4 bytes reaches byte 118, one past the end, so the partial read fails.
        EXPECT_FALSE(nvm_read_partial(nvm, NvmKeyBlePairingData, part, 115, 4));

        std::vector<uint8_t> big(4093, 1);
        // 4093 bytes is one over the largest object, while 4092 fits. 0x88000 is the first key of
        // the second user range.
        EXPECT_FALSE(nvm_write(nvm, 0x88000, big.data(), big.size()));
        EXPECT_TRUE(nvm_write(nvm, 0x88000, big.data(), 4092));

        // A counter and a data object are different kinds under one key space.
        ASSERT_TRUE(nvm_write_counter(nvm, NvmKeyCryptoAccessMode, 0));
        uint32_t value = 99;
        EXPECT_TRUE(nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value));
        EXPECT_EQ(value, 0u);
        // Reading a counter as data fails, and so does reading a data object as a counter: the
        // kind is checked as well as the key.
        EXPECT_FALSE(nvm_read(nvm, NvmKeyCryptoAccessMode, back.data(), 4));
        EXPECT_FALSE(nvm_read_counter(nvm, NvmKeyBlePairingData, &value));

        EXPECT_TRUE(nvm_delete(nvm, NvmKeyBlePairingData));
        EXPECT_FALSE(nvm_exists(nvm, NvmKeyBlePairingData, &length));
        // Deleting a key that is already gone reports failure.
        EXPECT_FALSE(nvm_delete(nvm, NvmKeyBlePairingData));
        vemo_record_close(RECORD_NVM);
    });
}

TEST(SettingsStore, ThreadsInterleaveUnderTheLock) {
    run_in_firmware([] {
        // Opening and closing once only ensures that the store is started before the writers open
        // it.
        start_and_open();
        vemo_record_close(RECORD_NVM);
        std::vector<VemoThread*> threads;
        for (uint32_t t = 0; t < 4; ++t) {
            threads.push_back(vemo_thread_alloc_ex(
                "Writer", 2048,
                [](void* context) -> int32_t {
                    // Each of the four threads gets its own 16 keys, so thread 2 uses 0x87220 to
                    // 0x8722F. Its 40 rounds rewrite each key two or three times.
                    uint32_t base = 0x87200 + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)) * 16;
                    Nvm* nvm = static_cast<Nvm*>(vemo_record_open(RECORD_NVM));
                    int32_t failures = 0;
                    for (uint32_t round = 0; round < 40; ++round) {
                        uint8_t value[64];
                        for (size_t i = 0; i < sizeof(value); ++i) value[i] = static_cast<uint8_t>(base + round + i);
                        failures += !nvm_write(nvm, base + round % 16, value, sizeof(value));
                        uint8_t back[64];
                        // The write and its read-back are separate locked calls. No other thread
                        // touches these keys, so the data read must still equal what this thread
                        // wrote.
                        failures += !nvm_read(nvm, base + round % 16, back, sizeof(back));
                        failures += memcmp(back, value, sizeof(value)) != 0;
                    }
                    vemo_record_close(RECORD_NVM);
                    return failures;
                },
                reinterpret_cast<void*>(static_cast<uintptr_t>(t))));
            vemo_thread_start(threads.back());
        }
        for (VemoThread* thread : threads) {
            vemo_thread_join(thread);
            // The return code is the thread's count of failed writes, failed reads and mismatches.
            EXPECT_EQ(vemo_thread_get_return_code(thread), 0);
            vemo_thread_free(thread);
        }
    });
}

TEST(SettingsStore, ValuesSurviveAPowerCycle) {
    run_in_firmware([] {
        Nvm* nvm = start_and_open();
        ASSERT_TRUE(nvm_write_counter(nvm, NvmKeyCryptoAccessMode, 1));
        const char text[] = "fabric";
        ASSERT_TRUE(nvm_write(nvm, 0x87300, text, sizeof(text)));
        // NVM3 is closed before the simulated NWP power cycle and reopened after it. The same Nvm
        // pointer stays usable because the instance and its lock are untouched.
        nvm3_deinitDefault();
        sim_nwp_power_cycle();
        ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
        uint32_t value = 0;
        EXPECT_TRUE(nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value));
        EXPECT_EQ(value, 1u);
        char back[sizeof(text)] = {};
        EXPECT_TRUE(nvm_read(nvm, 0x87300, back, sizeof(back)));
        EXPECT_STREQ(back, text);
        vemo_record_close(RECORD_NVM);
    });
}

// Power cut at every flash operation of a few settings writes through the NWP, then a
// restart of NVM3 on what the state files hold: old or new values, never anything else.
TEST(SettingsStore, PowerCutAtEveryFlashOperation) {
    run_in_firmware([] {
        Nvm* nvm = start_and_open();
        auto value_of = [](uint32_t version) {
            std::vector<uint8_t> v(300);
            for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(version * 3 + i);
            return v;
        };
        // Each pass erases and reopens the NVM3 area, stores version 1 of a 300-byte object and of
        // the counter, then arms a power cut at flash operation number cut. Only after that does
        // it write version 2. The first pass cuts at the very first operation.
        for (uint64_t cut = 1;; ++cut) {
            nvm3_deinitDefault();
            ASSERT_EQ(sim_nwp_state().nvm3_flash().erase(0, 40960), SimFlashResult::Ok);
            ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
            ASSERT_TRUE(nvm_write(nvm, 0x87200, value_of(1).data(), 300));
            ASSERT_TRUE(nvm_write_counter(nvm, NvmKeyCryptoAccessMode, 1));
            sim_flash_power_cut_at(cut);
            bool data_ok = nvm_write(nvm, 0x87200, value_of(2).data(), 300);
            // The counter write is skipped once the data write has failed, since power is gone by
            // then.
            bool counter_ok = data_ok && nvm_write_counter(nvm, NvmKeyCryptoAccessMode, 2);
            // If both writes finished before reaching the cut-th flash operation, power is still
            // on.
            bool was_cut = !sim_flash_powered();
            nvm3_deinitDefault();
            sim_nwp_power_cycle();
            ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
            std::vector<uint8_t> back(300);
            ASSERT_TRUE(nvm_read(nvm, 0x87200, back.data(), back.size()));
            // After the restart either version may be present, but a write that reported success
            // must have landed.
            EXPECT_TRUE(back == value_of(1) || back == value_of(2)) << "cut at " << cut;
            if (data_ok) {
                EXPECT_EQ(back, value_of(2)) << "cut at " << cut;
            }
            uint32_t counter = 0;
            ASSERT_TRUE(nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &counter));
            EXPECT_TRUE(counter == 1 || counter == 2) << counter << ", cut at " << cut;
            if (counter_ok) {
                EXPECT_EQ(counter, 2u) << "cut at " << cut;
            }
            // Stops at the first pass that the cut did not reach, so every flash operation of both
            // writes has been cut once. It also stops at the first failure.
            if (!was_cut || ::testing::Test::HasFailure()) break;
        }
        vemo_record_close(RECORD_NVM);
    });
}
