// Certificates: X.509 DER made by OpenSSL (matter_chip_cert_test_certs.sh: a root, an
// intermediate with a future extension, operational certificates with UTF-8 and printable
// names, UTCTime and GeneralizedTime) converted to Matter TLV and back, byte for byte;
// matter.js converting the same ways; and damaged or oversized input refused without a write
// outside the output.
#include <gtest/gtest.h>

#include <matter/secure_channel/chip_cert.h>

#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "matter/testing/hex.h"
#include "matter/testing/matter_js.h"
#include "support/child_process.h"
#include "support/firmware_test.h"

using namespace chip::Credentials;

namespace {

using matter_testing::Bytes;
using matter_testing::from_hex;
using matter_testing::to_hex;



// One certificate made by OpenSSL. name labels failures through SCOPED_TRACE. der holds the DER
// bytes parsed from one hex line of the script's output.
struct Made {
    const char* name;
    const char* kind;  // matter.js's class, or null when matter.js has none for it
    // When false, only matter.js's DER answer is compared, and its TLV answer is ignored. The
    // intermediate is false because of its extra extension; "printable names" is never sent at
    // all.
    bool js_reads_der;  // matter.js's DER reader drops extensions it does not know
    Bytes der;
};

// Runs the script beside this file with OpenSSL; empty when OpenSSL is missing.
std::vector<Made> make_certs(std::string& why) {
    // The order matters. The script's output lines fill these entries in turn, and the tests index
    // by position: made[2] is the operational certificate, and the Which enum in
    // OperationalChainValidation counts 0 to 3 in this same order.
    std::vector<Made> made = {{"root", "rcac", true, {}}, {"intermediate", "icac", false, {}},
                              {"operational", "noc", true, {}}, {"printable names", nullptr, false, {}}};
    // When OpenSSL is absent, the vector comes back empty with a reason, and each test calls
    // GTEST_SKIP on an empty result.
    if (run_to_end("openssl", "version").status != 0) {
        why = "openssl is not installed";
        return {};
    }
    // mkdtemp rewrites the XXXXXX in place, so the name must live in a writable array, not a
    // string literal.
    char dir[] = "/tmp/matter_cert_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        why = "no temporary directory";
        return {};
    }
    const std::string script = std::string(VARO_SOURCE_DIR) + "/platform/matter/secure_channel/matter_chip_cert_test_certs.sh";
    const ProgramRun run = run_to_end("sh", script + " " + dir);
    // The directory is removed before the output is parsed, whatever the outcome, because the
    // certificates are read from the script's standard output.
    run_to_end("rm", std::string("-rf ") + dir);
    std::istringstream lines(run.output);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line) && i < made.size()) made[i++].der = from_hex(line);
    // A failed script or a short output both return empty, with the output kept in why so the skip
    // message shows it.
    if (run.status != 0 || i != made.size()) {
        why = "the certificates were not made: " + run.output;
        return {};
    }
    return made;
}

}  // namespace

