// L2CAP basic frames of the simulated BLE controller.
#include "sim_ble_l2cap.h"

#include <algorithm>

namespace simble {

std::vector<LlFragment> L2capLink::fragment(uint16_t cid, const uint8_t* sdu, size_t length, size_t max_payload) {
    // The header is the SDU length, then the channel id, each two octets low first. For example, a
    // 30-octet SDU with max_payload 27 makes a 34-octet frame, cut into 27 octets marked start and
    // 7 marked continuation.
    std::vector<uint8_t> frame{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(cid), static_cast<uint8_t>(cid >> 8)};
    frame.insert(frame.end(), sdu, sdu + length);
    std::vector<LlFragment> out;
    for (size_t at = 0; at < frame.size(); at += max_payload) {
        size_t n = std::min(max_payload, frame.size() - at);
        out.push_back({at == 0 ? kLlidStart : kLlidContinuation,
                       std::vector<uint8_t>(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n))});
    }
    return out;
}

void L2capLink::receive(uint8_t llid, const uint8_t* payload, size_t length) {
    if (length == 0) return;
    if (llid == kLlidStart) {
        if (expected_ != 0) drop();  // the previous frame never completed
        // drop() clears buffer_, so it has to run before the new start is copied in.
        buffer_.assign(payload, payload + length);
        if (buffer_.size() < 4) {
            expected_ = 4;  // the header itself is split; wait for the rest
            return;
        }
    } else if (llid == kLlidContinuation) {
        // A continuation with no frame in progress counts as a dropped frame.
        if (expected_ == 0 && buffer_.empty()) return drop();
        buffer_.insert(buffer_.end(), payload, payload + length);
    } else {
        return drop();
    }
    if (buffer_.size() < 4) return;
    size_t sdu = static_cast<size_t>(buffer_[0] | buffer_[1] << 8);
    if (sdu > kL2capMaxSdu) return drop();
    // A header announcing 23 octets completes the frame at 27. A fragment that carries it past 27
    // drops it.
    expected_ = sdu + 4;
    if (buffer_.size() > expected_) return drop();
    if (buffer_.size() < expected_) return;
    uint16_t cid = static_cast<uint16_t>(buffer_[2] | buffer_[3] << 8);
    std::vector<uint8_t> frame;
    // buffer_ and expected_ are reset before the callback, so the next payload starts a fresh
    // frame. The local vector keeps the bytes alive for the call.
    frame.swap(buffer_);
    expected_ = 0;
    deliver_(cid, frame.data() + 4, sdu);
}

}  // namespace simble
