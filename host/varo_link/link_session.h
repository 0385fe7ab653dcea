// Keeps a HostLink alive over a LinkPort in real time: connects (and reconnects), polls,
// feeds the link and reports what happens to it. A port that fails is closed and opened
// again (a simulator that was restarted comes back this way). On an open port the link is
// never synced again on a guess: a bad frame, a coprocessor that stops in the middle of a
// frame or stays silent are reported as faults and the link goes on; only a coprocessor
// that shows it started over (HostLink::set_recovery) gets the handshake again. A simulator
// that kept the link up between host tools says so on connecting; the link then joins it
// without a handshake. Runs on the tool's one thread.
#pragma once

#include <link/host_link.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "link_port.h"

enum class LinkEventKind {
    Connected,      // the port opened; text: its name
    ConnectFailed,  // text: why (reported once per distinct reason)
    Synced,         // text: the revision
    SyncFailed,     // text: why; sync is tried again
    ChannelReady,   // value: the channel the coprocessor announced
    Heartbeat,      // value: heartbeats seen since this sync
    Lost,           // text: why; the link syncs again by itself
    Fault,          // text: trouble on a link that goes on
    Recovered,      // text: the trouble reported before is over
    StillWaiting,   // text: what the session waits for; once, when a port stays shut 1 s
    Refused,        // text: why the simulator refused this side (a channel in use); final
};

struct LinkEvent {
    LinkEventKind kind;
    std::string text;
    uint32_t value = 0;
};

// One line for people, e.g. "channel ready: Cli" or "link lost: <reason>".
std::string link_event_describe(const LinkEvent& event);
// The name the firmware logs for a channel id ("Cli"), or "channel N".
std::string link_channel_name(uint8_t channel_id);

constexpr uint64_t kLinkSilenceLimitMs = kHostLinkSilenceLimitMs;
constexpr uint64_t kLinkReconnectIntervalMs = 100;
constexpr uint64_t kLinkFrameStallMs = kHostLinkFrameStallMs;
constexpr uint64_t kLinkSyncRetryMs = 500;
// A port that stays shut this long gets one line saying what the session waits for.
constexpr uint64_t kLinkWaitNoticeMs = 1000;

uint64_t link_monotonic_ms();

class LinkSession : private LinkPortInput {
   public:
    using Clock = std::function<uint64_t()>;

    LinkSession(LinkPort& port, std::string revision, Clock clock = link_monotonic_ms);
    ~LinkSession();
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    // One round: connects when due, waits up to wait_ms for the port, feeds the link and
    // checks that it is alive. Returns what happened in this round.
    std::vector<LinkEvent> step(int wait_ms);

    HostLink& link() { return link_; }
    bool synced() const { return phase_ == Phase::Synced; }
    // The link was joined as the simulator kept it, not synced by a handshake.
    bool joined() const { return joined_; }
    // Why the link is not up at the moment, for a caller that gives up waiting.
    std::string why_not_synced() const;

   private:
    enum class Phase { Closed, Syncing, Synced, Retrying };

    void on_bytes(const uint8_t* data, size_t size) override;
    void on_cts(bool asserted) override { link_.on_cts(asserted); }
    void on_link_synced(const std::string& revision) override;
    void on_refused(const std::string& why) override;

    void connect(uint64_t now);
    void start_sync(uint64_t now);
    void check(uint64_t now);
    void lose(uint64_t now, const std::string& why, bool close_port);
    void emit(LinkEventKind kind, std::string text, uint32_t value = 0);

    LinkPort& port_;
    HostLink link_;
    Clock clock_;
    Phase phase_ = Phase::Closed;
    uint64_t next_attempt_ms_ = 0;  // Closed: reconnect; Retrying: sync again
    uint64_t now_ms_ = 0;           // of the current step
    uint64_t shut_since_ms_ = 0;    // the port has failed to open since then
    bool wait_noticed_ = false;
    bool joined_ = false;
    size_t channels_reported_ = 0;
    uint32_t heartbeats_reported_ = 0;
    std::string last_connect_error_;
    std::string last_failure_;
    // Joining a synced link went wrong; the port is closed after its service round.
    std::string attach_failure_;
    std::string refusal_;
    std::vector<LinkEvent> events_;
};
