// Security functions of the simulated BLE controller: AES-128 (e), legacy pairing's c1 and
// s1, LE Secure Connections' f4, f5, f6 and g2, private-address hashing (ah), and P-256 key
// pairs with Diffie-Hellman. Runs on the NWP model's private Mbed TLS.
//
// Byte order: every value is least significant octet first, as it travels in SMP PDUs and
// as addresses are stored; the functions reverse internally where the cipher wants the
// most significant octet first.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace simble {

// e(key, plaintext): AES-128 of one block.
void ble_e(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
// AES-CMAC with a 128-bit key over a message given most significant octet first.
void ble_aes_cmac(const uint8_t key_msb[16], const uint8_t* msg, size_t length, uint8_t out_msb[16]);

// Legacy pairing confirm value. preq and pres are the 7-octet pairing request and response
// PDUs as sent; iat/rat are the initiator's and responder's address types (0 public, 1
// random); ia/ra the addresses.
void ble_c1(const uint8_t k[16], const uint8_t r[16], const uint8_t preq[7], const uint8_t pres[7],
            uint8_t iat, const uint8_t ia[6], uint8_t rat, const uint8_t ra[6], uint8_t out[16]);
// Legacy short-term key from the two random values.
void ble_s1(const uint8_t k[16], const uint8_t r1[16], const uint8_t r2[16], uint8_t out[16]);

// Secure Connections confirm value: u and v are public-key X coordinates, x a nonce, z 0.
void ble_f4(const uint8_t u[32], const uint8_t v[32], const uint8_t x[16], uint8_t z, uint8_t out[16]);
// Secure Connections key generation from the DH key: MacKey and LTK. a1/a2 are the
// initiator's and responder's addresses with their types.
void ble_f5(const uint8_t w[32], const uint8_t n1[16], const uint8_t n2[16], uint8_t a1_type,
            const uint8_t a1[6], uint8_t a2_type, const uint8_t a2[6], uint8_t mac_key[16],
            uint8_t ltk[16]);
// Secure Connections check value; iocap is the 3 octets {IO capability, OOB flag, AuthReq}.
void ble_f6(const uint8_t w[16], const uint8_t n1[16], const uint8_t n2[16], const uint8_t r[16],
            const uint8_t iocap[3], uint8_t a1_type, const uint8_t a1[6], uint8_t a2_type,
            const uint8_t a2[6], uint8_t out[16]);
// Numeric comparison value (the caller takes it modulo 10^6).
uint32_t ble_g2(const uint8_t u[32], const uint8_t v[32], const uint8_t x[16], const uint8_t y[16]);
// Private address hash: 24 bits of e(irk, r) for the 24-bit prand r.
void ble_ah(const uint8_t irk[16], const uint8_t r[3], uint8_t out[3]);

// A resolvable private address from an IRK and 3 random octets (the top two bits of the
// prand are set to 01 here); and whether an address resolves under an IRK.
void ble_rpa_make(const uint8_t irk[16], const uint8_t prand[3], uint8_t addr[6]);
bool ble_rpa_resolves(const uint8_t irk[16], const uint8_t addr[6]);
inline bool ble_addr_is_rpa(const uint8_t addr[6]) { return (addr[5] & 0xC0) == 0x40; }

// P-256. A private key is 32 octets, a public key X then Y (32 octets each), all least
// significant octet first like on the air.
// Public key of a private key; false when the private key is out of range.
bool ble_p256_public(const uint8_t priv[32], uint8_t pub[64]);
// DH key of our private key and the peer's public key; false when the peer's point is not
// on the curve (a peer must never make us compute on an invalid point).
bool ble_p256_dhkey(const uint8_t priv[32], const uint8_t peer_pub[64], uint8_t dhkey[32]);

}  // namespace simble
