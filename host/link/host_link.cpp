// The host's end of the Intercom link, as a state machine fed by the transport and polled by
// its owner; it never blocks and has no thread. Frames are built and checked by the
// firmware's own frame code (intercom_frame), so both ends share one implementation.
#include "link/host_link.h"

#include <stdio.h>

#include <string.h>

#include <algorithm>
#include <deque>

#include <services/intercom/intercom_frame.h>

namespace {

constexpr uint64_t kHeartbeatPeriodMs = 5000;
// The coprocessor gives up 2000 ms after it starts; a handshake that began and has not
// finished by then will not.
constexpr uint64_t kHandshakeTimeoutMs = 2000;
constexpr size_t kUnexpectedShown = 32;

std::string printable(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            text += escaped;
        }
    }
    return text;
}

}  // namespace

struct HostLink::Impl {
    struct Segment {
        uint8_t channel_id;
        std::vector<uint8_t> data;
        size_t offset;
    };

    Impl(HostLinkTransport& t, std::string r) : transport(t), revision(std::move(r)) {}

    HostLinkTransport& transport;
    std::string revision;
    bool started = false;
    HostLinkState state = HostLinkState::Presence;
    std::string error;
    uint64_t now_ms = 0;

    // Handshake: the coprocessor sends each revision character and waits for it back.
    size_t matched = 0;
    bool handshake_begun = false;
    uint64_t handshake_begun_ms = 0;
    std::string unexpected;

    IntercomFrame rx_frame{};
    size_t rx_fill = 0;
    std::vector<uint8_t> announced;
    bool announced_flag[IntercomChannelIdMax] = {};
    uint32_t heartbeats = 0;
    uint64_t last_frame_ms = 0;

    RxCallback callbacks[IntercomChannelIdMax];
    bool opened[IntercomChannelIdMax] = {};
    std::vector<uint8_t> open_order;
    FrameObserver observer;

    // Recovery (set_recovery): what the link has to report, and its view of the stream.
    bool recovery = false;
    std::vector<HostLinkReport> reports;
    bool hunting = false;         // looking for a frame boundary after a bad frame
    std::vector<uint8_t> window;  // hunting: the last bytes, up to one frame
    uint64_t skipped = 0;         // hunting: bytes dropped so far
    uint64_t last_byte_ms = 0;
    uint8_t last_byte = 0;
    bool stalled = false;  // stopped in the middle of a frame; this side holds its frames
    uint64_t stalled_ms = 0;
    bool probed = false;  // stalled after the revision's first character: probe sent
    size_t after_probe = 0;
    uint8_t first_after_probe = 0;
    bool silence_reported = false;

    IntercomFrame tx_frame{};
    std::deque<Segment> pending;
    size_t pending_bytes = 0;
    uint64_t next_heartbeat_ms = 0;
    bool coprocessor_rts = false;

    void fail(const std::string& reason) {
        state = HostLinkState::Failed;
        error = reason;
    }

    void write_frame(uint8_t channel_id, const uint8_t* data, size_t size) {
        intercom_build_frame(&tx_frame, channel_id, data, size);
        transport.write(reinterpret_cast<const uint8_t*>(&tx_frame), sizeof(tx_frame));
    }

    void send_meta(IntercomMetaFrameType type, uint8_t channel_id) {
        const uint8_t meta[INTERCOM_META_FRAME_SIZE] = {static_cast<uint8_t>(type), channel_id};
        write_frame(IntercomChannelIdMax, meta, sizeof(meta));
    }

    void flush() {
        if (state != HostLinkState::Synced || stalled) return;
        for (auto it = pending.begin(); it != pending.end();) {
            if (!announced_flag[it->channel_id]) {
                ++it;  // held until the coprocessor opens the channel; order kept per channel
                continue;
            }
            while (it->offset < it->data.size()) {
                const size_t framed = intercom_build_frame(
                    &tx_frame, it->channel_id, it->data.data() + it->offset, it->data.size() - it->offset);
                transport.write(reinterpret_cast<const uint8_t*>(&tx_frame), sizeof(tx_frame));
                it->offset += framed;
                pending_bytes -= framed;
            }
            it = pending.erase(it);
        }
    }

