// The M4's own hardware random generator: fast, never fails, does not wait for readiness.
// Serves the BLE identity key, the supervisor's health check and the Matter stack; key
// generation uses the NWP's generator instead (vemo_hal_crypto_gen_random_buf).
// Implemented by each board. Log tag "RNG".
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Enables the generator's bus clock.
void vemo_hal_random_init(void);
// Fills len bytes, one 32-bit read of the generator per 4 bytes. Threads and interrupts.
void vemo_hal_random_fill_buf(uint8_t* buf, uint32_t len);

#ifdef __cplusplus
}
#endif
