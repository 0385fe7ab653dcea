// The in-process host peer of the link tests.
#include "support/host_peer.h"

#include <board/sim_board.h>
#include <services/intercom/intercom_frame.h>
#include <version/version.h>

namespace {

// Virtual time is kept in nanoseconds; the link's start and poll take whole milliseconds, so every
// conversion divides by this.
constexpr uint64_t kNsPerMs = 1000000;
// The busy interval is used whenever the link is not synced or still has bytes queued to send.
constexpr uint64_t kPollIntervalNs = kNsPerMs;
// Synced with nothing queued, a poll only times the host's heartbeat: long idle stretches of
// firmware time then cost a hundredth of the events.
constexpr uint64_t kIdlePollIntervalNs = 100 * kNsPerMs;

// Truncates, so 1.9 ms of virtual time reads as 1.
uint64_t now_ms() { return sim_now_ns() / kNsPerMs; }

}  // namespace

std::string HostPeer::firmware_revision() { return version_get_githash(version_get()); }

HostPeer::HostPeer(std::string revision) : link_(*this, std::move(revision)) {
    // The observer records each accepted frame with the virtual time at which it ran, so frames_
    // stays in arrival order.
    link_.set_frame_observer([this](uint8_t channel_id, const uint8_t* data, size_t size) {
        frames_.push_back(Frame{sim_now_ns(), channel_id, std::vector<uint8_t>(data, data + size)});
    });
}

// The pending poll and every scripted RTS event are cancelled before the steps they point at are
// deleted, and the wire is detached last, so no scheduled callback is left holding this peer.
HostPeer::~HostPeer() {
    if (poll_event_) sim_event_cancel(poll_event_);
    for (uint64_t id : script_events_) sim_event_cancel(id);
    for (ScriptStep* step : script_steps_) delete step;
    sim_wire_attach(nullptr);
}

void HostPeer::start() {
    // Attaching comes before link_.start so that anything start writes or sets through this
    // transport already has a wire to reach.
    sim_wire_attach(this);
    link_.start(now_ms());
    poll_event_ = sim_event_schedule_in(kPollIntervalNs, poll_event, this);
}

// Each poll reschedules itself, so after start() one poll event is pending at a time and
// poll_event_ always holds its id for the destructor.
void HostPeer::poll_event(void* context) {
    auto* peer = static_cast<HostPeer*>(context);
    sim_wire_settle();  // the poll sees every byte that has arrived by now
    peer->link_.poll(now_ms());
    // Example: synced with nothing queued, the next poll comes 100 ms later; while syncing, or
    // with bytes waiting, it comes 1 ms later.
    const bool idle = peer->link_.state() == HostLinkState::Synced && peer->link_.pending_tx_bytes() == 0;
    peer->poll_event_ =
        sim_event_schedule_in(idle ? kIdlePollIntervalNs : kPollIntervalNs, poll_event, peer);
}

std::vector<uint64_t> HostPeer::heartbeat_times_ms() const {
    std::vector<uint64_t> times;
    for (const Frame& frame : frames_) {
        // A heartbeat is a two-byte meta frame on the highest channel id whose first byte is the
        // heartbeat type; its time is truncated to whole milliseconds.
        if (frame.channel_id == IntercomChannelIdMax && frame.data.size() == 2 &&
            frame.data[0] == IntercomMetaFrameTypeHeartbeat) {
            times.push_back(frame.at_ns / kNsPerMs);
        }
    }
    return times;
}

std::vector<size_t> HostPeer::frame_sizes(uint8_t channel_id) const {
    std::vector<size_t> sizes;
    for (const Frame& frame : frames_) {
        if (frame.channel_id == channel_id) sizes.push_back(frame.data.size());
    }
    return sizes;
}

// While a hold is active it wins; link_rts_ is still updated by set_rts, so release_rts falls back
// to the link's latest level.
void HostPeer::apply_rts() { sim_wire_set_far_rts(held_ ? held_level_ : link_rts_); }

void HostPeer::hold_rts(bool asserted) {
    held_ = true;
    held_level_ = asserted;
    apply_rts();
}

void HostPeer::release_rts() {
    held_ = false;
    apply_rts();
}

// Level k for k >= 1 fires at start + k ms - 0.5 ms, and `after` takes slot levels.size().
// Example: levels {1, 0} with after 1 gives 1 at once, 0 at 0.5 ms and 1 at 1.5 ms. With no
// levels, `after` is held at once and nothing is scheduled. The last level stays held until
// release_rts.
void HostPeer::script_rts(const std::vector<bool>& levels, bool after) {
    const uint64_t start = sim_now_ns();
    for (size_t k = 0; k <= levels.size(); ++k) {
        const bool level = k < levels.size() ? levels[k] : after;
        if (k == 0) {
            hold_rts(level);
            continue;
        }
        // Events carry only this raw pointer, so each step lives until the destructor frees it.
        auto* step = new ScriptStep{this, level};
        script_steps_.push_back(step);
        script_events_.push_back(
            sim_event_schedule(start + k * kNsPerMs - kNsPerMs / 2, script_event, step));
    }
}

void HostPeer::script_event(void* context) {
    auto* step = static_cast<ScriptStep*>(context);
    step->peer->hold_rts(step->level);
}

void HostPeer::send_raw(const std::vector<uint8_t>& bytes) { sim_wire_send(bytes.data(), bytes.size()); }

void HostPeer::on_byte(uint8_t byte) { link_.on_bytes(&byte, 1); }

// A run ends with the byte that completes a frame at most, so a frame's time is still its
// last byte's and a reply starts when it would byte by byte.
void HostPeer::on_bytes(const uint8_t* data, size_t size) { link_.on_bytes(data, size); }

size_t HostPeer::quiet_bytes() { return link_.quiet_bytes(); }

// The far end's RTS input is what the link reads as its clear-to-send.
void HostPeer::on_rts(bool asserted) { link_.on_cts(asserted); }

void HostPeer::write(const uint8_t* data, size_t size) { sim_wire_send(data, size); }

// The link's own level reaches the wire only while no hold is active.
void HostPeer::set_rts(bool asserted) {
    link_rts_ = asserted;
    apply_rts();
}

// The whole IntercomFrame struct is returned, sizeof(frame) bytes, as intercom_build_frame filled
// it, including any room the payload leaves unused.
std::vector<uint8_t> host_frame_bytes(uint8_t channel_id, const std::vector<uint8_t>& payload) {
    IntercomFrame frame{};
    intercom_build_frame(&frame, channel_id, payload.data(), payload.size());
    const auto* raw = reinterpret_cast<const uint8_t*>(&frame);
    return std::vector<uint8_t>(raw, raw + sizeof(frame));
}
