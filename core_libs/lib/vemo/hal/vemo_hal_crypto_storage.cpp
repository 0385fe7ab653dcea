// Key store over the NWP's common flash: slot walk, lookup, append with read-back, wipe,
// access mode. Only the damaged slots already reported are kept in RAM between calls (so each
// is logged once). Every read stays inside the partition whatever the flash holds.
#include "vemo_hal_crypto_storage.h"

#include <stdlib.h>
#include <string.h>

#include <services/nvm/nvm.h>
#include <toolbox/crc32.h>
#include <vemo/core/check.h>
#include <vemo/core/critical.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <wiseconnect/sl_si91x_flash.h>

#define TAG "VemoHalCryptoStorage"

namespace {

// Every slot is this 28-byte header followed by header.size data bytes, and the next slot starts
// right after them with no gap: a slot at offset o ends at o + 28 + size.
constexpr uint32_t kHeaderSize = sizeof(VemoHalCryptoKeySlotHeader);
// What an erased flash word reads as. An erased header's magic field holds this value, which marks
// the end of the written slots.
constexpr uint32_t kErasedWord = 0xFFFFFFFF;

// A partition as an inclusive address range in common flash, so its size is last - first + 1:
// 0x4000 bytes for main and 0x1000 for user.
struct PartitionInfo {
    uint32_t first;
    uint32_t last;  // last address, the partition's "end"
};
// Indexed by the VemoHalCryptoPartition value, so the entries follow the enum's order; the user
// range begins where main ends.
constexpr PartitionInfo kPartitions[VemoHalCryptoPartitionMax] = {
    {0x0000, 0x3FFF},
    {0x4000, 0x4FFF},
};

// The cast to unsigned rejects negative values as well as values at or past the maximum, so
// nothing outside the table is indexed.
bool valid_partition(VemoHalCryptoPartition partition) {
    return static_cast<uint32_t>(partition) < VemoHalCryptoPartitionMax;
}

// Every table lookup goes through this vemo_check. read_ex, find_empty_slot, write_ex and wipe
// call valid_partition first and return InvalidParameter instead of reaching it.
const PartitionInfo& info(VemoHalCryptoPartition partition) {
    vemo_check(valid_partition(partition));
    return kPartitions[partition];
}

// Any SDK status other than SL_STATUS_OK is logged with its code and reduced to Fail, so callers
// only ever see Ok or Fail from a read.
VemoHalCryptoStatus flash_read(uint32_t address, void* buffer, size_t length) {
    sl_status_t status = sl_si91x_command_to_read_common_flash(address, length, static_cast<uint8_t*>(buffer));
    if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to read from NWP flash: 0x%08lx",
                              static_cast<unsigned long>(status));
        return VemoHalCryptoStatusFail;
    }
    return VemoHalCryptoStatusOk;
}

// write_ex programs only over a range that check_key_slot_is_free has read back as erased. The
// last argument is 0 here; the wipe passes 1 and no data.
VemoHalCryptoStatus flash_program(uint32_t address, const void* data, size_t length) {
    sl_status_t status = sl_si91x_command_to_write_common_flash(
        address, static_cast<const uint8_t*>(data), static_cast<uint32_t>(length), 0);
    if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to write to NWP flash: 0x%08lx",
                              static_cast<unsigned long>(status));
        return VemoHalCryptoStatusFail;
    }
    return VemoHalCryptoStatusOk;
}

// The slot at an offset: its header, checked to lie wholly inside the partition.
VemoHalCryptoStatus open_slot(VemoHalCryptoKeyAddress address, VemoHalCryptoKeySlotHeader* header) {
    // The returned status tells the caller why a walk stops: StorageFull at the partition's end,
    // NotFound at an erased or foreign header, Fail on a read error.
    const PartitionInfo& p = info(address.partition);
    uint32_t absolute = p.first + address.offset;
    // The first test bounds the offset itself, so a huge offset that wraps the sum is still
    // refused. The last test requires the 28-byte header to end by last + 1. Example: main offset
    // 0x3FF0 would put the header's end at 0x400C, past 0x4000, so the result is StorageFull.
    if (address.offset > p.last - p.first || absolute >= p.last ||
        absolute + kHeaderSize > p.last + 1) {
        return VemoHalCryptoStatusStorageFull;
    }
    VemoHalCryptoStatus status = flash_read(absolute, header, kHeaderSize);
    if (status != VemoHalCryptoStatusOk) return status;
    // An erased header (magic all ones) also lands here. A size above the data maximum is refused
    // before any read uses it, which keeps load_key's read and memset inside the key buffer.
    if (header->magic_number != VEMO_HAL_CRYPTO_KEY_SLOT_MAGIC ||
        header->size > VEMO_HAL_CRYPTO_KEY_DATA_MAX) {
        return VemoHalCryptoStatusNotFound;
    }
    // Example: a header at user offset 0xF00 claiming 996 bytes would end at 0x4F00 + 1024 =
    // 0x5300, past 0x5000.
    if (absolute + kHeaderSize + header->size > p.last + 1) {
        // No writer puts a slot there: damaged flash, not read past the partition.
        vemo_log_print_format(VemoLogLevelError, TAG, "Damaged key slot at 0x%04lx",
                              static_cast<unsigned long>(absolute));
        return VemoHalCryptoStatusNotFound;
    }
    return VemoHalCryptoStatusOk;
}

