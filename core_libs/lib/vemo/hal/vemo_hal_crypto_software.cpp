// Crypto engine, software side: the public key of an ECC private key (PSA crypto) and the
// PKCS#10 request (Mbed TLS's X.509 writer). Plain keys only. Mbed TLS allocates from the
// firmware heap, whose freed blocks are zeroed; the library clears its own key copies too.
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <vemo/core/check.h>
#include <vemo/core/log.h>

#include "vemo_hal_crypto.h"

// Log tag of every message in this file.
#define TAG "Crypto"

namespace {

// Room for the writer's output; a request must also fit the 996 data bytes of a key object, which
// is checked after writing.
constexpr size_t kCsrBufferSize = 2048;
// psa_import_private adds the matching hash usages, so a key imported with these flags gets all
// four sign and verify usages.
constexpr psa_key_usage_t kUsagePublicKey = PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE;

// Gives false for wrapped keys and for a type whose length is off (an EcdsaPriv256 of 31 bytes);
// bits is written only when the result is true.
bool is_plain_ecc_private(const VemoHalCryptoKey* key, size_t* bits) {
    if (vemo_hal_crypto_key_is_wrapped(key)) return false;
    if (key->type == VemoHalCryptoKeyTypeEcdsaPriv224 && key->length == 28) {
        *bits = 224;
        return true;
    }
    if (key->type == VemoHalCryptoKeyTypeEcdsaPriv256 && key->length == 32) {
        *bits = 256;
        return true;
    }
    return false;
}

bool psa_ready() {
    // Called before each PSA use; after the first successful call, the PSA API returns success
    // again without initializing anew.
    const psa_status_t status = psa_crypto_init();
    if (status != PSA_SUCCESS) {
        vemo_log_print_format(VemoLogLevelError, TAG,
                              "PSA crypto library initialization failed with error: %ld",
                              static_cast<long>(status));
        return false;
    }
    vemo_log_print_format(VemoLogLevelDebug, TAG, "PSA crypto library initialization Success");
    return true;
}

// Imports a plain private key as a volatile PSA key; the hash usages follow the message ones.
bool psa_import_private(const VemoHalCryptoKey* key, size_t bits, psa_key_usage_t usage,
                        psa_key_id_t* id) {
    if (usage & PSA_KEY_USAGE_SIGN_MESSAGE) usage |= PSA_KEY_USAGE_SIGN_HASH;
    if (usage & PSA_KEY_USAGE_VERIFY_MESSAGE) usage |= PSA_KEY_USAGE_VERIFY_HASH;
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&attributes, bits);
    // The algorithm is ECDSA with SHA-256 for both curve sizes; bits alone picks P-224 or P-256.
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    psa_set_key_usage_flags(&attributes, usage);
    // The import fails unless key->length matches bits, 28 bytes for 224 and 32 for 256.
    const psa_status_t status = psa_import_key(&attributes, key->data, key->length, id);
    psa_reset_key_attributes(&attributes);
    if (status != PSA_SUCCESS) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Import Key failed with error: status %ld",
                              static_cast<long>(status));
        return false;
    }
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Import Key success");
    return true;
}

// A failure is only logged, and callers go on as if the key were destroyed.
void psa_destroy(psa_key_id_t id) {
    const psa_status_t status = psa_destroy_key(id);
    if (status != PSA_SUCCESS) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Destroy Key failed with error : %ld",
                              static_cast<long>(status));
    } else {
        vemo_log_print_format(VemoLogLevelDebug, TAG, "Destroy Key Success");
    }
}

// This Mbed TLS has no opaque (PSA-backed) key contexts: the writer gets an ordinary EC key
// context holding the private scalar and its public point.
int load_ec_key(mbedtls_pk_context* pk, const VemoHalCryptoKey* key) {
    // The curve is fixed to P-256, so this is only called after the caller has required a 256-bit
    // key; it returns 0 or the first Mbed TLS error.
    int ret = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (ret != 0) return ret;
    mbedtls_ecp_keypair* ec = mbedtls_pk_ec(*pk);
    ret = mbedtls_ecp_read_key(MBEDTLS_ECP_DP_SECP256R1, ec, key->data, key->length);
    if (ret != 0) return ret;
    // No random source: the library blinds with its own deterministic generator.
    return mbedtls_ecp_mul(&ec->grp, &ec->Q, &ec->d, &ec->grp.G, nullptr, nullptr);
}

