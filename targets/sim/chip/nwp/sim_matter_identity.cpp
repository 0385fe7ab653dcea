// Matter development identity from a seed (see the header): keys from the seed, certificates
// written as DER by hand and signed deterministically, so a seed always gives the same device.
#include "sim_matter_identity.h"

#include <string.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <vemo/hal/vemo_hal_crypto_storage.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A 64-bit generator whose output depends only on state, so every key, serial and signature drawn
// from one instance is fixed by its starting seed.
struct SplitMix {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Writes each 64-bit word low byte first and cuts the last word short: 20 bytes take three
    // words, using 4 bytes of the third.
    void fill(uint8_t* out, size_t size) {
        for (size_t i = 0; i < size; i += 8) {
            uint64_t word = next();
            for (size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = uint8_t(word >> (8 * b));
        }
    }
};

// Fits SplitMix to the mbedtls random-callback shape; it always reports success, and its bytes
// depend only on the generator state.
int seeded_random(void* context, unsigned char* out, size_t size) {
    static_cast<SplitMix*>(context)->fill(out, size);
    return 0;
}

// DER element with a definite length: short form below 128, 0x81 plus one byte up to 255, 0x82
// plus two bytes beyond; 200 content bytes give tag, 81, C8.
Bytes der(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, uint8_t(n)});
    } else {
        out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes seq(std::initializer_list<Bytes> parts) { return der(0x30, cat(parts)); }

// Big-endian unsigned value as a DER INTEGER: leading zero bytes are dropped, keeping at least
// one, and a zero goes back in front when the top bit is set so the value reads positive; 00 9A
// followed by 30 bytes becomes 00 9A and those 30 bytes.
Bytes unsigned_integer(const uint8_t* bytes, size_t size) {
    while (size > 1 && bytes[0] == 0) ++bytes, --size;
    Bytes content;
    if (bytes[0] & 0x80) content.push_back(0);
    content.insert(content.end(), bytes, bytes + size);
    return der(0x02, content);
}

// Each constant is a complete OBJECT IDENTIFIER element, tag and length included, so it is joined
// in as is.
const Bytes kEcdsaSha256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const Bytes kEcPublicKey = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes kPrime256v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kCommonName = {0x06, 0x03, 0x55, 0x04, 0x03};
const Bytes kMatterVid = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x02, 0x01};
const Bytes kMatterPid = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x02, 0x02};

// Text defaults to UTF8String (0x0C); the validity times pass 0x17 and 0x18 for UTCTime and
// GeneralizedTime.
Bytes text(const std::string& s, uint8_t tag = 0x0C) { return der(tag, Bytes(s.begin(), s.end())); }

// Four upper-case hex digits, zero-padded: 0xFFF1 gives FFF1; the buffer holds them plus the
// terminator.
std::string hex4(uint16_t v) {
    char b[5];
    snprintf(b, sizeof(b), "%04X", v);
    return b;
}

// Name: CN, then the Matter vendor and product attributes when given (0: absent).
Bytes name(const std::string& cn, uint16_t vid, uint16_t pid) {
    // Each attribute sits in its own SET (0x31), so the name is a SEQUENCE of one to three
    // single-attribute sets in CN, vendor, product order.
    Bytes rdns = der(0x31, seq({kCommonName, text(cn)}));
    if (vid != 0) rdns = cat({rdns, der(0x31, seq({kMatterVid, text(hex4(vid))}))});
    if (pid != 0) rdns = cat({rdns, der(0x31, seq({kMatterPid, text(hex4(pid))}))});
    return der(0x30, rdns);
}

// SHA-1 over the whole 65-byte point, used for both subject and authority key identifiers, so a
// child's authority ID equals its issuer's subject ID.
Bytes key_id(const Bytes& public_point) {
    uint8_t digest[20];
    mbedtls_sha1_ret(public_point.data(), public_point.size(), digest);
    return Bytes(digest, digest + 20);
}

// The critical BOOLEAN is written only when true, as DER leaves out a default-false field; the
// value goes inside an OCTET STRING.
Bytes extension(const Bytes& oid, bool critical, const Bytes& value) {
    Bytes parts = oid;
    if (critical) parts = cat({parts, Bytes{0x01, 0x01, 0xFF}});
    return seq({parts, der(0x04, value)});
}

