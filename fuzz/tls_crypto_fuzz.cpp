// Fuzz target "tls_crypto": requests on the TlsCrypto channel into the booted firmware, whose
// key store holds a device key (id 17) and certificate and an intermediate key (id 16).
// Input, repeated: a byte k; k < 0x80 sends a raw payload of (k & 0x7F) * 8 bytes (cut to
// what is left); k >= 0x80 builds an 812-byte request from the next 8 bytes (type % 4, id,
// key id % 4, a length field that is either small or taken whole) and up to 16 message bytes.
// Besides crashes: only 812-byte requests are answered, exactly once, with 808 bytes, their
// type and id; Ok only for a known type and key and a length up to 800, and then with the
// stored certificate or a signature that OpenSSL verifies.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <services/tls_crypto/tls_crypto_messages.h>
#include <vemo/hal/vemo_hal_crypto_storage.h>

#include <vector>

#include "support/fuzz_runtime.h"
#include "support/fuzz_system.h"
#include "support/p256_verifier.h"

namespace {

constexpr size_t kMaxRequests = 16;
constexpr uint64_t kSettleMs = 5;
// A signature takes the NWP 20 ms; an answer later than this is a finding.
constexpr uint64_t kAnswerLimitMs = 500;
// d = 2 on P-256 and its public point 2G.
const uint8_t kScalar[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
std::vector<uint8_t> certificate;

void provision() {
    certificate.assign(300, 0x5A);
    certificate[0] = 0x30;
    fuzz_system::put_key(VemoHalCryptoKeyTypeEcdsaPriv256, 17, kScalar, sizeof(kScalar));
    fuzz_system::put_key(VemoHalCryptoKeyTypeEcdsaPriv256, 16, kScalar, sizeof(kScalar));
    fuzz_system::put_key(VemoHalCryptoKeyTypeCrtDerEcdsa256, 17, certificate.data(),
                         static_cast<uint16_t>(certificate.size()));
    p256_verifier::set_private_scalar(kScalar);
}

void check(const std::vector<uint8_t>& request, const std::vector<std::vector<uint8_t>>& answers) {
    if (request.size() != TLS_CRYPTO_REQUEST_SIZE) {
        if (!answers.empty()) fuzz_fail("a request of another size was answered");
        return;
    }
    if (answers.size() != 1) {
        fprintf(stderr, "%zu answers\n", answers.size());
        fuzz_fail("an 812-byte request was not answered exactly once");
    }
    const std::vector<uint8_t>& a = answers[0];
    if (a.size() != TLS_CRYPTO_RESPONSE_SIZE) fuzz_fail("a response is not 808 bytes");
    TlsCryptoRequest q;
    memcpy(&q, request.data(), sizeof(q));
    TlsCryptoResponse r;
    memcpy(&r, a.data(), sizeof(r));
    if (r.type != q.type || r.id != q.id) fuzz_fail("a response with another type or id");
    const bool known =
        q.type < TlsCryptoRequestTypeCount && q.get_cert.key_id < TlsCryptoKeyIdCount;
    const bool certificate_there = q.get_cert.key_id == TlsCryptoKeyIdDevice;
    const bool can_succeed = known && (q.type == TlsCryptoRequestTypeSignMessage
                                           ? q.message.length <= TLS_CRYPTO_MESSAGE_MAX
                                           : certificate_there);
    if (r.status == TlsCryptoStatusOk && !can_succeed) fuzz_fail("Ok for a request that must fail");
    if (r.status != TlsCryptoStatusOk && can_succeed) fuzz_fail("a good request failed");
    if (r.status != TlsCryptoStatusOk) return;
    if (q.type == TlsCryptoRequestTypeGetCertificate) {
        if (r.certificate.length != certificate.size() ||
            memcmp(r.certificate.bytes, certificate.data(), certificate.size()) != 0) {
            fuzz_fail("the certificate came back different");
        }
    } else if (r.signature.length > 72 ||
               !p256_verifier::verifies(q.message.bytes, q.message.length, r.signature.bytes,
                                        r.signature.length)) {
        fuzz_fail("a signature does not verify");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_system::boot();
    fuzz_system::wait_announced(fuzz_system::kTlsCrypto, 5000);
    provision();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    fuzz_system::KeyRequestInput in;
    for (size_t n = 0; n < kMaxRequests && fuzz_system::next_key_request(data, size, &at, &in);
         ++n) {
        std::vector<uint8_t> request = in.raw;
        if (in.k >= 0x80) {
            TlsCryptoRequest q;
            memset(&q, 0, sizeof(q));
            q.type = in.fields[0] % 4;
            q.id = static_cast<uint16_t>(in.fields[1] | in.fields[2] << 8);
            q.get_cert.key_id = in.fields[3] % 4;
            uint32_t length = 0;
            memcpy(&length, in.fields + 4, 4);
            if (!(in.k & 0x40)) length %= 24;  // mostly messages that fit
            q.message.length = length;
            memcpy(q.message.bytes, in.data, in.data_size);
            request.assign(reinterpret_cast<uint8_t*>(&q),
                           reinterpret_cast<uint8_t*>(&q) + sizeof(q));
        }
        fuzz_system::send_frame(fuzz_system::kTlsCrypto, request);
        // Until the answer is in (or the limit passes), then a little more for a second one.
        std::vector<std::vector<uint8_t>> answers;
        for (uint64_t waited = 0; waited < kAnswerLimitMs; waited += kSettleMs) {
            fuzz_system::run(kSettleMs);
            for (auto& answer : fuzz_system::take_messages(fuzz_system::kTlsCrypto))
                answers.push_back(answer);
            if (!answers.empty() || request.size() != TLS_CRYPTO_REQUEST_SIZE) break;
        }
        fuzz_system::run(kSettleMs);
        for (auto& answer : fuzz_system::take_messages(fuzz_system::kTlsCrypto))
            answers.push_back(answer);
        check(request, answers);
    }
    return 0;
}
