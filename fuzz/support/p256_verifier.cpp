/*
 * Derives a P-256 public key from a private scalar with OpenSSL and checks SHA-256 ECDSA
 * signatures against it. set_private_scalar must run before verifies, and each call replaces the
 * single stored key. Any OpenSSL setup failure aborts the process with a message rather than
 * returning.
 */
#include "support/p256_verifier.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <stdio.h>
#include <stdlib.h>

namespace p256_verifier {
namespace {

// The one key shared by both calls; it stays null until set_private_scalar succeeds.
EVP_PKEY* public_key = nullptr;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "p256_verifier: %s\n", what);
    abort();
}

}  // namespace

void set_private_scalar(const uint8_t scalar[32]) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* d = BN_bin2bn(scalar, 32, nullptr);
    EC_POINT* q = group && d ? EC_POINT_new(group) : nullptr;
    uint8_t point[65];
    // EC_POINT_mul with only the scalar computes d times G. point2oct must then return exactly 65
    // bytes, the uncompressed form of 0x04 followed by 32-byte x and y.
    if (!q || !EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) ||
        EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, point, sizeof(point), nullptr) !=
            sizeof(point)) {
        fail("cannot derive the public point");
    }
    EC_POINT_free(q);
    BN_free(d);
    EC_GROUP_free(group);

    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point));
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // The previous key is freed and nulled before EVP_PKEY_fromdata writes a new one into
    // public_key.
    EVP_PKEY_free(public_key);
    public_key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &public_key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        fail("cannot make the public key");
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
}

bool verifies(const uint8_t* message, size_t size, const uint8_t* signature, size_t length) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, public_key) != 1) {
        fail("cannot start a verification");
    }
    // Any result other than 1 counts as a failed check, including a malformed DER signature, so
    // bad input returns false instead of aborting.
    const bool good = EVP_DigestVerify(ctx, signature, length, message, size) == 1;
    EVP_MD_CTX_free(ctx);
    return good;
}

}  // namespace p256_verifier