// Each comma-separated piece must be attribute=value with both parts non-empty (a backslash
// escapes the next character). The writer's own parser would take "CN" as an empty name.
bool subject_pieces_ok(const char* subject) {
    // "CN=dev, O=x" passes with two pieces; "CN", "CN=", "CN=  " and "CN=a," each fail, since a
    // trailing comma starts an empty attribute.
    bool any = false;
    const char* c = subject;
    for (;;) {
        while (*c == ' ') ++c;
        const char* attribute = c;
        while (*c != '\0' && *c != '=' && *c != ',') ++c;
        if (*c != '=' || c == attribute) return false;
        ++c;
        const char* value = c;
        while (*c != '\0' && *c != ',') {
            // "O=a\,b" stays one piece, because the escaped comma is stepped over.
            if (*c == '\\' && c[1] != '\0') ++c;
            ++c;
        }
        // Trailing spaces are trimmed, so a value of only spaces counts as empty.
        const char* end = c;
        while (end > value && end[-1] == ' ') --end;
        if (end == value) return false;
        any = true;
        if (*c == '\0') return any;
        ++c;
    }
}

}  // namespace

extern "C" {

bool vemo_hal_crypto_csr_subject_is_valid(const char* subject_name) {
    vemo_check(subject_name != nullptr);
    // The checks here only cover structure; the library's parser then rejects unknown attribute
    // names, and names must be non-null so that at least one name was read.
    if (!subject_pieces_ok(subject_name)) return false;
    mbedtls_asn1_named_data* names = nullptr;
    const int ret = mbedtls_x509_string_to_names(&names, subject_name);
    const bool ok = ret == 0 && names != nullptr;
    // The parsed list is freed on both outcomes; only the verdict is kept.
    mbedtls_asn1_free_named_data_list(&names);
    return ok;
}

VemoHalCryptoStatus vemo_hal_crypto_ecdsa_verify(const VemoHalCryptoKey* pub_key,
                                                 const uint8_t* input, size_t input_length,
                                                 const uint8_t* signature, size_t signature_length) {
    vemo_check(pub_key != nullptr);
    vemo_check(input != nullptr || input_length == 0);
    vemo_check(signature != nullptr || signature_length == 0);
    mbedtls_ecp_group_id group = MBEDTLS_ECP_DP_NONE;
    // The lengths are those of the uncompressed points that vemo_hal_crypto_gen_asymmetric_pub_key
    // makes.
    if (pub_key->type == VemoHalCryptoKeyTypeEcdsaPub224 && pub_key->length == 57) {
        group = MBEDTLS_ECP_DP_SECP224R1;
    } else if (pub_key->type == VemoHalCryptoKeyTypeEcdsaPub256 && pub_key->length == 65) {
        group = MBEDTLS_ECP_DP_SECP256R1;
    }
    if (group == MBEDTLS_ECP_DP_NONE) return VemoHalCryptoStatusInvalidParameter;
    uint8_t hash[32];
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    // SHA-256 is used for both curves; the last argument 0 picks SHA-256 rather than SHA-224.
    int ret = mbedtls_sha256_ret(input, input_length, hash, 0);
    if (ret == 0) ret = mbedtls_ecp_group_load(&ecdsa.grp, group);
    if (ret == 0) ret = mbedtls_ecp_point_read_binary(&ecdsa.grp, &ecdsa.Q, pub_key->data, pub_key->length);
    // Ok only when every step succeeded; a hash, group or point error gives Fail, the same as a
    // signature that does not match.
    if (ret == 0) ret = mbedtls_ecdsa_read_signature(&ecdsa, hash, sizeof(hash), signature, signature_length);
    mbedtls_ecdsa_free(&ecdsa);
    return ret == 0 ? VemoHalCryptoStatusOk : VemoHalCryptoStatusFail;
}

VemoHalCryptoStatus vemo_hal_crypto_gen_asymmetric_pub_key(const VemoHalCryptoKey* priv_key,
                                                           VemoHalCryptoKey** pub_key_out) {
    vemo_check(priv_key != nullptr);
    vemo_check(pub_key_out != nullptr);
    size_t bits = 0;
    if (!is_plain_ecc_private(priv_key, &bits)) return VemoHalCryptoStatusInvalidParameter;
    const bool p224 = bits == 224;
    // Allocated before any PSA work, so every failure below frees it.
    VemoHalCryptoKey* pub = vemo_hal_crypto_key_alloc(p224 ? VemoHalCryptoKeyTypeEcdsaPub224
                                                           : VemoHalCryptoKeyTypeEcdsaPub256);
    const size_t expected = p224 ? 57 : 65;
    // Set from the curve size up front; the export's own length is checked against it at 471.
    pub->length = static_cast<uint16_t>(expected);

    bool ok = false;
    psa_key_id_t id = 0;
    if (psa_ready() && psa_import_private(priv_key, bits, kUsagePublicKey, &id)) {
        size_t length = 0;
        const psa_status_t status =
            psa_export_public_key(id, pub->data, sizeof(pub->data), &length);
        if (status != PSA_SUCCESS) {
            vemo_log_print_format(VemoLogLevelError, TAG,
                                  "Exporting a Public Key from Private key Failed with error: %ld",
                                  static_cast<long>(status));
        } else {
            vemo_log_print_format(VemoLogLevelDebug, TAG,
                                  "Export Public Key from Private Key Success");
            vemo_check(length == expected);
            ok = true;
        }
        // The volatile PSA key is destroyed whether or not the export worked.
        psa_destroy(id);
    }
    if (!ok) {
        vemo_hal_crypto_key_free(pub);
        // A failed PSA init, import or export all give DriverError, never InvalidParameter.
        return VemoHalCryptoStatusDriverError;
    }
    *pub_key_out = pub;
    return VemoHalCryptoStatusOk;
}

VemoHalCryptoStatus vemo_hal_crypto_gen_csr_der_ecdsa256(const VemoHalCryptoKey* priv_key,
                                                         VemoHalCryptoKey** csr_der_key_out,
                                                         const char* subject_name) {
    vemo_check(priv_key != nullptr);
    vemo_check(csr_der_key_out != nullptr);
    vemo_check(subject_name != nullptr);
    size_t bits = 0;
    // A plain P-224 key is rejected here, because load_ec_key reads the scalar as P-256.
    if (!is_plain_ecc_private(priv_key, &bits) || bits != 256) {
        return VemoHalCryptoStatusInvalidParameter;
    }
    if (!vemo_hal_crypto_csr_subject_is_valid(subject_name)) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Malformed subject name for CSR: %s", subject_name);
        return VemoHalCryptoStatusInvalidParameter;
    }
    // The heap is relied on here as in vemo_hal_crypto_key_alloc, so the result is not checked for
    // null.
    auto* buffer = static_cast<unsigned char*>(malloc(kCsrBufferSize));
    mbedtls_x509write_csr writer;
    mbedtls_pk_context pk;
    mbedtls_x509write_csr_init(&writer);
    mbedtls_pk_init(&pk);
    // Stays DriverError unless the block that copies the request out is reached.
    VemoHalCryptoStatus result = VemoHalCryptoStatusDriverError;

    // The writer parses the subject again, this time into its own list, after the stricter checks
    // above.
    int ret = mbedtls_x509write_csr_set_subject_name(&writer, subject_name);
    if (ret != 0) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to set subject name for CSR: %d", ret);
        goto done;
    }
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Subject name set for CSR: %s", subject_name);
    mbedtls_x509write_csr_set_md_alg(&writer, MBEDTLS_MD_SHA256);
    ret = load_ec_key(&pk, priv_key);
    if (ret != 0) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to setup key context for CSR: %d", ret);
        goto done;
    }
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Key context setup for CSR");
    mbedtls_x509write_csr_set_key(&writer, &pk);
    // No random source: ECDSA is deterministic (RFC 6979), so a key always gives the same CSR.
    ret = mbedtls_x509write_csr_der(&writer, buffer, kCsrBufferSize, nullptr, nullptr);
    if (ret < 0) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to generate CSR DER: %d", ret);
        goto done;
    }
    // A 1000-byte request fits the 2048-byte buffer but not a key object, so it is refused with
    // DriverError.
    if (static_cast<size_t>(ret) > VEMO_HAL_CRYPTO_KEY_DATA_MAX) {
        vemo_log_print_format(VemoLogLevelError, TAG, "CSR of %d bytes does not fit a key object", ret);
        goto done;
    }
    {
        vemo_log_print_format(VemoLogLevelDebug, TAG, "CSR DER generated successfully");
        VemoHalCryptoKey* csr = vemo_hal_crypto_key_alloc(VemoHalCryptoKeyTypeCsrDerEcdsa256);
        // The writer fills the buffer from its end.
        memcpy(csr->data, buffer + kCsrBufferSize - ret, static_cast<size_t>(ret));
        csr->length = static_cast<uint16_t>(ret);
        *csr_der_key_out = csr;
        result = VemoHalCryptoStatusOk;
    }
// Every path from the writer and key setup on ends here, so the writer, the key context and the
// buffer are each released once.
done:
    mbedtls_x509write_csr_free(&writer);
    mbedtls_pk_free(&pk);
    free(buffer);
    return result;
}

}  // extern "C"
