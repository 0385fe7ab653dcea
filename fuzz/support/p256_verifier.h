// The host's check of a P-256 signature over SHA-256, for fuzz targets: OpenSSL, so a
// signature made with Mbed TLS is checked by another implementation.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace p256_verifier {

// The public key is d * G for the big-endian private scalar d (32 bytes).
void set_private_scalar(const uint8_t scalar[32]);

// A DER-encoded signature of message under that key.
bool verifies(const uint8_t* message, size_t size, const uint8_t* signature, size_t length);

}  // namespace p256_verifier
