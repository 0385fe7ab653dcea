// TLS signing for the host ("TlsCryptoSrv"): one request at a time from Intercom channel 7,
// the certificate or a signature made with the private key from the key store, one answer.
// The receive callback runs in the Intercom receive thread; everything else on the loop.
#include "tls_crypto_i.h"

#include <stdlib.h>
#include <string.h>

#include <vemo/core/check.h>
#include <vemo/core/critical.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/hal/vemo_hal_crypto.h>

// Log tag shared through tls_crypto_i.h, so every line of this service carries the same
// "TlsCrypto" tag that the tests search for.
#define TAG TLS_CRYPTO_TAG

namespace {

// Indexed by TlsCryptoRequestType, so entry order must follow the enum: GetCertificate 0,
// SignMessage 1. tls_crypto_handle_request checks the type against TlsCryptoRequestTypeCount
// before indexing.
const TlsCryptoRequestHandler tls_crypto_request_handlers[TlsCryptoRequestTypeCount] = {
    tls_crypto_get_certificate_request_handler,
    tls_crypto_sign_message_request_handler,
};
// Same order as the handler table; used only for log lines.
const char* const request_type_names[TlsCryptoRequestTypeCount] = {"GetCertificate",
                                                                   "SignMessage"};

// Key store identifier of the host's key id; false for an id the protocol does not have.
bool key_store_id(uint8_t key_id, uint32_t* id) {
    // Maps by offset from TLS_CRYPTO_KEY_ID_BASE: TlsCryptoKeyIdDevice (1) becomes 16 + 1 = 17 and
    // the intermediate key (0) becomes 16. Any id at or above TlsCryptoKeyIdCount (2) is refused
    // before *id is written.
    if (key_id >= TlsCryptoKeyIdCount) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Unknown key id %u", key_id);
        return false;
    }
    *id = TLS_CRYPTO_KEY_ID_BASE + key_id;
    return true;
}

// Called only after the type was checked, so response->type is a valid index into
// request_type_names.
void tls_crypto_log_response_status(const TlsCryptoResponse* response) {
    const char* name = request_type_names[response->type];
    if (response->status != TlsCryptoStatusOk) {
        vemo_log_print_format(VemoLogLevelError, TAG, "%s (%hu) failed with error: %d", name,
                              response->id, response->status);
    } else {
        vemo_log_print_format(VemoLogLevelDebug, TAG, "%s OK", name);
    }
}

// Runs on the service loop after the receive callback raised TlsCryptoCustomEventRequest. It
// answers only when a request was actually taken, so a wake-up with nothing pending sends nothing.
void tls_crypto_custom_event_callback(uint32_t events, void* context) {
    auto* instance = static_cast<TlsCrypto*>(context);
    if (!(events & TlsCryptoCustomEventRequest)) return;
    if (!tls_crypto_handle_request(instance)) return;
    // The whole 808-byte response goes out, waiting as long as the channel needs; a short send
    // stops the system through vemo_check.
    const size_t sent = intercom_tx(instance->intercom_ch,
                                    reinterpret_cast<const uint8_t*>(&instance->response),
                                    sizeof(instance->response), VemoWaitForever);
    vemo_check(sent == sizeof(instance->response));
}

}  // namespace

// Reads the certificate stored for the mapped id in partition main and copies it into the
// response's certificate member; the request's message field is not read.
TlsCryptoStatus tls_crypto_get_certificate_request_handler(const TlsCryptoRequest* request,
                                                           TlsCryptoResponse* response) {
    uint32_t id = 0;
    if (!key_store_id(request->get_cert.key_id, &id)) return TlsCryptoStatusErrorInternal;
    VemoHalCryptoKey* certificate = nullptr;
    if (vemo_hal_crypto_storage_read(&certificate, VemoHalCryptoPartitionMain,
                                     VemoHalCryptoKeyTypeCrtDerEcdsa256, id) != VemoHalCryptoStatusOk) {
        return TlsCryptoStatusErrorInternal;
    }
    TlsCryptoStatus status = TlsCryptoStatusOk;
    // A certificate is refused rather than cut: exactly 800 bytes fits, 801 does not.
    if (certificate->length > TLS_CRYPTO_CERTIFICATE_MAX) {
        vemo_log_print_format(VemoLogLevelError, TAG,
                              "Certificate 0x%08lX has %u bytes, more than the %u a response holds",
                              static_cast<unsigned long>(id), certificate->length,
                              TLS_CRYPTO_CERTIFICATE_MAX);
        status = TlsCryptoStatusErrorInternal;
    } else {
        memcpy(response->certificate.bytes, certificate->data, certificate->length);
        response->certificate.length = certificate->length;
    }
    // Freed on both the success path and the too-long path.
    vemo_hal_crypto_key_free(certificate);
    return status;
}

