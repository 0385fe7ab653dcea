// Key and settings storage on the simulated NWP: key-store lookup time against the number
// of slots before the key (firmware time, which the NWP command durations make up, and
// wall time of this host), and NVM3 write amplification for a settings workload.
// Usage: varo_keys_bench [lookup|nvm3]
#include <stdio.h>

#include <vector>

#include <chip/nwp/sim_nwp.h>
#include <board/sim_board.h>
#include <nvm3/nvm3.h>
#include <services/nvm/nvm.h>
#include <vemo/core/record.h>
#include <vemo/hal/vemo_hal_crypto_storage.h>
#include <wiseconnect/sl_si91x_flash.h>

#include "bench_runner.h"

namespace {

// Only its address is used, as the data of the "wifi" record that the settings store expects.
int wifi_record_data;

// Creates the "wifi" record before NVM start-up, the same order start_worker uses in the BLE
// bench.
void start_settings_store() {
    vemo_record_create("wifi", &wifi_record_data);
    nvm_on_system_start();
}

// For each slot count, fills slots 0 to count-1 with keys and times reading the last one, so the
// figures grow with the number of slots in front of the key.
void lookup() {
    start_settings_store();
    printf("%-10s %16s %16s %14s\n", "slots", "firmware us", "NWP commands", "wall us");
    const uint32_t counts[] = {1, 10, 50, 100, 200};
    for (uint32_t count : counts) {
        sl_si91x_command_to_write_common_flash(0, nullptr, 0x4000, 1);
        uint8_t data[32];
        // Key id gets data[i] = id + i, so every slot holds different bytes; for id 3 the key
        // starts 3, 4, 5.
        for (uint32_t id = 0; id < count; ++id) {
            for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(id + i);
            VemoHalCryptoKey* key = nullptr;
            vemo_hal_crypto_key_init_raw(&key, VemoHalCryptoKeyTypeEcdsaPriv256, data, sizeof(data));
            vemo_hal_crypto_storage_write_ex(key, VemoHalCryptoPartitionMain, id, nullptr);
            vemo_hal_crypto_key_free(key);
        }
        constexpr int kRounds = 20;
        uint64_t commands = sim_nwp_commands();
        uint64_t start_ns = sim_now_ns();
        double wall = bench_wall_s();
        // Twenty reads of slot count-1 (slot 0 when count is 1); the three figures printed are
        // averages per read.
        for (int round = 0; round < kRounds; ++round) {
            VemoHalCryptoKey* key = nullptr;
            if (vemo_hal_crypto_storage_read(&key, VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPriv256,
                                             count - 1) != VemoHalCryptoStatusOk) {
                // A failed read is reported but the round still counts in the averages.
                printf("lookup failed\n");
            }
            vemo_hal_crypto_key_free(key);
        }
        wall = bench_wall_s() - wall;
        // Per lookup: nanoseconds of firmware time / 1000 / 20 gives microseconds, and the NWP
        // command count and wall time are divided the same way.
        printf("%-10u %16.1f %16.1f %14.1f\n", count, (sim_now_ns() - start_ns) / 1e3 / kRounds,
               static_cast<double>(sim_nwp_commands() - commands) / kRounds, wall * 1e6 / kRounds);
    }
}

// A settings workload: Matter-like small values rewritten over and over, a counter bumped
// now and then, a BLE bond rewritten rarely.
void nvm3() {
    // Flash counters are read before the workload so that only its own programming and erasing are
    // counted.
    start_settings_store();
    Nvm* nvm = static_cast<Nvm*>(vemo_record_open(RECORD_NVM));
    SimNorFlash& flash = sim_nwp_state().nvm3_flash();
    uint64_t programmed = flash.bytes_programmed();
    uint64_t erased = flash.sectors_erased();
    uint64_t start_ns = sim_now_ns();
    uint64_t stored = 0;
    uint64_t writes = 0;
    uint8_t value[256];
    // The main value cycles over 40 keys from 0x87200 with sizes from 8 to 127 bytes; round 1
    // writes key 0x87207 with 8 + 37 = 45 bytes.
    for (uint32_t round = 0; round < 3000; ++round) {
        uint32_t key = 0x87200 + (round * 7) % 40;
        size_t size = 8 + (round * 37) % 120;
        for (size_t i = 0; i < size; ++i) value[i] = static_cast<uint8_t>(round + i);
        // stored counts only bytes of writes that succeeded, while writes counts every attempt.
        if (nvm_write(nvm, key, value, size)) stored += size;
        ++writes;
        // Rounds 0, 10, ..., 2990: 300 counter writes of 4 bytes each.
        if (round % 10 == 0) {
            if (nvm_write_counter(nvm, 0x87100, round)) stored += 4;
            ++writes;
        }
        // Rounds 0, 250, ..., 2750: 12 rewrites of 118 bytes of the pairing data.
        if (round % 250 == 0) {
            if (nvm_write(nvm, NvmKeyBlePairingData, value, 118)) stored += 118;
            ++writes;
        }
    }
    vemo_record_close(RECORD_NVM);
    // Amplification is bytes programmed to flash over bytes stored; 3312 attempts in all if every
    // one is counted.
    uint64_t bytes = flash.bytes_programmed() - programmed;
    printf("settings workload: %llu writes, %llu bytes stored\n", static_cast<unsigned long long>(writes),
           static_cast<unsigned long long>(stored));
    printf("flash programmed: %llu bytes (%.2f bytes per byte stored), %llu sectors erased\n",
           static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / static_cast<double>(stored),
           static_cast<unsigned long long>(flash.sectors_erased() - erased));
    printf("firmware time per write: %.1f us\n", (sim_now_ns() - start_ns) / 1e3 / static_cast<double>(writes));
}

const BenchCase kCases[] = {
    {"lookup", lookup},
    {"nvm3", nvm3},
};

}  // namespace

int main(int argc, char** argv) { return bench_main(argc, argv, kCases, sizeof(kCases) / sizeof(kCases[0])); }
