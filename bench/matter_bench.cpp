// Matter stack on the simulated core: the node's side of commissioning (the SPAKE2+ round of
// PASE, then ArmFailSafe, attestation, the certificate chain, CSR, root and NOC, and
// CommissioningComplete on the new fabric) through the cluster interface, and read and invoke
// round trips between a controller and the node on a loopback pair over a secure session
// through the message layer and the Interaction Model. Firmware time is the simulator's
// virtual time (it moves only with timers and waits: computing takes none), host CPU time is
// this thread's; the smallest free firmware heap is printed against the chip's 205 172 bytes.
// Usage: varo_matter_bench [commission|round_trips]
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <functional>
#include <vector>

#include <chip/sim_chip.h>
#include <matter/access/access_control.h>
#include <matter/clusters/fail_safe_context.h>
#include <matter/clusters/general_commissioning.h>
#include <matter/clusters/operational_credentials.h>
#include <matter/credentials/attestation.h>
#include <matter/credentials/memory_dac_provider.h>
#include <matter/crypto/crypto.h>
#include <matter/im/interaction_model_engine.h>
#include <matter_zap/endpoint_config.h>
#include <vemo/core/memmgr.h>

#include "bench_runner.h"
#include "matter/testing/test_cert_issuer.h"
#include "matter/testing/test_persistent_storage.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters;
namespace GC = chip::app::Clusters::GeneralCommissioning;
namespace OC = chip::app::Clusters::OperationalCredentials;
using Bytes = std::vector<uint8_t>;