    void synced() {
        state = HostLinkState::Synced;
        last_frame_ms = now_ms;
        for (uint8_t channel_id : open_order) send_meta(IntercomMetaFrameTypeChannelReady, channel_id);
        send_meta(IntercomMetaFrameTypeHeartbeat, 0);
        next_heartbeat_ms = now_ms + kHeartbeatPeriodMs;
        flush();
    }

    void handshake_byte(uint8_t byte) {
        if (!handshake_begun) {
            handshake_begun = true;
            handshake_begun_ms = now_ms;
        }
        if (byte != static_cast<uint8_t>(revision[matched])) {
            // Noise or another build: kept for the report, as the coprocessor discards it too.
            if (unexpected.size() < kUnexpectedShown) unexpected += static_cast<char>(byte);
            return;
        }
        transport.write(&byte, 1);
        state = HostLinkState::Handshake;
        if (++matched == revision.size()) synced();
    }

    // Why the coprocessor's frame may not be acted on; empty when it may.
    static std::string frame_problem(const IntercomFrame& frame) {
        const uint16_t size = intercom_frame_get_data_size(&frame);
        char reason[160];
        if (!intercom_frame_is_valid(&frame)) {
            if (size > INTERCOM_FRAME_DATA_SIZE_MAX) {
                snprintf(reason, sizeof(reason), "corrupt frame from the coprocessor: size %u",
                         static_cast<unsigned>(size));
            } else {
                snprintf(reason, sizeof(reason),
                         "corrupt frame from the coprocessor: channel %u, size %u, check 0x%04X, "
                         "computed 0x%04X",
                         frame.channel_id, static_cast<unsigned>(size),
                         intercom_frame_get_check(&frame), intercom_frame_get_checksum(&frame));
            }
            return reason;
        }
        if (frame.channel_id > IntercomChannelIdMax) {
            snprintf(reason, sizeof(reason), "frame for unknown channel %u", frame.channel_id);
            return reason;
        }
        if (frame.channel_id < IntercomChannelIdMax) return "";
        if (size != INTERCOM_META_FRAME_SIZE) {
            snprintf(reason, sizeof(reason), "meta frame of %u bytes", static_cast<unsigned>(size));
            return reason;
        }
        if (frame.data[0] == IntercomMetaFrameTypeChannelReady) {
            if (frame.data[1] >= IntercomChannelIdMax) {
                snprintf(reason, sizeof(reason), "ChannelReady for unknown channel %u", frame.data[1]);
                return reason;
            }
            return "";
        }
        if (frame.data[0] == IntercomMetaFrameTypeHeartbeat) return "";
        snprintf(reason, sizeof(reason), "meta frame of unknown type %u", frame.data[0]);
        return reason;
    }

    void report(HostLinkReport::Kind kind, std::string text) {
        reports.push_back(HostLinkReport{kind, std::move(text)});
    }

    // A whole frame arrived in step: whatever stopped the stream is over.
    void stream_goes_on() {
        if (stalled) {
            report(HostLinkReport::Kind::Recovered,
                   "the coprocessor went on after " + std::to_string(now_ms - stalled_ms) +
                       " ms in the middle of a frame");
        }
        stalled = false;
        probed = false;
        after_probe = 0;
        if (silence_reported) {
            report(HostLinkReport::Kind::Recovered,
                   "frames from the coprocessor again after " +
                       std::to_string(now_ms - last_frame_ms) + " ms");
            silence_reported = false;
        }
    }

    // Recovery: a frame that can be taken as in step. The coprocessor never sends an empty
    // frame, and an empty one is what a run of zeros (a frame's unused tail) passes for.
    static bool in_step(const IntercomFrame& frame) {
        return intercom_frame_is_valid(&frame) && frame.channel_id <= IntercomChannelIdMax &&
               intercom_frame_get_data_size(&frame) > 0;
    }

