// Commissioning through the cluster interface: the fail-safe in virtual time, General
// Commissioning and Operational Credentials answering commands as a commissioner sends them,
// with the node's fabric table, access control and sessions behind them. Certificates for the
// node's CSR are made by OpenSSL (libcrypto) from the CSR itself; the answers' signatures
// are checked by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <matter/clusters/fail_safe_context.h>
#include <matter/clusters/general_commissioning.h>
#include <matter/clusters/operational_credentials.h>
#include <matter/credentials/attestation.h>
#include <matter/credentials/memory_dac_provider.h>
#include <matter/testing/test_persistent_storage.h>

#include <functional>
#include <string>
#include <vector>

#include "matter/testing/hex.h"
#include "support/firmware_test.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters;
using matter_testing::Bytes;
using matter_testing::to_hex;
namespace GC = chip::app::Clusters::GeneralCommissioning;
namespace OC = chip::app::Clusters::OperationalCredentials;

namespace {

// Exercises the General Commissioning and Operational Credentials servers as a commissioner would,
// on a clock that moves only when a test sets g_now_ms (milliseconds, read through test_clock).
// Requests are TLV fields structures passed to InvokeCommand or Read, and the answer written into
// a static buffer is parsed back into an Answer or a raw value element. Node owns one fabric
// table, access control, session manager, fail-safe and DAC provider and hands them to both
// servers, so a command on one shows in the other's state. Tests move the time first, then call
// HandleTimers to let expiries happen.
uint64_t g_now_ms = 1000;
uint64_t test_clock() { return g_now_ms; }

// Reports success for every datagram and sends nothing, so sessions can be opened and answers
// produced without a network.
struct NullEndpoint : Transport::UDPEndpoint {
    CHIP_ERROR SendTo(const Transport::PeerAddress&, const uint8_t*, size_t) override { return CHIP_NO_ERROR; }
};

// Filler bytes start, start+1, … of exactly n bytes; the cast wraps past 0xFF, so counting(3,
// 0xFE) gives FE FF 00. Distinct starts keep the DAC, PAI, declaration and nonces recognisable
// when compared as hex.
Bytes counting(size_t n, uint8_t start) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

// ---- TLV for requests and from answers

using FieldWriter = std::function<void(TLV::TLVWriter&)>;

// Wraps whatever write emits in one anonymous structure, the shape every command's fields take
// here; the bytes written are copied out, so the local 1500-byte buffer may go when the function
// returns.
Bytes fields_struct(const FieldWriter& write) {
    uint8_t buffer[1500];
    TLV::TLVWriter w;
    w.Init(buffer, sizeof buffer);
    TLV::TLVType outer;
    EXPECT_EQ(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer), CHIP_NO_ERROR);
    write(w);
    EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
    return Bytes(buffer, buffer + w.GetLengthWritten());
}

// One answer as parse_answer reads it: a response command with its fields, or a status with an
// optional cluster status. Members not filled keep their defaults, so a status answer has empty
// fields and field_uint on it gives its sentinel.
struct Answer {
    bool isResponse = false;
    // Filled from the path of either kind of answer, so a status answer also names the command it
    // answers.
    CommandId response = kInvalidCommandId;
    Bytes fields;        // the response's fields structure
    uint8_t status = 0;  // the status answer
    bool hasClusterStatus = false;
    uint8_t clusterStatus = 0;
};

// Reads the member `tag` of a fields structure: false when absent.
bool find_field(const Bytes& fields, uint8_t tag, TLV::TLVReader& out) {
    // Enters the outer structure and walks its members one level deep; on a match the reader is
    // left on that member so the caller can Get it. Input that is not a structure gives false
    // instead of an error.
    out.Init(fields.data(), fields.size());
    if (out.Next() != CHIP_NO_ERROR) return false;
    TLV::TLVType outer;
    if (out.EnterContainer(outer) != CHIP_NO_ERROR) return false;
    while (out.Next() == CHIP_NO_ERROR)
        if (out.GetTag() == TLV::ContextTag(tag)) return true;
    return false;
}

uint64_t field_uint(const Bytes& fields, uint8_t tag) {
    TLV::TLVReader r;
    // Sentinel for an absent tag, so a missing field does not read as 0, the value most result
    // codes here are compared against (kOk).
    uint64_t v = 0xDEADBEEF;
    if (find_field(fields, tag, r)) {
        EXPECT_EQ(r.Get(v), CHIP_NO_ERROR);
    }
    return v;
}

Bytes field_bytes(const Bytes& fields, uint8_t tag) {
    TLV::TLVReader r;
    // An absent member and an empty octet string both give an empty vector; the two-fabric test
    // uses this to see that another fabric's NOC carries no certificate.
    if (!find_field(fields, tag, r)) return {};
    const uint8_t* data = nullptr;
    // The pointer refers into fields, so the bytes are copied into a new vector before returning.
    EXPECT_EQ(r.GetDataPtr(data), CHIP_NO_ERROR);
    return Bytes(data, data + r.GetLength());
}

// Expects one anonymous container whose first member is the invoke response: context tag 0 marks a
// command response, any other tag is taken as a status. Inside, member 0 is the path, whose member
// 2 is the command id; member 1 is either the response's fields or a status structure of status
// (0) and cluster status (1).
Answer parse_answer(const uint8_t* data, size_t length) {
    Answer a;
    TLV::TLVReader r;
    r.Init(data, length);
    TLV::TLVType ib, inner;
    EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(ib), CHIP_NO_ERROR);
    EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
    a.isResponse = r.GetTag() == TLV::ContextTag(0);
    EXPECT_EQ(r.EnterContainer(inner), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR) {
        if (r.GetTag() == TLV::ContextTag(0)) {  // path
            TLV::TLVType p;
            EXPECT_EQ(r.EnterContainer(p), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR)
                if (r.GetTag() == TLV::ContextTag(2)) {
                    EXPECT_EQ(r.Get(a.response), CHIP_NO_ERROR);
                }
            EXPECT_EQ(r.ExitContainer(p), CHIP_NO_ERROR);
        } else if (r.GetTag() == TLV::ContextTag(1) && a.isResponse) {
            // Copies the fields element from its first header byte through its end, so field_uint
            // and field_bytes can read it from the start like a request built by fields_struct.
            const size_t start = r.GetElementStart();
            EXPECT_EQ(r.Skip(), CHIP_NO_ERROR);
            // GetLengthRead counts from the start of data, so start and the read length index the
            // same buffer.
            a.fields.assign(data + start, data + r.GetLengthRead());
        } else if (r.GetTag() == TLV::ContextTag(1)) {
            TLV::TLVType s;
            EXPECT_EQ(r.EnterContainer(s), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR) {
                if (r.GetTag() == TLV::ContextTag(0)) {
                    EXPECT_EQ(r.Get(a.status), CHIP_NO_ERROR);
                }
                if (r.GetTag() == TLV::ContextTag(1)) {
                    a.hasClusterStatus = true;
                    EXPECT_EQ(r.Get(a.clusterStatus), CHIP_NO_ERROR);
                }
            }
            EXPECT_EQ(r.ExitContainer(s), CHIP_NO_ERROR);
        }
    }
    return a;
}

// Invokes a command as the engine does: fields is the request's fields structure (empty:
// none; anything else is handed over as it is, however malformed).
Answer invoke(ClusterServer& server, CommandId command, SessionHandle session, const Bytes& fields) {
    // Static and reused by every call; parse_answer copies everything it keeps, so an Answer stays
    // valid after the next invoke overwrites the buffer.
    static uint8_t out[1400];
    TLV::TLVWriter w;
    w.Init(out, sizeof out);
    // Subject and accessing fabric come from the session, so a PASE session acts for fabric 0
    // until AddNOC moves it onto the new fabric, as the commissioning test checks.
    const Access::SubjectDescriptor subject = Access::GetSubjectDescriptor(session);
    CommandHandler handler(w, ConcreteCommandPath(0, server.GetClusterId(), command), subject, subject.fabricIndex,
                           session, false, false, 0);
    TLV::TLVReader r;
    r.Init(fields.data(), fields.size());
    // Steps onto the fields element as the engine would before handing the reader over; with empty
    // fields the reader is left before any element and the server gets nothing to read.
    if (!fields.empty()) r.Next();
    server.InvokeCommand(handler, r);
    // Each command, refused or not, must have answered; parse_answer reads whatever the handler
    // wrote and would find nothing otherwise.
    EXPECT_TRUE(handler.Answered());
    return parse_answer(out, w.GetLengthWritten());
}

