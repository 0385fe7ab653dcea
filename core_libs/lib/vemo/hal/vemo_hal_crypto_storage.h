// Key store: keys, certificates and provisioning records as an append-only sequence of
// slots in the NWP's common flash, in two partitions (main 0x0000-0x3FFF, user
// 0x4000-0x4FFF). Every call reads the flash again. Reads from any
// thread; writes and wipes are made by one user at a time (no lock of its own).
// Log tag "VemoHalCryptoStorage".
#pragma once

#include <stdint.h>

#include "vemo_hal_crypto_key.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEMO_HAL_CRYPTO_KEY_SLOT_MAGIC 0x5453594Bu  // "KYST"

// Slot header in flash, 28 bytes, little-endian.
typedef struct __attribute__((packed)) {
    uint32_t magic_number;
    uint16_t reserved;  // 0xFFFF
    uint16_t size;      // key data bytes, at most 996
    uint32_t type;      // VemoHalCryptoKeyType
    uint32_t flags;     // VemoHalCryptoKeyFlag
    uint32_t id;
    uint32_t reserved1;  // 0xFFFFFFFF
    uint32_t crc32;      // header bytes 0-23, then the data zero-extended to 996 bytes
} VemoHalCryptoKeySlotHeader;

typedef struct {
    VemoHalCryptoPartition partition;
    uint32_t offset;  // from the partition's first address
} VemoHalCryptoKeyAddress;

typedef struct {
    VemoHalCryptoKeySlotHeader header;
    VemoHalCryptoKeyAddress address;
} VemoHalCryptoKeySlot;

typedef struct {
    VemoHalCryptoKeyAddress address;
} VemoHalCryptoKeyIter;

typedef enum {
    VemoHalCryptoStorageAccessModeReadOnly = 0,
    VemoHalCryptoStorageAccessModeReadWrite = 1,
} VemoHalCryptoStorageAccessMode;

// First common-flash address and size of a partition.
uint32_t vemo_hal_crypto_storage_partition_start(VemoHalCryptoPartition partition);
uint32_t vemo_hal_crypto_storage_partition_size(VemoHalCryptoPartition partition);

// CRC of a slot: header bytes 0-23, continued over data zero-extended to 996 bytes.
uint32_t vemo_hal_crypto_storage_slot_crc(const VemoHalCryptoKeySlotHeader* header,
                                          const uint8_t* data);

// The first slot of the partition with that type and identifier. Damaged slots of other keys
// are stepped over; ErrorCrc when this key's own slot is damaged.
VemoHalCryptoStatus vemo_hal_crypto_storage_read(VemoHalCryptoKey** key_out,
                                                 VemoHalCryptoPartition partition,
                                                 VemoHalCryptoKeyType type, uint32_t id);
// As above; slot (optional) receives the header and address.
VemoHalCryptoStatus vemo_hal_crypto_storage_read_ex(VemoHalCryptoKey** key_out,
                                                    VemoHalCryptoKeySlot* slot,
                                                    VemoHalCryptoPartition partition,
                                                    VemoHalCryptoKeyType type, uint32_t id);
// Appends the key; slot_out (optional) receives the slot written.
VemoHalCryptoStatus vemo_hal_crypto_storage_write_ex(const VemoHalCryptoKey* key,
                                                     VemoHalCryptoPartition partition,
                                                     uint32_t id, VemoHalCryptoKeySlot* slot_out);
// Erases the whole partition.
VemoHalCryptoStatus vemo_hal_crypto_storage_wipe(VemoHalCryptoPartition partition);

// Free place for a key of length bytes (Ok: *address receives it).
VemoHalCryptoStatus vemo_hal_crypto_storage_find_empty_slot(VemoHalCryptoPartition partition,
                                                            VemoHalCryptoKeyType type,
                                                            uint32_t id, uint16_t length,
                                                            VemoHalCryptoKeyAddress* address);

// Read-write unless the settings counter says 0.
VemoHalCryptoStorageAccessMode vemo_hal_crypto_storage_get_access_mode(void);
// Ok or Fail.
VemoHalCryptoStatus vemo_hal_crypto_storage_set_access_mode(VemoHalCryptoStorageAccessMode mode);

VemoHalCryptoKeyIter vemo_hal_crypto_key_iter_init(VemoHalCryptoPartition partition);
// The next slot in order: Ok hands out a key (the caller frees it) and advances; an erased
// header ends with NotFound, the partition's end with StorageFull. A slot whose CRC does not
// match gives ErrorCrc with its slot (no key) and advances past it, except the last slot of
// the partition, which a power cut left unfinished: that one ends the walk with NotFound, as
// if never written. Each damaged slot is logged once. A header that is no slot header ends
// the walk with NotFound.
VemoHalCryptoStatus vemo_hal_crypto_key_iter_get_and_advance(VemoHalCryptoKeyIter* iter,
                                                             VemoHalCryptoKey** key_out,
                                                             VemoHalCryptoKeySlot* slot_out);

#ifdef __cplusplus
static_assert(sizeof(VemoHalCryptoKeySlotHeader) == 28, "slot header is 28 bytes in flash");
}
#endif
