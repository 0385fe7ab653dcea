// TLS signing service: requests as the host sends them, handled on the service's side;
// certificates and signatures (checked with the host's Mbed TLS) come back, malformed
// requests are refused with a log line and, where type and id can be read, an error answer.
#include <gtest/gtest.h>
#include <services/tls_crypto/tls_crypto_i.h>
#include <string.h>

#include <string>
#include <algorithm>
#include <vector>

#include "support/firmware_test.h"
#include "support/key_store_fixture.h"

namespace {

// One host request in readable form. length is sent as given, apart from message, so a request can
// claim more bytes than it carries.
struct Request {
    uint8_t type;
    uint16_t id;
    uint8_t key_id;
    KeyBytes message;
    uint32_t length;  // as sent; normally message.size()
};

// Builds the 812 bytes by offset, as the host lays them out: type at 0, id little-endian at 2 and
// 3 (id 0x1234 gives 0x34 then 0x12), key id at 4, at most 800 message bytes from 8, and the
// length word at 808. Padding stays zero.
std::vector<uint8_t> request_bytes(const Request& r) {
    std::vector<uint8_t> bytes(sizeof(TlsCryptoRequest), 0);
    bytes[0] = r.type;
    bytes[2] = static_cast<uint8_t>(r.id);
    bytes[3] = static_cast<uint8_t>(r.id >> 8);
    bytes[4] = r.key_id;
    // A message longer than 800 bytes would be cut here, while the length word still carries
    // r.length.
    std::copy_n(r.message.begin(), std::min<size_t>(r.message.size(), 800), bytes.begin() + 8);
    memcpy(&bytes[808], &r.length, 4);
    return bytes;
}

// Sends the bytes as the receive thread would and serves them; false when nothing is answered.
bool serve(TlsCrypto* tls, const std::vector<uint8_t>& bytes) {
    // Same order as on the device: the receive callback stores and flags the request, then the
    // service step takes it. The answer stays in tls->response, since a detached object has no
    // channel to send on.
    tls_crypto_intercom_rx_callback(bytes.data(), bytes.size(), tls);
    return tls_crypto_handle_request(tls);
}

// Test certificate of any size whose first byte is 0x30, the DER SEQUENCE tag; the rest is filler.
KeyBytes certificate_of(size_t size, uint8_t fill) {
    KeyBytes der(size, fill);
    der[0] = 0x30;
    return der;
}

}  // namespace

TEST(TlsCrypto, CertificatesAndSignatures) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        KeyBytes device_point, intermediate_point;
        // Device key 17 is stored plain and intermediate key 16 wrapped, so both kinds sign and
        // the plain one logs its warning.
        key_fixture_store_p256(17, false, &device_point);
        key_fixture_store_p256(16, true, &intermediate_point);
        // Exactly TLS_CRYPTO_CERTIFICATE_MAX bytes, the largest certificate a response holds.
        const KeyBytes device_cert = certificate_of(800, 0x11);
        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeCrtDerEcdsa256, 17, device_cert);
        TlsCrypto* tls = tls_crypto_alloc_detached();

        // GetCertificate (type 0) with host id 7 and key id 1, which maps to store id 17.
        ASSERT_TRUE(serve(tls, request_bytes({0, 7, 1, {}, 0})));
        EXPECT_EQ(tls->response.type, 0);
        EXPECT_EQ(tls->response.id, 7);
        EXPECT_EQ(tls->response.status, TlsCryptoStatusOk);
        ASSERT_EQ(tls->response.certificate.length, 800u);
        EXPECT_EQ(KeyBytes(tls->response.certificate.bytes, tls->response.certificate.bytes + 800), device_cert);

        struct SignCase {
            uint8_t key_id;
            KeyBytes message;
            const KeyBytes* point;
        };
        // Covers a short, an empty and a full 800-byte message plus the wrapped intermediate key;
        // each signature is checked against its own key's public point.
        const SignCase cases[] = {
            {TlsCryptoKeyIdDevice, {'h', 'e', 'l', 'l', 'o'}, &device_point},
            {TlsCryptoKeyIdDevice, {}, &device_point},  // the empty message
            {TlsCryptoKeyIdDevice, KeyBytes(800, 0xA5), &device_point},
            {TlsCryptoKeyIdIntermediate, {'w', 'r', 'a', 'p'}, &intermediate_point},
        };
        // Each request gets its own id, 100 to 103, so the echo can be checked.
        uint16_t id = 100;
        for (const SignCase& c : cases) {
            ASSERT_TRUE(serve(tls, request_bytes({1, id, c.key_id, c.message,
                                                  static_cast<uint32_t>(c.message.size())})));
            EXPECT_EQ(tls->response.type, 1);
            EXPECT_EQ(tls->response.id, id);
            ASSERT_EQ(tls->response.status, TlsCryptoStatusOk) << c.message.size();
            // A P-256 DER signature takes at most 72 bytes, below the 80-byte field.
            ASSERT_LE(tls->response.signature.length, 72u);
            const KeyBytes signature(tls->response.signature.bytes,
                                     tls->response.signature.bytes + tls->response.signature.length);
            EXPECT_TRUE(key_fixture_verifies(*c.point, c.message, signature)) << c.message.size();
            ++id;
        }
        // The plain device key must have produced the warning.
        EXPECT_NE(captured_log().find("[TlsCrypto] \x1b[0mUsing unwrapped private key"), std::string::npos)
            << captured_log();
        EXPECT_NE(captured_log().find("SignMessage OK"), std::string::npos);
    });
}

