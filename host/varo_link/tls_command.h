// varo-link tls: the device's certificates and signatures made with its keys, over the TLS
// signing channel. The request is checked here before anything is sent.
#pragma once

#include <services/tls_crypto/tls_crypto_messages.h>
#include <stdint.h>

#include <string>
#include <vector>

struct TlsArgs {
    enum class Action { Cert, Sign } action = Action::Cert;
    TlsCryptoKeyId key = TlsCryptoKeyIdDevice;
    bool der = false;   // cert: raw DER on standard output
    bool json = false;
    std::string file;    // sign: the message
    std::string output;  // sign: -o SIG (DER signature); hex on standard output without it
};

// From the words after "tls". False with the reason for anything else.
bool tls_parse(const std::vector<std::string>& args, TlsArgs* parsed, std::string* why);
// The 812-byte request; false (with the reason) for a message above 800 bytes.
bool tls_build_request(TlsCryptoRequestType type, uint16_t id, TlsCryptoKeyId key,
                       const std::vector<uint8_t>& message, std::vector<uint8_t>* request,
                       std::string* why);
// Checks a response against its request and takes out the certificate or signature bytes.
// False with the reason for a malformed response or one with an error status (*status then
// holds the status when the response itself was well formed, else -1).
bool tls_read_response(const std::vector<uint8_t>& response, TlsCryptoRequestType type,
                       uint16_t id, std::vector<uint8_t>* payload, int* status, std::string* why);
// PEM text ("-----BEGIN <label>-----", base64 in 64-character lines, "-----END <label>-----").
std::string tls_pem(const std::string& label, const std::vector<uint8_t>& der);
const char* tls_key_name(TlsCryptoKeyId key);
