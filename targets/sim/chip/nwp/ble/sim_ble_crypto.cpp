// Security functions of the simulated BLE controller on the model's private Mbed TLS.
#include "sim_ble_crypto.h"

#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>

namespace simble {
namespace {

// in and out must be separate buffers; each caller here reverses into a local or a distinct array.
void reverse(const uint8_t* in, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// AES-128 with key and block most significant octet first.
void aes_msb(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    // A fresh context is set up and freed for each block, so calls share no cipher state.
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in, out);
    mbedtls_aes_free(&aes);
}

// CMAC keyed with a little-endian key over a most-significant-first message; LE result.
void cmac_le_key(const uint8_t key_le[16], const uint8_t* msg, size_t length, uint8_t out_le[16]) {
    // ble_aes_cmac wants the key most significant first, so the LE key is reversed on the way in,
    // and the MSB-first MAC is reversed on the way out.
    uint8_t key[16], mac[16];
    reverse(key_le, key, 16);
    ble_aes_cmac(key, msg, length, mac);
    reverse(mac, out_le, 16);
    mbedtls_platform_zeroize(key, sizeof(key));
}

// Appends an LE value to a most-significant-first message.
uint8_t* put_rev(uint8_t* p, const uint8_t* le, size_t n) {
    reverse(le, p, n);
    return p + n;
}

// Writes 7 octets: the type, then the 6 address octets most significant first.
uint8_t* put_addr(uint8_t* p, uint8_t type, const uint8_t addr[6]) {
    *p++ = type;
    return put_rev(p, addr, 6);
}

struct Group {
    mbedtls_ecp_group grp;
    bool ready = false;
};

// Loads the curve on the first call and keeps it for every later call; it is never freed.
mbedtls_ecp_group* p256() {
    static Group g;
    if (!g.ready) {
        mbedtls_ecp_group_init(&g.grp);
        mbedtls_ecp_group_load(&g.grp, MBEDTLS_ECP_DP_SECP256R1);
        g.ready = true;
    }
    return &g.grp;
}

// Point multiplication needs a random source only for its blinding, which changes nothing
// in the result; a fixed counter keeps runs deterministic.
int blinding(void* state, unsigned char* out, size_t length) {
    // Advances the state once for each output octet and takes its top 8 bits. Each caller starts
    // the state at 1, so every multiplication sees the same sequence.
    uint64_t* s = static_cast<uint64_t*>(state);
    for (size_t i = 0; i < length; ++i) {
        *s = *s * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = static_cast<uint8_t>(*s >> 56);
    }
    return 0;
}

// Splits the 64 LE octets into X and Y and reverses each for Mbed TLS, which reads big-endian; Z =
// 1 marks an affine point, and check_pubkey rejects points not on P-256, such as the all-zero
// point.
bool read_point(const uint8_t pub[64], mbedtls_ecp_point* q) {
    uint8_t x[32], y[32];
    reverse(pub, x, 32);
    reverse(pub + 32, y, 32);
    bool ok = mbedtls_mpi_read_binary(&q->X, x, 32) == 0 && mbedtls_mpi_read_binary(&q->Y, y, 32) == 0 &&
              mbedtls_mpi_lset(&q->Z, 1) == 0;
    return ok && mbedtls_ecp_check_pubkey(p256(), q) == 0;
}

// check_privkey rejects 0 and values not below the group order, such as 32 octets of FF.
bool read_private(const uint8_t priv[32], mbedtls_mpi* d) {
    uint8_t k[32];
    reverse(priv, k, 32);
    bool ok = mbedtls_mpi_read_binary(d, k, 32) == 0 && mbedtls_ecp_check_privkey(p256(), d) == 0;
    mbedtls_platform_zeroize(k, sizeof(k));
    return ok;
}

// write_binary pads to 32 big-endian octets, so short values still fill the output once reversed.
void write_le(const mbedtls_mpi* v, uint8_t out[32]) {
    uint8_t b[32];
    mbedtls_mpi_write_binary(v, b, 32);
    reverse(b, out, 32);
}

}  // namespace

// Works on reversed local copies, so in and out may be the same buffer, as ble_c1 relies on.
void ble_e(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    uint8_t k[16], p[16], c[16];
    reverse(key, k, 16);
    reverse(in, p, 16);
    aes_msb(k, p, c);
    reverse(c, out, 16);
    mbedtls_platform_zeroize(k, sizeof(k));
}

void ble_aes_cmac(const uint8_t key_msb[16], const uint8_t* msg, size_t length, uint8_t out_msb[16]) {
    // The cipher info names AES-128 as the block cipher that CMAC runs on.
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
    mbedtls_cipher_cmac(info, key_msb, 128, msg, length, out_msb);
}

// p1 and p2 are laid out least significant octet first, as ble_e takes them, so the field named
// last in the formula sits at index 0: iat at p1[0], pres in the top 7 octets.
void ble_c1(const uint8_t k[16], const uint8_t r[16], const uint8_t preq[7], const uint8_t pres[7],
            uint8_t iat, const uint8_t ia[6], uint8_t rat, const uint8_t ra[6], uint8_t out[16]) {
    // p1 = pres || preq || rat' || iat', p2 = padding || ia || ra (most significant first).
    uint8_t p1[16], p2[16] = {}, t[16];
    p1[0] = iat;
    p1[1] = rat;
    memcpy(p1 + 2, preq, 7);
    memcpy(p1 + 9, pres, 7);
    // ra takes octets 0 to 5 and ia 6 to 11; the top 4 octets remain the zero padding from the
    // initialiser.
    memcpy(p2, ra, 6);
    memcpy(p2 + 6, ia, 6);
    // t = e(k, e(k, r xor p1) xor p2); ble_e may write over its input, so t is reused throughout.
    for (int i = 0; i < 16; ++i) t[i] = r[i] ^ p1[i];
    ble_e(k, t, t);
    for (int i = 0; i < 16; ++i) t[i] ^= p2[i];
    ble_e(k, t, out);
}

void ble_s1(const uint8_t k[16], const uint8_t r1[16], const uint8_t r2[16], uint8_t out[16]) {
    // r' = the low 64 bits of r1 above the low 64 bits of r2.
    uint8_t r[16];
    // In LE order the low 8 octets of r2 go to the least significant half and those of r1 above
    // it.
    memcpy(r, r2, 8);
    memcpy(r + 8, r1, 8);
    ble_e(k, r, out);
}

// 65 octets = U (32) + V (32) + Z (1), most significant first, with the nonce x as the CMAC key.
void ble_f4(const uint8_t u[32], const uint8_t v[32], const uint8_t x[16], uint8_t z, uint8_t out[16]) {
    uint8_t m[65];
    uint8_t* p = put_rev(m, u, 32);
    p = put_rev(p, v, 32);
    *p = z;
    cmac_le_key(x, m, sizeof(m), out);
}

void ble_f5(const uint8_t w[32], const uint8_t n1[16], const uint8_t n2[16], uint8_t a1_type,
            const uint8_t a1[6], uint8_t a2_type, const uint8_t a2[6], uint8_t mac_key[16],
            uint8_t ltk[16]) {
    static const uint8_t kSalt[16] = {0x6c, 0x88, 0x83, 0x91, 0xaa, 0xf5, 0xa5, 0x38,
                                      0x60, 0x37, 0x0b, 0xdb, 0x5a, 0x60, 0x83, 0xbe};
    uint8_t wm[32], t[16];
    reverse(w, wm, 32);
    // The first CMAC turns the DH key into the key T for both outputs; W is reversed because the
    // message must be most significant first.
    ble_aes_cmac(kSalt, wm, 32, t);
    // Counter || keyID "btle" || N1 || N2 || A1 || A2 || Length 256
    uint8_t m[53];
    // 53 octets = counter 1 + keyID 4 + N1 16 + N2 16 + A1 7 + A2 7 + length 2. The counter is the
    // first octet, so the LTK pass only has to change m[0].
    m[0] = 0;
    m[1] = 0x62, m[2] = 0x74, m[3] = 0x6c, m[4] = 0x65;
    uint8_t* p = put_rev(m + 5, n1, 16);
    p = put_rev(p, n2, 16);
    p = put_addr(p, a1_type, a1);
    p = put_addr(p, a2_type, a2);
    // The length 256 in bits is 0x0100, most significant octet first.
    p[0] = 0x01, p[1] = 0x00;
    uint8_t out[16];
    ble_aes_cmac(t, m, sizeof(m), out);
    reverse(out, mac_key, 16);
    // Counter 0 gives MacKey and counter 1 gives the LTK, from the same T and the same message
    // otherwise.
    m[0] = 1;
    ble_aes_cmac(t, m, sizeof(m), out);
    reverse(out, ltk, 16);
    mbedtls_platform_zeroize(t, sizeof(t));
    mbedtls_platform_zeroize(wm, sizeof(wm));
    mbedtls_platform_zeroize(out, sizeof(out));
}

void ble_f6(const uint8_t w[16], const uint8_t n1[16], const uint8_t n2[16], const uint8_t r[16],
            const uint8_t iocap[3], uint8_t a1_type, const uint8_t a1[6], uint8_t a2_type,
            const uint8_t a2[6], uint8_t out[16]) {
    // 65 octets = N1, N2 and R (16 each) + IOcap 3 + A1 7 + A2 7, keyed by the MacKey w.
    uint8_t m[65];
    uint8_t* p = put_rev(m, n1, 16);
    p = put_rev(p, n2, 16);
    p = put_rev(p, r, 16);
    p = put_rev(p, iocap, 3);
    p = put_addr(p, a1_type, a1);
    put_addr(p, a2_type, a2);
    cmac_le_key(w, m, sizeof(m), out);
}

uint32_t ble_g2(const uint8_t u[32], const uint8_t v[32], const uint8_t x[16], const uint8_t y[16]) {
    // 80 octets = U 32 + V 32 + Y 16, keyed by x.
    uint8_t m[80], out[16];
    uint8_t* p = put_rev(m, u, 32);
    p = put_rev(p, v, 32);
    put_rev(p, y, 16);
    cmac_le_key(x, m, sizeof(m), out);
    // out is least significant first, so out[0..3] are the low 32 bits of the MAC.
    return static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 |
           static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3]) << 24;
}

