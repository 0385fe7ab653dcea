// IEEE 802.3 CRC-32, as used by the Intercom frames and the key store.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Continues a CRC-32 from crc (0 to start) over size bytes. Chainable: feeding data in pieces
// gives the same result as one call over all of it.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

#ifdef __cplusplus
}
#endif