// Each DER is converted to TLV and back, and the result must match the original exactly. Comparing
// hex strings makes a mismatch print readably.
TEST(MatterChipCert, OpenSslCertificatesComeBackByteForByte) {
    std::string why;
    const std::vector<Made> made = make_certs(why);
    if (made.empty()) GTEST_SKIP() << why;
    std::vector<Bytes> tlvs(made.size());
    run_in_firmware([&] {
        for (size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE(made[i].name);
            Bytes tlv(kMaxCHIPCertLength);
            // n is both input and output: the buffer's capacity goes in, and the number of bytes
            // written comes out.
            size_t n = tlv.size();
            ASSERT_EQ(ConvertX509CertToChipCert(made[i].der.data(), made[i].der.size(), tlv.data(), n), CHIP_NO_ERROR);
            tlv.resize(n);
            EXPECT_LT(tlv.size(), made[i].der.size()) << "the TLV form is the compact one";
            Bytes der(kMaxDERCertLength);
            size_t m = der.size();
            ASSERT_EQ(ConvertChipCertToX509Cert(tlv.data(), tlv.size(), der.data(), m), CHIP_NO_ERROR);
            der.resize(m);
            EXPECT_EQ(to_hex(der), to_hex(made[i].der));
            // The TLV is kept so the matter.js checks below can use it after the firmware run.
            tlvs[i] = tlv;
        }
    });
    // Without matter.js, the test ends here, and the OpenSSL round trip above still counts.
    if (!matter_js::unavailable().empty()) return;
    // matter.js reads our TLV into the same DER, and writes the same TLV from OpenSSL's DER.
    nlohmann::json requests = nlohmann::json::array();
    // Entries with a null kind are not sent. k in the loop below advances only for the sent ones,
    // which keeps answers aligned with requests.
    for (size_t i = 0; i < made.size(); ++i)
        if (made[i].kind != nullptr)
            requests.push_back({{"op", "cert"}, {"kind", made[i].kind}, {"tlv", to_hex(tlvs[i])}, {"der", to_hex(made[i].der)}});
    // All requests go in one batch, and the answers are expected as an array in the same order.
    const nlohmann::json answers = matter_js::ask({{"op", "batch"}, {"requests", requests}});
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    size_t k = 0;
    for (size_t i = 0; i < made.size(); ++i) {
        if (made[i].kind == nullptr) continue;
        SCOPED_TRACE(made[i].name);
        const nlohmann::json& a = answers[k++];
        ASSERT_FALSE(a.contains("error")) << a.dump();
        EXPECT_EQ(a["der"], to_hex(made[i].der));
        if (made[i].js_reads_der) {
            EXPECT_EQ(a["tlv"], to_hex(tlvs[i]));
        }
    }
}