// One P-256 key: the mbedtls objects are set up in the constructor and freed in the destructor,
// and make fills the byte forms.
struct Key {
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    Bytes point;    // 65 bytes
    Bytes scalar;   // 32 bytes
    Key() {
        mbedtls_ecp_group_init(&group);
        mbedtls_mpi_init(&d);
        mbedtls_ecp_point_init(&q);
    }
    ~Key() {
        mbedtls_ecp_group_free(&group);
        mbedtls_mpi_free(&d);
        mbedtls_ecp_point_free(&q);
    }
    // Draws 40 bytes, more than the order's 32, and reduces them mod N for the private scalar; a
    // zero result fails instead of redrawing. The same generator blinds the point multiplication,
    // so it is advanced further.
    bool make(SplitMix& random) {
        if (mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) != 0) return false;
        uint8_t bytes[40];
        random.fill(bytes, sizeof(bytes));
        mbedtls_mpi wide;
        mbedtls_mpi_init(&wide);
        bool ok = mbedtls_mpi_read_binary(&wide, bytes, sizeof(bytes)) == 0 &&
                  mbedtls_mpi_mod_mpi(&d, &wide, &group.N) == 0 && mbedtls_mpi_cmp_int(&d, 0) != 0 &&
                  mbedtls_ecp_mul(&group, &q, &d, &group.G, seeded_random, &random) == 0;
        mbedtls_mpi_free(&wide);
        if (!ok) return false;
        point.resize(65);
        size_t written = 0;
        scalar.resize(32);
        // The point must come out as exactly 65 uncompressed bytes and the scalar as 32 big-endian
        // bytes.
        return mbedtls_ecp_point_write_binary(&group, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &written, point.data(), 65) == 0 &&
               written == 65 && mbedtls_mpi_write_binary(&d, scalar.data(), 32) == 0;
    }
    // Signs the SHA-256 hash deterministically, so the nonce follows from key and hash and random
    // only blinds; r and s are padded to 32 bytes and encoded as a SEQUENCE of two INTEGERs, and
    // signature is left untouched on failure.
    bool sign(const Bytes& message, SplitMix& random, Bytes* signature) {
        uint8_t hash[32];
        mbedtls_sha256_ret(message.data(), message.size(), hash, 0);
        mbedtls_mpi r, s;
        mbedtls_mpi_init(&r);
        mbedtls_mpi_init(&s);
        bool ok = mbedtls_ecdsa_sign_det_ext(&group, &r, &s, &d, hash, sizeof(hash), MBEDTLS_MD_SHA256, seeded_random,
                                             &random) == 0;
        uint8_t rb[32], sb[32];
        ok = ok && mbedtls_mpi_write_binary(&r, rb, 32) == 0 && mbedtls_mpi_write_binary(&s, sb, 32) == 0;
        mbedtls_mpi_free(&r);
        mbedtls_mpi_free(&s);
        if (ok) *signature = seq({unsigned_integer(rb, 32), unsigned_integer(sb, 32)});
        return ok;
    }
};

enum class Role { kRoot, kIntermediate, kLeaf };

// subject_key gives the public key and subject key ID, issuer_key_public the authority key ID, and
// issuer_key signs; for the root all three are the same key.
bool certificate(Role role, uint64_t serial, const Bytes& issuer, const Bytes& subject, const Key& subject_key,
                 const Key& issuer_key_public, Key& issuer_key, SplitMix& random, Bytes* out) {
    uint8_t serial_bytes[8];
    // The serial goes in big-endian with its top bit cleared so the 8-byte INTEGER stays positive:
    // a serial starting 0xFF starts 0x7F.
    for (int i = 0; i < 8; ++i) serial_bytes[i] = uint8_t(serial >> (56 - 8 * i));
    serial_bytes[0] &= 0x7F;
    Bytes validity = seq({text("240101000000Z", 0x17), text("99991231235959Z", 0x18)});
    // The public key's BIT STRING opens with a zero unused-bits byte before the 65-byte point.
    Bytes spki = seq({seq({kEcPublicKey, kPrime256v1}), der(0x03, cat({Bytes{0x00}, subject_key.point}))});
    // CAs get BOOLEAN true and an INTEGER, 1 for the root and 0 for the intermediate; the leaf
    // gets an empty SEQUENCE.
    Bytes basic = role == Role::kLeaf ? seq({})
                  : role == Role::kIntermediate ? seq({Bytes{0x01, 0x01, 0xFF}, Bytes{0x02, 0x01, 0x00}})
                                                : seq({Bytes{0x01, 0x01, 0xFF}, Bytes{0x02, 0x01, 0x01}});
    // keyUsage: digitalSignature for the DAC; keyCertSign and cRLSign for the CAs.
    Bytes usage = role == Role::kLeaf ? Bytes{0x03, 0x02, 0x07, 0x80} : Bytes{0x03, 0x02, 0x01, 0x06};
    Bytes extensions = seq({
        extension({0x06, 0x03, 0x55, 0x1D, 0x13}, true, basic),
        extension({0x06, 0x03, 0x55, 0x1D, 0x0F}, true, usage),
        extension({0x06, 0x03, 0x55, 0x1D, 0x0E}, false, der(0x04, key_id(subject_key.point))),
        extension({0x06, 0x03, 0x55, 0x1D, 0x23}, false, seq({der(0x80, key_id(issuer_key_public.point))})),
    });
    // Version element [0] holds INTEGER 2; the signature algorithm appears inside the signed part
    // and again after it, and the signature's BIT STRING has a zero unused-bits byte.
    Bytes tbs = seq({der(0xA0, Bytes{0x02, 0x01, 0x02}), unsigned_integer(serial_bytes, 8), seq({kEcdsaSha256}), issuer,
                     validity, subject, spki, der(0xA3, extensions)});
    Bytes signature;
    if (!issuer_key.sign(tbs, random, &signature)) return false;
    *out = seq({tbs, seq({kEcdsaSha256}), der(0x03, cat({Bytes{0x00}, signature}))});
    return true;
}

