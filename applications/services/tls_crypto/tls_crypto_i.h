// Inside the TLS signing service: its object and steps, for the service and its tests.
#pragma once

#include <services/intercom/intercom.h>
#include <stddef.h>
#include <stdint.h>
#include <vemo/core/event_loop.h>

#include "tls_crypto.h"
#include "tls_crypto_messages.h"

#define TLS_CRYPTO_TAG "TlsCrypto"

typedef enum {
    TlsCryptoCustomEventRequest = 1,
} TlsCryptoCustomEvent;

typedef struct {
    VemoEventLoop* event_loop;
    IntercomChannel* intercom_ch;
    // Written by the receive thread, taken by the service under a critical section.
    TlsCryptoRequest request;
    bool request_pending;
    TlsCryptoResponse response;
    // The request being served: the receive thread may overwrite `request` meanwhile.
    TlsCryptoRequest working;
} TlsCrypto;

typedef TlsCryptoStatus (*TlsCryptoRequestHandler)(const TlsCryptoRequest* request,
                                                   TlsCryptoResponse* response);

// The object with its loop, without the link (tests); tls_crypto_alloc adds the channel.
TlsCrypto* tls_crypto_alloc_detached(void);
TlsCrypto* tls_crypto_alloc(void);
// Intercom receive thread: keeps a well-sized request and wakes the service.
void tls_crypto_intercom_rx_callback(const uint8_t* data, size_t size, void* context);
// Service thread: serves the pending request into `response`. False when it is not answered
// (nothing pending). The caller sends the response.
bool tls_crypto_handle_request(TlsCrypto* instance);
TlsCryptoStatus tls_crypto_get_certificate_request_handler(const TlsCryptoRequest* request,
                                                           TlsCryptoResponse* response);
TlsCryptoStatus tls_crypto_sign_message_request_handler(const TlsCryptoRequest* request,
                                                        TlsCryptoResponse* response);
