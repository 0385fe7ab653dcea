// Fuzz target "matter_im": Interaction Model messages, as they come out of a secure session
// once decrypted, into the engine with the node's data model and cluster servers. Two
// sessions: a commissioner's PASE session (administrator) and a CASE session on fabric 1
// whose access control grants Operate. The input is a list of messages: a flags byte (bit 0
// the sender opened the exchange, bit 1 the CASE session, bit 2 the session ends after the
// message), the message type, the exchange id and the payload length (16-bit little-endian),
// then the payload. Virtual time moves between messages and the timers run (subscriptions
// report, chunked interactions time out). Nothing may be sent larger than a message, and the
// subscriptions never exceed their pool.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <matter/access/access_control.h>
#include <matter/im/interaction_model_engine.h>
#include <matter_zap/endpoint_config.h>

#include "matter/testing/test_cert_issuer.h"
#include "matter/testing/test_persistent_storage.h"

#include "support/fuzz_runtime.h"
#include "support/fuzz_unit.h"

using namespace chip;

namespace {

constexpr uint64_t kInputLimitMs = 600000;

uint64_t g_now = 1;
uint64_t clock_ms() { return g_now; }

struct Wire : Transport::UDPEndpoint {
    CHIP_ERROR SendTo(const Transport::PeerAddress&, const uint8_t*, size_t length) override {
        if (length > Config::kMaxMessageSize) fuzz_fail("sent a message larger than a message may be");
        return CHIP_NO_ERROR;
    }
};

Wire g_wire;
SessionManager g_sessions;
Messaging::ExchangeManager g_exchanges;
FabricTable g_fabrics;
Access::AccessControl g_acl;
TestPersistentStorageDelegate* g_storage;
testing::TestFabricCA* g_ca;
std::map<std::string, std::vector<uint8_t>>* g_initial;
uint8_t g_payload[Config::kMaxMessageSize];

const uint8_t kSecret[32] = {0x42};
const uint8_t kEpochKey[16] = {0x4a, 0x71};
constexpr NodeId kPeerNode = 0x0102030405060708ull;

void setup() {
    g_storage = new TestPersistentStorageDelegate();
    g_ca = new testing::TestFabricCA();
    uint8_t pub[Crypto::kP256_PublicKey_Length];
    FabricIndex index = 0;
    bool ok = g_ca->Init(0x1234, false) && g_fabrics.Init(g_storage) == CHIP_NO_ERROR &&
              g_fabrics.AllocatePendingOperationalKey(kUndefinedFabricIndex, pub) == CHIP_NO_ERROR &&
              g_fabrics.AddNewPendingTrustedRootCert(g_ca->rcac.data(), g_ca->rcac.size()) == CHIP_NO_ERROR;
    if (ok) {
        const testing::CertBytes noc = g_ca->Noc(0xDEDE, pub);
        ok = g_fabrics.AddNewPendingFabricWithOperationalKeystore(noc.data(), noc.size(), nullptr, 0, 0xFFF1, kEpochKey,
                                                                  &index) == CHIP_NO_ERROR &&
             g_fabrics.CommitPendingFabricData() == CHIP_NO_ERROR && index == 1;
    }
    if (!ok) fuzz_fail("no fabric");
    g_initial = new std::map<std::string, std::vector<uint8_t>>(g_storage->values);
}

void run_timers() {
    g_exchanges.HandleTimers();
    app::InteractionModelEngine::GetInstance()->HandleTimers();
    if (app::InteractionModelEngine::GetInstance()->ActiveSubscriptionCount() > Config::kMaxSubscriptions)
        fuzz_fail("more subscriptions than the pool holds");
}

void serve(const uint8_t* data, size_t size) {
    g_now = 1;
    app::InteractionModelEngine& engine = *app::InteractionModelEngine::GetInstance();
    engine.Shutdown();
    app::DataModel::Shutdown();
    // The node starts from the same state for every input: its fabric, nothing else.
    g_storage->values = *g_initial;
    Access::AccessControl::Entry operate;
    operate.privilege = Access::Privilege::kOperate;
    operate.authMode = Access::AuthMode::kCase;
    Transport::PeerAddress peer;
    peer.ip[15] = 1;
    SessionHandle sessions[2] = {nullptr, nullptr};
    if (g_sessions.Init(&g_wire, clock_ms) != CHIP_NO_ERROR || g_exchanges.Init(&g_sessions) != CHIP_NO_ERROR ||
        g_acl.Init(g_storage, g_fabrics) != CHIP_NO_ERROR ||
        g_acl.CreateEntry(nullptr, 1, operate, nullptr) != CHIP_NO_ERROR ||
        g_sessions.NewPairing(Session::SecureType::kPASE, peer, 10, 20, kSecret, sizeof kSecret, nullptr, 0,
                              kUndefinedNodeId, kUndefinedNodeId, 0, {}, sessions[0]) != CHIP_NO_ERROR ||
        g_sessions.NewPairing(Session::SecureType::kCASE, peer, 11, 21, kSecret, sizeof kSecret, nullptr, 0, kPeerNode,
                              0xDEDE, 1, {}, sessions[1]) != CHIP_NO_ERROR ||
        engine.Init(&g_exchanges, &g_acl) != CHIP_NO_ERROR || emberAfEndpointConfigure(g_storage) != CHIP_NO_ERROR)
        fuzz_fail("the node did not start");
    uint32_t counter = 1;
    while (size >= 6) {
        const uint8_t flags = data[0];
        PacketHeader packet;
        PayloadHeader header;
        header.messageType = data[1];
        header.exchangeId = static_cast<uint16_t>(data[2] | data[3] << 8);
        header.protocolId = Protocols::kInteractionModel;
        header.exchangeFlags = static_cast<uint8_t>(PayloadHeader::kNeedsAck | ((flags & 1) ? PayloadHeader::kInitiator : 0));
        size_t n = static_cast<size_t>(data[4] | data[5] << 8);
        data += 6;
        size -= 6;
        if (n > size) n = size;
        if (n > sizeof g_payload) n = sizeof g_payload;
        memcpy(g_payload, data, n);
        data += n;
        size -= n;
        const int which = (flags >> 1) & 1;
        SessionHandle session = sessions[which];
        if (session != nullptr) {
            packet.sessionId = session->GetLocalSessionId();
            packet.messageCounter = counter++;
            g_exchanges.OnMessageReceived(packet, header, session, g_payload, n, false);
            if (flags & 4) {
                g_sessions.ExpireSession(session);
                sessions[which] = nullptr;
            }
        }
        g_now += 250;
        run_timers();
    }
    // What is left waiting (subscriptions, chunks, retransmissions) runs its course.
    for (int i = 0; i < 16; ++i) {
        const uint64_t next = std::min(g_exchanges.NextTimerDeadline(), engine.NextTimerDeadline());
        if (next == UINT64_MAX) break;
        if (next > g_now) g_now = next;
        run_timers();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A line for every refused request would drown the output.
    fuzz_unit_boot(FuzzUnit{"MatterIm", 8192, VemoLogLevelError, setup, serve});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_unit_run(data, size, kInputLimitMs, "a message list did not finish");
    return 0;
}
