// The enclave check: the main partition holds the product's key set, each key exactly once,
// and its AES keys give the provisioned known answers. Log tag "CryptoBackupVerify".
#include <string.h>

#include <vemo/core/log.h>
#include <vemo/hal/vemo_hal_crypto.h>

#include "crypto_backup_i.h"

#define TAG "CryptoBackupVerify"

// Each (type, id) row must appear exactly once in the main partition. A row's index is also its
// counter's index in crypto_backup_verify_keys.
const CryptoBackupVerifyKeySetup crypto_backup_verify_key_setups[] = {
    {VemoHalCryptoKeyTypeAes256, 5}, {VemoHalCryptoKeyTypeAes256, 6},
    {VemoHalCryptoKeyTypeEcdsaPriv256, 0}, {VemoHalCryptoKeyTypeEcdsaPriv256, 1},
    {VemoHalCryptoKeyTypeEcdsaPriv256, 2}, {VemoHalCryptoKeyTypeEcdsaPriv256, 17},
    {VemoHalCryptoKeyTypeEcdsaPub256, 17}, {VemoHalCryptoKeyTypeCsrDerEcdsa256, 17},
    {VemoHalCryptoKeyTypeCrtDerEcdsa256, 0}, {VemoHalCryptoKeyTypeCrtDerEcdsa256, 1},
    {VemoHalCryptoKeyTypeCrtDerEcdsa256, 2}, {VemoHalCryptoKeyTypeCrtDerEcdsa256, 3},
    {VemoHalCryptoKeyTypeCrtDerEcdsa256, 4}, {VemoHalCryptoKeyTypeCrtDerEcdsa256, 16},
    {VemoHalCryptoKeyTypeCrtDerEcdsa256, 17}, {VemoHalCryptoKeyTypeCrtDerEcdsa256, 20},
    {VemoHalCryptoKeyTypeCrtDerEcdsa256, 21}, {VemoHalCryptoKeyTypeCrtDerEcdsa256, 22},
    {VemoHalCryptoKeyTypeCrtDerEcdsa256, 23},
    {VemoHalCryptoKeyTypeMatterAttestation, 0}, {VemoHalCryptoKeyTypeMatterAttestation, 1},
    {VemoHalCryptoKeyTypeMatterAttestation, 2},
    {VemoHalCryptoKeyTypeMatterSetup, 0}, {VemoHalCryptoKeyTypeMatterSetup, 1},
    {VemoHalCryptoKeyTypeMatterSetup, 2}, {VemoHalCryptoKeyTypeMatterSetup, 3},
    {VemoHalCryptoKeyTypeMatterSetup, 4},
    {VemoHalCryptoKeyTypeMatterDeviceInfo, 0}, {VemoHalCryptoKeyTypeMatterDeviceInfo, 1},
    {VemoHalCryptoKeyTypeMatterDeviceInfo, 2}, {VemoHalCryptoKeyTypeMatterDeviceInfo, 3},
    {VemoHalCryptoKeyTypeMatterDeviceInfo, 4}, {VemoHalCryptoKeyTypeMatterDeviceInfo, 5},
    {VemoHalCryptoKeyTypeMatterDeviceInfo, 6}, {VemoHalCryptoKeyTypeMatterDeviceInfo, 7},
    {VemoHalCryptoKeyTypeMatterDeviceInfo, 8},
};
// Derived from the array, so adding a row updates the loops and the counter array together.
const size_t crypto_backup_verify_key_setups_count =
    sizeof(crypto_backup_verify_key_setups) / sizeof(crypto_backup_verify_key_setups[0]);

// Provisioning values of the product line: the block each AES-256 key 0 to 4 encrypts (ECB)
// and the ciphertext it must give.
const uint8_t crypto_backup_verify_aes_input[16] = {'V', 'a', 'r', 'o', 'B', 'a', 'r', '9',
                                                    '1', '7', ' ', 'c', 'h', 'e', 'c', 'k'};
// Checked in this order; the first failing id ends the check.
const CryptoBackupVerifyAesSetup crypto_backup_verify_aes_setups[] = {
    {0, {0x18, 0x0C, 0x32, 0x6F, 0xD3, 0x7C, 0x8C, 0x3D, 0x4E, 0x42, 0xCE, 0x37, 0xF2, 0x3D, 0xD6, 0x07}},
    {1, {0x06, 0x49, 0x20, 0x8F, 0xF8, 0xED, 0xF4, 0x00, 0x24, 0xA3, 0x63, 0xEF, 0x5D, 0x64, 0xF7, 0x58}},
    {2, {0x77, 0x42, 0xF0, 0x1F, 0xC5, 0x1F, 0xE6, 0x66, 0xEE, 0x38, 0xF8, 0x97, 0x78, 0x49, 0x36, 0x68}},
    {3, {0x57, 0x49, 0xCE, 0x8C, 0xCF, 0xE6, 0xFB, 0xEA, 0xB9, 0x01, 0x26, 0xB3, 0x69, 0xF6, 0x79, 0xFD}},
    {4, {0x17, 0xDB, 0xAC, 0xB4, 0xB6, 0xA0, 0x9C, 0xD0, 0xEC, 0xAD, 0x65, 0xF7, 0x9C, 0xD6, 0xA3, 0xE0}},
};
const size_t crypto_backup_verify_aes_setups_count =
    sizeof(crypto_backup_verify_aes_setups) / sizeof(crypto_backup_verify_aes_setups[0]);

