// The host's end of the Intercom link, as a state machine fed by the transport and polled by
// its owner; it never blocks and has no thread. Frames are built and checked by the
// firmware's own frame code (intercom_frame), so both ends share one implementation.
#include "link/host_link.h"

#include <stdio.h>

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
        if (state != HostLinkState::Synced) return;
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

    // True when the frame may be acted on; otherwise the link has failed with the reason.
    bool frame_acceptable(const IntercomFrame& frame) {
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
            fail(reason);
            return false;
        }
        if (frame.channel_id > IntercomChannelIdMax) {
            snprintf(reason, sizeof(reason), "frame for unknown channel %u", frame.channel_id);
            fail(reason);
            return false;
        }
        if (frame.channel_id < IntercomChannelIdMax) return true;
        if (size != INTERCOM_META_FRAME_SIZE) {
            snprintf(reason, sizeof(reason), "meta frame of %u bytes", static_cast<unsigned>(size));
            fail(reason);
            return false;
        }
        if (frame.data[0] == IntercomMetaFrameTypeChannelReady) {
            if (frame.data[1] >= IntercomChannelIdMax) {
                snprintf(reason, sizeof(reason), "ChannelReady for unknown channel %u", frame.data[1]);
                fail(reason);
                return false;
            }
            return true;
        }
        if (frame.data[0] == IntercomMetaFrameTypeHeartbeat) return true;
        snprintf(reason, sizeof(reason), "meta frame of unknown type %u", frame.data[0]);
        fail(reason);
        return false;
    }

    void frame_received() {
        const IntercomFrame& frame = rx_frame;
        if (!frame_acceptable(frame)) return;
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
                reinterpret_cast<uint8_t*>(&rx_frame)[rx_fill++] = byte;
                if (rx_fill == sizeof(rx_frame)) {
                    rx_fill = 0;
                    frame_received();
                }
                return;
            case HostLinkState::Failed:
                return;
        }
    }
};

HostLink::HostLink(HostLinkTransport& transport, std::string revision)
    : impl_(std::make_shared<Impl>(transport, std::move(revision))) {}

void HostLink::on_bytes(const uint8_t* data, size_t size) {
    if (!impl_->started) return;
    for (size_t i = 0; i < size && impl_->state != HostLinkState::Failed; ++i) {
        impl_->byte_received(data[i]);
    }
}

void HostLink::on_cts(bool asserted) { impl_->coprocessor_rts = asserted; }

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
            if (d.now_ms >= d.next_heartbeat_ms) {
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
