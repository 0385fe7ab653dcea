// `crypto`: protect, wipe, dump, read, write, gen, gen_csr and list on the key store, run on
// the shell's command thread. Every run ends with "RET: 0" or "RET: 1", which scripts use as
// the result. Plain key bytes are cleared before their buffers are freed, on every path.
#include "crypto_command_entry.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cli/cli_args.h>
#include <toolbox/strint.h>
#include <vemo/core/record.h>
#include <vemo/core/string.h>
#include <vemo/hal/vemo_hal_crypto.h>
#include <wiseconnect/sl_si91x_flash.h>

namespace {

// Indexed by partition. read_partition refuses values at or above VemoHalCryptoPartitionMax, which
// keeps the index in range.
const char* const partition_names[VemoHalCryptoPartitionMax] = {"partition_main", "partition_user"};
// Used by gen_csr when the command line leaves no subject.
const char kDefaultSubject[] = "CN=Default Subject, O=Default Org, C=Default Country";
constexpr uint32_t kDumpPiece = 1024;
// 0x5000 bytes in 1024-byte reads makes 20 reads of the common flash.
constexpr uint32_t kDumpSize = 0x5000;
// A 1024-byte piece prints as 32 lines of 32 bytes.
constexpr uint32_t kBytesPerLine = 32;
// write refuses types above this. gen leaves the check to the generator, which answers an unknown
// type with InvalidParameter.
constexpr uint32_t kKeyTypeLast = VemoHalCryptoKeyTypeMatterDeviceInfo;

const char kUsagePartition[] = "<partition> 0-partition_main, 1-partition_user\r\n";
const char kUsageRead[] = "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n";
const char kUsageWrite[] = "<partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in byte>\r\n";
const char kUsageGenEmpty[] = "<partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\n";
const char kUsageGen[] = "<partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash.\r\n";
const char kUsageGenCsr[] = "<partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP flash.\r\n";
const char kUsageProtect[] = "<readonly: 0 or 1>\r\n";

void ret(bool ok) { printf("RET: %d\r\n", ok ? 0 : 1); }

// Usage followed by the failure line. The rejected arguments are not echoed for `write`,
// whose line holds key bytes.
void usage(const char* command, const char* text, const VemoString* args) {
    const bool rest = args != nullptr && !vemo_string_empty(args);
    cli_print_usage(command, text, rest ? vemo_string_get_cstr(args) : nullptr);
    ret(false);
}

// Statuses not listed here, such as InvalidParameter or Unavailable, print as "Unknown error".
const char* print_status(VemoHalCryptoStatus status) {
    switch (status) {
        case VemoHalCryptoStatusOk: return "Success";
        case VemoHalCryptoStatusFail: return "Fail";
        case VemoHalCryptoStatusFailWrite: return "Write error";
        case VemoHalCryptoStatusStorageFull: return "Storage full";
        case VemoHalCryptoStatusDuplicate: return "Duplicate key";
        case VemoHalCryptoStatusNotFound: return "Key not found";
        case VemoHalCryptoStatusErrorCrc: return "CRC error";
        case VemoHalCryptoStatusErrorAccess: return "Access denied";
        default: return "Unknown error";
    }
}

// The name is looked up by the type's number in this 16-entry table. Any number from 16 up gives
// "Unknown type".
const char* crypto_command_show_type(uint32_t type) {
    static const char* const names[] = {
        "VemoHalCryptoKeyTypeAes128",          "VemoHalCryptoKeyTypeAes192",
        "VemoHalCryptoKeyTypeAes256",          "VemoHalCryptoKeyTypeHmacSha1",
        "VemoHalCryptoKeyTypeHmacSha256",      "VemoHalCryptoKeyTypeHmacSha384",
        "VemoHalCryptoKeyTypeHmacSha512",      "VemoHalCryptoKeyTypeEcdsaPriv224",
        "VemoHalCryptoKeyTypeEcdsaPriv256",    "VemoHalCryptoKeyTypeEcdsaPub224",
        "VemoHalCryptoKeyTypeEcdsaPub256",     "VemoHalCryptoKeyTypeCsrDerEcdsa256",
        "VemoHalCryptoKeyTypeCrtDerEcdsa256",  "VemoHalCryptoKeyTypeMatterAttestation",
        "VemoHalCryptoKeyTypeMatterSetup",     "VemoHalCryptoKeyTypeMatterDeviceInfo",
    };
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "Unknown type";
}

// The slot report's first line; RET follows unless the caller has more to say first.
void show_status_line(VemoHalCryptoStatus status, const VemoHalCryptoKeySlot* slot, const char* name) {
    const int partition = static_cast<int>(slot->address.partition);
    const int type = static_cast<int>(slot->header.type);
    const unsigned long id = slot->header.id;
    if (status == VemoHalCryptoStatusOk) {
        printf("Key %d:%d:%lX %s SUCCESS\r\n", partition, type, id, name);
    } else {
        printf("Key %d:%d:%lX %s ERROR: %s\r\n", partition, type, id, name, print_status(status));
    }
}

void show_status(VemoHalCryptoStatus status, const VemoHalCryptoKeySlot* slot, const char* name) {
    show_status_line(status, slot, name);
    ret(status == VemoHalCryptoStatusOk);
}

// The slot a request names, for reports of operations that did not get as far as a slot.
VemoHalCryptoKeySlot requested_slot(VemoHalCryptoPartition partition, uint32_t type, uint32_t id) {
    VemoHalCryptoKeySlot slot;
    memset(&slot, 0, sizeof(slot));
    slot.address.partition = partition;
    slot.header.type = type;
    slot.header.id = id;
    return slot;
}

// One word of args as an unsigned number in base (the whole word must be digits).
bool read_number(VemoString* args, uint8_t base, uint32_t* value) {
    VemoString* word = vemo_string_alloc();
    bool ok = false;
    if (args_read_string_and_trim(args, word)) {
        const char* text = vemo_string_get_cstr(word);
        char* end = nullptr;
        ok = strint_to_uint32(text, &end, value, base) == StrintParseNoError && end != nullptr &&
             *end == '\0';
    }
    vemo_string_free(word);
    return ok;
}

bool read_partition(VemoString* args, VemoHalCryptoPartition* partition) {
    uint32_t value = 0;
    if (!read_number(args, 10, &value) || value >= VemoHalCryptoPartitionMax) return false;
    *partition = static_cast<VemoHalCryptoPartition>(value);
    return true;
}

// Each line starts with its address: first_address plus the offset. The last line may be short; 40
// bytes print as a full line at 0 and an 8-byte line at 0x20.
void print_bytes(const uint8_t* data, size_t size, unsigned long first_address) {
    for (size_t line = 0; line < size; line += kBytesPerLine) {
        printf("%08lx: ", first_address + line);
        for (size_t i = line; i < size && i < line + kBytesPerLine; ++i) printf("%02x ", data[i]);
        printf("\r\n");
    }
}

// With no argument it only reports the mode. One word, 0 or 1, sets the mode first, and any
// further word is refused. The mode printed is read back from the store after the change.
void crypto_command_protect(VemoString* args) {
    if (!vemo_string_empty(args)) {
        uint32_t readonly = 0;
        if (!read_number(args, 10, &readonly) || readonly > 1 || !vemo_string_empty(args)) {
            usage("crypto protect", kUsageProtect, args);
            return;
        }
        const VemoHalCryptoStatus status = vemo_hal_crypto_storage_set_access_mode(
            readonly ? VemoHalCryptoStorageAccessModeReadOnly : VemoHalCryptoStorageAccessModeReadWrite);
        if (status != VemoHalCryptoStatusOk) {
            printf("Cannot set write protect flag: %s\r\n", print_status(status));
            ret(false);
            return;
        }
    }
    const bool read_write =
        vemo_hal_crypto_storage_get_access_mode() == VemoHalCryptoStorageAccessModeReadWrite;
    printf("Storage access mode is: %s\r\n", read_write ? "read-write" : "read-only");
    ret(true);
}

void crypto_command_wipe(VemoString* args) {
    VemoHalCryptoPartition partition;
    if (!read_partition(args, &partition)) {
        usage("crypto wipe", kUsagePartition, args);
        return;
    }
    const VemoHalCryptoStatus status = vemo_hal_crypto_storage_wipe(partition);
    if (status != VemoHalCryptoStatusOk) {
        printf("Error: Failed to wipe NWP flash %s: %s\r\n", partition_names[partition],
               print_status(status));
        ret(false);
        return;
    }
    printf("Wipe NWP flash %s\r\n", partition_names[partition]);
    ret(true);
}

// Arguments are ignored. The first failing read ends the loop with RET 1. The buffer may hold key
// bytes, so it is zeroed before it is freed.
void crypto_command_dump(VemoString*) {
    auto* buffer = static_cast<uint8_t*>(malloc(kDumpPiece));
    bool ok = true;
    for (uint32_t address = 0; address < kDumpSize && ok; address += kDumpPiece) {
        printf("Read data from NWP flash address:: 0x%08lx\r\n", static_cast<unsigned long>(address));
        const sl_status_t status = sl_si91x_command_to_read_common_flash(address, kDumpPiece, buffer);
        if (status != SL_STATUS_OK) {
            printf("Error: Failed to read from NWP flash:: 0x%08lx\r\n", static_cast<unsigned long>(status));
            ok = false;
        } else {
            print_bytes(buffer, kDumpPiece, address);
        }
    }
    vemo_hal_crypto_secure_zero(buffer, kDumpPiece);
    free(buffer);
    ret(ok);
}

// The report starts from the requested slot so a failure shows what was asked for. On success it
// is replaced by the slot the store found, and the key is freed after its bytes are printed.
void crypto_command_read(VemoString* args) {
    VemoHalCryptoPartition partition;
    uint32_t type = 0;
    uint32_t id = 0;
    if (!read_partition(args, &partition)) {
        usage("crypto read", kUsagePartition, args);
        return;
    }
    if (!read_number(args, 10, &type) || !read_number(args, 16, &id)) {
        usage("crypto read", kUsageRead, args);
        return;
    }
    VemoHalCryptoKeySlot slot = requested_slot(partition, type, id);
    VemoHalCryptoKey* key = nullptr;
    VemoHalCryptoKeySlot found;
    const VemoHalCryptoStatus status = vemo_hal_crypto_storage_read_ex(
        &key, &found, partition, static_cast<VemoHalCryptoKeyType>(type), id);
    if (status == VemoHalCryptoStatusOk) {
        slot = found;
        const VemoHalCryptoKeySlotHeader& h = slot.header;
        printf("partition: %d\r\n", static_cast<int>(slot.address.partition));
        printf("magic_number: 0x%08lx\r\n", static_cast<unsigned long>(h.magic_number));
        printf("key_reserved: 0x%04X\r\n", h.reserved);
        printf("key_size: %d\r\n", h.size);
        printf("key_type: %ld\r\n", static_cast<long>(h.type));
        printf("key_type_name: %s\r\n", crypto_command_show_type(h.type));
        printf("key_flags: 0x%08lX\r\n", static_cast<unsigned long>(h.flags));
        printf("key_id: 0x%08lX\r\n", static_cast<unsigned long>(h.id));
        printf("key_reserved1: 0x%08lX\r\n", static_cast<unsigned long>(h.reserved1));
        printf("key_crc32: 0x%08lX\r\n", static_cast<unsigned long>(h.crc32));
        printf("key_data:\r\n");
        print_bytes(key->data, key->length, 0);
        printf("\r\n");
        vemo_hal_crypto_key_free(key);
    }
    show_status(status, &slot, "read");
}

// Stores a key and prints the slot report; on failure also the write usage (before RET).
void store_with_report(const VemoHalCryptoKey* key, VemoHalCryptoPartition partition, uint32_t id,
                       const char* name) {
    VemoHalCryptoKeySlot slot = requested_slot(partition, key->type, id);
    const VemoHalCryptoStatus status = vemo_hal_crypto_storage_write_ex(key, partition, id, &slot);
    if (status == VemoHalCryptoStatusOk) {
        show_status(status, &slot, name);
        return;
    }
    slot = requested_slot(partition, key->type, id);
    show_status_line(status, &slot, name);
    cli_print_usage("crypto write", kUsageWrite, nullptr);
    ret(false);
}

// Every usage call here passes nullptr: the line holds key bytes and must not be echoed. Wrap is
// read as hex, and any non-zero value wraps. Size must be between 1 and
// VEMO_HAL_CRYPTO_KEY_DATA_MAX.
void crypto_command_write(VemoString* args) {
    VemoHalCryptoPartition partition;
    uint32_t type = 0, id = 0, wrap = 0, size = 0;
    if (!read_partition(args, &partition)) {
        usage("crypto write", kUsagePartition, nullptr);
        return;
    }
    if (!read_number(args, 10, &type) || type > kKeyTypeLast || !read_number(args, 16, &id) ||
        !read_number(args, 16, &wrap) || !read_number(args, 10, &size)) {
        usage("crypto write", kUsageWrite, nullptr);
        return;
    }
    if (size < 1 || size > VEMO_HAL_CRYPTO_KEY_DATA_MAX) {
        printf("Invalid data length\r\n");
        usage("crypto write", kUsageWrite, nullptr);
        return;
    }
    vemo_string_trim(args, " ");
    auto* bytes = static_cast<uint8_t*>(malloc(size));
    VemoHalCryptoKey* key = nullptr;
    VemoHalCryptoStatus status = VemoHalCryptoStatusInvalidParameter;
    const bool parsed = args_read_hex_bytes(args, bytes, size);
    if (parsed) {
        status = vemo_hal_crypto_key_init_raw(&key, static_cast<VemoHalCryptoKeyType>(type), bytes, size);
    }
    // The plain bytes are cleared whether or not they parsed, before any early return.
    vemo_hal_crypto_secure_zero(bytes, size);
    free(bytes);
    if (!parsed) {
        usage("crypto write", kUsageWrite, nullptr);
        return;
    }
    // A failed key init is reported as a length that does not suit the type.
    if (status != VemoHalCryptoStatusOk) {
        printf("Invalid data length for selected key type\r\n");
        usage("crypto write", kUsageWrite, nullptr);
        return;
    }
    if (wrap != 0) {
        printf("Wrapping the key\r\n");
        VemoHalCryptoKey* wrapped = nullptr;
        status = vemo_hal_crypto_wrap_key(key, &wrapped);
        // The plain key is freed whether or not wrapping worked, so a failed wrap leaves nothing
        // to free on the return path.
        vemo_hal_crypto_key_free(key);
        if (status != VemoHalCryptoStatusOk) {
            if (status == VemoHalCryptoStatusUnavailable) {
                printf("Key wrapping is unavailable on this device\r\n");
            } else {
                printf("Wrapping failed: %d\r\n", status);
            }
            usage("crypto write", kUsageWrite, nullptr);
            return;
        }
        key = wrapped;
    }
    store_with_report(key, partition, id, "write");
    vemo_hal_crypto_key_free(key);
}

// Both keys of a generation must fit before either is stored: the store cannot take one back.
// Prints the failing key's report and gives false when they do not.
bool gen_fits(const VemoHalCryptoKey* priv, const VemoHalCryptoKey* pub,
              VemoHalCryptoPartition partition, uint32_t id) {
    VemoHalCryptoKeyAddress place;
    VemoHalCryptoStatus status =
        vemo_hal_crypto_storage_find_empty_slot(partition, priv->type, id, priv->length, &place);
    const VemoHalCryptoKey* failed = priv;
    if (status == VemoHalCryptoStatusOk && pub != nullptr) {
        failed = pub;
        status = vemo_hal_crypto_storage_find_empty_slot(partition, pub->type, id, pub->length, &place);
        const uint32_t both = place.offset + 2 * sizeof(VemoHalCryptoKeySlotHeader) + pub->length + priv->length;
        if (status == VemoHalCryptoStatusOk && both >= vemo_hal_crypto_storage_partition_size(partition)) {
            failed = priv;
            status = VemoHalCryptoStatusStorageFull;
        }
    }
    if (status == VemoHalCryptoStatusOk) return true;
    printf(failed == pub ? "Error: Failed to write public key\r\n" : "Error: Failed to write private key\r\n");
    VemoHalCryptoKeySlot slot = requested_slot(partition, failed->type, id);
    show_status(status, &slot, "write");
    return false;
}

// Generates, wraps and checks everything first, then stores the public key (ECC) and the
// private key: a failure before the first write stores nothing.
void crypto_command_gen(VemoString* args) {
    if (vemo_string_empty(args)) {
        usage("crypto gen", kUsageGenEmpty, args);
        return;
    }
    VemoHalCryptoPartition partition;
    uint32_t type = 0, id = 0, wrap = 0;
    if (!read_partition(args, &partition)) {
        usage("crypto gen", kUsagePartition, args);
        return;
    }
    if (!read_number(args, 10, &type) || !read_number(args, 16, &id) || !read_number(args, 16, &wrap)) {
        usage("crypto gen", kUsageGen, args);
        return;
    }
    VemoHalCryptoKey* key = nullptr;
    VemoHalCryptoStatus status = vemo_hal_crypto_gen_random_key(&key, static_cast<VemoHalCryptoKeyType>(type));
    // The generator answers a type it cannot make with InvalidParameter.
    if (status == VemoHalCryptoStatusInvalidParameter) {
        printf("Error: Unsupported key type: %ld\r\n", static_cast<long>(type));
        ret(false);
        return;
    }
    if (status != VemoHalCryptoStatusOk) {
        printf("Error: Failed to generate random buffer:: %d\r\n", status);
        ret(false);
        return;
    }
    VemoHalCryptoKey* pub = nullptr;
    do {
        // Only the two ECDSA private types get a public key, which is derived before any wrapping.
        if (key->type == VemoHalCryptoKeyTypeEcdsaPriv224 || key->type == VemoHalCryptoKeyTypeEcdsaPriv256) {
            if (vemo_hal_crypto_gen_asymmetric_pub_key(key, &pub) != VemoHalCryptoStatusOk) {
                printf("Error: Failed to generate public key\r\n");
                ret(false);
                break;
            }
        }
        if (wrap != 0) {
            VemoHalCryptoKey* wrapped = nullptr;
            status = vemo_hal_crypto_wrap_key(key, &wrapped);
            if (status != VemoHalCryptoStatusOk) {
                printf(status == VemoHalCryptoStatusUnavailable ? "Error: Key wrapping is unsupported\r\n"
                                                                 : "Error: Key wrapping failed\r\n");
                ret(false);
                break;
            }
            vemo_hal_crypto_key_free(key);
            key = wrapped;
        }
        if (!gen_fits(key, pub, partition, id)) break;
        VemoHalCryptoKeySlot slot;
        // The public key goes first. If its write fails, the private key is never written.
        if (pub != nullptr) {
            slot = requested_slot(partition, pub->type, id);
            status = vemo_hal_crypto_storage_write_ex(pub, partition, id, &slot);
            if (status != VemoHalCryptoStatusOk) {
                printf("Error: Failed to write public key\r\n");
                slot = requested_slot(partition, pub->type, id);
                show_status(status, &slot, "write");
                break;
            }
            printf("Generated public key successfully\r\n");
        }
        slot = requested_slot(partition, key->type, id);
        status = vemo_hal_crypto_storage_write_ex(key, partition, id, &slot);
        // A failed write gets the requested slot back, so the report shows what was asked for.
        if (status != VemoHalCryptoStatusOk) slot = requested_slot(partition, key->type, id);
        printf(status == VemoHalCryptoStatusOk ? "Generated private key successfully\r\n"
                                               : "Error: Failed to write private key\r\n");
        show_status(status, &slot, "write");
    } while (false);
    vemo_hal_crypto_key_free(pub);
    vemo_hal_crypto_key_free(key);
}

// Stores a key; prints the slot report named `name`. True when stored.
bool store_report(const VemoHalCryptoKey* key, VemoHalCryptoPartition partition, uint32_t id,
                  const char* name) {
    VemoHalCryptoKeySlot slot = requested_slot(partition, key->type, id);
    const VemoHalCryptoStatus status = vemo_hal_crypto_storage_write_ex(key, partition, id, &slot);
    if (status != VemoHalCryptoStatusOk) slot = requested_slot(partition, key->type, id);
    show_status(status, &slot, name);
    return status == VemoHalCryptoStatusOk;
}

// The subject is whatever remains of the line after partition, id and reserved, trimmed of spaces
// and tabs. Unlike gen, each item is stored as soon as it exists: a later failure leaves the
// public key, and perhaps the CSR, in the store. A full run prints three RET lines.
void crypto_command_gen_csr(VemoString* args) {
    VemoHalCryptoPartition partition;
    uint32_t id = 0, reserved = 0;
    if (!read_partition(args, &partition)) {
        usage("crypto gen_csr", kUsagePartition, args);
        return;
    }
    if (!read_number(args, 16, &id) || !read_number(args, 16, &reserved)) {
        usage("crypto gen_csr", kUsageGenCsr, args);
        return;
    }
    vemo_string_trim(args, " \t");
    const char* subject = vemo_string_get_cstr(args);
    if (*subject == '\0') {
        printf("Warning: Subject name is required for CSR generation\r\n");
        subject = kDefaultSubject;
        printf("Using default subject name: %s\r\n", subject);
    }
    // Checked before anything is generated or stored.
    if (!vemo_hal_crypto_csr_subject_is_valid(subject)) {
        printf("Error: Invalid subject name: %s (expected attribute=value pairs separated by "
               "commas, e.g. CN=Device, O=Org, C=DE)\r\n", subject);
        ret(false);
        return;
    }
    VemoHalCryptoKey* priv = nullptr;
    VemoHalCryptoKey* pub = nullptr;
    VemoHalCryptoKey* csr = nullptr;
    VemoHalCryptoKey* wrapped = nullptr;
    VemoHalCryptoStatus status = vemo_hal_crypto_gen_random_key(&priv, VemoHalCryptoKeyTypeEcdsaPriv256);
    if (status != VemoHalCryptoStatusOk) {
        printf("Error: Failed to generate random key: %d\r\n", status);
        ret(false);
        return;
    }
    do {
        if (vemo_hal_crypto_gen_asymmetric_pub_key(priv, &pub) != VemoHalCryptoStatusOk) {
            printf("Error: Failed to generate public key\r\n");
            ret(false);
            break;
        }
        VemoHalCryptoKeySlot slot = requested_slot(partition, pub->type, id);
        status = vemo_hal_crypto_storage_write_ex(pub, partition, id, &slot);
        if (status != VemoHalCryptoStatusOk) {
            slot = requested_slot(partition, pub->type, id);
            show_status_line(status, &slot, "write pub key");
            printf("Error: Failed to save public key\r\n");
            ret(false);
            break;
        }
        show_status(status, &slot, "write pub key");
        printf("Generated public key successfully\r\n");
        if (vemo_hal_crypto_gen_csr_der_ecdsa256(priv, &csr, subject) != VemoHalCryptoStatusOk) {
            printf("Error: Failed to generate CSR\r\n");
            ret(false);
            break;
        }
        if (!store_report(csr, partition, id, "write CSR")) break;
        printf("Generated CSR successfully\r\n");
        // A wrapping failure does not stop the command: the private key is then stored unwrapped.
        status = vemo_hal_crypto_wrap_key(priv, &wrapped);
        if (status == VemoHalCryptoStatusUnavailable) {
            printf("Key wrapping is unsupported\r\n");
        } else if (status != VemoHalCryptoStatusOk) {
            printf("Error wrapping key: %d\r\n", status);
        }
        // The wrapped key is stored when wrapping produced one; otherwise the plain private key
        // is.
        const VemoHalCryptoKey* stored = wrapped != nullptr ? wrapped : priv;
        slot = requested_slot(partition, stored->type, id);
        status = vemo_hal_crypto_storage_write_ex(stored, partition, id, &slot);
        if (status == VemoHalCryptoStatusOk) {
            printf("Generated private key successfully\r\n");
        } else {
            slot = requested_slot(partition, stored->type, id);
        }
        show_status(status, &slot, "write private key");
    } while (false);
    vemo_hal_crypto_key_free(wrapped);
    vemo_hal_crypto_key_free(csr);
    vemo_hal_crypto_key_free(pub);
    vemo_hal_crypto_key_free(priv);
}

// The walk ends on StorageFull or NotFound. Any other status except a CRC error stops it, with a
// report at the iterator's address.
void crypto_command_list(VemoString* args) {
    VemoHalCryptoPartition partition;
    if (!read_partition(args, &partition)) {
        usage("crypto list", kUsagePartition, args);
        return;
    }
    printf("\t<part>\t<type>\t<id>\r\n");
    VemoHalCryptoKeyIter iter = vemo_hal_crypto_key_iter_init(partition);
    // A damaged slot is listed as such and the walk goes on; the first one is the result.
    bool damaged = false;
    VemoHalCryptoKeySlot first_damaged;
    for (;;) {
        VemoHalCryptoKey* key = nullptr;
        VemoHalCryptoKeySlot slot = requested_slot(partition, 0, 0);
        const VemoHalCryptoStatus status = vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        if (status == VemoHalCryptoStatusStorageFull || status == VemoHalCryptoStatusNotFound) break;
        if (status != VemoHalCryptoStatusOk && status != VemoHalCryptoStatusErrorCrc) {
            slot = requested_slot(partition, 0, 0);
            slot.address = iter.address;
            show_status(status, &slot, "read");
            return;
        }
        printf("key:\t%d\t%d\t0x%08lX%s\r\n", static_cast<int>(slot.address.partition),
               static_cast<int>(slot.header.type), static_cast<unsigned long>(slot.header.id),
               status == VemoHalCryptoStatusOk ? "" : "\tdamaged");
        // Only a key read without error needs freeing here. Damaged slots are listed, and only the
        // first is kept for the final report.
        if (status == VemoHalCryptoStatusOk) {
            vemo_hal_crypto_key_free(key);
        } else if (!damaged) {
            damaged = true;
            first_damaged = slot;
        }
    }
    // One damaged slot is enough to make the result RET 1, reported with the first damaged slot's
    // numbers.
    if (damaged) {
        show_status(VemoHalCryptoStatusErrorCrc, &first_damaged, "read");
    } else {
        ret(true);
    }
}

void crypto_command_print_usage() {
    printf("Usage:\r\n");
    printf("crypto <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\tcrypto protect <readonly: 0 or 1> Set or clear crypto storage read-only mode.\r\n");
    printf("\tcrypto wipe <partition> Clear crypto storage.\r\n");
    printf("\tcrypto dump Dump crypto storage.\r\n");
    printf("\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r\n");
    printf("\tcrypto write <partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in Byte> Write key to NWP flash\r\n");
    printf("\tcrypto gen <partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash\r\n");
    printf("\tcrypto gen_csr <partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP flash\r\n");
    printf("\tcrypto list <partition> List keys from NWP flash\r\n");
    printf("\t\t<partition> 0-partition_main, 1-partition_user.\r\n");
}

struct Subcommand {
    const char* name;
    void (*handler)(VemoString* args);
};

// Matched by exact word against these names. The names are distinct, so at most one handler
// matches.
const Subcommand kSubcommands[] = {
    {"dump", crypto_command_dump},   {"wipe", crypto_command_wipe},
    {"write", crypto_command_write}, {"read", crypto_command_read},
    {"gen", crypto_command_gen},     {"gen_csr", crypto_command_gen_csr},
    {"list", crypto_command_list},   {"protect", crypto_command_protect},
};

}  // namespace

// The "wifi" record is held for the whole command. Every branch returns here, so it is closed on
// every path.
void crypto_command(PipeSide*, VemoString* args, void*) {
    // The NWP has been started once the Wi-Fi service published its record.
    vemo_record_open("wifi");
    VemoString* word = vemo_string_alloc();
    const Subcommand* found = nullptr;
    if (args_read_string_and_trim(args, word)) {
        // The loop does not stop at a match; since the names differ, the result is the same.
        for (const Subcommand& s : kSubcommands) {
            if (vemo_string_equal_str(word, s.name)) found = &s;
        }
    }
    vemo_string_free(word);
    if (found != nullptr) {
        found->handler(args);
    } else {
        crypto_command_print_usage();
        // The usage alone would leave scripts without a result line.
        ret(false);
    }
    vemo_record_close("wifi");
}