namespace {

// Printed beside the heap figures as a reference; it is not compared with anything.
constexpr size_t kChipHeap = 205172;

// Whole milliseconds of simulated time; also the clock given to SessionManager and
// FailSafeContext, so they time out in firmware time.
uint64_t firmware_ms() { return sim_now_ns() / 1000000; }

// CPU time of the calling thread only.
double cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A step's figures: firmware ms and host CPU ms, printed as one line.
struct Stopwatch {
    // Both readings are taken when the Stopwatch is built; assigning a new Stopwatch() restarts
    // it.
    uint64_t fw = firmware_ms();
    double cpu = cpu_s();
    // rounds turns totals into per-round averages; firmware time has whole-millisecond resolution,
    // so a step shorter than 1 ms can print 0.
    void print(const char* what, int rounds = 1) const {
        printf("%-40s firmware %8.3f ms   host CPU %8.3f ms\n", what,
               static_cast<double>(firmware_ms() - fw) / rounds, (cpu_s() - cpu) * 1e3 / rounds);
    }
};

// Returns the condition so that callers can write `if (!ok(...)) return;`.
bool ok(bool condition, const char* what) {
    if (!condition) printf("FAILED: %s\n", what);
    return condition;
}

// Discards every datagram: the commissioning bench calls the clusters directly and sends nothing
// that needs to arrive.
struct NullEndpoint : Transport::UDPEndpoint {
    CHIP_ERROR SendTo(const Transport::PeerAddress&, const uint8_t*, size_t) override { return CHIP_NO_ERROR; }
};

using FieldWriter = std::function<void(TLV::TLVWriter&)>;

// Wraps the callback's fields in an anonymous TLV structure in a 1500-byte buffer; a null callback
// gives an empty structure.
Bytes fields_struct(const FieldWriter& write) {
    uint8_t buffer[1500];
    TLV::TLVWriter w;
    w.Init(buffer, sizeof buffer);
    TLV::TLVType outer;
    w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if (write) write(w);
    w.EndContainer(outer);
    return Bytes(buffer, buffer + w.GetLengthWritten());
}

// The fields of a command's response (empty for a status answer).
Bytes invoke(ClusterServer& server, CommandId command, SessionHandle session, const Bytes& fields) {
    // Static and 1400 bytes; the result is copied out before return, so it is only reused by the
    // next call.
    static uint8_t out[1400];
    TLV::TLVWriter w;
    w.Init(out, sizeof out);
    const Access::SubjectDescriptor subject = Access::GetSubjectDescriptor(session);
    // The handler writes into `out`, on endpoint 0, with the fabric and subject that the session
    // carries.
    CommandHandler handler(w, ConcreteCommandPath(0, server.GetClusterId(), command), subject, subject.fabricIndex,
                           session, false, false, 0);
    TLV::TLVReader r;
    r.Init(fields.data(), fields.size());
    // The reader is moved to the command's fields structure only when there are fields;
    // CommissioningComplete passes none.
    if (!fields.empty()) r.Next();
    server.InvokeCommand(handler, r);
    // CommandDataIB {0: path, 1: fields} or CommandStatusIB.
    TLV::TLVReader a;
    a.Init(out, w.GetLengthWritten());
    TLV::TLVType ib, inner;
    // Enters the answer's outer element and requires its first member to have context tag 0; a
    // status answer, which lacks the tag-1 member searched next, gives an empty result.
    if (a.Next() != CHIP_NO_ERROR || a.EnterContainer(ib) != CHIP_NO_ERROR || a.Next() != CHIP_NO_ERROR) return {};
    if (a.GetTag() != TLV::ContextTag(0) || a.EnterContainer(inner) != CHIP_NO_ERROR) return {};
    while (a.Next() == CHIP_NO_ERROR) {
        // Returns the whole encoded element, tag and structure included, so field() can read it
        // like a fields_struct result.
        if (a.GetTag() == TLV::ContextTag(1)) {
            const size_t start = a.GetElementStart();
            a.Skip();
            return Bytes(out + start, out + a.GetLengthRead());
        }
    }
    return {};
}

// Leaves r on the top-level member with the given context tag of the structure in fields; false if
// there is none.
bool field(const Bytes& fields, uint8_t tag, TLV::TLVReader& r) {
    r.Init(fields.data(), fields.size());
    TLV::TLVType outer;
    if (r.Next() != CHIP_NO_ERROR || r.EnterContainer(outer) != CHIP_NO_ERROR) return false;
    while (r.Next() == CHIP_NO_ERROR)
        if (r.GetTag() == TLV::ContextTag(tag)) return true;
    return false;
}
// UINT64_MAX when the tag is absent, so a check against 0 fails on a missing status.
uint64_t field_uint(const Bytes& fields, uint8_t tag) {
    TLV::TLVReader r;
    uint64_t v = UINT64_MAX;
    if (field(fields, tag, r)) r.Get(v);
    return v;
}
// Empty when the tag is absent or the element is not a byte or text string.
Bytes field_bytes(const Bytes& fields, uint8_t tag) {
    TLV::TLVReader r;
    const uint8_t* data = nullptr;
    if (!field(fields, tag, r) || r.GetDataPtr(data) != CHIP_NO_ERROR) return {};
    return Bytes(data, data + r.GetLength());
}

// Bytes counting up from start and wrapping at 256: counting(400, 0x30) reaches 0xFF after 208
// bytes and goes on from 0x00.
Bytes counting(size_t n, uint8_t start) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

// ---- the node's side of commissioning

struct Node : GeneralCommissioningServer::Delegate {
    // Storage, fabrics, ACL, sessions and fail-safe are declared before the two servers, which
    // take pointers to them in Init.
    TestPersistentStorageDelegate storage;
    FabricTable fabrics;
    Access::AccessControl acl;
    SessionManager sessions;
    NullEndpoint endpoint;
    FailSafeContext failSafe;
    Credentials::MemoryDACProvider dac;
    GeneralCommissioningServer general;
    OperationalCredentialsServer opcreds;
    Crypto::P256Keypair dacKey;
    // Test bytes, not real certificates; CertificateChainRequest is expected to return 400 bytes
    // for either of the first two.
    Bytes dacBytes = counting(400, 0x30), paiBytes = counting(400, 0x50), cd = counting(240, 0x70);
    bool completed = false;

    // Called by GeneralCommissioningServer; commission checks the flag after
    // CommissioningComplete.
    void OnCommissioningComplete(FabricIndex) override { completed = true; }
    // Reports the commissioning window open on every call.
    bool IsCommissioningWindowOpen() override { return true; }

