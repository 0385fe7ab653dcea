// varo-link tls: argument rules, the request's wire layout, the checks on a response, PEM.
#include "tls_command.h"

#include <gtest/gtest.h>

namespace {

// Each case gives the words and the expected result. For refused cases only a non-empty reason is
// checked, and their remaining fields are never compared.
TEST(TlsParse, AcceptsAndRefuses) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        TlsArgs::Action action;
        TlsCryptoKeyId key;
        bool der;
        std::string file;
        std::string output;
    };
    const auto cert = TlsArgs::Action::Cert;
    const auto sign = TlsArgs::Action::Sign;
    const Case cases[] = {
        {{"cert", "device"}, true, cert, TlsCryptoKeyIdDevice, false, "", ""},
        {{"cert", "intermediate", "--der"}, true, cert, TlsCryptoKeyIdIntermediate, true, "", ""},
        {{"sign", "msg.bin"}, true, sign, TlsCryptoKeyIdDevice, false, "msg.bin", ""},
        {{"sign", "--key", "intermediate", "m", "-o", "s.der"}, true, sign,
         TlsCryptoKeyIdIntermediate, false, "m", "s.der"},
        {{}, false, cert, TlsCryptoKeyIdDevice, false, "", ""},
        {{"cert"}, false, cert, TlsCryptoKeyIdDevice, false, "", ""},
        {{"cert", "root"}, false, cert, TlsCryptoKeyIdDevice, false, "", ""},
        {{"cert", "device", "intermediate"}, false, cert, TlsCryptoKeyIdDevice, false, "", ""},
        {{"cert", "device", "--der", "--json"}, false, cert, TlsCryptoKeyIdDevice, false, "", ""},
        {{"sign"}, false, sign, TlsCryptoKeyIdDevice, false, "", ""},
        {{"sign", "--key", "root", "m"}, false, sign, TlsCryptoKeyIdDevice, false, "", ""},
        {{"sign", "m", "-o"}, false, sign, TlsCryptoKeyIdDevice, false, "", ""},
        {{"sign", "m", "--der"}, false, sign, TlsCryptoKeyIdDevice, false, "", ""},
        {{"sign", "a", "b"}, false, sign, TlsCryptoKeyIdDevice, false, "", ""},
        {{"verify", "a"}, false, sign, TlsCryptoKeyIdDevice, false, "", ""},
    };
    for (const Case& c : cases) {
        TlsArgs parsed;
        std::string why;
        const bool ok = tls_parse(c.args, &parsed, &why);
        std::string line;
        // Joins the words so a failing assertion shows which case it was.
        for (const auto& a : c.args) line += a + " ";
        ASSERT_EQ(ok, c.ok) << line << why;
        if (!ok) {
            EXPECT_FALSE(why.empty()) << line;
            continue;
        }
        EXPECT_EQ(parsed.action, c.action) << line;
        EXPECT_EQ(parsed.key, c.key) << line;
        EXPECT_EQ(parsed.der, c.der) << line;
        EXPECT_EQ(parsed.file, c.file) << line;
        EXPECT_EQ(parsed.output, c.output) << line;
    }
}

// Pins the wire positions: type at byte 0, id 0x1234 as 0x34, 0x12 at bytes 2 and 3. It also pins
// bytes 4 and 8, with message byte 3 at 10 and the length 3 at 808 with a zero high byte at 809.
TEST(TlsRequest, WireLayout) {
    std::vector<uint8_t> request;
    std::string why;
    const std::vector<uint8_t> message = {1, 2, 3};
    ASSERT_TRUE(tls_build_request(TlsCryptoRequestTypeSignMessage, 0x1234,
                                  TlsCryptoKeyIdIntermediate, message, &request, &why));
    ASSERT_EQ(request.size(), 812u);
    EXPECT_EQ(request[0], 1);
    EXPECT_EQ(request[2], 0x34);
    EXPECT_EQ(request[3], 0x12);
    EXPECT_EQ(request[4], 0);
    EXPECT_EQ(request[8], 1);
    EXPECT_EQ(request[10], 3);
    EXPECT_EQ(request[808], 3);
    EXPECT_EQ(request[809], 0);
}