// One pass over the main partition's keys, comparing each slot header with every row. All rows are
// then reported, so one run logs every missing and duplicate key rather than stopping at the
// first.
bool crypto_backup_verify_keys(void) {
    // One counter per row, starting at zero.
    uint8_t counts[sizeof(crypto_backup_verify_key_setups) / sizeof(crypto_backup_verify_key_setups[0])] = {};
    VemoHalCryptoKeyIter iter = vemo_hal_crypto_key_iter_init(VemoHalCryptoPartitionMain);
    for (;;) {
        VemoHalCryptoKey* key = nullptr;
        VemoHalCryptoKeySlot slot;
        // Any status other than Ok ends the pass; the end of the keys and an error are treated
        // alike.
        if (vemo_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot) != VemoHalCryptoStatusOk) break;
        for (size_t i = 0; i < crypto_backup_verify_key_setups_count; ++i) {
            const CryptoBackupVerifyKeySetup& setup = crypto_backup_verify_key_setups[i];
            // Counters stop at 255, so a uint8_t cannot wrap to 0 and make many copies look
            // missing.
            if (slot.header.type == setup.type && slot.header.id == setup.id && counts[i] < 255) ++counts[i];
        }
        // Only the slot header is compared, so each key is freed right after use.
        vemo_hal_crypto_key_free(key);
    }
    bool valid = true;
    for (size_t i = 0; i < crypto_backup_verify_key_setups_count; ++i) {
        const CryptoBackupVerifyKeySetup& setup = crypto_backup_verify_key_setups[i];
        if (counts[i] == 0) {
            vemo_log_print_format(VemoLogLevelError, TAG, "Key 0x%02lX of type 0x%02X is missing.",
                                  static_cast<unsigned long>(setup.id), static_cast<unsigned>(setup.type));
            valid = false;
        } else if (counts[i] > 1) {
            // Reports copies beyond the first: 3 copies log "has 2 duplicates". With the cap, at
            // most 254 are reported.
            vemo_log_print_format(VemoLogLevelError, TAG, "Key 0x%02lX of type 0x%02X has %hhu duplicates.",
                                  static_cast<unsigned long>(setup.id), static_cast<unsigned>(setup.type),
                                  static_cast<unsigned char>(counts[i] - 1));
            valid = false;
        }
    }
    return valid;
}

// For each row, reads that id as an AES-256 key from the main partition, encrypts the one 16-byte
// input block in ECB mode and compares the result with the stored ciphertext. It returns false at
// the first step that fails.
bool crypto_backup_verify_aes(void) {
    for (size_t i = 0; i < crypto_backup_verify_aes_setups_count; ++i) {
        const CryptoBackupVerifyAesSetup& setup = crypto_backup_verify_aes_setups[i];
        const unsigned long id = setup.id;
        VemoHalCryptoKey* key = nullptr;
        if (vemo_hal_crypto_storage_read(&key, VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeAes256,
                                         setup.id) != VemoHalCryptoStatusOk) {
            vemo_log_print_format(VemoLogLevelError, TAG, "AES key 0x%02lX read failed.", id);
            return false;
        }
        VemoHalCryptoAes* aes = nullptr;
        if (vemo_hal_crypto_aes_init(&aes, VemoHalCryptoAesModeECB, key) != VemoHalCryptoStatusOk) {
            vemo_hal_crypto_key_free(key);
            vemo_log_print_format(VemoLogLevelError, TAG, "AES key 0x%02lX init failed.", id);
            return false;
        }
        uint8_t output[16] = {};
        const VemoHalCryptoStatus status = vemo_hal_crypto_aes_encrypt(
            aes, nullptr, crypto_backup_verify_aes_input, sizeof(output), output);
        // Both are released before the status is checked, so every path frees the key and, once
        // init has succeeded, the cipher.
        vemo_hal_crypto_aes_deinit(aes);
        vemo_hal_crypto_key_free(key);
        if (status != VemoHalCryptoStatusOk) {
            vemo_log_print_format(VemoLogLevelError, TAG, "AES key 0x%02lX encrypt failed.", id);
            return false;
        }
        if (memcmp(output, setup.ciphertext, sizeof(output)) != 0) {
            vemo_log_print_format(VemoLogLevelError, TAG, "AES key 0x%02lX ciphertext mismatch.", id);
            return false;
        }
    }
    return true;
}

// Short-circuit: the AES check runs only after the key check passes.
bool crypto_backup_verify_enclave(void) { return crypto_backup_verify_keys() && crypto_backup_verify_aes(); }