// The key data of an opened slot into key, checked against the slot's CRC.
VemoHalCryptoStatus load_key(VemoHalCryptoKeyAddress address, const VemoHalCryptoKeySlotHeader& header,
                             VemoHalCryptoKey* key) {
    // Precondition: header came from open_slot on the same address, so size is capped and the data
    // lies inside the partition. key must hold the full data area. On ErrorCrc the key is already
    // filled and still belongs to the caller, who frees it.
    uint32_t absolute = info(address.partition).first + address.offset;
    VemoHalCryptoStatus status = flash_read(absolute + kHeaderSize, key->data, header.size);
    if (status != VemoHalCryptoStatusOk) return status;
    key->length = header.size;
    key->type = static_cast<VemoHalCryptoKeyType>(header.type);
    key->flags = static_cast<VemoHalCryptoKeyFlag>(header.flags);
    // This subtraction cannot underflow because open_slot capped size; nothing from an earlier use
    // stays past length.
    memset(key->data + header.size, 0, VEMO_HAL_CRYPTO_KEY_DATA_MAX - header.size);
    if (vemo_hal_crypto_storage_slot_crc(&header, key->data) != header.crc32) {
        return VemoHalCryptoStatusErrorCrc;
    }
    return VemoHalCryptoStatusOk;
}

// Damaged slots already logged, by absolute address and stored CRC (a restore or wipe that
// puts another slot there is logged anew). Reads come from any thread.
struct Reported {
    uint32_t absolute;
    uint32_t crc32;
};
// A ring of 8 entries. Once it is full, each new report overwrites the oldest one, so with more
// than 8 distinct damaged slots an old slot can be logged again.
constexpr size_t kReportedMax = 8;
Reported reported[kReportedMax];
size_t reported_count = 0;
size_t reported_next = 0;

// Returns true only when the (address, CRC) pair is not yet in the ring, and records it. The
// critical section keeps two concurrent readers from both logging the same slot or tearing an
// entry. Example: after 8 reports reported_next is back at 0, so the ninth report replaces entry
// 0.
bool first_report(uint32_t absolute, uint32_t crc32) {
    vemo::CriticalSection lock;
    for (size_t i = 0; i < reported_count; ++i) {
        if (reported[i].absolute == absolute && reported[i].crc32 == crc32) return false;
    }
    reported[reported_next] = {absolute, crc32};
    reported_next = (reported_next + 1) % kReportedMax;
    if (reported_count < kReportedMax) ++reported_count;
    return true;
}

// A slot is the last one written when nothing follows it: the partition ends there or the
// next header is still erased. An append-only store whose last slot does not check out was
// cut off while writing it.
bool is_last_slot(VemoHalCryptoKeyAddress address, const VemoHalCryptoKeySlotHeader& header) {
    const PartitionInfo& p = info(address.partition);
    // Where the next header would start. Example: a 32-byte slot at main offset 60 gives next =
    // 120.
    const uint32_t next = p.first + address.offset + kHeaderSize + header.size;
    // When no further header fits, the slot counts as last, so a cut slot at the partition's tail
    // still reads as unfinished.
    if (next + kHeaderSize > p.last) return true;
    uint32_t word = 0;
    // A failed read counts as not last, so the slot is then reported as a CRC mismatch and not as
    // an unfinished write.
    if (flash_read(next, &word, sizeof(word)) != VemoHalCryptoStatusOk) return false;
    return word == kErasedWord;
}