// Reads an attribute through the encoder: the value element's TLV (tagged 2 in its report),
// the items of a list appended.
Bytes read_attribute(ClusterServer& server, AttributeId attribute, SessionHandle session, bool filtered = true) {
    static uint8_t out[1400];
    TLV::TLVWriter w;
    w.Init(out, sizeof out);
    const Access::SubjectDescriptor subject = Access::GetSubjectDescriptor(session);
    ConcreteReadAttributePath path(0, server.GetClusterId(), attribute);
    // filtered chooses whether fabric-scoped lists are cut to the session's fabric; the two-fabric
    // test reads both ways.
    AttributeValueEncoder encoder(w, path, 1, subject, subject.fabricIndex, filtered, 0);
    EXPECT_EQ(server.Read(path, encoder), CHIP_NO_ERROR);
    EXPECT_TRUE(encoder.Encoded());
    // AttributeReportIB { 1: AttributeDataIB { 0 version, 1 path, 2 data } }
    TLV::TLVReader r;
    r.Init(out, w.GetLengthWritten());
    TLV::TLVType a, b;
    EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(a), CHIP_NO_ERROR);
    EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(b), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR) {
        // The value is returned with its own context-tag-2 header, which is why every expected hex
        // value here starts with 2402 or 3502.
        if (r.GetTag() == TLV::ContextTag(2)) {
            const size_t start = r.GetElementStart();
            EXPECT_EQ(r.Skip(), CHIP_NO_ERROR);
            return Bytes(out + start, out + r.GetLengthRead());
        }
    }
    // Reached when the report has no data member, e.g. if the encoder wrote nothing; the empty
    // result then fails the caller's comparison too.
    ADD_FAILURE() << "no value";
    return {};
}

// The members of each structure in a list value, as (tag, element TLV) per item.
std::vector<Bytes> list_items(const Bytes& value) {
    std::vector<Bytes> items;
    TLV::TLVReader r;
    r.Init(value.data(), value.size());
    TLV::TLVType outer;
    EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
    // Only array values are treated as lists; a scalar value fails here before any item is taken.
    EXPECT_EQ(r.GetType(), TLV::kTLVType_Array);
    EXPECT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR) {
        const size_t start = r.GetElementStart();
        EXPECT_EQ(r.Skip(), CHIP_NO_ERROR);
        // Each item is copied whole, header included, so field_uint and field_bytes can read it as
        // a fields structure.
        items.emplace_back(value.data() + start, value.data() + r.GetLengthRead());
    }
    return items;
}

// ---- certificates from OpenSSL

EVP_PKEY* openssl_public_key(const uint8_t* pub) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, 65);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

bool openssl_verifies(const uint8_t* pub, const Bytes& message, const Bytes& raw) {
    // Matter answers carry a raw r||s signature of two 32-byte halves, so anything but 64 bytes is
    // refused before conversion.
    if (raw.size() != 64) return false;
    // 80 bytes hold the DER form of a P-256 signature, two 32-byte integers with their headers.
    uint8_t der[80];
    size_t der_length = sizeof der;
    // OpenSSL verifies only ASN.1 signatures, so the raw form is converted first; a failed
    // conversion counts as a bad signature.
    if (Crypto::EcdsaRawSignatureToAsn1(raw.data(), der, der_length) != CHIP_NO_ERROR) return false;
    EVP_PKEY* key = openssl_public_key(pub);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // A null key or any OpenSSL failure makes ok false; the context and key are freed on every
    // path.
    const bool ok = key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, der, der_length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

// Adds one UTF-8 subject attribute named by dotted OID; OBJ_txt2obj with no_name set to 1 reads
// the text only as numbers, so attributes without registered names can be used.
void add_name(X509_NAME* name, const char* oid, const char* value) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    X509_NAME_add_entry_by_OBJ(name, obj, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    ASN1_OBJECT_free(obj);
}

// Adds one extension from OpenSSL configuration syntax; the context names issuer and subject so
// that "hash" and "keyid:always" take the key identifiers from the right certificates.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Subject attributes written by make_cert: a root gets only the RCAC id, a NOC the node id and
// fabric id as 16 hex digits, which the fabric table later reports as 64-bit numbers
// (DEDEDEDE00010001 becomes 0xDEDEDEDE00010001).
constexpr const char* kNodeIdOid = "1.3.6.1.4.1.37244.1.1";
constexpr const char* kRcacIdOid = "1.3.6.1.4.1.37244.1.4";
constexpr const char* kFabricIdOid = "1.3.6.1.4.1.37244.1.5";

// A Matter certificate in TLV: a root (issuer null) or a NOC for subjectKey signed by it.
Bytes make_cert(EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey, const char* nodeId, const char* fabricId,
                X509** keep = nullptr) {
    X509* cert = X509_new();
    // Version value 2 is X.509 v3, the version that can carry the extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x42);
    // Validity runs from an hour before the current time to a year after it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_NAME* subject = X509_NAME_new();
    if (issuer == nullptr) {
        add_name(subject, kRcacIdOid, "CACACACA00000001");
    } else {
        add_name(subject, kNodeIdOid, nodeId);
        add_name(subject, kFabricIdOid, fabricId);
    }
    X509_set_subject_name(cert, subject);
    // A root is self-issued: issuer name equals subject name; a NOC names its root as issuer.
    X509_set_issuer_name(cert, issuer == nullptr ? subject : X509_get_subject_name(issuer));
    X509_NAME_free(subject);
    X509_set_pubkey(cert, subjectKey);
    // For a root the certificate is its own signer, so the extension context refers to its own
    // key.
    X509* signer = issuer == nullptr ? cert : issuer;
    if (issuer == nullptr) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert, signer, NID_ext_key_usage, "critical,clientAuth,serverAuth");
    }
    // The subject key identifier goes in before the authority one; for a root, whose issuer is
    // itself, keyid:always copies this identifier.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
    // Signed with issuerKey, which for a root is the subject's own key, as TestCA passes it.
    X509_sign(cert, issuerKey, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    // Sized for the largest Matter certificate, then trimmed to the length the conversion reports.
    Bytes out(Credentials::kMaxCHIPCertLength);
    size_t length = out.size();
    EXPECT_EQ(Credentials::ConvertX509CertToChipCert(der, static_cast<size_t>(n), out.data(), length), CHIP_NO_ERROR);
    out.resize(length);
    OPENSSL_free(der);
    // With keep, ownership of the X509 passes to the caller, who frees it; TestCA keeps its root
    // this way to sign NOCs.
    if (keep != nullptr)
        *keep = cert;
    else
        X509_free(cert);
    return out;
}

// A root, and NOCs it signs for given public keys.
struct TestCA {
    // Root key pair; it signs every NOC from noc_for.
    EVP_PKEY* key = nullptr;
    // The root as X509, needed as issuer for each NOC's issuer name and authority key identifier.
    X509* cert = nullptr;
    // The root in Matter TLV, as AddTrustedRootCertificate takes it.
    Bytes rcac;
    // Each instance generates a new P-256 key, so two TestCAs are distinct roots, as the
    // two-fabric test needs.
    explicit TestCA() {
        key = EVP_EC_gen("P-256");
        rcac = make_cert(key, nullptr, key, nullptr, nullptr, &cert);
    }
    // Frees the root certificate kept by make_cert and the key generated in the constructor.
    ~TestCA() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // The defaults give the node and fabric ids the tests check after AddNOC; another node id
    // marks the NOC sent by UpdateNOC.
    Bytes noc_for(EVP_PKEY* subjectKey, const char* nodeId = "DEDEDEDE00010001",
                  const char* fabricId = "FAB000000000001D") {
        return make_cert(subjectKey, cert, key, nodeId, fabricId);
    }
};

// The public key of a CSR, checked by OpenSSL (null when it does not verify).
EVP_PKEY* openssl_csr_key(const Bytes& csr) {
    const unsigned char* p = csr.data();
    // Parses the DER request; d2i advances p, hence the copy of the data pointer.
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.size()));
    if (req == nullptr) return nullptr;
    EVP_PKEY* key = X509_REQ_get_pubkey(req);
    // Checks the request's self-signature with the key it carries; a key that fails is freed and
    // null returned, otherwise the caller owns it.
    if (key != nullptr && X509_REQ_verify(req, key) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    X509_REQ_free(req);
    return key;
}