    void start_hunting(const std::string& problem) {
        report(HostLinkReport::Kind::Fault, problem + "; looking for the next frame boundary");
        hunting = true;
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&rx_frame);
        window.assign(raw + 1, raw + sizeof(rx_frame));
        skipped = 1;
    }

    // A frame in step: acted on, or skipped with a report when it breaks the protocol.
    void take_in_step_frame() {
        stream_goes_on();
        const std::string problem = frame_problem(rx_frame);
        if (problem.empty()) {
            frame_received();
            return;
        }
        last_frame_ms = now_ms;
        report(HostLinkReport::Kind::Fault, problem + "; frame skipped");
    }

    // Recovery: the stream's bytes while synced, aligned to frames or hunting for them.
    void synced_byte(uint8_t byte) {
        last_byte_ms = now_ms;
        last_byte = byte;
        if (probed && ++after_probe == 1) first_after_probe = byte;
        if (!hunting) {
            reinterpret_cast<uint8_t*>(&rx_frame)[rx_fill++] = byte;
            if (rx_fill < sizeof(rx_frame)) return;
            rx_fill = 0;
            if (in_step(rx_frame)) {
                take_in_step_frame();
            } else {
                const std::string problem = frame_problem(rx_frame);
                start_hunting(problem.empty() ? "empty frame from the coprocessor on channel " +
                                                    std::to_string(rx_frame.channel_id)
                                              : problem);
            }
            return;
        }
        window.push_back(byte);
        if (window.size() < sizeof(rx_frame)) return;
        memcpy(&rx_frame, window.data(), sizeof(rx_frame));
        if (in_step(rx_frame)) {
            hunting = false;
            window.clear();
            report(HostLinkReport::Kind::Recovered,
                   "frames in step again after " + std::to_string(skipped) + " skipped bytes");
            take_in_step_frame();
            return;
        }
        window.erase(window.begin());
        ++skipped;
    }

    size_t partial_bytes() const { return hunting ? window.size() : rx_fill; }

    // A whole valid frame that carries `mark` once, as the last byte before its check, and
    // `next` nowhere after it: harmless to a running coprocessor, and to a restarted one the
    // character it waits for, after which nothing it could take for `next`.
    bool build_probe(uint8_t mark, uint8_t next) {
        std::vector<std::vector<uint8_t>> payloads = {{IntercomMetaFrameTypeHeartbeat, 0}};
        for (uint8_t id : open_order) payloads.push_back({IntercomMetaFrameTypeChannelReady, id});
        constexpr size_t kMarkAt = INTERCOM_FRAME_CHECK_OFFSET - 1;  // unused tail, unchecked
        for (const std::vector<uint8_t>& payload : payloads) {
            IntercomFrame probe{};
            intercom_build_frame(&probe, IntercomChannelIdMax, payload.data(), payload.size());
            uint8_t* raw = reinterpret_cast<uint8_t*>(&probe);
            if (memchr(raw, mark, kMarkAt) != nullptr) continue;
            if (memchr(raw + kMarkAt + 1, next, sizeof(probe) - kMarkAt - 1) != nullptr) continue;
            raw[kMarkAt] = mark;
            tx_frame = probe;
            return true;
        }
        return false;
    }

    void watch_stream() {
        if (!recovery || state != HostLinkState::Synced) return;
        // While hunting, a pause is only news when it may be a restart.
        const size_t partial = partial_bytes();
        const bool may_be_restart = last_byte == static_cast<uint8_t>(revision.empty() ? 0 : revision[0]);
        if (partial > 0 && (!hunting || may_be_restart) && !stalled &&
            now_ms - last_byte_ms > kHostLinkFrameStallMs) {
            stalled = true;
            stalled_ms = last_byte_ms;
            report(HostLinkReport::Kind::Fault,
                   "the coprocessor stopped in the middle of a frame (" + std::to_string(partial) +
                       " bytes of it so far); this side holds its frames until it goes on");
            // A restarted coprocessor sends the revision's first character and waits for it.
            if (revision.size() >= 2 && may_be_restart &&
                build_probe(last_byte, static_cast<uint8_t>(revision[1]))) {
                transport.write(reinterpret_cast<const uint8_t*>(&tx_frame), sizeof(tx_frame));
                probed = true;
                after_probe = 0;
            }
        }
        if (probed && after_probe == 1 && first_after_probe == static_cast<uint8_t>(revision[1]) &&
            now_ms - last_byte_ms > kHostLinkFrameStallMs) {
            restarted();
            return;
        }
        if (!silence_reported && now_ms - last_frame_ms > kHostLinkSilenceLimitMs) {
            silence_reported = true;
            report(HostLinkReport::Kind::Fault, "no frame from the coprocessor for more than " +
                                                    std::to_string(kHostLinkSilenceLimitMs) +
                                                    " ms");
        }
    }

    // The coprocessor took the probe's character and sent the next one: its handshake.
    void restarted() {
        report(HostLinkReport::Kind::Restarted,
               "the coprocessor started over (its handshake began again)");
        clear_stream();
        announced.clear();
        for (bool& flag : announced_flag) flag = false;
        heartbeats = 0;
        state = HostLinkState::Handshake;
        matched = 1;
        handshake_begun = true;
        handshake_begun_ms = now_ms;
        unexpected.clear();
        handshake_byte(static_cast<uint8_t>(revision[1]));
    }

    void clear_stream() {
        rx_fill = 0;
        hunting = false;
        window.clear();
        stalled = false;
        probed = false;
        after_probe = 0;
        silence_reported = false;
    }

    void frame_received() {
        const IntercomFrame& frame = rx_frame;
        if (!recovery) {
            const std::string problem = frame_problem(frame);
            if (!problem.empty()) {
                fail(problem);
                return;
            }
        }
        const uint16_t size = intercom_frame_get_data_size(&frame);
        last_frame_ms = now_ms;
        if (observer) observer(frame.channel_id, frame.data, size);
        if (frame.channel_id == IntercomChannelIdMax) {
            if (frame.data[0] == IntercomMetaFrameTypeHeartbeat) {
                ++heartbeats;
                return;
            }
            const uint8_t channel_id = frame.data[1];
            if (!announced_flag[channel_id]) {
                announced_flag[channel_id] = true;
                announced.push_back(channel_id);
            }
            flush();
            return;
        }
        // Frames for a channel this side has not opened are dropped, as the coprocessor does.
        if (opened[frame.channel_id] && callbacks[frame.channel_id]) {
            callbacks[frame.channel_id](frame.data, size);
        }
    }

    void byte_received(uint8_t byte) {
        switch (state) {
            case HostLinkState::Presence:
            case HostLinkState::Handshake:
                handshake_byte(byte);
                return;
            case HostLinkState::Synced:
                synced_byte(byte);  // recovery; in step, on_bytes takes whole runs
                return;
            case HostLinkState::Failed:
                return;
        }
    }
};

