// The host's end of the Intercom link: presence, handshake, ChannelReady, heartbeat and
// the frame rules, as a poll-driven state machine with no threads and no clock of its own.
// varo-link drives it in real time over a socket or serial port; the tests drive it from
// the simulated wire in virtual time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// With recovery on: heartbeats come every 5 s, so this long without a frame is a fault.
constexpr uint64_t kHostLinkSilenceLimitMs = 7000;
// Frames leave the coprocessor whole, so a frame begun and idle this long has stopped; well
// inside the 2 s the coprocessor gives its own handshake.
constexpr uint64_t kHostLinkFrameStallMs = 100;

class HostLinkTransport {
   public:
    virtual ~HostLinkTransport() = default;
    // Bytes towards the coprocessor; the transport honours flow control (it holds bytes
    // while the coprocessor's RTS is off).
    virtual void write(const uint8_t* data, size_t size) = 0;
    // The host's RTS line: asserted tells the coprocessor it may send.
    virtual void set_rts(bool asserted) = 0;
};

// What a link that keeps going after trouble has to say (see HostLink::set_recovery).
struct HostLinkReport {
    enum class Kind {
        Fault,      // something went wrong; the link goes on
        Recovered,  // the trouble reported before is over
        Restarted,  // the coprocessor started over: the handshake runs again
    };
    Kind kind;
    std::string text;
};

enum class HostLinkState {
    Presence,   // asserting RTS, waiting for the coprocessor's handshake characters
    Handshake,  // exchanging the revision string
    Synced,     // frames flow
    Failed,     // handshake mismatch or a corrupt frame; see error()
};

class HostLink {
   public:
    using RxCallback = std::function<void(const uint8_t* data, size_t size)>;
    // Sees every accepted frame from the coprocessor, meta frames (channel 11) included.
    using FrameObserver = std::function<void(uint8_t channel_id, const uint8_t* data, size_t size)>;

    HostLink(HostLinkTransport& transport, std::string revision);

    // Inputs from the transport and the clock (milliseconds, any origin, monotonic).
    void on_bytes(const uint8_t* data, size_t size);
    // How many of the next bytes this side takes in without acting on any but the last (no
    // write, callback, report or change of state before it): the rest of a frame while
    // synced, 1 during the handshake.
    size_t quiet_bytes() const;
    void on_cts(bool asserted);
    void poll(uint64_t now_ms);
    // Only the time that bytes given next are stamped with; poll() judges it.
    void set_time(uint64_t now_ms);

    // Starts (or restarts, after a lost link) presence and the handshake.
    void start(uint64_t now_ms);
    // Starts on a link that is already synced (a simulator that kept it up between host
    // tools): frames flow from the next byte on, and this side announces its channels.
    void attach_synced(uint64_t now_ms);

    HostLinkState state() const;
    const std::string& error() const;
    const std::string& revision() const;
    // Channels the coprocessor announced ready (ChannelReady received), in arrival order.
    const std::vector<uint8_t>& announced_channels() const;
    uint32_t heartbeats_seen() const;
    // Milliseconds since the last frame from the coprocessor (heartbeat or data).
    uint64_t ms_since_last_frame(uint64_t now_ms) const;

    // Opens a channel on this side: sends ChannelReady once synced and delivers its frames.
    void open_channel(uint8_t channel_id, RxCallback callback);
    // Queues data for a channel, framed in pieces of at most 1019 bytes; frames leave once
    // the coprocessor has announced the channel. Returns false for an invalid channel.
    bool send(uint8_t channel_id, const uint8_t* data, size_t size);
    bool channel_announced(uint8_t channel_id) const;
    // Bytes queued and not yet written to the transport.
    size_t pending_tx_bytes() const;

    void set_frame_observer(FrameObserver observer);

    // Off (the default): a bad frame from the coprocessor fails the link. On: the link never
    // writes a byte that could break a coprocessor that still runs. A bad frame is reported
    // and this side looks for the next frame boundary; frames that break the protocol are
    // reported and skipped; a coprocessor silent for long, or stopped in the middle of a
    // frame, is reported and this side holds its own frames while it stays stopped. The
    // handshake runs again only once the coprocessor has shown that it started over: it
    // stopped after a revision's first character and answered a probe (a whole, valid frame,
    // harmless to a running coprocessor, that ends with that character) with the second one.
    void set_recovery(bool on);
    // Reports since the last call, in order.
    std::vector<HostLinkReport> take_reports();
    // The coprocessor's RTS as last told by on_cts.
    bool coprocessor_rts() const;

   private:
    void reset(uint64_t now_ms);

    struct Impl;
    std::shared_ptr<Impl> impl_;
};
