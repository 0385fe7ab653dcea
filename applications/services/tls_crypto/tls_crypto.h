// TLS signing for the host: service entry point (not built yet).
#pragma once

#include <stdint.h>

extern "C" int32_t tls_crypto_srv(void* context);