// Signs the request's message with SHA-256 ECDSA using the private key stored under the mapped id,
// writing the DER signature straight into the response.
TlsCryptoStatus tls_crypto_sign_message_request_handler(const TlsCryptoRequest* request,
                                                        TlsCryptoResponse* response) {
    uint32_t id = 0;
    if (!key_store_id(request->sign_message.key_id, &id)) return TlsCryptoStatusErrorInternal;
    // The length comes from the host and is checked before use. It may not exceed the 800-byte
    // buffer, which also keeps the uint16_t cast below lossless.
    if (request->message.length > TLS_CRYPTO_MESSAGE_MAX) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Message length %lu above %u",
                              static_cast<unsigned long>(request->message.length),
                              TLS_CRYPTO_MESSAGE_MAX);
        return TlsCryptoStatusErrorInternal;
    }
    VemoHalCryptoKey* key = nullptr;
    if (vemo_hal_crypto_storage_read(&key, VemoHalCryptoPartitionMain,
                                     VemoHalCryptoKeyTypeEcdsaPriv256, id) != VemoHalCryptoStatusOk) {
        return TlsCryptoStatusErrorInternal;
    }
    // Plain and wrapped keys both sign; a plain key only adds a warning.
    if (!vemo_hal_crypto_key_is_wrapped(key)) {
        vemo_log_print_format(VemoLogLevelWarn, TAG, "Using unwrapped private key");
    }
    // Stays an error unless both init and signing succeed.
    TlsCryptoStatus status = TlsCryptoStatusErrorInternal;
    VemoHalCryptoEcdsaSign* sign = nullptr;
    if (vemo_hal_crypto_ecdsa_sign_init(&sign, VemoHalCryptoEcdsaModeSha256, key) ==
        VemoHalCryptoStatusOk) {
        // Goes in as the room in response->signature.bytes and comes back as the signature's
        // length, which is checked again against that room.
        size_t length = TLS_CRYPTO_SIGNATURE_MAX;
        if (vemo_hal_crypto_ecdsa_sign(sign, request->message.bytes,
                                       static_cast<uint16_t>(request->message.length),
                                       response->signature.bytes, &length) == VemoHalCryptoStatusOk &&
            length <= TLS_CRYPTO_SIGNATURE_MAX) {
            response->signature.length = static_cast<uint32_t>(length);
            status = TlsCryptoStatusOk;
        }
        vemo_hal_crypto_ecdsa_sign_deinit(sign);
    }
    vemo_hal_crypto_key_free(key);
    return status;
}

// Runs on the Intercom receive thread. A request of the right size is copied into the shared slot,
// and a later request replaces one the service has not yet taken.
void tls_crypto_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    auto* instance = static_cast<TlsCrypto*>(context);
    if (size != sizeof(TlsCryptoRequest)) {
        // Type and id cannot be trusted in a message of another size: nothing to answer.
        vemo_log_print_format(VemoLogLevelError, TAG, "Dropped a request of %u bytes (expected %u)",
                              static_cast<unsigned>(size),
                              static_cast<unsigned>(sizeof(TlsCryptoRequest)));
        return;
    }
    {
        // The copy and the flag change together, so the service never sees the flag set over a
        // half-written request.
        vemo::CriticalSection critical;
        memcpy(&instance->request, data, sizeof(instance->request));
        instance->request_pending = true;
    }
    vemo_event_loop_set_custom_event(instance->event_loop, TlsCryptoCustomEventRequest);
}

bool tls_crypto_handle_request(TlsCrypto* instance) {
    {
        // Takes the pending request into working and clears the flag in one step. From here the
        // receive thread may refill request without touching the one being served.
        vemo::CriticalSection critical;
        if (!instance->request_pending) return false;
        memcpy(&instance->working, &instance->request, sizeof(instance->working));
        instance->request_pending = false;
    }
    const TlsCryptoRequest* request = &instance->working;
    TlsCryptoResponse* response = &instance->response;
    // Nothing of an earlier answer goes out with this one.
    memset(response, 0, sizeof(*response));
    // Type and id are echoed before anything is checked, so even an error answer tells the host
    // which request it belongs to.
    response->type = request->type;
    response->id = request->id;
    // The type byte comes from the host and is checked here before it indexes the handler and name
    // tables.
    if (request->type >= TlsCryptoRequestTypeCount) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Unknown request type %u (%hu)",
                              request->type, request->id);
        response->status = TlsCryptoStatusErrorInternal;
        return true;
    }
    // The handler fills the response body; its returned status is narrowed into the one-byte
    // status field.
    response->status = static_cast<uint8_t>(tls_crypto_request_handlers[request->type](request, response));
    tls_crypto_log_response_status(response);
    return true;
}

// Sets up the object with its loop and custom event callback but no Intercom channel; intercom_ch
// is set only by tls_crypto_alloc. Tests serve requests through this object without sending
// anything.
TlsCrypto* tls_crypto_alloc_detached(void) {
    auto* instance = static_cast<TlsCrypto*>(malloc(sizeof(TlsCrypto)));
    instance->event_loop = vemo_event_loop_alloc();
    vemo_event_loop_set_custom_event_callback(instance->event_loop,
                                              tls_crypto_custom_event_callback, instance);
    return instance;
}

TlsCrypto* tls_crypto_alloc(void) {
    TlsCrypto* instance = tls_crypto_alloc_detached();
    auto* intercom = static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM));
    // Requests on this channel reach tls_crypto_intercom_rx_callback with this instance as
    // context.
    instance->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdTlsCrypto,
                                                  tls_crypto_intercom_rx_callback, instance);
    return instance;
}

int32_t tls_crypto_srv(void*) {
    TlsCrypto* instance = tls_crypto_alloc();
    vemo_event_loop_run(instance->event_loop);
    vemo_crash("Service event loop stopped");
}
