// The air of one simulated BLE connection and its timing model.
#include "sim_ble_air.h"

namespace simble {

// Counts the preamble, 4 access-address octets, 2 header octets, the payload, a 4-octet MIC only
// for a non-empty encrypted payload, and 3 CRC octets, at 8 us per octet on 1M and 4 us on 2M.
// Example: 27 octets on 1M make 37 octets, 296 us; an empty 2M packet makes 11 octets, 44 us. Any
// phy_mbps other than 2 is timed as 1M.
uint32_t air_packet_us(uint8_t phy_mbps, size_t payload, bool encrypted) {
    size_t preamble = phy_mbps == 2 ? 2 : 1;
    size_t octets = preamble + 4 + 2 + payload + (encrypted && payload > 0 ? 4 : 0) + 3;
    return static_cast<uint32_t>(octets * 8 / (phy_mbps == 2 ? 2 : 1));
}

// One exchange is an empty central packet and a full peripheral packet, each followed by the IFS.
// The division truncates, so 7500 us over a 676 us exchange gives 11.
uint32_t air_packets_per_event(const AirParams& p) {
    uint32_t pair = air_packet_us(p.phy_mbps, 0, p.encrypted) + kIfsUs +
                    air_packet_us(p.phy_mbps, p.max_payload, p.encrypted) + kIfsUs;
    return p.interval_us / pair;
}

// Full packets per event times their payload, per interval, scaled to one second.
double air_ceiling_bytes_per_s(const AirParams& p) {
    return air_packets_per_event(p) * static_cast<double>(p.max_payload) * 1e6 / p.interval_us;
}

// A refusal marks the link as waiting, so the next event that leaves the queue below buffers_
// calls buffers_freed once.
bool AirLink::peripheral_send(const LlFragment& f) {
    if (peripheral_queue_.size() >= buffers_) {
        waiting_for_buffers_ = true;
        return false;
    }
    peripheral_queue_.push_back(f);
    return true;
}

bool AirLink::connection_event() {
    // A lost link stays lost, and no hook runs again.
    if (lost_) return false;
    // Each silent event adds one interval. The link is lost on the event where the sum reaches the
    // timeout, and the peripheral's queued packets are dropped with it.
    if (!central_present_) {
        silent_us_ += params_.interval_us;
        if (silent_us_ >= params_.supervision_timeout_us) {
            lost_ = true;
            peripheral_queue_.clear();
            if (hooks_.supervision_timeout) hooks_.supervision_timeout();
            return false;
        }
        return true;
    }
    // A present central resets the silence count.
    silent_us_ = 0;
    uint32_t t = 0;
    bool sent_any = false;
    do {
        LlFragment c{kLlidContinuation, {}};
        if (!central_queue_.empty()) {
            c = central_queue_.front();
            central_queue_.pop_front();
        }
        uint32_t c_us = air_packet_us(params_.phy_mbps, c.payload.size(), params_.encrypted);
        LlFragment p{kLlidContinuation, {}};
        bool from_queue = !peripheral_queue_.empty();
        // The peripheral packet is only peeked here. It leaves the queue once the exchange is sure
        // to happen, so a packet that does not fit stays for the next event.
        if (from_queue) p = peripheral_queue_.front();
        uint32_t p_us = air_packet_us(params_.phy_mbps, p.payload.size(), params_.encrypted);
        // The first exchange of an event always happens; later ones only if they end in time.
        if (sent_any && t + c_us + kIfsUs + p_us + kIfsUs > params_.interval_us) {
            // Only a real central packet goes back to the front; the empty one made up above is
            // discarded.
            if (!c.payload.empty()) central_queue_.push_front(c);
            break;
        }
        sent_any = true;
        // Empty packets still count as sent, on both sides.
        ++central_packets_;
        if (!c.payload.empty()) {
            if (hooks_.observer) hooks_.observer(AirSide::Central, c, t);
            if (hooks_.to_peripheral) hooks_.to_peripheral(c);
        }
        t += c_us + kIfsUs;
        ++peripheral_packets_;
        if (from_queue) {
            peripheral_queue_.pop_front();
            if (hooks_.observer) hooks_.observer(AirSide::Peripheral, p, t);
            if (hooks_.to_central) hooks_.to_central(p);
        }
        t += p_us + kIfsUs;
    } while (!central_queue_.empty() || !peripheral_queue_.empty());
    // Only after a refused send, and once the queue is below buffers_.
    if (waiting_for_buffers_ && peripheral_queue_.size() < buffers_) {
        waiting_for_buffers_ = false;
        if (hooks_.buffers_freed) hooks_.buffers_freed();
    }
    return true;
}

}  // namespace simble