    // Each step depends on the ones before: the ACL needs the fabric table, and the servers need
    // everything else; it stops at the first failure.
    bool Init() {
        if (dacKey.Initialize() != CHIP_NO_ERROR || fabrics.Init(&storage) != CHIP_NO_ERROR ||
            acl.Init(&storage, fabrics) != CHIP_NO_ERROR || fabrics.AddFabricDelegate(acl.GetFabricDelegate()) != CHIP_NO_ERROR ||
            sessions.Init(&endpoint, firmware_ms) != CHIP_NO_ERROR)
            return false;
        failSafe.Init(firmware_ms);
        if (dac.Init(ByteSpan(dacBytes.data(), dacBytes.size()), ByteSpan(paiBytes.data(), paiBytes.size()),
                     ByteSpan(cd.data(), cd.size()), ByteSpan(), dacKey.PrivateKey()) != CHIP_NO_ERROR)
            return false;
        general.Init(&failSafe, &fabrics, &sessions, this);
        return opcreds.Init(&fabrics, &acl, &failSafe, &sessions, &dac) == CHIP_NO_ERROR;
    }
    // Servers are shut down in the reverse of the order Init started them.
    void Shutdown() {
        opcreds.Shutdown();
        general.Shutdown();
    }
    // Adds a test session with a made-up key: the secret's first byte is id and the rest are zero,
    // and the peer session id is id + 100; id 10 gives port 5550 and peer id 110.
    SessionHandle open(Session::SecureType type, uint16_t id, FabricIndex fabric, NodeId peer) {
        const uint8_t secret[32] = {static_cast<uint8_t>(id)};
        Transport::PeerAddress address;
        address.port = static_cast<uint16_t>(5540 + id);
        SessionHandle s = nullptr;
        sessions.NewPairing(type, address, id, static_cast<uint16_t>(id + 100), secret, sizeof secret, nullptr, 0, peer,
                            0, fabric, ReliableMessageProtocolConfig(), s);
        return s;
    }
};

// Node id of the admin: given as the case admin subject in AddNOC and as the peer of the CASE
// session.
constexpr NodeId kAdmin = 0x0000000000112233;

void commission() {
    // Taken first so that the end can report the most heap that commissioning used.
    const size_t heap_before = memmgr_get_free_heap();
    printf("free heap before: %zu of %zu bytes (chip: %zu)\n", heap_before, memmgr_get_total_heap(), kChipHeap);
    chip::testing::TestFabricCA ca;
    if (!ok(ca.Init(0xFAB000000000001Dull, true), "fabric CA")) return;
    auto* node = new Node;  // from the firmware heap, as MatterSrv takes its server
    if (!ok(node->Init(), "node init")) return;
    // Replaced at the start of the timed PASE round.
    Stopwatch total;

    // PASE: the responder's SPAKE2+ round against the stored verifier (Pake1 -> Pake2, cA).
    {
        Crypto::Spake2pVerifier verifier;
        const Bytes salt = counting(32, 0x11);
        // Passcode 20202021, 32 bytes of salt, 1000 PBKDF2 iterations.
        if (!ok(Crypto::Spake2pComputeVerifier(20202021, salt.data(), salt.size(), 1000, verifier) == CHIP_NO_ERROR,
                "verifier"))
            return;
        Crypto::P256Keypair prover;  // any point on the curve for X
        prover.Initialize();
        // First byte set, the other 31 zero.
        uint8_t context[32] = {1}, y[32] = {2};
        Crypto::Spake2pRound round;
        const Stopwatch pase;
        total = pase;  // the verifier is stored on the device: its PBKDF2 is not counted
        ok(Crypto::Spake2pVerifierRound(verifier, context, prover.Pubkey(), y, round) == CHIP_NO_ERROR, "SPAKE2+ round");
        pase.print("PASE SPAKE2+ round (responder)");
    }
    // PASE session id 10, with no fabric and no peer node, as the node has before AddNOC.
    const SessionHandle pase = node->open(Session::SecureType::kPASE, 10, 0, kUndefinedNodeId);

    Stopwatch step;
    // Arms the fail-safe for 60 seconds with breadcrumb 1; the response's field 0 is the error
    // code, 0 for success.
    Bytes a = invoke(node->general, GC::Commands::ArmFailSafe, pase, fields_struct([](TLV::TLVWriter& w) {
                         w.Put(TLV::ContextTag(0), uint16_t{60});
                         w.Put(TLV::ContextTag(1), uint64_t{1});
                     }));
    ok(field_uint(a, 0) == 0, "ArmFailSafe");
    step.print("ArmFailSafe");
    step = Stopwatch();
    const Bytes nonce = counting(32, 0xC0);
    a = invoke(node->opcreds, OC::Commands::AttestationRequest, pase,
               fields_struct([&](TLV::TLVWriter& w) { w.PutBytes(TLV::ContextTag(0), nonce.data(), 32); }));
    ok(!field_bytes(a, 1).empty(), "AttestationRequest");
    step.print("AttestationRequest (DAC signature)");
    step = Stopwatch();
    // Certificate types 1 and 2 are answered from dacBytes and paiBytes; the print divides the
    // time by 2.
    for (uint8_t type : {uint8_t{1}, uint8_t{2}}) {
        a = invoke(node->opcreds, OC::Commands::CertificateChainRequest, pase,
                   fields_struct([type](TLV::TLVWriter& w) { w.Put(TLV::ContextTag(0), type); }));
        ok(field_bytes(a, 0).size() == 400, "CertificateChainRequest");
    }
    step.print("CertificateChainRequest x2", 2);
    step = Stopwatch();
    a = invoke(node->opcreds, OC::Commands::CSRRequest, pase,
               fields_struct([&](TLV::TLVWriter& w) { w.PutBytes(TLV::ContextTag(0), nonce.data(), 32); }));
    step.print("CSRRequest (key pair, CSR, signature)");
    // Field 0 of the CSR response holds the NOCSR elements, which carry the CSR and the nonce.
    const Bytes elements = field_bytes(a, 0);
    ByteSpan csr, csrNonce;
    uint8_t nodePublic[65];
    // The node's new public key, a 65-byte uncompressed P-256 point, is taken from the verified
    // CSR so that the CA can issue the NOC for it.
    if (!ok(Credentials::DeconstructNOCSRElements(ByteSpan(elements.data(), elements.size()), csr, csrNonce) ==
                    CHIP_NO_ERROR &&
                Credentials::VerifyCertificateSigningRequest(csr, nodePublic) == CHIP_NO_ERROR,
            "CSR"))
        return;
    // Issued by the test CA outside any timed step.
    const Bytes noc = ca.Noc(0xDEDEDEDE00010001ull, nodePublic);
    step = Stopwatch();
    // The response is not checked; AddNOC below would fail without the root.
    invoke(node->opcreds, OC::Commands::AddTrustedRootCertificate, pase, fields_struct([&](TLV::TLVWriter& w) {
               w.PutBytes(TLV::ContextTag(0), ca.rcac.data(), static_cast<uint32_t>(ca.rcac.size()));
           }));
    step.print("AddTrustedRootCertificate");
    step = Stopwatch();
    const Bytes ipk = counting(16, 0x90);
    // NOC, ICAC, IPK, case admin subject and admin vendor id, in context tags 0 to 4.
    a = invoke(node->opcreds, OC::Commands::AddNOC, pase, fields_struct([&](TLV::TLVWriter& w) {
                   w.PutBytes(TLV::ContextTag(0), noc.data(), static_cast<uint32_t>(noc.size()));
                   w.PutBytes(TLV::ContextTag(1), ca.icac.data(), static_cast<uint32_t>(ca.icac.size()));
                   w.PutBytes(TLV::ContextTag(2), ipk.data(), static_cast<uint32_t>(ipk.size()));
                   w.Put(TLV::ContextTag(3), kAdmin);
                   w.Put(TLV::ContextTag(4), uint16_t{0xFFF1});
               }));
    if (!ok(field_uint(a, 0) == 0, "AddNOC")) return;
    step.print("AddNOC (chain check, fabric, ACL)");
    // Field 1 of the NOC response is the index of the new fabric.
    const FabricIndex index = static_cast<FabricIndex>(field_uint(a, 1));
    // A CASE session on the new fabric: CommissioningComplete is sent over it rather than over
    // PASE.
    const SessionHandle cased = node->open(Session::SecureType::kCASE, 20, index, kAdmin);
    step = Stopwatch();
    a = invoke(node->general, GC::Commands::CommissioningComplete, cased, {});
    ok(field_uint(a, 0) == 0 && node->completed, "CommissioningComplete");
    step.print("CommissioningComplete (commit)");
    total.print("commissioning, node's side in all");
    // "Used at most" is free heap before minus the lowest free heap seen, so it includes anything
    // allocated before commissioning started.
    printf("minimum free heap %zu of %zu bytes (chip: %zu); used at most %zu; stack pools are static\n",
           memmgr_get_minimum_free_heap(), memmgr_get_total_heap(), kChipHeap,
           heap_before - memmgr_get_minimum_free_heap());
    node->Shutdown();
    delete node;
}

// ---- read and invoke round trips through the message layer and the engine

Transport::PeerAddress address(uint8_t last) {
    // Link-local fe80:: address told apart by its last byte, port 5540.
    Transport::PeerAddress a;
    a.ip[0] = 0xfe;
    a.ip[1] = 0x80;
    a.ip[15] = last;
    a.port = 5540;
    return a;
}

// Keeps outgoing datagrams in order instead of sending them; deliver hands them over.
struct Wire : Transport::UDPEndpoint {
    std::deque<Bytes> sent;
    CHIP_ERROR SendTo(const Transport::PeerAddress&, const uint8_t* data, size_t length) override {
        sent.emplace_back(data, data + length);
        return CHIP_NO_ERROR;
    }
};

struct Peer {
    Wire wire;
    SessionManager sessions;
    Messaging::ExchangeManager exchanges;
    Transport::PeerAddress self;
};

// Counts answers and keeps the message type of the last one, which the loop checks after each
// kind.
struct Client : Messaging::ExchangeDelegate {
    uint8_t last_type = 0;
    size_t answers = 0;
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext*, const PayloadHeader& h, const uint8_t*, size_t) override {
        last_type = h.messageType;
        ++answers;
        return CHIP_NO_ERROR;
    }
    void OnResponseTimeout(Messaging::ExchangeContext*) override {}
};

