// Fuzz target "key_store": arbitrary contents of the NWP's common flash (0x0000-0x4FFF,
// the input padded with erased bytes) under the key store's walks: iteration of both
// partitions, lookups, the free-place search and one append. Every flash read must stay
// inside the partition being walked, every walk must end, a handed-out key must carry a
// slot whose CRC matches, and an append must not touch anything but erased bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include <chip/nwp/sim_nwp.h>
#include <board/sim_board.h>
#include <services/nvm/nvm.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/hal/vemo_hal_crypto_storage.h>

#include "support/fuzz_runtime.h"
#include "support/fuzz_unit.h"

namespace {

constexpr uint32_t kFlashSize = 0x5000;
constexpr uint64_t kInputLimitMs = 600000;

int wifi_record_data;

// The partition being walked: reads outside it are findings.
uint32_t window_first = 0;
uint32_t window_end = kFlashSize;

void load_flash(const uint8_t* data, size_t size) {
    SimNorFlash& flash = sim_nwp_state().common_flash();
    flash.erase(0, kFlashSize);
    if (size > kFlashSize) size = kFlashSize;
    if (size) flash.program(0, data, size);
}

void check_key(const VemoHalCryptoKey* key, const VemoHalCryptoKeySlot& slot) {
    if (key->length != slot.header.size || key->length > VEMO_HAL_CRYPTO_KEY_DATA_MAX) {
        fuzz_fail("key length differs from its slot");
    }
    if (vemo_hal_crypto_storage_slot_crc(&slot.header, key->data) != slot.header.crc32) {
        fuzz_fail("a key was handed out from a slot with a bad CRC");
    }
}

void walk(VemoHalCryptoPartition partition) {
    window_first = vemo_hal_crypto_storage_partition_start(partition);
    window_end = window_first + vemo_hal_crypto_storage_partition_size(partition);
    VemoHalCryptoKeyIter iter = vemo_hal_crypto_key_iter_init(partition);
    uint32_t last_offset = 0;
    for (uint32_t steps = 0;; ++steps) {
        if (steps > window_end - window_first) fuzz_fail("iteration does not end");
        VemoHalCryptoKey* key = nullptr;
        VemoHalCryptoKeySlot slot;
        VemoHalCryptoStatus status = vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        if (status != VemoHalCryptoStatusOk) {
            if (key != nullptr) fuzz_fail("a key was handed out with an error");
            break;
        }
        check_key(key, slot);
        if (steps > 0 && slot.address.offset <= last_offset) fuzz_fail("iteration went backwards");
        last_offset = slot.address.offset;
        vemo_hal_crypto_key_free(key);
    }
    const uint32_t ids[] = {0, 1, 17, 0xFFFFFFFF};
    for (uint32_t type = 0; type <= 16; type += 4) {
        for (uint32_t id : ids) {
            VemoHalCryptoKey* key = nullptr;
            VemoHalCryptoKeySlot slot;
            if (vemo_hal_crypto_storage_read_ex(&key, &slot, partition, static_cast<VemoHalCryptoKeyType>(type), id) ==
                VemoHalCryptoStatusOk) {
                check_key(key, slot);
                if (slot.header.id != id || slot.header.type != type) fuzz_fail("lookup found another key");
                vemo_hal_crypto_key_free(key);
            }
        }
    }
    // One append: it may only program erased bytes inside the partition.
    std::vector<uint8_t> before(sim_nwp_state().common_flash().data(),
                                sim_nwp_state().common_flash().data() + kFlashSize);
    VemoHalCryptoKey* key = nullptr;
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    vemo_hal_crypto_key_init_raw(&key, VemoHalCryptoKeyTypeAes128, bytes, sizeof(bytes));
    VemoHalCryptoKeySlot slot;
    VemoHalCryptoStatus status = vemo_hal_crypto_storage_write_ex(key, partition, 0x5A5A, &slot);
    vemo_hal_crypto_key_free(key);
    const uint8_t* after = sim_nwp_state().common_flash().data();
    for (uint32_t address = 0; address < kFlashSize; ++address) {
        if (after[address] == before[address]) continue;
        if (address < window_first || address >= window_end) fuzz_fail("append wrote outside its partition");
        if (before[address] != 0xFF) fuzz_fail("append programmed over bytes that were not erased");
        if (status != VemoHalCryptoStatusOk && status != VemoHalCryptoStatusFailWrite) {
            fuzz_fail("append changed the flash and reported failure");
        }
    }
}

void serve(const uint8_t* data, size_t size) {
    load_flash(data, size);
    walk(VemoHalCryptoPartitionMain);
    walk(VemoHalCryptoPartitionUser);
}

void setup() {
    vemo_record_create("wifi", &wifi_record_data);
    nvm_on_system_start();
    sim_nwp_set_common_flash_read_observer([](uint32_t address, size_t length) {
        if (address < window_first || address + length > window_end || address + length < address) {
            fuzz_fail("a flash read left the partition");
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Error lines for every damaged slot would drown the output.
    fuzz_unit_boot(FuzzUnit{"KeyStore", 8192, VemoLogLevelNone, setup, serve});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_unit_run(data, size, kInputLimitMs, "the key store did not finish");
    return 0;
}