HostLink::HostLink(HostLinkTransport& transport, std::string revision)
    : impl_(std::make_shared<Impl>(transport, std::move(revision))) {}

void HostLink::on_bytes(const uint8_t* data, size_t size) {
    Impl& d = *impl_;
    if (!d.started) return;
    size_t i = 0;
    while (i < size && d.state != HostLinkState::Failed) {
        if (d.state == HostLinkState::Synced && !d.recovery) {
            // In step: a run of bytes fills the frame at once.
            const size_t take = std::min(size - i, sizeof(d.rx_frame) - d.rx_fill);
            memcpy(reinterpret_cast<uint8_t*>(&d.rx_frame) + d.rx_fill, data + i, take);
            d.rx_fill += take;
            i += take;
            if (d.rx_fill == sizeof(d.rx_frame)) {
                d.rx_fill = 0;
                d.frame_received();
            }
        } else {
            d.byte_received(data[i++]);
        }
    }
}

size_t HostLink::quiet_bytes() const {
    const Impl& d = *impl_;
    switch (d.started ? d.state : HostLinkState::Failed) {
        case HostLinkState::Presence:
        case HostLinkState::Handshake:
            return 1;
        case HostLinkState::Synced:
            // Hunting tries a frame boundary at every byte once it has a frame's worth.
            if (d.recovery && d.hunting) {
                return sizeof(d.rx_frame) - std::min(d.window.size(), sizeof(d.rx_frame) - 1);
            }
            return sizeof(d.rx_frame) - d.rx_fill;
        case HostLinkState::Failed:
            break;
    }
    return SIZE_MAX;  // bytes are ignored
}

void HostLink::on_cts(bool asserted) { impl_->coprocessor_rts = asserted; }

void HostLink::set_time(uint64_t now_ms) {
    if (now_ms > impl_->now_ms) impl_->now_ms = now_ms;
}

