// TLS signing for the host: the service "TlsCryptoSrv" answers certificate and signing
// requests on Intercom channel 7 with the device's keys from the key store.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Service entry (thread "TlsCryptoSrv"); never returns.
int32_t tls_crypto_srv(void* context);

#ifdef __cplusplus
}
#endif