// Refuses a slot whose end would pass p.last, then requires every byte of header plus data to read
// 0xFF. Example: a fifth 900-byte user key would start at 0x4E80 and end at 0x5220, so the result
// is StorageFull.
VemoHalCryptoStatus check_key_slot_is_free(VemoHalCryptoKeyAddress address, uint16_t length) {
    const PartitionInfo& p = info(address.partition);
    uint32_t absolute = p.first + address.offset;
    if (absolute + kHeaderSize + length > p.last) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Key exceeds storage limits");
        return VemoHalCryptoStatusStorageFull;
    }
    size_t size = kHeaderSize + length;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(size));
    VemoHalCryptoStatus status = flash_read(absolute, buffer, size);
    for (size_t i = 0; status == VemoHalCryptoStatusOk && i < size; ++i) {
        if (buffer[i] != 0xFF) status = VemoHalCryptoStatusFail;
    }
    // The buffer may hold key bytes when the range was not erased, so it is cleared before it is
    // freed.
    vemo_hal_crypto_secure_zero(buffer, size);
    free(buffer);
    return status;
}

}  // namespace

extern "C" {

uint32_t vemo_hal_crypto_storage_partition_start(VemoHalCryptoPartition partition) {
    return info(partition).first;
}

// The range is inclusive, hence the + 1: 0x4000 bytes for main and 0x1000 for user.
uint32_t vemo_hal_crypto_storage_partition_size(VemoHalCryptoPartition partition) {
    return info(partition).last - info(partition).first + 1;
}

// The CRC always covers 24 header bytes plus exactly the data maximum, whatever size holds. The
// crc32 field itself (bytes 24-27) is left out, and data past size counts as zeros. A size above
// the maximum is clamped, so nothing is read beyond the data area.
uint32_t vemo_hal_crypto_storage_slot_crc(const VemoHalCryptoKeySlotHeader* header, const uint8_t* data) {
    vemo_check(header != nullptr && (data != nullptr || header->size == 0));
    // The zero padding is fed in pieces of up to 64 bytes. Example: size 32 leaves 964 bytes, fed
    // as fifteen 64-byte pieces and one 4-byte piece.
    static const uint8_t kZeros[64] = {};
    uint32_t size = header->size < VEMO_HAL_CRYPTO_KEY_DATA_MAX ? header->size : VEMO_HAL_CRYPTO_KEY_DATA_MAX;
    // 24 is the offset of crc32 in the packed header, so every other field is covered, the
    // reserved ones included.
    uint32_t crc = crc32_calc_buffer(0, header, 24);
    crc = crc32_calc_buffer(crc, data, size);
    // The data counts as zero-extended to the full data area.
    for (uint32_t done = size; done < VEMO_HAL_CRYPTO_KEY_DATA_MAX;) {
        uint32_t piece = VEMO_HAL_CRYPTO_KEY_DATA_MAX - done < sizeof(kZeros) ? VEMO_HAL_CRYPTO_KEY_DATA_MAX - done
                                                                            : sizeof(kZeros);
        crc = crc32_calc_buffer(crc, kZeros, piece);
        done += piece;
    }
    return crc;
}

VemoHalCryptoKeyIter vemo_hal_crypto_key_iter_init(VemoHalCryptoPartition partition) {
    // info is called only for its check on partition. The walk starts at offset 0, where the first
    // slot always sits.
    info(partition);
    VemoHalCryptoKeyIter iter;
    iter.address.partition = partition;
    iter.address.offset = 0;
    return iter;
}

VemoHalCryptoStatus vemo_hal_crypto_key_iter_get_and_advance(VemoHalCryptoKeyIter* iter,
                                                             VemoHalCryptoKey** key_out,
                                                             VemoHalCryptoKeySlot* slot_out) {
    vemo_check(iter != nullptr && key_out != nullptr);
    VemoHalCryptoKeySlotHeader header;
    // A failure here returns before advancing, so calling again yields the same status.
    VemoHalCryptoStatus status = open_slot(iter->address, &header);
    if (status != VemoHalCryptoStatusOk) return status;
    // The key is allocated before its CRC is known. Each failure path below frees it, and key_out
    // is written only on Ok.
    VemoHalCryptoKey* key = vemo_hal_crypto_key_alloc(static_cast<VemoHalCryptoKeyType>(header.type));
    status = load_key(iter->address, header, key);
    if (status != VemoHalCryptoStatusOk) vemo_hal_crypto_key_free(key);
    if (status == VemoHalCryptoStatusErrorCrc) {
        const char* name = iter->address.partition == VemoHalCryptoPartitionMain ? "main" : "user";
        // Reports are keyed by absolute address and stored CRC, so repeated walks over the same
        // damaged slot log it only once.
        const uint32_t absolute = info(iter->address.partition).first + iter->address.offset;
        // A slot that is not last has valid slots after it, so it is reported as a mismatch and
        // the walk goes on. A last slot returns NotFound without advancing or filling slot_out.
        if (is_last_slot(iter->address, header)) {
            // Cut off by a power loss while it was written: as if never written.
            if (first_report(absolute, header.crc32)) {
                vemo_log_print_format(VemoLogLevelWarn, TAG,
                                      "Unfinished key write at %s 0x%04lx (type %lu, id 0x%08lx) ignored",
                                      name, static_cast<unsigned long>(absolute),
                                      static_cast<unsigned long>(header.type),
                                      static_cast<unsigned long>(header.id));
            }
            return VemoHalCryptoStatusNotFound;
        }
        if (first_report(absolute, header.crc32)) {
            vemo_log_print_format(VemoLogLevelError, TAG,
                                  "Error: Key CRC32 mismatch for read key at %s 0x%04lx (type %lu, id 0x%08lx)",
                                  name, static_cast<unsigned long>(absolute),
                                  static_cast<unsigned long>(header.type),
                                  static_cast<unsigned long>(header.id));
        }
    } else if (status != VemoHalCryptoStatusOk) {
        return status;
    } else {
        *key_out = key;
    }
    // Reached on Ok and on a damaged slot that is not last, so slot_out describes that slot in
    // both cases. Example: a 32-byte slot at offset 60 moves the iterator to 120.
    if (slot_out != nullptr) {
        slot_out->header = header;
        slot_out->address = iter->address;
    }
    // A damaged slot is stepped over: its header still says where the next one starts.
    iter->address.offset += header.size + kHeaderSize;
    return status;
}

VemoHalCryptoStatus vemo_hal_crypto_storage_read_ex(VemoHalCryptoKey** key_out, VemoHalCryptoKeySlot* slot,
                                                    VemoHalCryptoPartition partition,
                                                    VemoHalCryptoKeyType type, uint32_t id) {
    vemo_check(key_out != nullptr);
    if (!valid_partition(partition)) return VemoHalCryptoStatusInvalidParameter;
    VemoHalCryptoKeyIter iter = vemo_hal_crypto_key_iter_init(partition);
    for (;;) {
        VemoHalCryptoKey* key = nullptr;
        VemoHalCryptoKeySlot found;
        VemoHalCryptoStatus status = vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, &found);
        // Reaching the partition's end without a match means the key is absent, so StorageFull
        // becomes NotFound. An erased header already gives NotFound.
        if (status == VemoHalCryptoStatusStorageFull) return VemoHalCryptoStatusNotFound;
        if (status != VemoHalCryptoStatusOk && status != VemoHalCryptoStatusErrorCrc) return status;
        // found is filled here, because both Ok and a non-last ErrorCrc write slot_out.
        const bool match = found.header.id == id && found.header.type == static_cast<uint32_t>(type);
        // A damaged slot of another key does not hide the keys behind it.
        if (status == VemoHalCryptoStatusErrorCrc) {
            // key is never set on ErrorCrc, so nothing needs freeing before the continue.
            if (match) return status;
            continue;
        }
        // The first matching slot wins. Writes refuse duplicates, so normally only one matching
        // slot exists.
        if (match) {
            *key_out = key;
            if (slot != nullptr) *slot = found;
            return VemoHalCryptoStatusOk;
        }
        // Each non-matching key the iterator allocated is freed before the next step.
        vemo_hal_crypto_key_free(key);
    }
}