void HostLink::poll(uint64_t now_ms) {
    Impl& d = *impl_;
    if (now_ms > d.now_ms) d.now_ms = now_ms;
    if (!d.started) return;
    switch (d.state) {
        case HostLinkState::Presence:
        case HostLinkState::Handshake:
            if (d.handshake_begun && d.now_ms - d.handshake_begun_ms >= kHandshakeTimeoutMs) {
                d.fail("handshake failed, possible version mismatch: the coprocessor sent \"" +
                       printable(d.unexpected) + "\" after " + std::to_string(d.matched) +
                       " matching characters; this side's revision is \"" + d.revision + "\"");
            }
            return;
        case HostLinkState::Synced:
            d.watch_stream();
            if (d.state != HostLinkState::Synced) return;
            if (d.now_ms >= d.next_heartbeat_ms && !d.stalled) {
                d.send_meta(IntercomMetaFrameTypeHeartbeat, 0);
                d.next_heartbeat_ms = d.now_ms + kHeartbeatPeriodMs;
            }
            d.flush();
            return;
        case HostLinkState::Failed:
            return;
    }
}

void HostLink::start(uint64_t now_ms) {
    reset(now_ms);
    if (impl_->revision.empty()) impl_->synced();
}

void HostLink::attach_synced(uint64_t now_ms) {
    reset(now_ms);
    impl_->matched = impl_->revision.size();
    impl_->synced();
}

void HostLink::reset(uint64_t now_ms) {
    Impl& d = *impl_;
    d.now_ms = now_ms;
    d.started = true;
    d.state = HostLinkState::Presence;
    d.error.clear();
    d.matched = 0;
    d.handshake_begun = false;
    d.unexpected.clear();
    d.rx_fill = 0;
    d.announced.clear();
    for (bool& flag : d.announced_flag) flag = false;
    d.heartbeats = 0;
    d.last_frame_ms = now_ms;
    d.last_byte_ms = now_ms;
    d.clear_stream();
    d.transport.set_rts(true);
}

HostLinkState HostLink::state() const { return impl_->state; }
const std::string& HostLink::error() const { return impl_->error; }
const std::string& HostLink::revision() const { return impl_->revision; }
const std::vector<uint8_t>& HostLink::announced_channels() const { return impl_->announced; }
uint32_t HostLink::heartbeats_seen() const { return impl_->heartbeats; }

uint64_t HostLink::ms_since_last_frame(uint64_t now_ms) const {
    return now_ms > impl_->last_frame_ms ? now_ms - impl_->last_frame_ms : 0;
}

void HostLink::open_channel(uint8_t channel_id, RxCallback callback) {
    Impl& d = *impl_;
    if (channel_id >= IntercomChannelIdMax) return;
    d.callbacks[channel_id] = std::move(callback);
    if (d.opened[channel_id]) return;
    d.opened[channel_id] = true;
    d.open_order.push_back(channel_id);
    if (d.state == HostLinkState::Synced) d.send_meta(IntercomMetaFrameTypeChannelReady, channel_id);
}

bool HostLink::send(uint8_t channel_id, const uint8_t* data, size_t size) {
    Impl& d = *impl_;
    if (channel_id >= IntercomChannelIdMax || (data == nullptr && size != 0)) return false;
    if (size == 0) return true;
    d.pending.push_back(Impl::Segment{channel_id, std::vector<uint8_t>(data, data + size), 0});
    d.pending_bytes += size;
    d.flush();
    return true;
}

bool HostLink::channel_announced(uint8_t channel_id) const {
    return channel_id < IntercomChannelIdMax && impl_->announced_flag[channel_id];
}

size_t HostLink::pending_tx_bytes() const { return impl_->pending_bytes; }

void HostLink::set_frame_observer(FrameObserver observer) { impl_->observer = std::move(observer); }

bool HostLink::coprocessor_rts() const { return impl_->coprocessor_rts; }

void HostLink::set_recovery(bool on) { impl_->recovery = on; }

std::vector<HostLinkReport> HostLink::take_reports() {
    std::vector<HostLinkReport> reports;
    reports.swap(impl_->reports);
    return reports;
}