void ble_ah(const uint8_t irk[16], const uint8_t r[3], uint8_t out[3]) {
    // r fills the low 3 octets of an otherwise zero block; the hash is the low 24 bits of the
    // cipher output.
    uint8_t block[16] = {}, e[16];
    memcpy(block, r, 3);
    ble_e(irk, block, e);
    memcpy(out, e, 3);
}

void ble_rpa_make(const uint8_t irk[16], const uint8_t prand[3], uint8_t addr[6]) {
    // prand[2] is the most significant octet; its top two bits become 01, so 0x30 becomes 0x70.
    uint8_t r[3] = {prand[0], prand[1], static_cast<uint8_t>((prand[2] & 0x3F) | 0x40)};
    ble_ah(irk, r, addr);
    // The hash takes the low 3 octets and prand the high 3, which is the split ble_rpa_resolves
    // checks.
    memcpy(addr + 3, r, 3);
}

bool ble_rpa_resolves(const uint8_t irk[16], const uint8_t addr[6]) {
    // Only addresses whose top two bits are 01 are tried, so a static random address (top bits 11)
    // never resolves.
    if (!ble_addr_is_rpa(addr)) return false;
    uint8_t hash[3];
    ble_ah(irk, addr + 3, hash);
    return memcmp(hash, addr, 3) == 0;
}

bool ble_p256_public(const uint8_t priv[32], uint8_t pub[64]) {
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    // Because the blinding state starts at 1 on every call, the result does not depend on earlier
    // calls.
    uint64_t state = 1;
    // The && stops before the multiplication if the key is out of range; pub is written only on
    // success.
    bool ok = read_private(priv, &d) && mbedtls_ecp_mul(p256(), &q, &d, &p256()->G, blinding, &state) == 0;
    if (ok) {
        write_le(&q.X, pub);
        write_le(&q.Y, pub + 32);
    }
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    return ok;
}

bool ble_p256_dhkey(const uint8_t priv[32], const uint8_t peer_pub[64], uint8_t dhkey[32]) {
    mbedtls_mpi d;
    mbedtls_ecp_point q, r;
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    mbedtls_ecp_point_init(&r);
    uint64_t state = 1;
    // The peer's point is validated before any multiplication on it.
    bool ok = read_private(priv, &d) && read_point(peer_pub, &q) &&
              mbedtls_ecp_mul(p256(), &r, &d, &q, blinding, &state) == 0;
    // The DH key is only the X coordinate of the shared point.
    if (ok) write_le(&r.X, dhkey);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_point_free(&r);
    return ok;
}

}  // namespace simble
