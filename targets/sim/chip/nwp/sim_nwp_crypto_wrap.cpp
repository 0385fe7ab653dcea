// AES-256 key wrap on Mbed TLS's block cipher.
#include "sim_nwp_crypto_wrap.h"

#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>

namespace {

// Starting value of the 8-byte check block; wrapping begins from it, and unwrap succeeds only if
// the block comes back to exactly these bytes.
constexpr uint8_t kCheck[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

// XORs t into a as a big-endian 64-bit number, so a counter below 256 changes only a[7]; for
// example, t = 12 flips a[7] by 0x0C.
void xor_step(uint8_t a[8], uint64_t t) {
    for (int i = 7; i >= 0; --i, t >>= 8) a[i] ^= static_cast<uint8_t>(t);
}

}  // namespace

bool sim_key_wrap(const uint8_t kek[32], const uint8_t* in, size_t length, uint8_t* out) {
    // Key material must be whole 8-byte blocks and at least two of them, so 16 bytes is the
    // smallest input.
    if (length % 8 != 0 || length < 16) return false;
    const size_t n = length / 8;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = mbedtls_aes_setkey_enc(&aes, kek, 256);
    uint8_t a[8];
    uint8_t block[16];
    memcpy(a, kCheck, 8);
    // memmove rather than memcpy, so in may overlap out; the first 8 bytes of out are left for the
    // check block.
    memmove(out + 8, in, length);
    // Six passes over the n blocks, with a counter of n*j+i that runs from 1 to 6n; for n = 2 it
    // goes 1 to 12. A failed setkey or encrypt stops both loops at once.
    for (uint64_t j = 0; rc == 0 && j < 6; ++j) {
        for (size_t i = 1; rc == 0 && i <= n; ++i) {
            uint8_t* r = out + 8 * i;
            memcpy(block, a, 8);
            memcpy(block + 8, r, 8);
            rc = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, block, block);
            memcpy(a, block, 8);
            // The counter is mixed into the check block after each encryption; unwrap removes it
            // before each decryption.
            xor_step(a, n * j + i);
            memcpy(r, block + 8, 8);
        }
    }
    // The final check block becomes the first 8 bytes of the output, so out holds length + 8
    // bytes.
    memcpy(out, a, 8);
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(block, sizeof(block));
    // On an AES failure the partly wrapped output is wiped rather than returned.
    if (rc != 0) mbedtls_platform_zeroize(out, length + 8);
    return rc == 0;
}

bool sim_key_unwrap(const uint8_t kek[32], const uint8_t* in, size_t length, uint8_t* out) {
    // The smallest wrapped input is 24 bytes: the check block plus two key blocks.
    if (length % 8 != 0 || length < 24) return false;
    // The number of key blocks, without the check block; for example, 40 wrapped bytes give n = 4
    // and 32 bytes of output.
    const size_t n = length / 8 - 1;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = mbedtls_aes_setkey_dec(&aes, kek, 256);
    uint8_t a[8];
    uint8_t block[16];
    memcpy(a, in, 8);
    // out has no check-block slot, so the key blocks start at offset 0, and memmove lets in and
    // out overlap.
    memmove(out, in + 8, length - 8);
    // Runs the wrap in reverse: passes 5 down to 0 and blocks n down to 1, so each counter value
    // matches the one used when wrapping.
    for (uint64_t j = 6; rc == 0 && j-- > 0;) {
        for (size_t i = n; rc == 0 && i >= 1; --i) {
            // Block i sits at out + 8*(i-1) here, while wrap placed it at out + 8*i.
            uint8_t* r = out + 8 * (i - 1);
            xor_step(a, n * j + i);
            memcpy(block, a, 8);
            memcpy(block + 8, r, 8);
            rc = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, block, block);
            memcpy(a, block, 8);
            memcpy(r, block + 8, 8);
        }
    }
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(block, sizeof(block));
    // Compared in full whatever the first difference, so the time says nothing.
    uint8_t diff = 0;
    for (int i = 0; i < 8; ++i) diff |= a[i] ^ kCheck[i];
    const bool ok = rc == 0 && diff == 0;
    // Both an AES failure and a check mismatch wipe the recovered bytes, so the caller never sees
    // a wrong-key result.
    if (!ok) mbedtls_platform_zeroize(out, length - 8);
    return ok;
}
