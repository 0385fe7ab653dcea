// Fuzz target "matter_udp": UDP datagrams from the network into the Matter node's message
// layer (headers, sessions, duplicate detection, exchanges) with a PASE responder waiting
// for a commissioner and a CASE responder for a fabric the node belongs to (the same fabric
// every run: a fixed root key, fabric id 0x2906C908D115D362, node 0xDEDEDEDE, IPK epoch key
// 0x4a71...9dee, so a seed can name it in its Sigma1). The input is a list of datagrams (a
// 16-bit little-endian length before each, from one of two peers by its top bit); virtual
// time moves between them and the timers run. Nothing may be sent larger than a message may
// be, and no secure session may appear (neither the passcode nor a NOC key is in the input).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <matter/secure_channel/case_session.h>
#include <matter/secure_channel/pase_session.h>

#include "matter/testing/test_cert_issuer.h"
#include "matter/testing/test_persistent_storage.h"

#include "support/fuzz_runtime.h"
#include "support/fuzz_unit.h"

using namespace chip;

namespace {

constexpr uint64_t kInputLimitMs = 600000;
const char kSalt[] = "SPAKE2P Key Salt";

uint64_t g_now = 1;
uint64_t clock_ms() { return g_now; }

struct Wire : Transport::UDPEndpoint {
    CHIP_ERROR SendTo(const Transport::PeerAddress&, const uint8_t*, size_t length) override {
        if (length > Config::kMaxMessageSize) fuzz_fail("sent a message larger than a message may be");
        return CHIP_NO_ERROR;
    }
};

struct Outcome : SessionEstablishmentDelegate {
    void OnSessionEstablishmentError(CHIP_ERROR) override {}
    void OnSessionEstablished(SessionHandle) override { fuzz_fail("a session without the passcode or a NOC"); }
};

Wire g_wire;
SessionManager g_sessions;
Messaging::ExchangeManager g_exchanges;
PASESession g_pase;
Outcome g_outcome;
Crypto::Spake2pVerifier g_verifier;
uint8_t g_datagram[Config::kMaxMessageSize];
CASESession g_case;
FabricTable g_fabrics;
TestPersistentStorageDelegate* g_storage;
testing::TestFabricCA* g_ca;

const uint8_t kRootKey[32] = {0x5d, 0x1e, 0x6c, 0x3a, 0x8b, 0x42, 0x17, 0x90, 0xaa, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
                              0xef, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69};
const uint8_t kEpochKey[16] = {0x4a, 0x71, 0xcd, 0xd7, 0xb2, 0xa3, 0xca, 0x90, 0x24, 0xf9, 0x6f, 0x3c, 0x96, 0xa1, 0x9d, 0xee};
constexpr uint64_t kFabricId = 0x2906C908D115D362ull;
constexpr NodeId kNodeId = 0xDEDEDEDEull;

void setup() {
    if (Crypto::Spake2pComputeVerifier(20202021, reinterpret_cast<const uint8_t*>(kSalt), sizeof kSalt - 1, 1000,
                                       g_verifier) != CHIP_NO_ERROR)
        fuzz_fail("no verifier");
    g_storage = new TestPersistentStorageDelegate();
    g_ca = new testing::TestFabricCA();
    uint8_t pub[Crypto::kP256_PublicKey_Length];
    FabricIndex index = 0;
    bool ok = g_ca->Init(kFabricId, false, 0xCACACACA00000001ull, kRootKey) && g_fabrics.Init(g_storage) == CHIP_NO_ERROR &&
              g_fabrics.AllocatePendingOperationalKey(kUndefinedFabricIndex, pub) == CHIP_NO_ERROR &&
              g_fabrics.AddNewPendingTrustedRootCert(g_ca->rcac.data(), g_ca->rcac.size()) == CHIP_NO_ERROR;
    if (ok) {
        const testing::CertBytes noc = g_ca->Noc(kNodeId, pub);
        ok = g_fabrics.AddNewPendingFabricWithOperationalKeystore(noc.data(), noc.size(), nullptr, 0, 0xFFF1, kEpochKey,
                                                                  &index) == CHIP_NO_ERROR &&
             g_fabrics.CommitPendingFabricData() == CHIP_NO_ERROR;
    }
    if (!ok) fuzz_fail("no fabric");
}

void serve(const uint8_t* data, size_t size) {
    g_now = 1;
    if (g_sessions.Init(&g_wire, clock_ms) != CHIP_NO_ERROR || g_exchanges.Init(&g_sessions) != CHIP_NO_ERROR ||
        g_pase.WaitForPairing(&g_exchanges, g_verifier, 1000, reinterpret_cast<const uint8_t*>(kSalt),
                              sizeof kSalt - 1, &g_outcome) != CHIP_NO_ERROR ||
        g_case.ListenForSessionEstablishment(&g_exchanges, &g_fabrics, &g_outcome) != CHIP_NO_ERROR)
        fuzz_fail("the node did not start");
    Transport::PeerAddress peers[2];
    peers[0].ip[15] = 1;
    peers[1].ip[15] = 2;
    while (size >= 2) {
        const uint16_t head = static_cast<uint16_t>(data[0] | data[1] << 8);
        data += 2;
        size -= 2;
        size_t n = head & 0x7FFF;
        if (n > size) n = size;
        if (n > sizeof g_datagram) n = sizeof g_datagram;
        memcpy(g_datagram, data, n);
        g_sessions.OnMessageReceived(peers[head >> 15], g_datagram, n);
        data += n;
        size -= n;
        g_now += 250;
        g_exchanges.HandleTimers();
    }
    // Whatever was left waiting runs out.
    for (int i = 0; i < 8 && g_exchanges.NextTimerDeadline() != UINT64_MAX; ++i) {
        g_now = g_exchanges.NextTimerDeadline() > g_now ? g_exchanges.NextTimerDeadline() : g_now;
        g_exchanges.HandleTimers();
    }
    g_pase.Clear();
    g_case.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A warning for every refused datagram would drown the output.
    fuzz_unit_boot(FuzzUnit{"MatterUdp", 8192, VemoLogLevelError, setup, serve});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_unit_run(data, size, kInputLimitMs, "a datagram list did not finish");
    return 0;
}