// The DAC private key handed to the provider; the commissioning test deserializes the same bytes
// into a keypair only to take its public key for OpenSSL checks.
const uint8_t kDacKey[32] = {0x5a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                             0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                             0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
// Written as the admin subject by addNoc and used as peer of every CASE session, so CASE sessions
// match the administrator entry AddNOC creates.
constexpr NodeId kAdminNodeId = 0x0000000000112233;
// Session ids must differ between open sessions; FindSecureSession looks sessions up by these ids.
constexpr uint16_t kPaseId = 10, kOtherPaseId = 11, kCaseId = 20;

// The node's commissioning side, wired as the server wires it.
struct Node : GeneralCommissioningServer::Delegate {
    // Backs the fabric table and access control; stored_under inspects its values.
    TestPersistentStorageDelegate storage;
    FabricTable fabrics;
    Access::AccessControl acl;
    SessionManager sessions;
    NullEndpoint endpoint;
    // One fail-safe shared by both servers, so arming through General Commissioning is what
    // Operational Credentials checks.
    FailSafeContext failSafe;
    Credentials::MemoryDACProvider dac;
    GeneralCommissioningServer general;
    OperationalCredentialsServer opcreds;
    // Filler bytes, not real certificates; the provider returns them verbatim in the attestation
    // and certificate chain answers, which tests compare by hex.
    Bytes dacBytes = counting(300, 0x30), paiBytes = counting(280, 0x50), cd = counting(200, 0x70);
    // Fabric indexes passed to OnCommissioningComplete in call order; tests expect exactly one per
    // successful commit.
    std::vector<FabricIndex> completed;
    // Set by tests to make arming over CASE meet an open commissioning window.
    bool windowOpen = false;

    void OnCommissioningComplete(FabricIndex index) override { completed.push_back(index); }
    bool IsCommissioningWindowOpen() override { return windowOpen; }

    Node() {
        // Every Node starts at 1000 ms, so deadlines in each test are computed from the same
        // origin.
        g_now_ms = 1000;
        EXPECT_EQ(fabrics.Init(&storage), CHIP_NO_ERROR);
        EXPECT_EQ(acl.Init(&storage, fabrics), CHIP_NO_ERROR);
        // Registers access control for fabric events, so removing or reverting a fabric also drops
        // its ACL entries, as later tests check.
        EXPECT_EQ(fabrics.AddFabricDelegate(acl.GetFabricDelegate()), CHIP_NO_ERROR);
        EXPECT_EQ(sessions.Init(&endpoint, test_clock), CHIP_NO_ERROR);
        failSafe.Init(test_clock);
        EXPECT_EQ(dac.Init(ByteSpan(dacBytes.data(), dacBytes.size()), ByteSpan(paiBytes.data(), paiBytes.size()),
                           ByteSpan(cd.data(), cd.size()), ByteSpan(), kDacKey),
                  CHIP_NO_ERROR);
        // The Node itself is the delegate for completion and window state.
        general.Init(&failSafe, &fabrics, &sessions, this);
        EXPECT_EQ(opcreds.Init(&fabrics, &acl, &failSafe, &sessions, &dac), CHIP_NO_ERROR);
    }
    ~Node() {
        // Servers are shut down in the body, before the members they point to are destroyed in
        // reverse declaration order.
        opcreds.Shutdown();
        general.Shutdown();
    }

    SessionHandle open(Session::SecureType type, uint16_t id, FabricIndex fabric, NodeId peer) {
        // Only the first byte of the secret depends on id; the rest are zero.
        const uint8_t secret[32] = {static_cast<uint8_t>(id)};
        Transport::PeerAddress address;
        // A port per id, so each session has its own peer address.
        address.port = static_cast<uint16_t>(5540 + id);
        SessionHandle s = nullptr;
        // The peer's session id is id + 100; the local id is id, which FindSecureSession later
        // uses.
        EXPECT_EQ(sessions.NewPairing(type, address, id, static_cast<uint16_t>(id + 100), secret, sizeof secret, nullptr,
                                      0, peer, 0, fabric, ReliableMessageProtocolConfig(), s),
                  CHIP_NO_ERROR);
        return s;
    }
    // PASE sessions start on fabric 0 with no peer node id.
    SessionHandle pase(uint16_t id = kPaseId) { return open(Session::SecureType::kPASE, id, 0, kUndefinedNodeId); }
    // CASE sessions carry kAdminNodeId as peer, matching the ACL subject written by addNoc.
    SessionHandle caseOn(FabricIndex fabric, uint16_t id = kCaseId) {
        return open(Session::SecureType::kCASE, id, fabric, kAdminNodeId);
    }

    Answer arm(SessionHandle s, uint16_t seconds, uint64_t breadcrumb = 0) {
        return invoke(general, GC::Commands::ArmFailSafe, s, fields_struct([&](TLV::TLVWriter& w) {
                          w.Put(TLV::ContextTag(0), seconds);
                          w.Put(TLV::ContextTag(1), breadcrumb);
                      }));
    }
    // Tag 1 is written only for an update, so its absence is the ordinary commissioning case.
    Answer csr(SessionHandle s, const Bytes& nonce, bool forUpdate = false) {
        return invoke(opcreds, OC::Commands::CSRRequest, s, fields_struct([&](TLV::TLVWriter& w) {
                          w.PutBytes(TLV::ContextTag(0), nonce.data(), static_cast<uint32_t>(nonce.size()));
                          if (forUpdate) w.PutBoolean(TLV::ContextTag(1), true);
                      }));
    }
    Answer addRoot(SessionHandle s, const Bytes& rcac) {
        return invoke(opcreds, OC::Commands::AddTrustedRootCertificate, s, fields_struct([&](TLV::TLVWriter& w) {
                          w.PutBytes(TLV::ContextTag(0), rcac.data(), static_cast<uint32_t>(rcac.size()));
                      }));
    }
    // No tag 1 is sent, so NOCs here come straight from the root without an intermediate;
    // ipkLength lets a test send an IPK of the wrong size.
    Answer addNoc(SessionHandle s, const Bytes& noc, NodeId admin = kAdminNodeId, size_t ipkLength = 16) {
        const Bytes ipk = counting(ipkLength, 0x90);
        return invoke(opcreds, OC::Commands::AddNOC, s, fields_struct([&](TLV::TLVWriter& w) {
                          w.PutBytes(TLV::ContextTag(0), noc.data(), static_cast<uint32_t>(noc.size()));
                          w.PutBytes(TLV::ContextTag(2), ipk.data(), static_cast<uint32_t>(ipk.size()));
                          w.Put(TLV::ContextTag(3), admin);
                          w.Put(TLV::ContextTag(4), uint16_t{0xFFF1});
                      }));
    }
    // No fields at all: invoke then leaves the reader before any element.
    Answer complete(SessionHandle s) { return invoke(general, GC::Commands::CommissioningComplete, s, {}); }

    // CSRRequest, then the CSR's key as OpenSSL reads it (null when it does not verify).
    EVP_PKEY* csrKey(SessionHandle s, Bytes* csrOut = nullptr) {
        const Answer a = csr(s, counting(32, 0xA0));
        EXPECT_TRUE(a.isResponse) << int(a.status);
        // Field 0 of the CSR response holds the NOCSR elements, which are split into the CSR and
        // the nonce.
        Bytes elements = field_bytes(a.fields, 0);
        ByteSpan csrSpan, nonce;
        EXPECT_EQ(Credentials::DeconstructNOCSRElements(ByteSpan(elements.data(), elements.size()), csrSpan, nonce),
                  CHIP_NO_ERROR);
        const Bytes csrBytes(csrSpan.data(), csrSpan.data() + csrSpan.size());
        if (csrOut != nullptr) *csrOut = csrBytes;
        return openssl_csr_key(csrBytes);
    }

    // A commissioner over PASE up to AddNOC: the fabric it added (pending), or 0.
    FabricIndex addFabric(SessionHandle s, TestCA& ca) {
        // Only checks that an ArmFailSafe response with fields came back for 60 s; the code in it
        // is not checked here.
        EXPECT_EQ(arm(s, 60).fields.size() > 0, true);
        EVP_PKEY* key = csrKey(s);
        EXPECT_NE(key, nullptr);
        // 0 signals failure to callers, which assert the index is nonzero.
        if (key == nullptr) return 0;
        const Bytes noc = ca.noc_for(key);
        EVP_PKEY_free(key);
        EXPECT_EQ(addRoot(s, ca.rcac).status, uint8_t(Status::Success));
        const Answer a = addNoc(s, noc);
        EXPECT_EQ(a.response, OC::Commands::NOCResponse);
        EXPECT_EQ(field_uint(a.fields, 0), uint8_t(OC::NodeOperationalCertStatusEnum::kOk));
        // Field 1 of NOCResponse is the fabric index AddNOC assigned.
        return static_cast<FabricIndex>(field_uint(a.fields, 1));
    }
};

// A whole commissioning: PASE, the fabric, CommissioningComplete over CASE on it.
FabricIndex commission(Node& node, TestCA& ca, uint16_t paseId, uint16_t caseId, SessionHandle& cased) {
    // The PASE handle is not kept; its fabric index moves to the new fabric during AddNOC.
    const FabricIndex index = node.addFabric(node.pase(paseId), ca);
    cased = node.caseOn(index, caseId);
    // Completing over CASE on the new fabric commits it and ends the fail-safe, so the next
    // commission can arm.
    EXPECT_EQ(field_uint(node.complete(cased).fields, 0), uint8_t(GC::CommissioningErrorEnum::kOk));
    return index;
}

// True when any stored key begins with prefix; rfind starting at 0 can only match at position 0.
// Used with "f/" to see whether a fabric is persisted.
bool stored_under(const TestPersistentStorageDelegate& storage, const std::string& prefix) {
    for (const auto& kv : storage.values)
        if (kv.first.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

// Drives a FailSafeContext alone: its deadline from arming, who counts as the arming party, the
// 900 s cumulative cap, expiry exactly at the deadline, and which ways of ending it report a
// revert to delegates.
TEST(MatterCommissioning, FailSafeExpiresRevertsOnceAndKeepsItsCumulativeLimit) {
    run_in_firmware([] {
        struct Recorder : FailSafeContext::Delegate {
            std::vector<FailSafeContext::ExpiryInfo> seen;
            FailSafeContext* context = nullptr;
            // Records each expiry and tries to re-arm from inside the callback, which must fail.
            void OnFailSafeExpired(const FailSafeContext::ExpiryInfo& info) override {
                seen.push_back(info);
                // Re-arming from the expiry itself is refused.
                EXPECT_NE(context->ArmFailSafe(0, 1, 30), CHIP_NO_ERROR);
            }
        };
        FailSafeContext fs;
        Recorder r;
        r.context = &fs;
        g_now_ms = 5000;
        fs.Init(test_clock);
        fs.AddDelegate(&r);
        // UINT64_MAX means no timer is due while disarmed.
        EXPECT_EQ(fs.NextTimerDeadline(), UINT64_MAX);

        ASSERT_EQ(fs.ArmFailSafe(0, 7, 60), CHIP_NO_ERROR);
        // Armed at 5000 ms for 60 s: 5000 + 60000 = 65000.
        EXPECT_EQ(fs.NextTimerDeadline(), 65000u);
        // Who may act under it: the arming session while no fabric was added ...
        struct Who {
            FabricIndex fabric;
            uint16_t session;
            bool before, after;  // before and after AddNOC recorded fabric 3
        };
        // Session 7 armed with fabric 0. Before AddNOC only that pair qualifies; after AddNOC
        // records fabric 3, any session on fabric 3 does (7 or 9), while fabric 0 and fabric 2 do
        // not.
        const Who who[] = {{0, 7, true, false}, {0, 8, false, false}, {3, 7, false, true}, {3, 9, false, true},
                           {2, 7, false, false}};
        for (const Who& w : who) EXPECT_EQ(fs.IsArmedBy(w.fabric, w.session), w.before) << int(w.fabric) << "/" << w.session;
        fs.SetAddTrustedRootCertInvoked();
        fs.SetAddNocCommandInvoked(3);
        for (const Who& w : who) EXPECT_EQ(fs.IsArmedBy(w.fabric, w.session), w.after) << int(w.fabric) << "/" << w.session;

        // Re-arming moves the deadline, never past 900 s after the first arming.
        g_now_ms = 60000;
        // Re-armed at 60000 ms for 100 s: 60000 + 100000 = 160000, still inside the cap.
        ASSERT_EQ(fs.ArmFailSafe(3, 9, 100), CHIP_NO_ERROR);
        EXPECT_EQ(fs.NextTimerDeadline(), 160000u);
        g_now_ms = 850000;
        // 850000 + 600000 would be 1450000; the cap from the first arming at 5000 ms gives 5000 +
        // 900000 = 905000.
        ASSERT_EQ(fs.ArmFailSafe(3, 9, 600), CHIP_NO_ERROR);
        EXPECT_EQ(fs.NextTimerDeadline(), 905000u);

        // One millisecond before the deadline nothing happens.
        g_now_ms = 904999;
        fs.HandleTimers();
        EXPECT_TRUE(fs.IsFailSafeArmed());
        EXPECT_TRUE(r.seen.empty());
        g_now_ms = 905000;
        fs.HandleTimers();
        // A second timer run after expiry reports nothing more, so the revert is delivered once.
        fs.HandleTimers();
        EXPECT_FALSE(fs.IsFailSafeArmed());
        ASSERT_EQ(r.seen.size(), 1u);
        // The expiry info keeps the fabric and both command flags, while the context itself clears
        // them.
        EXPECT_EQ(r.seen[0].fabricIndex, 3);
        EXPECT_TRUE(r.seen[0].addNocCommandInvoked);
        EXPECT_TRUE(r.seen[0].addTrustedRootCertInvoked);
        EXPECT_FALSE(fs.AddNocCommandHasBeenInvoked());

        // Ending it: by arming for 0 s (reverts), by commit (does not), and nothing when disarmed.
        struct End {
            const char* name;
            std::function<void()> end;
            bool reverts;
        };
        // Arming for 0 s and forced expiry report a revert; DisarmFailSafe does not.
        const End ends[] = {
            {"arm for 0 s", [&] { EXPECT_EQ(fs.ArmFailSafe(0, 7, 0), CHIP_NO_ERROR); }, true},
            {"forced expiry", [&] { fs.ForceFailSafeTimerExpiry(); }, true},
            {"disarm after commit", [&] { fs.DisarmFailSafe(); }, false},
        };
        // Each way is tried from a fresh 60 s arming, then repeated while disarmed, where it must
        // report nothing.
        for (const End& e : ends) {
            SCOPED_TRACE(e.name);
            r.seen.clear();
            ASSERT_EQ(fs.ArmFailSafe(0, 7, 60), CHIP_NO_ERROR);
            e.end();
            EXPECT_FALSE(fs.IsFailSafeArmed());
            EXPECT_EQ(r.seen.size(), e.reverts ? 1u : 0u);
            r.seen.clear();
            e.end();
            EXPECT_TRUE(r.seen.empty());
        }
        // r is declared after fs and destroyed first, so it is unregistered before the scope ends.
        fs.RemoveDelegate(&r);
    });
}

// General Commissioning over PASE and CASE: who may arm, the breadcrumb, attributes, when
// CommissioningComplete is refused, and SetRegulatoryConfig's range and field checks.
TEST(MatterCommissioning, GeneralCommissioningAnswersItsCommands) {
    run_in_firmware([] {
        Node node;
        // Two PASE sessions stand for two commissioners.
        const SessionHandle pase = node.pase(), other = node.pase(kOtherPaseId);

        // ArmFailSafe: the first commissioner arms; another is busy until it ends.
        Answer a = node.arm(pase, 60, 77);
        EXPECT_EQ(a.response, GC::Commands::ArmFailSafeResponse);
        EXPECT_EQ(field_uint(a.fields, 0), uint8_t(GC::CommissioningErrorEnum::kOk));
        EXPECT_EQ(node.general.GetBreadcrumb(), 77u);
        // A refused arming leaves the breadcrumb set by the first commissioner.
        a = node.arm(other, 60, 5);
        EXPECT_EQ(field_uint(a.fields, 0), uint8_t(GC::CommissioningErrorEnum::kBusyWithOtherAdmin));
        EXPECT_EQ(node.general.GetBreadcrumb(), 77u);

        // Breadcrumb and BasicCommissioningInfo as read.
        Bytes value = read_attribute(node.general, GC::Attributes::Breadcrumb, pase);
        EXPECT_EQ(to_hex(value), "24024d");  // context tag 2, uint8 77
        value = read_attribute(node.general, GC::Attributes::BasicCommissioningInfo, pase);
        EXPECT_EQ(to_hex(value), "3502" "24003c" "25018403" "18");  // {0: 60, 1: 900}

        // Expiry resets the breadcrumb; the other commissioner may then arm.
        g_now_ms += 60000;
        node.failSafe.HandleTimers();
        EXPECT_EQ(node.general.GetBreadcrumb(), 0u);
        EXPECT_EQ(field_uint(node.arm(other, 30).fields, 0), uint8_t(GC::CommissioningErrorEnum::kOk));
        // Arming for 0 s ends the fail-safe at once.
        EXPECT_EQ(field_uint(node.arm(other, 0).fields, 0), uint8_t(GC::CommissioningErrorEnum::kOk));
        EXPECT_FALSE(node.failSafe.IsFailSafeArmed());

        // Over CASE while a commissioning window is open: busy.
        const SessionHandle cased = node.caseOn(1);
        node.windowOpen = true;
        EXPECT_EQ(field_uint(node.arm(cased, 30).fields, 0), uint8_t(GC::CommissioningErrorEnum::kBusyWithOtherAdmin));
        node.windowOpen = false;

        // CommissioningComplete without a fail-safe, over PASE, over CASE of a fabric not under it.
        EXPECT_EQ(field_uint(node.complete(pase).fields, 0), uint8_t(GC::CommissioningErrorEnum::kNoFailSafe));
        // Armed by PASE on fabric 0; the answer is not checked.
        node.arm(pase, 60);
        EXPECT_EQ(field_uint(node.complete(pase).fields, 0), uint8_t(GC::CommissioningErrorEnum::kInvalidAuthentication));
        // The CASE session's fabric 1 is not the fail-safe's fabric, so it is refused like PASE.
        EXPECT_EQ(field_uint(node.complete(cased).fields, 0),
                  uint8_t(GC::CommissioningErrorEnum::kInvalidAuthentication));
        EXPECT_TRUE(node.failSafe.IsFailSafeArmed());
        EXPECT_TRUE(node.completed.empty());

        // SetRegulatoryConfig on an indoor-only device.
        struct Reg {
            const char* name;
            int config;  // -1: left out
            const char* country;
            bool isResponse;
            // Compared with the response's field 0 when isResponse, otherwise with the status.
            uint8_t code;  // response code, or the status
        };
        const Reg regs[] = {
            {"indoor", 0, "CH", true, uint8_t(GC::CommissioningErrorEnum::kOk)},
            {"outdoor on an indoor device", 1, "CH", true, uint8_t(GC::CommissioningErrorEnum::kValueOutsideRange)},
            {"unknown location", 7, "CH", true, uint8_t(GC::CommissioningErrorEnum::kValueOutsideRange)},
            {"three-letter country", 0, "CHE", false, uint8_t(Status::ConstraintError)},
            {"no location", -1, "CH", false, uint8_t(Status::InvalidCommand)},
        };
        for (const Reg& r : regs) {
            SCOPED_TRACE(r.name);
            a = invoke(node.general, GC::Commands::SetRegulatoryConfig, pase, fields_struct([&](TLV::TLVWriter& w) {
                           if (r.config >= 0) w.Put(TLV::ContextTag(0), uint8_t(r.config));
                           w.PutString(TLV::ContextTag(1), r.country);
                           // Tag 2 is the breadcrumb, present in every case so only location and
                           // country vary.
                           w.Put(TLV::ContextTag(2), uint64_t{9});
                       }));
            EXPECT_EQ(a.isResponse, r.isResponse);
            EXPECT_EQ(r.isResponse ? field_uint(a.fields, 0) : a.status, r.code);
        }
        // Still indoor (0) from the first case: the refused ones changed nothing.
        EXPECT_EQ(to_hex(read_attribute(node.general, GC::Attributes::RegulatoryConfig, pase)), "240200");
    });
}

// Malformed or out-of-place commands over PASE are answered with a status and leave no fail-safe,
// pending key or pending root behind.
TEST(MatterCommissioning, MalformedCommandsChangeNothing) {
    run_in_firmware([] {
        Node node;
        const SessionHandle pase = node.pase();
        const Bytes nonce32 = counting(32, 1);
        struct Case {
            const char* name;
            bool general;
            CommandId command;
            Bytes fields;
            uint8_t status;
        };
        // One octet-string member under the given tag.
        const auto bytes_field = [](uint8_t tag, const Bytes& b) {
            return fields_struct([=](TLV::TLVWriter& w) { w.PutBytes(TLV::ContextTag(tag), b.data(), uint32_t(b.size())); });
        };
        Bytes cut = fields_struct([&](TLV::TLVWriter& w) {
            w.Put(TLV::ContextTag(0), uint16_t{60});
            w.Put(TLV::ContextTag(1), uint64_t{1});
        });
        // Dropping two bytes removes the end-of-structure marker and the last byte of the
        // breadcrumb.
        cut.resize(cut.size() - 2);
        const std::vector<Case> cases = {
            {"ArmFailSafe without breadcrumb", true, GC::Commands::ArmFailSafe,
             fields_struct([](TLV::TLVWriter& w) { w.Put(TLV::ContextTag(0), uint16_t{60}); }),
             uint8_t(Status::InvalidCommand)},
            {"ArmFailSafe past 16 bits", true, GC::Commands::ArmFailSafe, fields_struct([](TLV::TLVWriter& w) {
                 w.Put(TLV::ContextTag(0), uint32_t{70000});
                 w.Put(TLV::ContextTag(1), uint64_t{1});
             }),
             uint8_t(Status::InvalidCommand)},
            {"ArmFailSafe cut short", true, GC::Commands::ArmFailSafe, cut, uint8_t(Status::InvalidCommand)},
            {"ArmFailSafe expiry twice", true, GC::Commands::ArmFailSafe, fields_struct([](TLV::TLVWriter& w) {
                 w.Put(TLV::ContextTag(0), uint16_t{60});
                 w.Put(TLV::ContextTag(0), uint16_t{900});
                 w.Put(TLV::ContextTag(1), uint64_t{1});
             }),
             uint8_t(Status::InvalidCommand)},
            {"fields not a structure", true, GC::Commands::ArmFailSafe, Bytes{0x24, 0x00, 0x3c},
             uint8_t(Status::InvalidCommand)},
            {"unknown command", true, 0x06, {}, uint8_t(Status::UnsupportedCommand)},
            {"attestation nonce of 31 bytes", false, OC::Commands::AttestationRequest, bytes_field(0, counting(31, 0)),
             uint8_t(Status::InvalidCommand)},
            {"attestation nonce as text", false, OC::Commands::AttestationRequest,
             fields_struct([](TLV::TLVWriter& w) { w.PutString(TLV::ContextTag(0), "0123456789abcdef0123456789abcdef"); }),
             uint8_t(Status::InvalidCommand)},
            {"certificate type 3", false, OC::Commands::CertificateChainRequest,
             fields_struct([](TLV::TLVWriter& w) { w.Put(TLV::ContextTag(0), uint8_t{3}); }),
             uint8_t(Status::InvalidCommand)},
            {"CSR without a fail-safe", false, OC::Commands::CSRRequest, bytes_field(0, nonce32),
             uint8_t(Status::FailsafeRequired)},
            {"root without a fail-safe", false, OC::Commands::AddTrustedRootCertificate, bytes_field(0, counting(100, 0)),
             uint8_t(Status::FailsafeRequired)},
            {"NOC without a fail-safe", false, OC::Commands::AddNOC, fields_struct([](TLV::TLVWriter& w) {
                 const Bytes b = counting(16, 0);
                 w.PutBytes(TLV::ContextTag(0), b.data(), 16);
                 w.PutBytes(TLV::ContextTag(2), b.data(), 16);
                 w.Put(TLV::ContextTag(3), uint64_t{1});
                 w.Put(TLV::ContextTag(4), uint16_t{1});
             }),
             uint8_t(Status::FailsafeRequired)},
            {"NOC without the admin subject", false, OC::Commands::AddNOC, fields_struct([](TLV::TLVWriter& w) {
                 const Bytes b = counting(16, 0);
                 w.PutBytes(TLV::ContextTag(0), b.data(), 16);
                 w.PutBytes(TLV::ContextTag(2), b.data(), 16);
                 w.Put(TLV::ContextTag(4), uint16_t{1});
             }),
             uint8_t(Status::InvalidCommand)},
            {"label of 33 bytes", false, OC::Commands::UpdateFabricLabel,
             fields_struct([](TLV::TLVWriter& w) { w.PutString(TLV::ContextTag(0), std::string(33, 'x').c_str()); }),
             uint8_t(Status::ConstraintError)},
            {"label over PASE", false, OC::Commands::UpdateFabricLabel,
             fields_struct([](TLV::TLVWriter& w) { w.PutString(TLV::ContextTag(0), "Kitchen"); }),
             uint8_t(Status::UnsupportedAccess)},
            {"RemoveFabric without an index", false, OC::Commands::RemoveFabric, fields_struct([](TLV::TLVWriter&) {}),
             uint8_t(Status::InvalidCommand)},
            {"unknown command", false, 0x0C, {}, uint8_t(Status::UnsupportedCommand)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The cast gives both arms of the conditional one type; the two servers are different
            // classes.
            const Answer a = invoke(c.general ? static_cast<ClusterServer&>(node.general) : node.opcreds, c.command,
                                    pase, c.fields);
            EXPECT_FALSE(a.isResponse);
            EXPECT_EQ(a.status, c.status);
            // Each refusal, checked case by case, leaves the node unarmed with nothing pending.
            EXPECT_FALSE(node.failSafe.IsFailSafeArmed());
            EXPECT_FALSE(node.fabrics.HasPendingOperationalKey());
            EXPECT_FALSE(node.fabrics.HasPendingRootCert());
        }
        // Under a fail-safe: bad roots and NOC fields are refused, and nothing is left pending.
        node.arm(pase, 60);
        struct Armed {
            const char* name;
            CommandId command;
            Bytes fields;
            uint8_t status;
        };
        const std::vector<Armed> armed = {
            {"CSR nonce of 33 bytes", OC::Commands::CSRRequest, bytes_field(0, counting(33, 0)),
             uint8_t(Status::InvalidCommand)},
            {"CSR for an update over PASE", OC::Commands::CSRRequest, fields_struct([&](TLV::TLVWriter& w) {
                 w.PutBytes(TLV::ContextTag(0), nonce32.data(), 32);
                 w.PutBoolean(TLV::ContextTag(1), true);
             }),
             uint8_t(Status::InvalidCommand)},
            {"root of 401 bytes", OC::Commands::AddTrustedRootCertificate, bytes_field(0, counting(401, 0)),
             uint8_t(Status::ConstraintError)},
            {"root that is no certificate", OC::Commands::AddTrustedRootCertificate, bytes_field(0, counting(120, 0)),
             uint8_t(Status::InvalidCommand)},
            {"IPK of 15 bytes", OC::Commands::AddNOC, fields_struct([](TLV::TLVWriter& w) {
                 const Bytes b = counting(16, 0);
                 w.PutBytes(TLV::ContextTag(0), b.data(), 16);
                 w.PutBytes(TLV::ContextTag(2), b.data(), 15);
                 w.Put(TLV::ContextTag(3), uint64_t{1});
                 w.Put(TLV::ContextTag(4), uint16_t{1});
             }),
             uint8_t(Status::InvalidCommand)},
        };
        for (const Armed& c : armed) {
            SCOPED_TRACE(c.name);
            const Answer a = invoke(node.opcreds, c.command, pase, c.fields);
            EXPECT_FALSE(a.isResponse);
            EXPECT_EQ(a.status, c.status);
            EXPECT_FALSE(node.fabrics.HasPendingOperationalKey());
            EXPECT_FALSE(node.fabrics.HasPendingRootCert());
            // A refused root must not count as AddTrustedRootCertificate having been invoked.
            EXPECT_FALSE(node.failSafe.AddTrustedRootCertHasBeenInvoked());
        }
    });
}

// A full commissioning over PASE: attestation and CSR signatures checked with OpenSSL, AddNOC's
// refusals, the pending fabric and its ACL entry, commit over CASE, attributes, labels and
// RemoveFabric.
TEST(MatterCommissioning, CommissionerAddsAFabricAndCompletesOverCase) {
    run_in_firmware([] {
        Node node;
        TestCA ca;
        const SessionHandle pase = node.pase();
        // The session's 16-byte attestation challenge, appended to signed elements before
        // verifying.
        const uint8_t* challenge = pase->GetAttestationChallenge();
        Crypto::P256Keypair dacKey;
        // Only the public key of this pair is used, to check the DAC signatures.
        ASSERT_EQ(dacKey.Deserialize(kDacKey), CHIP_NO_ERROR);

        // Attestation: the elements carry the declaration and the nonce, signed with the DAC
        // over elements || this session's challenge.
        const Bytes nonce = counting(32, 0xC0);
        Answer a = invoke(node.opcreds, OC::Commands::AttestationRequest, pase, fields_struct([&](TLV::TLVWriter& w) {
                              w.PutBytes(TLV::ContextTag(0), nonce.data(), 32);
                          }));
        ASSERT_EQ(a.response, OC::Commands::AttestationResponse);
        Bytes elements = field_bytes(a.fields, 0);
        ByteSpan cd, nonceBack, firmware;
        // Any nonzero start value; the decoded timestamp is not checked.
        uint32_t timestamp = 1;
        ASSERT_EQ(Credentials::DeconstructAttestationElements(ByteSpan(elements.data(), elements.size()), cd, nonceBack,
                                                              timestamp, firmware),
                  CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(cd.data(), cd.size()), to_hex(node.cd));
        EXPECT_EQ(to_hex(nonceBack.data(), nonceBack.size()), to_hex(nonce));
        Bytes tbs = elements;
        tbs.insert(tbs.end(), challenge, challenge + 16);
        EXPECT_TRUE(openssl_verifies(dacKey.Pubkey(), tbs, field_bytes(a.fields, 1)));

        // The certificate chain.
        for (const auto& [type, expected] : {std::pair{1, node.dacBytes}, std::pair{2, node.paiBytes}}) {
            a = invoke(node.opcreds, OC::Commands::CertificateChainRequest, pase,
                       fields_struct([type = type](TLV::TLVWriter& w) { w.Put(TLV::ContextTag(0), uint8_t(type)); }));
            EXPECT_EQ(a.response, OC::Commands::CertificateChainResponse);
            EXPECT_EQ(to_hex(field_bytes(a.fields, 0)), to_hex(expected)) << type;
        }

        // CSR: signed by the DAC over elements || challenge, verified by OpenSSL.
        ASSERT_EQ(field_uint(node.arm(pase, 60).fields, 0), 0u);
        a = node.csr(pase, counting(32, 0xA0));
        ASSERT_EQ(a.response, OC::Commands::CSRResponse);
        elements = field_bytes(a.fields, 0);
        tbs = elements;
        tbs.insert(tbs.end(), challenge, challenge + 16);
        EXPECT_TRUE(openssl_verifies(dacKey.Pubkey(), tbs, field_bytes(a.fields, 1)));
        ByteSpan csrSpan, csrNonce;
        ASSERT_EQ(Credentials::DeconstructNOCSRElements(ByteSpan(elements.data(), elements.size()), csrSpan, csrNonce),
                  CHIP_NO_ERROR);
        // The CSR's key, used for the NOC so AddNOC matches it to the pending operational key.
        EVP_PKEY* nodeKey = openssl_csr_key(Bytes(csrSpan.data(), csrSpan.data() + csrSpan.size()));
        ASSERT_NE(nodeKey, nullptr);
        const Bytes noc = ca.noc_for(nodeKey);
        EVP_PKEY_free(nodeKey);

        // AddNOC before the root, and with a NOC for another key, is refused.
        a = node.addNoc(pase, noc);
        EXPECT_EQ(field_uint(a.fields, 0), uint8_t(OC::NodeOperationalCertStatusEnum::kInvalidNOC));
        EXPECT_EQ(node.addRoot(pase, ca.rcac).status, uint8_t(Status::Success));
        // A second root in the same fail-safe is refused.
        EXPECT_EQ(node.addRoot(pase, ca.rcac).status, uint8_t(Status::ConstraintError));
        EVP_PKEY* stranger = EVP_EC_gen("P-256");
        // A NOC for a key the node never generated is refused as the wrong public key.
        a = node.addNoc(pase, ca.noc_for(stranger));
        EVP_PKEY_free(stranger);
        EXPECT_EQ(field_uint(a.fields, 0), uint8_t(OC::NodeOperationalCertStatusEnum::kInvalidPublicKey));
        // Admin subject 0 is refused.
        a = node.addNoc(pase, noc, /*admin*/ 0);
        EXPECT_EQ(field_uint(a.fields, 0), uint8_t(OC::NodeOperationalCertStatusEnum::kInvalidAdminSubject));
        // None of the refusals created a fabric.
        EXPECT_EQ(node.fabrics.FabricAt(0), nullptr);

        // AddNOC: a pending fabric, its administrator entry, the PASE session on it.
        a = node.addNoc(pase, noc);
        ASSERT_EQ(field_uint(a.fields, 0), uint8_t(OC::NodeOperationalCertStatusEnum::kOk));
        const FabricIndex index = static_cast<FabricIndex>(field_uint(a.fields, 1));
        const FabricInfo* info = node.fabrics.FindFabricWithIndex(index);
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(info->IsPending());
        EXPECT_EQ(info->GetNodeId(), 0xDEDEDEDE00010001ull);
        EXPECT_EQ(info->GetFabricId(), 0xFAB000000000001Dull);
        Access::AccessControl::Entry entry;
        // Entry 0 of the new fabric is the administrator entry written from addNoc's admin
        // subject.
        ASSERT_EQ(node.acl.ReadEntry(index, 0, entry), CHIP_NO_ERROR);
        EXPECT_EQ(entry.privilege, Access::Privilege::kAdminister);
        EXPECT_EQ(entry.authMode, Access::AuthMode::kCase);
        ASSERT_EQ(entry.subjectCount, 1u);
        EXPECT_EQ(entry.subjects[0], kAdminNodeId);
        // The commissioner's PASE session now belongs to the new fabric.
        EXPECT_EQ(pase->GetFabricIndex(), index);
        EXPECT_EQ(node.addNoc(pase, noc).status, uint8_t(Status::ConstraintError));  // once per fail-safe
        // After AddNOC another CSR in the same fail-safe is refused.
        EXPECT_EQ(node.csr(pase, counting(32, 0)).status, uint8_t(Status::ConstraintError));
        // The commissioner's PASE session may re-arm it now that it is on the fabric.
        EXPECT_EQ(field_uint(node.arm(pase, 120).fields, 0), 0u);

        // CommissioningComplete over PASE is refused; over CASE of the new fabric it commits.
        EXPECT_EQ(field_uint(node.complete(pase).fields, 0), uint8_t(GC::CommissioningErrorEnum::kInvalidAuthentication));
        const SessionHandle cased = node.caseOn(index);
        a = node.complete(cased);
        EXPECT_EQ(a.response, GC::Commands::CommissioningCompleteResponse);
        EXPECT_EQ(field_uint(a.fields, 0), uint8_t(GC::CommissioningErrorEnum::kOk));
        // Commit reports the fabric once to the delegate.
        EXPECT_EQ(node.completed, std::vector<FabricIndex>{index});
        EXPECT_FALSE(node.failSafe.IsFailSafeArmed());
        EXPECT_FALSE(node.fabrics.FindFabricWithIndex(index)->IsPending());
        // kPaseId was the commissioner's PASE session, ended by the commit.
        EXPECT_EQ(node.sessions.FindSecureSession(kPaseId), nullptr);  // commissioning sessions end
        // A second completion finds no fail-safe and does not reach the delegate.
        EXPECT_EQ(field_uint(node.complete(cased).fields, 0), uint8_t(GC::CommissioningErrorEnum::kNoFailSafe));
        EXPECT_EQ(node.completed.size(), 1u);  // told once

        // The attributes, as the new fabric's administrator reads them.
        EXPECT_EQ(to_hex(read_attribute(node.opcreds, OC::Attributes::CommissionedFabrics, cased)), "240201");
        EXPECT_EQ(to_hex(read_attribute(node.opcreds, OC::Attributes::CurrentFabricIndex, cased)),
                  "2402" + to_hex(&index, 1));
        std::vector<Bytes> items = list_items(read_attribute(node.opcreds, OC::Attributes::NOCs, cased));
        ASSERT_EQ(items.size(), 1u);
        // Member 1 of a NOCs item is the NOC as sent.
        EXPECT_EQ(to_hex(field_bytes(items[0], 1)), to_hex(noc));
        items = list_items(read_attribute(node.opcreds, OC::Attributes::Fabrics, cased));
        ASSERT_EQ(items.size(), 1u);
        // Members 2, 3 and 4 of the Fabrics item are the vendor id, fabric id and node id from
        // AddNOC and the NOC.
        EXPECT_EQ(field_uint(items[0], 2), 0xFFF1u);
        EXPECT_EQ(field_uint(items[0], 3), 0xFAB000000000001Dull);
        EXPECT_EQ(field_uint(items[0], 4), 0xDEDEDEDE00010001ull);
        EXPECT_EQ(field_uint(items[0], OC::kFabricIndexTag), index);
        items = list_items(read_attribute(node.opcreds, OC::Attributes::TrustedRootCertificates, cased));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(to_hex(items[0]).substr(4), to_hex(ca.rcac));  // after the byte string's header

        // UpdateFabricLabel, then RemoveFabric: the fabric, its entries and its sessions go.
        a = invoke(node.opcreds, OC::Commands::UpdateFabricLabel, cased,
                   fields_struct([](TLV::TLVWriter& w) { w.PutString(TLV::ContextTag(0), "Kitchen"); }));
        EXPECT_EQ(field_uint(a.fields, 0), uint8_t(OC::NodeOperationalCertStatusEnum::kOk));
        EXPECT_STREQ(node.fabrics.FindFabricWithIndex(index)->GetFabricLabel(), "Kitchen");
        // RemoveFabric over the new fabric's CASE session with the given index.
        const auto remove = [&](uint8_t which) {
            return invoke(node.opcreds, OC::Commands::RemoveFabric, cased,
                          fields_struct([=](TLV::TLVWriter& w) { w.Put(TLV::ContextTag(0), which); }));
        };
        // An index with no fabric is refused with a status in the response.
        EXPECT_EQ(field_uint(remove(uint8_t(index + 1)).fields, 0),
                  uint8_t(OC::NodeOperationalCertStatusEnum::kInvalidFabricIndex));
        a = remove(index);
        EXPECT_EQ(field_uint(a.fields, 0), uint8_t(OC::NodeOperationalCertStatusEnum::kOk));
        EXPECT_EQ(node.fabrics.FindFabricWithIndex(index), nullptr);
        // Access control drops the removed fabric's entries through the delegate registered in
        // Node's constructor.
        EXPECT_NE(node.acl.ReadEntry(index, 0, entry), CHIP_NO_ERROR);
        // No "f/" key remains in storage after removal.
        EXPECT_FALSE(stored_under(node.storage, "f/"));
        // The session that asked still carries the answer; it ends at the next timer run.
        EXPECT_EQ(node.sessions.FindSecureSession(kCaseId), cased);
        // Deadline 0: the session teardown is due at the next timer run.
        EXPECT_EQ(node.opcreds.NextTimerDeadline(), 0u);
        node.opcreds.HandleTimers();
        EXPECT_EQ(node.sessions.FindSecureSession(kCaseId), nullptr);
        // Nothing left to do, so no timer is due.
        EXPECT_EQ(node.opcreds.NextTimerDeadline(), UINT64_MAX);
    });
}

// A fabric left pending when the fail-safe runs out is reverted with its root, key, ACL entry,
// storage and breadcrumb, and its sessions end.
TEST(MatterCommissioning, FailSafeExpiryRevertsAPendingFabric) {
    run_in_firmware([] {
        Node node;
        TestCA ca;
        const SessionHandle pase = node.pase();
        const FabricIndex index = node.addFabric(pase, ca);
        ASSERT_NE(index, 0);
        // A CASE session with id kCaseId on the pending fabric, checked to end after the revert.
        node.caseOn(index);
        ASSERT_TRUE(stored_under(node.storage, "f/"));  // the new fabric's entry

        // Armed at 1000 ms for 60 s, deadline 61000; 1000 + 59999 = 60999 is one millisecond
        // short.
        g_now_ms += 59999;
        node.failSafe.HandleTimers();
        ASSERT_TRUE(node.failSafe.IsFailSafeArmed());
        g_now_ms += 1;
        node.failSafe.HandleTimers();
        EXPECT_FALSE(node.failSafe.IsFailSafeArmed());
        EXPECT_EQ(node.fabrics.FindFabricWithIndex(index), nullptr);
        EXPECT_FALSE(node.fabrics.HasPendingRootCert());
        EXPECT_FALSE(node.fabrics.HasPendingOperationalKey());
        Access::AccessControl::Entry entry;
        EXPECT_NE(node.acl.ReadEntry(index, 0, entry), CHIP_NO_ERROR);
        EXPECT_FALSE(stored_under(node.storage, "f/"));
        // Expiry also resets the breadcrumb.
        EXPECT_EQ(node.general.GetBreadcrumb(), 0u);
        // Sessions on the reverted fabric (the commissioner's PASE one too) end next.
        node.opcreds.HandleTimers();
        EXPECT_EQ(node.sessions.FindSecureSession(kPaseId), nullptr);
        EXPECT_EQ(node.sessions.FindSecureSession(kCaseId), nullptr);
        EXPECT_TRUE(node.completed.empty());
    });
}

// Arming for 0 s from the commissioner's PASE session reverts a pending fabric just as expiry
// does.
TEST(MatterCommissioning, ArmingForZeroRevertsAPendingFabric) {
    run_in_firmware([] {
        Node node;
        TestCA ca;
        const SessionHandle pase = node.pase();
        const FabricIndex index = node.addFabric(pase, ca);
        ASSERT_NE(index, 0);
        // The answer to arming for 0 s is kOk.
        EXPECT_EQ(field_uint(node.arm(pase, 0).fields, 0), 0u);
        EXPECT_FALSE(node.failSafe.IsFailSafeArmed());
        EXPECT_EQ(node.fabrics.FindFabricWithIndex(index), nullptr);
        Access::AccessControl::Entry entry;
        EXPECT_NE(node.acl.ReadEntry(index, 0, entry), CHIP_NO_ERROR);
        EXPECT_FALSE(stored_under(node.storage, "f/"));
        // The PASE session answering is kept for its answer; it goes at the next timer run.
        EXPECT_EQ(node.sessions.FindSecureSession(kPaseId), pase);
        node.opcreds.HandleTimers();
        EXPECT_EQ(node.sessions.FindSecureSession(kPaseId), nullptr);
    });
}

// Two fabrics from distinct roots share a node: filtered reads, label conflicts, and UpdateNOC
// over CASE with a CSR for update committed by CommissioningComplete.
TEST(MatterCommissioning, TwoFabricsSeeOnlyTheirOwnAndOneUpdatesItsNoc) {
    run_in_firmware([] {
        Node node;
        TestCA first, second;
        SessionHandle one = nullptr, two = nullptr;
        const FabricIndex a = commission(node, first, kPaseId, kCaseId, one);
        // Distinct PASE and CASE ids, so the first commissioning's sessions are not replaced.
        const FabricIndex b = commission(node, second, kOtherPaseId, kCaseId + 1, two);
        ASSERT_NE(a, 0);
        ASSERT_NE(b, 0);
        ASSERT_NE(a, b);
        EXPECT_EQ(to_hex(read_attribute(node.opcreds, OC::Attributes::CommissionedFabrics, one)), "240202");

        // Fabric-filtered reads give one's own entry; unfiltered ones list the other fabric
        // without its certificates.
        for (const bool filtered : {true, false}) {
            SCOPED_TRACE(filtered ? "filtered" : "unfiltered");
            const std::vector<Bytes> nocs = list_items(read_attribute(node.opcreds, OC::Attributes::NOCs, one, filtered));
            const std::vector<Bytes> fabrics =
                list_items(read_attribute(node.opcreds, OC::Attributes::Fabrics, one, filtered));
            ASSERT_EQ(nocs.size(), filtered ? 1u : 2u);
            ASSERT_EQ(fabrics.size(), filtered ? 1u : 2u);
            for (const Bytes& item : nocs) {
                const bool own = field_uint(item, OC::kFabricIndexTag) == a;
                // Only the reader's own NOCs item carries the certificate; the other fabric's item
                // has an empty or absent member 1.
                EXPECT_EQ(field_bytes(item, 1).empty(), !own);
            }
        }

        // Labels: one per fabric, never the same on two.
        const auto label = [&](SessionHandle s, const char* text) {
            return invoke(node.opcreds, OC::Commands::UpdateFabricLabel, s,
                          fields_struct([=](TLV::TLVWriter& w) { w.PutString(TLV::ContextTag(0), text); }));
        };
        EXPECT_EQ(field_uint(label(one, "Home").fields, 0), uint8_t(OC::NodeOperationalCertStatusEnum::kOk));
        EXPECT_EQ(field_uint(label(two, "Home").fields, 0), uint8_t(OC::NodeOperationalCertStatusEnum::kLabelConflict));
        // The conflicting label is refused and b keeps an empty label.
        EXPECT_STREQ(node.fabrics.FindFabricWithIndex(b)->GetFabricLabel(), "");

        // UpdateNOC over CASE: without a CSR for an update it is refused; with one, the new
        // NOC is pending until CommissioningComplete commits it.
        ASSERT_EQ(field_uint(node.arm(one, 60).fields, 0), 0u);
        EXPECT_EQ(field_uint(node.arm(two, 60).fields, 0), uint8_t(GC::CommissioningErrorEnum::kBusyWithOtherAdmin));
        const auto update = [&](const Bytes& noc) {
            return invoke(node.opcreds, OC::Commands::UpdateNOC, one, fields_struct([&](TLV::TLVWriter& w) {
                              w.PutBytes(TLV::ContextTag(0), noc.data(), static_cast<uint32_t>(noc.size()));
                          }));
        };
        // A NOC before any CSR for update is refused as missing its CSR.
        EVP_PKEY* other = EVP_EC_gen("P-256");
        EXPECT_EQ(field_uint(update(first.noc_for(other)).fields, 0),
                  uint8_t(OC::NodeOperationalCertStatusEnum::kMissingCsr));
        EVP_PKEY_free(other);
        // A CSR for update over CASE, which PASE may not ask for.
        Answer r = node.csr(one, counting(32, 3), /*forUpdate*/ true);
        ASSERT_EQ(r.response, OC::Commands::CSRResponse);
        ByteSpan csr, nonce;
        const Bytes elements = field_bytes(r.fields, 0);
        ASSERT_EQ(Credentials::DeconstructNOCSRElements(ByteSpan(elements.data(), elements.size()), csr, nonce),
                  CHIP_NO_ERROR);
        EVP_PKEY* newKey = openssl_csr_key(Bytes(csr.data(), csr.data() + csr.size()));
        ASSERT_NE(newKey, nullptr);
        // A different node id, so the commit shows in GetNodeId.
        const Bytes newNoc = first.noc_for(newKey, "DEDEDEDE00010002");
        EVP_PKEY_free(newKey);
        r = update(newNoc);
        EXPECT_EQ(field_uint(r.fields, 0), uint8_t(OC::NodeOperationalCertStatusEnum::kOk));
        // Field 1 is the updated fabric's index, the same fabric a.
        EXPECT_EQ(field_uint(r.fields, 1), a);
        // Once per fail-safe, like AddNOC.
        EXPECT_EQ(update(newNoc).status, uint8_t(Status::ConstraintError));
        EXPECT_EQ(field_uint(node.complete(one).fields, 0), uint8_t(GC::CommissioningErrorEnum::kOk));
        uint8_t stored[Credentials::kMaxCHIPCertLength];
        size_t length = sizeof stored;
        // The stored NOC is the new one after commit.
        ASSERT_EQ(node.fabrics.FetchNOCCert(a, stored, length), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(stored, length), to_hex(newNoc));
        EXPECT_EQ(node.fabrics.FindFabricWithIndex(a)->GetNodeId(), 0xDEDEDEDE00010002ull);
        // Updating replaced a's NOC without adding a fabric.
        EXPECT_EQ(node.fabrics.FabricCount(), 2);
    });
}

// AddNOC with every prefix of a valid request and each byte flipped in one bit, then every prefix
// of the other Operational Credentials commands: each is answered and none leaves a half-added
// fabric.
TEST(MatterCommissioning, CutOrFlippedRequestsAreAnsweredAndLeaveNothingHalfDone) {
    run_in_firmware([] {
        Node node;
        TestCA ca;
        // Starts at 30, above the session ids used elsewhere, and rises so each fresh PASE session
        // gets a new id.
        uint16_t nextId = 30;
        SessionHandle pase = nullptr;
        // A commissioner just before AddNOC: armed, CSR answered, root added. Gives AddNOC's fields.
        const auto prepare = [&]() -> Bytes {
            // Forces any pending fabric to revert and ends the sessions on it, so each preparation
            // starts from a clean node.
            node.failSafe.ForceFailSafeTimerExpiry();
            node.opcreds.HandleTimers();
            if (pase != nullptr) node.sessions.ExpireSession(pase);
            pase = node.pase(nextId++);
            // 600 s, so the fail-safe stays armed through the whole loop; virtual time does not
            // advance here.
            EXPECT_EQ(field_uint(node.arm(pase, 600).fields, 0), 0u);
            EVP_PKEY* key = node.csrKey(pase);
            EXPECT_NE(key, nullptr);
            const Bytes noc = ca.noc_for(key);
            EVP_PKEY_free(key);
            EXPECT_EQ(node.addRoot(pase, ca.rcac).status, uint8_t(Status::Success));
            const Bytes ipk = counting(16, 0x90);
            // Root added but AddNOC not yet sent: the pending key and root stay until a valid
            // AddNOC.
            return fields_struct([&](TLV::TLVWriter& w) {
                w.PutBytes(TLV::ContextTag(0), noc.data(), static_cast<uint32_t>(noc.size()));
                w.PutBytes(TLV::ContextTag(2), ipk.data(), 16);
                w.Put(TLV::ContextTag(3), kAdminNodeId);
                w.Put(TLV::ContextTag(4), uint16_t{0xFFF1});
            });
        };
        Bytes valid = prepare();
        // The first valid.size() rounds cut the request to i bytes (0 sends no fields); the rest
        // flip bit 0x40 in byte i - valid.size().
        for (size_t i = 0; i < 2 * valid.size(); ++i) {
            Bytes request = valid;
            if (i < valid.size())
                request.resize(i);  // cut
            else
                request[i - valid.size()] ^= 0x40;  // flipped
            const Answer a = invoke(node.opcreds, OC::Commands::AddNOC, pase, request);
            // Only an NOCResponse whose status field 0 is kOk counts as accepted.
            const bool ok = a.isResponse && field_uint(a.fields, 0) == 0;
            if (ok) {
                // Only changes that leave the request valid (the IPK, a vendor or subject bit).
                ASSERT_NE(node.fabrics.FabricAt(0), nullptr);
                // An accepted request added a fabric; prepare reverts it and sets up a fresh
                // commissioner for the remaining rounds.
                valid = prepare();
                ASSERT_EQ(node.fabrics.FabricAt(0), nullptr);
                continue;
            }
            SCOPED_TRACE(i);
            // Refused: no fabric, no entry, and the commissioner may still add the right NOC.
            ASSERT_EQ(node.fabrics.FabricAt(0), nullptr);
            ASSERT_FALSE(node.failSafe.AddNocCommandHasBeenInvoked());
            // A refusal keeps the pending operational key, so the correct AddNOC could still
            // follow.
            ASSERT_TRUE(node.fabrics.HasPendingOperationalKey());
        }
        // Every other command, cut anywhere, gets an answer and leaves no fabric behind.
        const Bytes nonce = counting(32, 9);
        const std::vector<std::pair<CommandId, Bytes>> others = {
            {OC::Commands::AttestationRequest, fields_struct([&](TLV::TLVWriter& w) {
                 w.PutBytes(TLV::ContextTag(0), nonce.data(), 32);
             })},
            {OC::Commands::CSRRequest, fields_struct([&](TLV::TLVWriter& w) {
                 w.PutBytes(TLV::ContextTag(0), nonce.data(), 32);
                 w.PutBoolean(TLV::ContextTag(1), false);
             })},
            {OC::Commands::AddTrustedRootCertificate, fields_struct([&](TLV::TLVWriter& w) {
                 w.PutBytes(TLV::ContextTag(0), ca.rcac.data(), static_cast<uint32_t>(ca.rcac.size()));
             })},
            {OC::Commands::UpdateFabricLabel,
             fields_struct([](TLV::TLVWriter& w) { w.PutString(TLV::ContextTag(0), "Kitchen"); })},
            {OC::Commands::RemoveFabric, fields_struct([](TLV::TLVWriter& w) { w.Put(TLV::ContextTag(0), uint8_t{1}); })},
        };
        for (const auto& [command, fields] : others) {
            // Every prefix shorter than the full fields is sent; the answer is not checked beyond
            // invoke's own expectation that one was given.
            for (size_t n = 0; n < fields.size(); ++n) {
                invoke(node.opcreds, command, pase, Bytes(fields.begin(), fields.begin() + static_cast<long>(n)));
                ASSERT_EQ(node.fabrics.FabricAt(0), nullptr) << command << " cut at " << n;
            }
        }
    });
}