TEST(MatterChipCert, DamagedInputIsRefusedWithoutStrayWrites) {
    std::string why;
    const std::vector<Made> made = make_certs(why);
    if (made.empty()) GTEST_SKIP() << why;
    run_in_firmware([&] {
        // made[2] is the operational certificate, matching the order in make_certs.
        const Bytes& der = made[2].der;
        Bytes tlv(kMaxCHIPCertLength);
        size_t n = tlv.size();
        ASSERT_EQ(ConvertX509CertToChipCert(der.data(), der.size(), tlv.data(), n), CHIP_NO_ERROR);
        tlv.resize(n);
        // Every cut of either form is refused.
        Bytes out(kMaxDERCertLength);
        // Every prefix is tried, from 0 bytes up to one byte short of the whole, and each must be
        // refused.
        for (size_t cut = 0; cut < der.size(); ++cut) {
            size_t room = out.size();
            EXPECT_NE(ConvertX509CertToChipCert(der.data(), cut, out.data(), room), CHIP_NO_ERROR) << "DER cut at " << cut;
        }
        for (size_t cut = 0; cut < tlv.size(); ++cut) {
            size_t room = out.size();
            EXPECT_NE(ConvertChipCertToX509Cert(tlv.data(), cut, out.data(), room), CHIP_NO_ERROR) << "TLV cut at " << cut;
        }
        // Too little room, at every size: refused, and nothing written past the room.
        for (size_t room_size = 0; room_size < der.size(); ++room_size) {
            // The 16 bytes after the room start as 0xA5. Any other value there after the call
            // means the converter wrote past the room it was given. room_size reaches at most one
            // less than the needed length, so every call must fail.
            Bytes guarded(room_size + 16, 0xA5);
            size_t room = room_size;
            EXPECT_NE(ConvertChipCertToX509Cert(tlv.data(), tlv.size(), guarded.data(), room), CHIP_NO_ERROR);
            for (size_t g = room_size; g < guarded.size(); ++g) ASSERT_EQ(guarded[g], 0xA5) << "wrote past " << room_size;
        }
        for (size_t room_size = 0; room_size < tlv.size(); ++room_size) {
            Bytes guarded(room_size + 16, 0xA5);
            size_t room = room_size;
            EXPECT_NE(ConvertX509CertToChipCert(der.data(), der.size(), guarded.data(), room), CHIP_NO_ERROR);
            for (size_t g = room_size; g < guarded.size(); ++g) ASSERT_EQ(guarded[g], 0xA5) << "wrote past " << room_size;
        }
        // Single changes outside the profile.
        const auto find = [&](const Bytes& needle) {
            // Returns the first offset where needle occurs, or der.size() when it is absent, which
            // the ASSERT_LT below turns into a failure.
            for (size_t i = 0; i + needle.size() <= der.size(); ++i)
                if (std::equal(needle.begin(), needle.end(), der.begin() + static_cast<long>(i))) return i;
            return der.size();
        };
        // find locates a byte pattern, offset picks a byte within it, and value replaces that
        // byte. For example, the version entry finds A0 03 02 01 02 and turns its byte at offset 4
        // from 02 into 01. The lower-case entry turns the first 'D' of the first "DEDE" into 'd'.
        struct Change {
            const char* what;
            Bytes find;
            size_t offset;
            uint8_t value;
        } changes[] = {
            {"version 2 instead of 3", {0xA0, 0x03, 0x02, 0x01, 0x02}, 4, 0x01},
            {"a signature algorithm other than ECDSA with SHA-256", {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}, 7, 0x03},
            {"another curve", {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 7, 0x06},
            {"a Matter id in lower-case hex", {'D', 'E', 'D', 'E'}, 0, 'd'},
            {"an unknown Matter attribute", {0x82, 0xA2, 0x7C, 0x01, 0x01}, 4, 0x09},
            {"a compressed public key", {0x03, 0x42, 0x00, 0x04}, 3, 0x02},
        };
        {
            // A signature INTEGER with a redundant leading zero: valid BER, not the DER form,
            // and it would not come back the same.
            SCOPED_TRACE("a signature not in its DER form");
            // This works on a copy, so later changes start again from the unaltered certificate.
            Bytes bad = der;
            // The certificate ends with BIT STRING { 00, SEQUENCE { INTEGER r, INTEGER s } }.
            size_t at = bad.size();
            // The loop searches the last 75 bytes for a BIT STRING tag whose one-byte length
            // equals the inner SEQUENCE's length plus 3: the unused-bits byte, the SEQUENCE tag
            // and its length byte. If nothing matches, at stays at bad.size().
            for (size_t i = bad.size() - 75; i + 4 < bad.size(); ++i)
                if (bad[i] == 0x03 && bad[i + 2] == 0x00 && bad[i + 3] == 0x30 && bad[i + 1] == bad[i + 4] + 3) {
                    at = i;
                    break;
                }
            ASSERT_LT(at, bad.size());
            // Grow r by a zero byte: r's length, the sequence's, the bit string's and the
            // certificate's outer length each gain one.
            const size_t r = at + 5;  // r's INTEGER tag
            ASSERT_EQ(bad[r], 0x02);
            // The zero goes in as r's first content byte. Every length byte touched afterwards
            // sits before the insertion point, so those indices do not shift.
            bad.insert(bad.begin() + static_cast<long>(r + 2), 0x00);
            bad[r + 1]++;
            bad[at + 4]++;
            bad[at + 1]++;
            // The outer length must be in the two-byte long form. It is read big-endian, one is
            // added, and it is written back; for example, 01 2C (300) becomes 01 2D (301).
            ASSERT_EQ(bad[0], 0x30);
            ASSERT_EQ(bad[1], 0x82);
            const size_t outer = (size_t{bad[2]} << 8 | bad[3]) + 1;
            bad[2] = static_cast<uint8_t>(outer >> 8);
            bad[3] = static_cast<uint8_t>(outer);
            size_t room = out.size();
            EXPECT_NE(ConvertX509CertToChipCert(bad.data(), bad.size(), out.data(), room), CHIP_NO_ERROR);
        }
        // Each change is applied alone to a fresh copy of der.
        for (const Change& c : changes) {
            SCOPED_TRACE(c.what);
            const size_t at = find(c.find);
            ASSERT_LT(at, der.size());
            Bytes bad = der;
            bad[at + c.offset] = c.value;
            size_t room = out.size();
            EXPECT_NE(ConvertX509CertToChipCert(bad.data(), bad.size(), out.data(), room), CHIP_NO_ERROR);
        }
    });
}

TEST(MatterChipCert, OperationalChainValidation) {
    std::string why;
    const std::vector<Made> made = make_certs(why);
    if (made.empty()) GTEST_SKIP() << why;
    // kRoot through kOther index made and tlv in make_certs order. kNone passes a null pointer and
    // length 0 in place of the intermediate.
    enum Which { kRoot, kIntermediate, kNode, kOther, kNone };
    enum Time { kAtIssue, kBeforeIssue, kAfterNodeExpiry };
    struct Case {
        const char* what;
        Which root, intermediate, node;
        Time time;
        // A negative flip counts from the end: -5 flips the lowest bit of leaf[leaf.size() - 5].
        int flip;  // byte of the node certificate's TLV changed (from its end when negative), 0: none
        uint32_t expected;
    } cases[] = {
        {"the chain as made", kRoot, kIntermediate, kNode, kAtIssue, 0, 0},
        {"a node clock behind the issue time", kRoot, kIntermediate, kNode, kBeforeIssue, 0, 0},
        {"expired at the last known good time", kRoot, kIntermediate, kNode, kAfterNodeExpiry, 0,
         CHIP_ERROR_CERT_EXPIRED.AsInteger()},
        {"a changed signature", kRoot, kIntermediate, kNode, kAtIssue, -5, CHIP_ERROR_INVALID_SIGNATURE.AsInteger()},
        {"without the intermediate that signed it", kRoot, kNone, kNode, kAtIssue, 0,
         CHIP_ERROR_CERT_PATH_INVALID.AsInteger()},
        {"the intermediate as the root", kIntermediate, kNone, kNode, kAtIssue, 0,
         CHIP_ERROR_WRONG_CERT_TYPE.AsInteger()},
        {"a certificate without a node id", kRoot, kIntermediate, kOther, kAtIssue, 0,
         CHIP_ERROR_WRONG_CERT_TYPE.AsInteger()},
        {"the root as the node's certificate", kRoot, kIntermediate, kRoot, kAtIssue, 0,
         CHIP_ERROR_WRONG_CERT_TYPE.AsInteger()},
    };
    run_in_firmware([&] {
        std::vector<Bytes> tlv(made.size());
        for (size_t i = 0; i < made.size(); ++i) {
            tlv[i].resize(kMaxCHIPCertLength);
            size_t n = tlv[i].size();
            ASSERT_EQ(ConvertX509CertToChipCert(made[i].der.data(), made[i].der.size(), tlv[i].data(), n), CHIP_NO_ERROR);
            tlv[i].resize(n);
        }
        // The node certificate is decoded once, to take its notBefore and notAfter for the case
        // times and to check the identifiers it carries.
        ChipCertificateData node;
        ASSERT_EQ(DecodeChipCert(tlv[kNode].data(), tlv[kNode].size(), node), CHIP_NO_ERROR);
        EXPECT_EQ(node.nodeId, 0xDEDEDEDE00010001ull);
        EXPECT_EQ(node.fabricId, 0xFAB000000000001Dull);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Bytes leaf = tlv[c.node];
            // The flip is made on a copy, so the shared tlv stays intact for the cases that
            // follow.
            if (c.flip != 0) leaf[c.flip > 0 ? static_cast<size_t>(c.flip) : leaf.size() - static_cast<size_t>(-c.flip)] ^= 1;
            // The three times are 60 after notBefore, 86400 before it (still expected to pass),
            // and 1 past notAfter, which must give CHIP_ERROR_CERT_EXPIRED.
            const uint32_t time = c.time == kAtIssue          ? node.notBefore + 60
                                  : c.time == kBeforeIssue    ? node.notBefore - 86400
                                                              : node.notAfter + 1;
            // These start at zero and are checked only when the case expects success.
            uint64_t node_id = 0, fabric_id = 0;
            const CHIP_ERROR err = ValidateNOCChain(
                tlv[c.root].data(), tlv[c.root].size(), c.intermediate == kNone ? nullptr : tlv[c.intermediate].data(),
                c.intermediate == kNone ? 0 : tlv[c.intermediate].size(), leaf.data(), leaf.size(), time, node_id,
                fabric_id);
            // expected holds 0 for CHIP_NO_ERROR, or else the expected error's AsInteger value, so
            // a single comparison covers both outcomes.
            EXPECT_EQ(err.AsInteger(), c.expected);
            if (c.expected == 0) {
                EXPECT_EQ(node_id, 0xDEDEDEDE00010001ull);
                EXPECT_EQ(fabric_id, 0xFAB000000000001Dull);
            }
        }
    });
}