TEST(TlsCrypto, RefusedRequests) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        // Only the plain device key 17 exists, so certificate 17 and private key 16 are absent;
        // certificate 16 below is one byte too long.
        key_fixture_store_p256(17, false, nullptr);
        // Too long for a response: refused rather than cut.
        key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeCrtDerEcdsa256, 16,
                          certificate_of(801, 0x22));
        TlsCrypto* tls = tls_crypto_alloc_detached();
        struct Case {
            const char* name;
            Request request;
            const char* log;
        };
        // Each case fails at a different check, and the expected log line shows which check
        // refused it.
        const Case cases[] = {
            {"absent certificate", {0, 21, 1, {}, 0}, "GetCertificate (21) failed with error: 2"},
            {"certificate above 800 bytes", {0, 22, 0, {}, 0}, "GetCertificate (22) failed with error: 2"},
            {"length above the message room", {1, 23, 1, {1, 2}, 801}, "Message length 801 above 800"},
            {"huge length", {1, 24, 1, {1, 2}, 0xFFFFFFFF}, "SignMessage (24) failed with error: 2"},
            {"unknown key", {1, 25, 2, {1}, 1}, "Unknown key id 2"},
            {"unknown key for a certificate", {0, 26, 200, {}, 0}, "Unknown key id 200"},
            {"unknown type", {2, 27, 1, {}, 0}, "Unknown request type 2 (27)"},
            {"absent private key", {1, 28, 0, {1}, 1}, "SignMessage (28) failed with error: 2"},
        };
        for (const Case& c : cases) {
            // A previous answer's body must not leak into this one.
            memset(&tls->response, 0x5A, sizeof(tls->response));
            ASSERT_TRUE(serve(tls, request_bytes(c.request))) << c.name;
            EXPECT_EQ(tls->response.type, c.request.type) << c.name;
            EXPECT_EQ(tls->response.id, c.request.id) << c.name;
            EXPECT_EQ(tls->response.status, TlsCryptoStatusErrorInternal) << c.name;
            // Zero because tls_crypto_handle_request clears the response before serving; otherwise
            // the 0x5A fill would show through.
            EXPECT_EQ(tls->response.certificate.length, 0u) << c.name;
            EXPECT_NE(captured_log().find(c.log), std::string::npos) << c.name;
        }
        // A message of another size cannot be trusted for type and id: no answer.
        for (size_t size : {0u, 1u, 811u, 813u, 1019u}) {
            // Sizes on both sides of 812 and far from it. Each is dropped in the receive callback,
            // so nothing is pending and serve returns false.
            std::vector<uint8_t> bytes(size, 1);
            EXPECT_FALSE(serve(tls, bytes)) << size;
            EXPECT_NE(captured_log().find("Dropped a request of " + std::to_string(size) + " bytes"),
                      std::string::npos);
        }
    });
}
