// Messages of the TLS signing service on Intercom channel 7: the host's 812-byte request and
// the 808-byte response. Fields sit at their natural alignment, so the structures are the
// little-endian wire layout on every target this firmware and its host tool build for.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TlsCryptoRequestTypeGetCertificate = 0,
    TlsCryptoRequestTypeSignMessage = 1,
    TlsCryptoRequestTypeCount = 2,
} TlsCryptoRequestType;

typedef enum {
    TlsCryptoStatusOk = 0,
    TlsCryptoStatusErrorTimeout = 1,  // part of the protocol; never sent by this side
    TlsCryptoStatusErrorInternal = 2,
} TlsCryptoStatus;

typedef enum {
    TlsCryptoKeyIdIntermediate = 0,
    TlsCryptoKeyIdDevice = 1,
    TlsCryptoKeyIdCount = 2,
} TlsCryptoKeyId;

// Key store identifier of a TlsCryptoKeyId (partition main).
#define TLS_CRYPTO_KEY_ID_BASE 16u
#define TLS_CRYPTO_MESSAGE_MAX 800u
#define TLS_CRYPTO_CERTIFICATE_MAX 800u
#define TLS_CRYPTO_SIGNATURE_MAX 80u
#define TLS_CRYPTO_REQUEST_SIZE 812u
#define TLS_CRYPTO_RESPONSE_SIZE 808u

typedef struct {
    uint8_t type;  // TlsCryptoRequestType
    uint8_t padding0;
    uint16_t id;  // chosen by the host, echoed in the response
    union {
        struct {
            uint8_t key_id;  // TlsCryptoKeyId
        } get_cert;
        struct {
            uint8_t key_id;  // TlsCryptoKeyId
        } sign_message;
    };
    uint8_t padding1[3];
    struct {
        uint8_t bytes[TLS_CRYPTO_MESSAGE_MAX];
        uint32_t length;  // at most 800
    } message;  // SignMessage only
} TlsCryptoRequest;

typedef struct {
    uint8_t type;    // copied from the request
    uint8_t status;  // TlsCryptoStatus
    uint16_t id;     // copied from the request
    union {
        struct {
            uint8_t bytes[TLS_CRYPTO_CERTIFICATE_MAX];  // DER
            uint32_t length;
        } certificate;
        struct {
            uint8_t bytes[TLS_CRYPTO_SIGNATURE_MAX];  // ASN.1 DER ECDSA signature
            uint32_t length;
        } signature;
    };
} TlsCryptoResponse;

#ifdef __cplusplus
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the link carries little-endian fields");
static_assert(sizeof(TlsCryptoRequest) == TLS_CRYPTO_REQUEST_SIZE, "request is 812 bytes");
static_assert(offsetof(TlsCryptoRequest, message.bytes) == 8, "message at 8");
static_assert(offsetof(TlsCryptoRequest, message.length) == 808, "message length at 808");
static_assert(sizeof(TlsCryptoResponse) == TLS_CRYPTO_RESPONSE_SIZE, "response is 808 bytes");
static_assert(offsetof(TlsCryptoResponse, certificate.length) == 804, "certificate length at 804");
static_assert(offsetof(TlsCryptoResponse, signature.length) == 84, "signature length at 84");
#endif
