// AES key wrap (RFC 3394) for the simulated NWP's key-wrapping service: deterministic, and its
// 8-byte integrity check makes an unwrap under any other key-encryption key fail.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Wraps length bytes (a multiple of 8, at least 16) into length + 8 bytes of out.
bool sim_key_wrap(const uint8_t kek[32], const uint8_t* in, size_t length, uint8_t* out);
// Unwraps length bytes (a multiple of 8, at least 24) into length - 8 bytes of out; false
// (out cleared) when the integrity check fails.
bool sim_key_unwrap(const uint8_t kek[32], const uint8_t* in, size_t length, uint8_t* out);