// 800 bytes is the largest accepted message: its length lands as 0x20, 0x03 (800 = 3 × 256 + 32).
// 801 is refused, and the reason must name the size.
TEST(TlsRequest, MessageSizeLimit) {
    std::vector<uint8_t> request;
    std::string why;
    EXPECT_TRUE(tls_build_request(TlsCryptoRequestTypeSignMessage, 1, TlsCryptoKeyIdDevice,
                                  std::vector<uint8_t>(800, 7), &request, &why));
    EXPECT_EQ(request[808] | request[809] << 8, 800);
    EXPECT_FALSE(tls_build_request(TlsCryptoRequestTypeSignMessage, 1, TlsCryptoKeyIdDevice,
                                   std::vector<uint8_t>(801, 7), &request, &why));
    EXPECT_NE(why.find("801"), std::string::npos) << why;
}

// Builds an 808-byte response filled with 0xAA, so no payload byte is zero. It sets type, status
// and a little-endian id, and a little-endian length at the given offset.
std::vector<uint8_t> response(uint8_t type, uint8_t status, uint16_t id, size_t length_offset,
                              uint32_t length) {
    std::vector<uint8_t> r(808, 0xAA);
    r[0] = type;
    r[1] = status;
    r[2] = static_cast<uint8_t>(id);
    r[3] = static_cast<uint8_t>(id >> 8);
    for (int i = 0; i < 4; ++i) r[length_offset + i] = static_cast<uint8_t>(length >> (8 * i));
    return r;
}

// The signature length sits at offset 84 and the certificate length at 804; every case asks for id
// 7.
TEST(TlsResponse, Checks) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        TlsCryptoRequestType type;
        bool ok;
        int status;
        size_t payload;
    };
    const auto sign = TlsCryptoRequestTypeSignMessage;
    const auto cert = TlsCryptoRequestTypeGetCertificate;
    // One byte shorter than a full response, so the size check must refuse it.
    std::vector<uint8_t> short_one = response(1, 0, 7, 84, 70);
    short_one.pop_back();
    // Only "error status" expects the device's status (2) back; every other refusal, including a
    // bad length after status 0, expects -1.
    const Case cases[] = {
        {"signature", response(1, 0, 7, 84, 70), sign, true, 0, 70},
        {"certificate", response(0, 0, 7, 804, 500), cert, true, 0, 500},
        {"full certificate", response(0, 0, 7, 804, 800), cert, true, 0, 800},
        {"error status", response(1, 2, 7, 84, 70), sign, false, 2, 0},
        {"other id", response(1, 0, 8, 84, 70), sign, false, -1, 0},
        {"other type", response(0, 0, 7, 84, 70), sign, false, -1, 0},
        {"short", short_one, sign, false, -1, 0},
        {"signature too long", response(1, 0, 7, 84, 81), sign, false, -1, 0},
        {"certificate too long", response(0, 0, 7, 804, 801), cert, false, -1, 0},
        {"empty", response(1, 0, 7, 84, 0), sign, false, -1, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> payload;
        // Starting from 99 proves tls_read_response writes *status on every path.
        int status = 99;
        std::string why;
        EXPECT_EQ(tls_read_response(c.bytes, c.type, 7, &payload, &status, &why), c.ok) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(payload.size(), c.payload) << c.name;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
}

TEST(TlsPem, Base64InLinesOf64) {
    // "Ma" ends with one '=' pad and "Man" with none. 60 zero bytes make 80 'A's, split into a
    // line of 64 and a line of 16.
    EXPECT_EQ(tls_pem("X", {'M', 'a'}), "-----BEGIN X-----\nTWE=\n-----END X-----\n");
    EXPECT_EQ(tls_pem("X", {'M', 'a', 'n'}), "-----BEGIN X-----\nTWFu\n-----END X-----\n");
    const std::string pem = tls_pem("CERTIFICATE", std::vector<uint8_t>(60, 0));
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n" +
                       std::string(16, 'A') + "\n-----END CERTIFICATE-----\n");
}

}  // namespace