// Appends the header then the data; every other header field is set before the CRC is taken from
// the header and data, and the header is copied byte for byte in host layout.
void append_slot(Bytes& out, VemoHalCryptoKeyType type, uint32_t id, const Bytes& data) {
    VemoHalCryptoKeySlotHeader header;
    header.magic_number = VEMO_HAL_CRYPTO_KEY_SLOT_MAGIC;
    header.reserved = 0xFFFF;
    header.size = uint16_t(data.size());
    header.type = uint32_t(type);
    header.flags = 0;
    header.id = id;
    header.reserved1 = 0xFFFFFFFF;
    header.crc32 = vemo_hal_crypto_storage_slot_crc(&header, data.data());
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&header);
    out.insert(out.end(), raw, raw + sizeof(header));
    out.insert(out.end(), data.begin(), data.end());
}

// Little-endian in size bytes: 1000 in 4 gives E8 03 00 00.
Bytes le(uint64_t value, size_t size) {
    Bytes out;
    for (size_t i = 0; i < size; ++i) out.push_back(uint8_t(value >> (8 * i)));
    return out;
}

Bytes zstring(const std::string& s) {
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

// Accepts 1 to 99999998 except the listed values.
bool valid_passcode(uint32_t p) {
    static const uint32_t kInvalid[] = {0, 11111111, 22222222, 33333333, 44444444, 55555555,
                                        66666666, 77777777, 88888888, 99999999, 12345678, 87654321};
    for (uint32_t bad : kInvalid) {
        if (p == bad) return false;
    }
    return p >= 1 && p <= 99999998;
}

}  // namespace

bool sim_matter_spake2p_verifier(uint32_t passcode, const std::vector<uint8_t>& salt, uint32_t iterations,
                                 std::vector<uint8_t>* out) {
    uint8_t ws[80];
    // The passcode enters PBKDF2 as 4 little-endian bytes; the 80-byte output splits into two
    // 40-byte halves for w0 and w1.
    uint8_t password[4] = {uint8_t(passcode), uint8_t(passcode >> 8), uint8_t(passcode >> 16), uint8_t(passcode >> 24)};
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // The last setup argument 1 requests HMAC, which PBKDF2 needs.
    bool ok = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) == 0 &&
              mbedtls_pkcs5_pbkdf2_hmac(&md, password, 4, salt.data(), salt.size(), iterations, sizeof(ws), ws) == 0;
    mbedtls_md_free(&md);
    if (!ok) return false;
    mbedtls_ecp_group group;
    mbedtls_mpi w0s, w1s, w0, w1;
    mbedtls_ecp_point L;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&w0s);
    mbedtls_mpi_init(&w1s);
    mbedtls_mpi_init(&w0);
    mbedtls_mpi_init(&w1);
    mbedtls_ecp_point_init(&L);
    // Blinding random seeded from the passcode keeps the result free of outside randomness.
    SplitMix blind{passcode};
    uint8_t w0_bytes[32], L_bytes[65];
    size_t written = 0;
    // Each half is reduced mod the group order N into w0 and w1, and L = w1·G; only w0 and L are
    // written out.
    ok = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 && mbedtls_mpi_read_binary(&w0s, ws, 40) == 0 &&
         mbedtls_mpi_read_binary(&w1s, ws + 40, 40) == 0 && mbedtls_mpi_mod_mpi(&w0, &w0s, &group.N) == 0 &&
         mbedtls_mpi_mod_mpi(&w1, &w1s, &group.N) == 0 &&
         mbedtls_ecp_mul(&group, &L, &w1, &group.G, seeded_random, &blind) == 0 &&
         mbedtls_mpi_write_binary(&w0, w0_bytes, 32) == 0 &&
         mbedtls_ecp_point_write_binary(&group, &L, MBEDTLS_ECP_PF_UNCOMPRESSED, &written, L_bytes, 65) == 0;
    mbedtls_ecp_group_free(&group);
    mbedtls_mpi_free(&w0s);
    mbedtls_mpi_free(&w1s);
    mbedtls_mpi_free(&w0);
    mbedtls_mpi_free(&w1);
    mbedtls_ecp_point_free(&L);
    if (!ok) return false;
    // The result is 97 bytes: w0 (32) then L (65).
    out->assign(w0_bytes, w0_bytes + 32);
    out->insert(out->end(), L_bytes, L_bytes + 65);
    return true;
}

