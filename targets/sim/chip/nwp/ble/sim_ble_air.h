// The air between the simulated peripheral and a central, for one connection, with its
// timing model:
//   - a packet takes (preamble + access address 4 + header 2 + payload + MIC 4 when
//     encrypted and not empty + CRC 3) octets at 1 or 2 Mbit/s (preamble 1 octet on the
//     1M PHY, 2 on the 2M PHY);
//   - in a connection event the central sends, 150 us later the peripheral answers, 150 us
//     later the central again; a side with nothing to say sends an empty packet;
//   - the event goes on while either side has more to send and the next exchange (central
//     packet, IFS, peripheral packet, IFS) still ends before the next anchor point;
//   - a central that stops sending is lost after the supervision timeout.
// So a peripheral streaming full packets to a silent central moves at most
// ceiling_bytes_per_s() of link-layer payload; benchmarks state throughput as a fraction
// of it. The peripheral holds a fixed number of transmit buffers (the NWP's notification
// buffers): send() refuses when they are full and buffers_freed tells when they drain.
// Single-threaded: the NWP model's side; the caller runs connection_event() at each anchor.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "sim_ble_l2cap.h"

namespace simble {

constexpr uint32_t kIfsUs = 150;

struct AirParams {
    uint32_t interval_us = 30000;        // connection interval
    uint32_t supervision_timeout_us = 4000000;
    uint8_t phy_mbps = 1;                // 1 or 2
    uint16_t max_payload = 27;           // link-layer payload octets per packet (27..251)
    bool encrypted = false;
};

// Time on air of one packet of `payload` octets.
uint32_t air_packet_us(uint8_t phy_mbps, size_t payload, bool encrypted);
// Full peripheral packets a connection event holds when the central sends empty ones.
uint32_t air_packets_per_event(const AirParams& p);
// Link-layer payload octets per second the peripheral can move at most.
double air_ceiling_bytes_per_s(const AirParams& p);

enum class AirSide { Central, Peripheral };

class AirLink {
   public:
    struct Hooks {
        std::function<void(const LlFragment&)> to_peripheral;  // a packet the peripheral received
        std::function<void(const LlFragment&)> to_central;
        std::function<void()> buffers_freed;                   // the peripheral's buffers drained
        std::function<void()> supervision_timeout;
        // Every non-empty packet on the air (captures): side that sent it, the packet, time
        // from the event's anchor.
        std::function<void(AirSide, const LlFragment&, uint32_t offset_us)> observer;
    };

    AirLink(const AirParams& params, size_t peripheral_buffers, Hooks hooks)
        : params_(params), buffers_(peripheral_buffers), hooks_(std::move(hooks)) {}

    // Queues a packet of the peripheral; false when its buffers are full.
    bool peripheral_send(const LlFragment& f);
    void central_send(const LlFragment& f) { central_queue_.push_back(f); }
    // The central stops answering (walked away); it comes back only with a new connection.
    void central_vanishes() { central_present_ = false; }

    // Runs one connection event at an anchor; returns false once the link is lost.
    bool connection_event();

    AirParams& params() { return params_; }
    bool lost() const { return lost_; }
    size_t peripheral_queued() const { return peripheral_queue_.size(); }
    uint64_t packets_sent(AirSide side) const { return side == AirSide::Central ? central_packets_ : peripheral_packets_; }

   private:
    AirParams params_;
    size_t buffers_;
    Hooks hooks_;
    std::deque<LlFragment> peripheral_queue_, central_queue_;
    bool central_present_ = true;
    bool lost_ = false;
    bool waiting_for_buffers_ = false;
    uint64_t silent_us_ = 0;
    uint64_t central_packets_ = 0, peripheral_packets_ = 0;
};

}  // namespace simble