VemoHalCryptoStatus vemo_hal_crypto_storage_read(VemoHalCryptoKey** key_out, VemoHalCryptoPartition partition,
                                                 VemoHalCryptoKeyType type, uint32_t id) {
    return vemo_hal_crypto_storage_read_ex(key_out, nullptr, partition, type, id);
}

VemoHalCryptoStatus vemo_hal_crypto_storage_find_empty_slot(VemoHalCryptoPartition partition,
                                                            VemoHalCryptoKeyType type, uint32_t id,
                                                            uint16_t length,
                                                            VemoHalCryptoKeyAddress* address) {
    vemo_check(address != nullptr);
    if (!valid_partition(partition)) return VemoHalCryptoStatusInvalidParameter;
    const PartitionInfo& p = info(partition);
    // Walks the headers itself rather than through the iterator, and checks no CRCs. A damaged
    // slot therefore still blocks its type and id as a duplicate, and is stepped over by its size
    // field.
    uint32_t offset = 0;
    VemoHalCryptoStatus stop = VemoHalCryptoStatusOk;
    bool candidate = false;
    for (;;) {
        uint32_t absolute = p.first + offset;
        // Stops once a header would pass p.last. The check after the loop then turns that into
        // StorageFull.
        if (absolute + kHeaderSize > p.last) break;
        VemoHalCryptoKeySlotHeader header;
        stop = flash_read(absolute, &header, kHeaderSize);
        if (stop != VemoHalCryptoStatusOk) break;
        if (header.magic_number == VEMO_HAL_CRYPTO_KEY_SLOT_MAGIC && header.size <= VEMO_HAL_CRYPTO_KEY_DATA_MAX) {
            if (header.type == static_cast<uint32_t>(type) && header.id == id) {
                stop = VemoHalCryptoStatusDuplicate;
                break;
            }
            offset += header.size + kHeaderSize;
            continue;
        }
        // The first erased header is where the append goes. Nothing after it is looked at.
        if (header.magic_number == kErasedWord) {
            candidate = true;
            break;
        }
        // Neither a slot nor erased flash: nothing after it can be trusted; refuse to write.
        vemo_log_print_format(VemoLogLevelError, TAG, "Damaged key store at 0x%04lx: wipe the partition",
                              static_cast<unsigned long>(absolute));
        stop = VemoHalCryptoStatusFail;
        break;
    }
    // Applies to every exit from the loop. Example: four user slots of 1024 bytes move offset to
    // 4096, so absolute is 0x5000 and the result is StorageFull.
    if (p.first + offset + kHeaderSize >= p.last) return VemoHalCryptoStatusStorageFull;
    // A walk stopped by Duplicate, Fail or a read error returns that status.
    if (!candidate) return stop == VemoHalCryptoStatusOk ? VemoHalCryptoStatusFail : stop;
    VemoHalCryptoKeyAddress place;
    place.partition = partition;
    place.offset = offset;
    // Only the magic word was seen erased; the whole header plus length bytes must also be erased
    // and inside the partition.
    VemoHalCryptoStatus status = check_key_slot_is_free(place, length);
    if (status == VemoHalCryptoStatusOk) *address = place;
    return status;
}

