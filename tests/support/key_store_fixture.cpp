// Helpers for tests of the key services.
#include "support/key_store_fixture.h"

#include <gtest/gtest.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/sha256.h>

#include <services/nvm/nvm.h>
#include <vemo/core/record.h>
#include <vemo/hal/vemo_hal_memory.h>
#include <wiseconnect/sl_si91x_flash.h>

#include <algorithm>

namespace {

// Only its address is used: it is the data the "wifi" record is created with.
int wifi_record_data;

}  // namespace

// The record is created before the start hook runs, so the hook finds "wifi" already present, as
// at boot.
void key_fixture_start_settings_store() {
    vemo_record_create("wifi", &wifi_record_data);
    nvm_on_system_start();
}

// A failed ASSERT returns from this void helper before anything is stored; a failed write is only
// an EXPECT, so the key is still freed.
void key_fixture_store(VemoHalCryptoPartition partition, VemoHalCryptoKeyType type, uint32_t id,
                       const KeyBytes& bytes, bool wrap) {
    VemoHalCryptoKey* key = nullptr;
    ASSERT_EQ(vemo_hal_crypto_key_init_raw(&key, type, bytes.data(), bytes.size()), VemoHalCryptoStatusOk);
    if (wrap) {
        VemoHalCryptoKey* wrapped = nullptr;
        // The plain key is freed as soon as it is wrapped, so only the wrapped form goes to
        // storage.
        ASSERT_EQ(vemo_hal_crypto_wrap_key(key, &wrapped), VemoHalCryptoStatusOk);
        vemo_hal_crypto_key_free(key);
        key = wrapped;
    }
    EXPECT_EQ(vemo_hal_crypto_storage_write_ex(key, partition, id, nullptr), VemoHalCryptoStatusOk)
        << "type " << type << " id " << id;
    vemo_hal_crypto_key_free(key);
}

// The private scalar is copied out before the key object is freed, and those bytes are stored
// through key_fixture_store. A null public_point skips copying the public key, which is freed
// either way.
KeyBytes key_fixture_store_p256(uint32_t id, bool wrap, KeyBytes* public_point) {
    VemoHalCryptoKey* priv = nullptr;
    EXPECT_EQ(vemo_hal_crypto_gen_random_key(&priv, VemoHalCryptoKeyTypeEcdsaPriv256), VemoHalCryptoStatusOk);
    KeyBytes plain(priv->data, priv->data + priv->length);
    VemoHalCryptoKey* pub = nullptr;
    EXPECT_EQ(vemo_hal_crypto_gen_asymmetric_pub_key(priv, &pub), VemoHalCryptoStatusOk);
    if (public_point) public_point->assign(pub->data, pub->data + pub->length);
    vemo_hal_crypto_key_free(pub);
    vemo_hal_crypto_key_free(priv);
    key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPriv256, id, plain, wrap);
    return plain;
}

KeyBytes key_fixture_read(VemoHalCryptoPartition partition, VemoHalCryptoKeyType type, uint32_t id) {
    VemoHalCryptoKey* key = nullptr;
    // Any status other than Ok returns an empty vector, so an absent key and an unreadable one
    // look the same to callers.
    if (vemo_hal_crypto_storage_read(&key, partition, type, id) != VemoHalCryptoStatusOk) return {};
    KeyBytes bytes(key->data, key->data + key->length);
    vemo_hal_crypto_key_free(key);
    return bytes;
}

bool key_fixture_verifies(const KeyBytes& public_point, const KeyBytes& message,
                          const KeyBytes& signature) {
    mbedtls_ecdsa_context ctx;
    mbedtls_ecdsa_init(&ctx);
    uint8_t digest[32];
    // The final 0 selects SHA-256 rather than SHA-224.
    mbedtls_sha256_ret(message.data(), message.size(), digest, 0);
    // Short-circuit evaluation: a failed curve load or point parse skips the signature check and
    // yields false; the context is freed on every path.
    const bool ok =
        mbedtls_ecp_group_load(&ctx.grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
        mbedtls_ecp_point_read_binary(&ctx.grp, &ctx.Q, public_point.data(), public_point.size()) == 0 &&
        mbedtls_ecdsa_read_signature(&ctx, digest, sizeof(digest), signature.data(), signature.size()) == 0;
    mbedtls_ecdsa_free(&ctx);
    return ok;
}

namespace {
// Byte by byte, outside AddressSanitizer's view: the sanitizer build poisons the heap's free
// blocks, and the scan must read them too.
__attribute__((no_sanitize("address"))) void copy_raw(uint8_t* to, const uint8_t* from, size_t n) {
    const volatile uint8_t* source = from;
    for (size_t i = 0; i < n; ++i) to[i] = source[i];
}
}  // namespace

size_t key_fixture_heap_count(const KeyBytes& needle) {
    // Region 0 is taken as the heap. It is copied out first, so the search runs over a snapshot
    // and not over live memory.
    const VemoHalMemoryRegion* heap = vemo_hal_memory_get_region(0);
    std::vector<uint8_t> copy(heap->size_bytes);
    copy_raw(copy.data(), static_cast<const uint8_t*>(heap->start), copy.size());
    const uint8_t* begin = copy.data();
    const uint8_t* end = begin + copy.size();
    size_t count = 0;
    // The search restarts one byte after each hit, so overlapping matches all count. Example:
    // needle {1, 1} in {1, 1, 1} counts 2.
    for (const uint8_t* at = begin;; ++at) {
        at = std::search(at, end, needle.begin(), needle.end());
        if (at == end) return count;
        ++count;
    }
}

KeyBytes key_fixture_flash(uint32_t address, size_t size) {
    KeyBytes bytes(size);
    // The flash read command is expected to return 0 on success.
    EXPECT_EQ(sl_si91x_command_to_read_common_flash(address, size, bytes.data()), 0u);
    return bytes;
}