// Drains `from`'s queue in order into `to`'s session manager as if sent from `from.self`; replies
// that `to` sends go to its own queue for the next call.
void deliver(Peer& from, Peer& to) {
    while (!from.wire.sent.empty()) {
        Bytes m = std::move(from.wire.sent.front());
        from.wire.sent.pop_front();
        to.sessions.OnMessageReceived(from.self, m.data(), m.size());
    }
}

// Every request gets context tag 0xFF set to 11 after the body's fields.
Bytes im_request(const FieldWriter& body) {
    return fields_struct([&](TLV::TLVWriter& w) {
        body(w);
        w.Put(TLV::ContextTag(0xFF), uint8_t{11});
    });
}

void round_trips() {
    // Static so that they outlive the call: the engine singleton keeps pointers to
    // device.exchanges and acl until its Shutdown.
    static Peer device, ctl;
    static TestPersistentStorageDelegate storage;
    static FabricTable fabrics;
    static Access::AccessControl acl;
    static Client client;
    device.self = address(1);
    ctl.self = address(2);
    for (Peer* p : {&device, &ctl})
        if (!ok(p->sessions.Init(&p->wire, firmware_ms) == CHIP_NO_ERROR &&
                    p->exchanges.Init(&p->sessions) == CHIP_NO_ERROR,
                "peers"))
            return;
    fabrics.Init(&storage);
    acl.Init(&storage, fabrics);
    const uint8_t secret[32] = {9, 8, 7};
    SessionHandle ctl_session = nullptr, dev_session = nullptr;
    // Mirror sessions with one secret: the controller has local id 10 and peer 20, the device the
    // reverse, so each can open what the other seals.
    ctl.sessions.NewPairing(Session::SecureType::kPASE, true, device.self, 10, 20, secret, sizeof secret, nullptr, 0,
                            kUndefinedNodeId, kUndefinedNodeId, 0, {}, ctl_session);
    device.sessions.NewPairing(Session::SecureType::kPASE, ctl.self, 20, 10, secret, sizeof secret, nullptr, 0,
                               kUndefinedNodeId, kUndefinedNodeId, 0, {}, dev_session);
    // The engine serves the device side only; the controller sends raw IM payloads through its own
    // exchanges.
    InteractionModelEngine& engine = *InteractionModelEngine::GetInstance();
    if (!ok(engine.Init(&device.exchanges, &acl) == CHIP_NO_ERROR && emberAfEndpointConfigure(&storage) == CHIP_NO_ERROR,
            "engine"))
        return;

    // ReadRequest for one attribute path: endpoint 1, cluster 0x0006, attribute 0,
    // fabric-filtered.
    const Bytes read = im_request([](TLV::TLVWriter& w) {
        TLV::TLVType arr, path;
        w.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Array, arr);
        w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_List, path);
        w.Put(TLV::ContextTag(2), uint16_t{1});
        w.Put(TLV::ContextTag(3), uint32_t{0x0006});
        w.Put(TLV::ContextTag(4), uint32_t{0x0000});
        w.EndContainer(path);
        w.EndContainer(arr);
        w.PutBoolean(TLV::ContextTag(3), true);
    });
    // InvokeRequest with both flags false and one command on endpoint 1, cluster 0x0006, command
    // 0x02, with empty fields.
    const Bytes toggle = im_request([](TLV::TLVWriter& w) {
        TLV::TLVType arr, s, path, fields;
        w.PutBoolean(TLV::ContextTag(0), false);
        w.PutBoolean(TLV::ContextTag(1), false);
        w.StartContainer(TLV::ContextTag(2), TLV::kTLVType_Array, arr);
        w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, s);
        w.StartContainer(TLV::ContextTag(0), TLV::kTLVType_List, path);
        w.Put(TLV::ContextTag(0), uint16_t{1});
        w.Put(TLV::ContextTag(1), uint32_t{0x0006});
        w.Put(TLV::ContextTag(2), uint32_t{0x02});
        w.EndContainer(path);
        w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, fields);
        w.EndContainer(fields);
        w.EndContainer(s);
        w.EndContainer(arr);
    });

    const size_t heap_before = memmgr_get_free_heap();
    constexpr int kRounds = 200;
    // Message type of each request and of the answer expected at the client.
    struct {
        const char* what;
        const Bytes* payload;
        uint8_t type, answer;
    } kinds[] = {
        {"read OnOff (ReadRequest -> ReportData)", &read, 0x02, 0x05},
        {"invoke Toggle (Invoke -> Response)", &toggle, 0x08, 0x09},
    };
    for (const auto& kind : kinds) {
        // Reset per kind so the check below counts only this kind's rounds.
        client.answers = 0;
        const Stopwatch watch;
        for (int i = 0; i < kRounds; ++i) {
            // A fresh exchange for every round, closed at its end.
            Messaging::ExchangeContext* ec = ctl.exchanges.NewContext(ctl_session, &client);
            if (!ok(ec != nullptr, "exchange")) return;
            ec->SetResponseTimeout(60000);
            ec->SendMessage(Protocols::kInteractionModel, kind.type, kind.payload->data(), kind.payload->size(),
                            Messaging::kExpectResponse);
            // Request and answer; the engine's status response to a report and the last
            // acknowledgements follow until nothing moves.
            for (int hop = 0; hop < 8 && (!ctl.wire.sent.empty() || !device.wire.sent.empty()); ++hop) {
                // At most 8 passes each way, stopping as soon as both queues are empty.
                deliver(ctl, device);
                deliver(device, ctl);
            }
            // Delivered once more after Close so that the acknowledgements it sends do not spill
            // into the next round.
            ec->Close();
            deliver(ctl, device);
            deliver(device, ctl);
        }
        // Every round must be answered, and the last answer must have the expected type.
        ok(client.answers == kRounds && client.last_type == kind.answer, kind.what);
        watch.print(kind.what, kRounds);
    }
    // Free heap before the round trips is printed beside the lowest free heap seen.
    printf("minimum free heap %zu of %zu bytes (chip: %zu); free before the round trips %zu\n",
           memmgr_get_minimum_free_heap(), memmgr_get_total_heap(), kChipHeap, heap_before);
    // Shuts the engine down before the process exits.
    engine.Shutdown();
}

// Names accepted on the command line, as listed in the usage line.
const BenchCase kCases[] = {
    {"commission", commission},
    {"round_trips", round_trips},
};

}  // namespace

// Without an argument, each case runs in its own process.
int main(int argc, char** argv) { return bench_main(argc, argv, kCases, sizeof(kCases) / sizeof(kCases[0])); }