VemoHalCryptoStatus vemo_hal_crypto_storage_write_ex(const VemoHalCryptoKey* key, VemoHalCryptoPartition partition,
                                                     uint32_t id, VemoHalCryptoKeySlot* slot_out) {
    vemo_check(key != nullptr);
    // The mode is checked before anything else, so a read-only store reads and writes no flash,
    // and even invalid parameters get ErrorAccess.
    if (vemo_hal_crypto_storage_get_access_mode() != VemoHalCryptoStorageAccessModeReadWrite) {
        vemo_log_print_format(VemoLogLevelWarn, TAG, "Key store is read-only");
        return VemoHalCryptoStatusErrorAccess;
    }
    if (!valid_partition(partition) || key->length > VEMO_HAL_CRYPTO_KEY_DATA_MAX) {
        return VemoHalCryptoStatusInvalidParameter;
    }
    VemoHalCryptoKeyAddress address;
    VemoHalCryptoStatus status = vemo_hal_crypto_storage_find_empty_slot(partition, key->type, id, key->length, &address);
    if (status == VemoHalCryptoStatusDuplicate) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Key with type %d and id 0x%08lx already exists",
                              static_cast<int>(key->type), static_cast<unsigned long>(id));
        return status;
    }
    if (status == VemoHalCryptoStatusStorageFull) {
        vemo_log_print_format(VemoLogLevelError, TAG, "No free space for key storage");
        return status;
    }
    if (status != VemoHalCryptoStatusOk) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to find a clean place for key storage: %d",
                              static_cast<int>(status));
        return status;
    }

    VemoHalCryptoKeySlotHeader header;
    header.magic_number = VEMO_HAL_CRYPTO_KEY_SLOT_MAGIC;
    header.reserved = 0xFFFF;
    header.size = key->length;
    header.type = static_cast<uint32_t>(key->type);
    header.flags = static_cast<uint32_t>(key->flags);
    header.id = id;
    header.reserved1 = 0xFFFFFFFF;
    // The CRC is computed last, over the finished first 24 bytes, so no field may change after
    // this line.
    header.crc32 = vemo_hal_crypto_storage_slot_crc(&header, key->data);
    // Filled before programming, so slot_out describes the intended slot even when the write then
    // fails.
    if (slot_out != nullptr) {
        slot_out->header = header;
        slot_out->address = address;
    }
    uint32_t absolute = info(partition).first + address.offset;
    // The header is programmed first, then the data. A power cut between the two leaves a
    // valid-looking header whose CRC the data does not match, and the iterator treats that as an
    // unfinished last slot.
    status = flash_program(absolute, &header, kHeaderSize);
    // A zero-length key is written as a header alone.
    if (status == VemoHalCryptoStatusOk && key->length > 0) {
        status = flash_program(absolute + kHeaderSize, key->data, key->length);
    }
    if (status != VemoHalCryptoStatusOk) return status;

    // Read back: what the flash holds must be what was meant.
    VemoHalCryptoKeySlotHeader stored;
    status = flash_read(absolute, &stored, kHeaderSize);
    if (status != VemoHalCryptoStatusOk) return status;
    VemoHalCryptoKey* check = vemo_hal_crypto_key_alloc(key->type);
    // The stored size is clamped, so a wrongly programmed size cannot overrun check->data.
    uint16_t size = stored.size <= VEMO_HAL_CRYPTO_KEY_DATA_MAX ? stored.size : VEMO_HAL_CRYPTO_KEY_DATA_MAX;
    status = flash_read(absolute + kHeaderSize, check->data, size);
    // Header bytes and key->length data bytes are compared. A mismatch gives FailWrite, and the
    // slot stays in flash.
    if (status == VemoHalCryptoStatusOk &&
        (memcmp(&stored, &header, kHeaderSize) != 0 || memcmp(check->data, key->data, key->length) != 0)) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to write key");
        status = VemoHalCryptoStatusFailWrite;
    }
    vemo_hal_crypto_key_free(check);
    return status;
}

