// L2CAP basic frames of the simulated BLE controller over one link: an SDU for a fixed
// channel (ATT 4, signalling 5, SMP 6) is cut into link-layer payloads of the link's data
// length, and fragments from the central are put back together. A fragment that does not
// fit (a continuation without a start, more bytes than announced, a frame over the
// largest this side takes) drops the frame it belongs to. Single-threaded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

namespace simble {

constexpr uint16_t kCidAtt = 0x0004;
constexpr uint16_t kCidSignalling = 0x0005;
constexpr uint16_t kCidSmp = 0x0006;

// Link-layer data PDU kinds (LLID).
constexpr uint8_t kLlidContinuation = 1;
constexpr uint8_t kLlidStart = 2;

// Largest SDU this side reassembles (the ATT MTU it offers, with room to spare).
constexpr size_t kL2capMaxSdu = 517;

struct LlFragment {
    uint8_t llid;
    std::vector<uint8_t> payload;
};

class L2capLink {
   public:
    using Deliver = std::function<void(uint16_t cid, const uint8_t* sdu, size_t length)>;
    explicit L2capLink(Deliver deliver) : deliver_(std::move(deliver)) {}

    // Fragments of one SDU for a link-layer payload of at most max_payload octets (27..251).
    static std::vector<LlFragment> fragment(uint16_t cid, const uint8_t* sdu, size_t length, size_t max_payload);
    // One link-layer payload from the central; an empty one (keeps the link alive) is ignored.
    void receive(uint8_t llid, const uint8_t* payload, size_t length);
    // Frames dropped as malformed so far.
    uint32_t dropped() const { return dropped_; }

   private:
    void drop() {
        buffer_.clear();
        expected_ = 0;
        ++dropped_;
    }
    Deliver deliver_;
    std::vector<uint8_t> buffer_;  // header and payload of the frame being reassembled
    size_t expected_ = 0;          // its whole length (0: none)
    uint32_t dropped_ = 0;
};

}  // namespace simble
