// Key store (being built: every operation fails for now).
#include "vemo_hal_crypto_storage.h"

extern "C" {
uint32_t vemo_hal_crypto_storage_partition_start(VemoHalCryptoPartition p) { return p == VemoHalCryptoPartitionUser ? 0x4000 : 0; }
uint32_t vemo_hal_crypto_storage_partition_size(VemoHalCryptoPartition p) { return p == VemoHalCryptoPartitionUser ? 0x1000 : 0x4000; }
uint32_t vemo_hal_crypto_storage_slot_crc(const VemoHalCryptoKeySlotHeader*, const uint8_t*) { return 0; }
VemoHalCryptoStatus vemo_hal_crypto_storage_read(VemoHalCryptoKey**, VemoHalCryptoPartition, VemoHalCryptoKeyType, uint32_t) { return VemoHalCryptoStatusFail; }
VemoHalCryptoStatus vemo_hal_crypto_storage_read_ex(VemoHalCryptoKey**, VemoHalCryptoKeySlot*, VemoHalCryptoPartition, VemoHalCryptoKeyType, uint32_t) { return VemoHalCryptoStatusFail; }
VemoHalCryptoStatus vemo_hal_crypto_storage_write_ex(const VemoHalCryptoKey*, VemoHalCryptoPartition, uint32_t, VemoHalCryptoKeySlot*) { return VemoHalCryptoStatusFail; }
VemoHalCryptoStatus vemo_hal_crypto_storage_wipe(VemoHalCryptoPartition) { return VemoHalCryptoStatusFail; }
VemoHalCryptoStatus vemo_hal_crypto_storage_find_empty_slot(VemoHalCryptoPartition, VemoHalCryptoKeyType, uint32_t, uint16_t, VemoHalCryptoKeyAddress*) { return VemoHalCryptoStatusFail; }
VemoHalCryptoStorageAccessMode vemo_hal_crypto_storage_get_access_mode(void) { return VemoHalCryptoStorageAccessModeReadOnly; }
VemoHalCryptoStatus vemo_hal_crypto_storage_set_access_mode(VemoHalCryptoStorageAccessMode) { return VemoHalCryptoStatusFail; }
VemoHalCryptoKeyIter vemo_hal_crypto_key_iter_init(VemoHalCryptoPartition p) { return VemoHalCryptoKeyIter{{p, 0}}; }
VemoHalCryptoStatus vemo_hal_crypto_key_iter_get_and_advance(VemoHalCryptoKeyIter*, VemoHalCryptoKey**, VemoHalCryptoKeySlot*) { return VemoHalCryptoStatusFail; }
}