VemoHalCryptoStatus vemo_hal_crypto_storage_wipe(VemoHalCryptoPartition partition) {
    if (vemo_hal_crypto_storage_get_access_mode() != VemoHalCryptoStorageAccessModeReadWrite) {
        vemo_log_print_format(VemoLogLevelWarn, TAG, "Key store is read-only");
        return VemoHalCryptoStatusErrorAccess;
    }
    if (!valid_partition(partition)) return VemoHalCryptoStatusInvalidParameter;
    const PartitionInfo& p = info(partition);
    // This command with no data and flag 1 over the whole inclusive range erases the partition;
    // the tests read all 4096 user bytes as 0xFF afterwards. The access mode lives in NVM, so a
    // wipe leaves it unchanged.
    sl_status_t status = sl_si91x_command_to_write_common_flash(p.first, nullptr, p.last - p.first + 1, 1);
    if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to write to NWP flash: 0x%08lx",
                              static_cast<unsigned long>(status));
        return VemoHalCryptoStatusFail;
    }
    return VemoHalCryptoStatusOk;
}

// No counter means read-write. A counter gives read-only at 0 and read-write at any other value. A
// value stored under the key that cannot be read as a counter gives read-only.
VemoHalCryptoStorageAccessMode vemo_hal_crypto_storage_get_access_mode(void) {
    Nvm* nvm = static_cast<Nvm*>(vemo_record_open(RECORD_NVM));
    VemoHalCryptoStorageAccessMode mode = VemoHalCryptoStorageAccessModeReadWrite;
    if (nvm_exists(nvm, NvmKeyCryptoAccessMode, nullptr)) {
        uint32_t value = 0;
        // A counter that is there but cannot be read grants nothing.
        if (!nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value) || value == 0) {
            mode = VemoHalCryptoStorageAccessModeReadOnly;
        }
    }
    vemo_record_close(RECORD_NVM);
    return mode;
}

// The enum is stored as its number, 0 for read-only and 1 for read-write, which get_access_mode
// reads back as zero and nonzero.
VemoHalCryptoStatus vemo_hal_crypto_storage_set_access_mode(VemoHalCryptoStorageAccessMode mode) {
    Nvm* nvm = static_cast<Nvm*>(vemo_record_open(RECORD_NVM));
    bool ok = nvm_write_counter(nvm, NvmKeyCryptoAccessMode, static_cast<uint32_t>(mode));
    vemo_record_close(RECORD_NVM);
    return ok ? VemoHalCryptoStatusOk : VemoHalCryptoStatusFail;
}

}  // extern "C"
