// Fuzz target "matter_udp": UDP datagrams from the network into the Matter node's message
// layer (headers, sessions, duplicate detection, exchanges) with a PASE responder waiting
// for a commissioner. The input is a list of datagrams (a 16-bit little-endian length before
// each, from one of two peers by its top bit); virtual time moves between them and the
// timers run. Nothing may be sent larger than a message may be, and no secure session may
// appear (the passcode is not in the input).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <matter/secure_channel/pase_session.h>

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
    void OnSessionEstablished(SessionHandle) override { fuzz_fail("a session without the passcode"); }
};

Wire g_wire;
SessionManager g_sessions;
Messaging::ExchangeManager g_exchanges;
PASESession g_pase;
Outcome g_outcome;
Crypto::Spake2pVerifier g_verifier;
uint8_t g_datagram[Config::kMaxMessageSize];

void setup() {
    if (Crypto::Spake2pComputeVerifier(20202021, reinterpret_cast<const uint8_t*>(kSalt), sizeof kSalt - 1, 1000,
                                       g_verifier) != CHIP_NO_ERROR)
        fuzz_fail("no verifier");
}

void serve(const uint8_t* data, size_t size) {
    g_now = 1;
    if (g_sessions.Init(&g_wire, clock_ms) != CHIP_NO_ERROR || g_exchanges.Init(&g_sessions) != CHIP_NO_ERROR ||
        g_pase.WaitForPairing(&g_exchanges, g_verifier, 1000, reinterpret_cast<const uint8_t*>(kSalt),
                              sizeof kSalt - 1, &g_outcome) != CHIP_NO_ERROR)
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
