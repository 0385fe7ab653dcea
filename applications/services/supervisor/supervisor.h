// Supervisor ("Supervisor"): polls health checks once a second and stops the system when
// failures pile up faster than a 10 s cool-down clears them. One check: the device's TLS key
// can still sign.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Service entry (thread "Supervisor"); never returns.
int32_t supervisor_srv(void* context);
// True when key main/EcdsaPriv256/17 signs 256 random bytes, or when there is no such key.
bool supervisor_is_tls_crypto_healthy(void);

#ifdef __cplusplus
}
#endif