bool sim_matter_identity_make(uint64_t seed, SimMatterIdentity* out, std::string* error) {
    // The whole identity comes from this one stream, so the order of draws below fixes the result
    // for a seed; adding or moving a draw changes every later value.
    SplitMix random{seed ^ 0x4D41545445524944ull};
    SimMatterIdentity id;
    do {
        // 1 + next % 99999998 lies in 1..99999998, so the loop redraws only for the excluded
        // values.
        id.passcode = uint32_t(1 + random.next() % 99999998);
    } while (!valid_passcode(id.passcode));
    // The discriminator is the low 12 bits, 0 to 4095.
    id.discriminator = uint16_t(random.next() & 0xFFF);
    id.salt.resize(16);
    random.fill(id.salt.data(), id.salt.size());
    Key paa, pai, dac;
    // Keys are made in order PAA, PAI, DAC, then the verifier; a failure stops the chain, but the
    // names are still built.
    bool ok = paa.make(random) && pai.make(random) && dac.make(random) &&
              sim_matter_spake2p_verifier(id.passcode, id.salt, id.iterations, &id.verifier);
    Bytes paa_name = name("Varo Sim Matter Dev PAA", id.vendor_id, 0);
    Bytes pai_name = name("Varo Sim Matter Dev PAI", id.vendor_id, 0);
    char dac_cn[48];
    // The DAC's common name carries the seed as 16 hex digits, so each seed's DAC name differs.
    snprintf(dac_cn, sizeof(dac_cn), "Varo Sim Matter Dev DAC %016llX", (unsigned long long)seed);
    Bytes dac_name = name(dac_cn, id.vendor_id, id.product_id);
    // The root is signed by its own PAA key, the PAI is issued and signed by the PAA, and the DAC
    // by the PAI; only the DAC name carries the product ID.
    ok = ok && certificate(Role::kRoot, random.next(), paa_name, paa_name, paa, paa, paa, random, &id.paa_der) &&
         certificate(Role::kIntermediate, random.next(), paa_name, pai_name, pai, paa, paa, random, &id.pai_der) &&
         certificate(Role::kLeaf, random.next(), pai_name, dac_name, dac, pai, pai, random, &id.dac_der);
    if (!ok) {
        if (error != nullptr) *error = "matter identity: key or certificate generation failed";
        return false;
    }
    // The private key is copied and *out written only after every step succeeded; on failure *out
    // is unchanged.
    id.dac_private_key = dac.scalar;
    *out = id;
    return true;
}

// Slots are appended back to back: the DAC key, DAC and PAI certificates for attestation, the
// setup values, then device information; the PAA certificate is not stored, and numbers go in
// little-endian at their field widths.
std::vector<uint8_t> sim_matter_identity_slots(const SimMatterIdentity& id) {
    Bytes out;
    append_slot(out, VemoHalCryptoKeyTypeMatterAttestation, 0, id.dac_private_key);
    append_slot(out, VemoHalCryptoKeyTypeMatterAttestation, 1, id.dac_der);
    append_slot(out, VemoHalCryptoKeyTypeMatterAttestation, 2, id.pai_der);
    append_slot(out, VemoHalCryptoKeyTypeMatterSetup, 0, id.salt);
    append_slot(out, VemoHalCryptoKeyTypeMatterSetup, 1, id.verifier);
    append_slot(out, VemoHalCryptoKeyTypeMatterSetup, 2, le(id.iterations, 4));
    append_slot(out, VemoHalCryptoKeyTypeMatterSetup, 3, le(id.discriminator, 2));
    append_slot(out, VemoHalCryptoKeyTypeMatterSetup, 4, le(id.passcode, 4));
    append_slot(out, VemoHalCryptoKeyTypeMatterDeviceInfo, 0, le(id.vendor_id, 2));
    append_slot(out, VemoHalCryptoKeyTypeMatterDeviceInfo, 1, le(id.product_id, 2));
    append_slot(out, VemoHalCryptoKeyTypeMatterDeviceInfo, 2, zstring("Varo"));
    append_slot(out, VemoHalCryptoKeyTypeMatterDeviceInfo, 3, zstring("Varo Bar 917 Light"));
    append_slot(out, VemoHalCryptoKeyTypeMatterDeviceInfo, 7, zstring("SIM-0001"));
    append_slot(out, VemoHalCryptoKeyTypeMatterDeviceInfo, 8, Bytes{0xEA, 0x07, 12, 17});
    return out;
}
