// The poll loop under every varo-link command.
#include "link_session.h"

#include <poll.h>
#include <services/intercom/intercom_frame.h>
#include <time.h>

namespace {

// As the firmware names them in its log lines, so both ends' messages read alike.
const char* const kChannelNames[] = {"Input",  "Wifi",   "WifiData",     "StatusLights",
                                     "Cli",    "Ble",    "CryptoBackup", "TlsCrypto",
                                     "Matter", "SlInfo", "Debug"};

}  // namespace

// The table is indexed by channel id. Its 11 names cover ids 0 to 10, so id 11 prints as "channel
// 11".
std::string link_channel_name(uint8_t channel_id) {
    if (channel_id < sizeof(kChannelNames) / sizeof(kChannelNames[0]))
        return kChannelNames[channel_id];
    return "channel " + std::to_string(channel_id);
}

// ChannelReady reads value as a channel id and Heartbeat reads it as a count; the other kinds use
// only text.
std::string link_event_describe(const LinkEvent& event) {
    switch (event.kind) {
        case LinkEventKind::Connected:
            return "connected: " + event.text;
        case LinkEventKind::ConnectFailed:
            return "waiting: " + event.text;
        case LinkEventKind::Synced:
            return "synced: revision " + event.text;
        case LinkEventKind::SyncFailed:
            return "sync failed: " + event.text;
        case LinkEventKind::ChannelReady:
            return "channel ready: " + link_channel_name(static_cast<uint8_t>(event.value));
        case LinkEventKind::Heartbeat:
            return "heartbeat " + std::to_string(event.value);
        case LinkEventKind::Lost:
            return "link lost: " + event.text;
        case LinkEventKind::Fault:
            return "link fault: " + event.text;
        case LinkEventKind::Recovered:
            return "link: " + event.text;
        case LinkEventKind::StillWaiting:
            return "waiting for " + event.text;
        case LinkEventKind::Refused:
            return "refused: " + event.text;
    }
    // Reached only if kind holds a value outside the enumerators.
    return "";
}

// CLOCK_MONOTONIC keeps the retry and wait timers unaffected by changes to the wall clock.
uint64_t link_monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// shut_since_ms_ starts at construction, so the StillWaiting notice counts from the session's
// creation until the first open succeeds.
LinkSession::LinkSession(LinkPort& port, std::string revision, Clock clock)
    : port_(port), link_(port, std::move(revision)), clock_(std::move(clock)) {
    link_.set_recovery(true);
    shut_since_ms_ = clock_();
}

// The port is closed on destruction, so it is open only while a session exists.
LinkSession::~LinkSession() {
    port_.close();
}

std::vector<LinkEvent> LinkSession::step(int wait_ms) {
    // events_ is cleared on every call, so the returned list holds only this step's events.
    events_.clear();
    uint64_t now = clock_();
    now_ms_ = now;
    // A successful connect sets the phase to Syncing, so the Retrying branch cannot also fire in
    // the same step. A failed connect leaves the phase Closed with a later next_attempt_ms_.
    if (phase_ == Phase::Closed && now >= next_attempt_ms_) connect(now);
    if (phase_ == Phase::Retrying && now >= next_attempt_ms_) start_sync(now);
    if (!port_.is_open()) {
        // Sleeps for whichever is less, the time until the next attempt or wait_ms. With an
        // attempt due in 300 ms and wait_ms 1000, it sleeps 300. After a refusal, next_attempt_ms_
        // is UINT64_MAX, so every step sleeps the full wait_ms.
        uint64_t due = next_attempt_ms_ > now ? next_attempt_ms_ - now : 0;
        int sleep_ms = due < static_cast<uint64_t>(wait_ms) ? static_cast<int>(due) : wait_ms;
        if (sleep_ms > 0) poll(nullptr, 0, sleep_ms);
        return events_;
    }
    pollfd p{port_.fd(), port_.poll_events(), 0};
    // A time-out (0) and an error (-1) both give revents 0. service still runs then, so due bytes
    // are sent and HostLink sees the new time.
    short revents = poll(&p, 1, wait_ms) > 0 ? p.revents : 0;
    now = clock_();
    now_ms_ = now;
    // What arrives is stamped with this time; what it means is judged once it is read (a
    // busy host finds a whole frame waiting, not one that stopped).
    link_.set_time(now);
    std::string error;
    // During this call, service calls back into on_bytes, on_link_synced and on_refused on this
    // object. Those callbacks fill refusal_ and attach_failure_, which are acted on below.
    if (!port_.service(revents, *this, &error)) {
        // A failing port is the reason reported, so any attach failure from the same call is
        // dropped.
        attach_failure_.clear();
        lose(now, error, true);
        return events_;
    }
    if (!refusal_.empty()) {
        // Another try would only be refused again.
        emit(LinkEventKind::Refused, refusal_);
        refusal_.clear();
        port_.close();
        phase_ = Phase::Closed;
        next_attempt_ms_ = UINT64_MAX;
        return events_;
    }
    if (!attach_failure_.empty()) {
        std::string why;
        why.swap(attach_failure_);
        lose(now, why, true);
        // The simulator would only say the same again at once.
        next_attempt_ms_ = now + kLinkSyncRetryMs;
        return events_;
    }
    // HostLink is polled and checked only while a sync is under way or held. While Retrying,
    // nothing is polled until start_sync runs again.
    if (phase_ == Phase::Syncing || phase_ == Phase::Synced) {
        link_.poll(now);
        check(now);
    }
    return events_;
}

// Gives the most specific reason known: the connect error while closed, then the last sync
// failure, then what HostLink's state says.
std::string LinkSession::why_not_synced() const {
    if (phase_ == Phase::Synced) return "";
    if (!port_.is_open())
        return last_connect_error_.empty() ? "not connected" : last_connect_error_;
    if (!last_failure_.empty()) return last_failure_;
    if (link_.state() == HostLinkState::Handshake) return "the handshake did not complete";
    return "no handshake from the coprocessor (it syncs only within 2 s of its start)";
}

void LinkSession::on_bytes(const uint8_t* data, size_t size) {
    link_.on_bytes(data, size);
}

void LinkSession::on_link_synced(const std::string& revision) {
    // The first problem is kept until step reports it. Attaching is accepted only while Syncing
    // and before HostLink has synced by its own handshake, and only with a matching revision.
    if (!attach_failure_.empty()) return;
    if (phase_ != Phase::Syncing || link_.state() == HostLinkState::Synced) {
        attach_failure_ = "the simulator said the link is synced in the middle of a session";
        return;
    }
    if (revision != link_.revision()) {
        // What the handshake would have refused.
        attach_failure_ = "the simulator's link is synced with revision " + revision +
                          "; this side's revision is " + link_.revision();
        return;
    }
    // now_ms_ is the time this step took after poll, the same time HostLink was given with
    // set_time.
    link_.attach_synced(now_ms_);
    joined_ = true;
}

void LinkSession::on_refused(const std::string& why) {
    // Only the first refusal is kept; step reports it once and closes the session for good.
    if (refusal_.empty()) refusal_ = why;
}

void LinkSession::connect(uint64_t now) {
    std::string error;
    if (!port_.open(&error)) {
        // ConnectFailed is emitted only when the error changes, so retrying every
        // kLinkReconnectIntervalMs with the same error adds no events. StillWaiting is emitted
        // once per closed spell, after kLinkWaitNoticeMs.
        if (error != last_connect_error_) emit(LinkEventKind::ConnectFailed, error);
        last_connect_error_ = error;
        next_attempt_ms_ = now + kLinkReconnectIntervalMs;
        if (!wait_noticed_ && now - shut_since_ms_ >= kLinkWaitNoticeMs) {
            wait_noticed_ = true;
            emit(LinkEventKind::StillWaiting, port_.name() + " (" + error + ")");
        }
        return;
    }
    last_connect_error_.clear();
    wait_noticed_ = false;
    emit(LinkEventKind::Connected, port_.name());
    start_sync(now);
}

// The counters are reset so a new sync reports its channels and heartbeats from the start, not
// from where the last sync left off.
void LinkSession::start_sync(uint64_t now) {
    link_.start(now);
    joined_ = false;
    phase_ = Phase::Syncing;
    channels_reported_ = 0;
    heartbeats_reported_ = 0;
}

void LinkSession::check(uint64_t now) {
    for (HostLinkReport& report : link_.take_reports()) {
        switch (report.kind) {
            case HostLinkReport::Kind::Fault:
                emit(LinkEventKind::Fault, std::move(report.text));
                break;
            case HostLinkReport::Kind::Recovered:
                emit(LinkEventKind::Recovered, std::move(report.text));
                break;
            // The phase drops back to Syncing without closing the port, so Synced is emitted again
            // once the new handshake completes.
            case HostLinkReport::Kind::Restarted:
                // The link is in the coprocessor's new handshake already.
                last_failure_ = report.text;
                emit(LinkEventKind::Lost, std::move(report.text));
                phase_ = Phase::Syncing;
                channels_reported_ = 0;
                heartbeats_reported_ = 0;
                break;
        }
    }
    HostLinkState state = link_.state();
    // Failure after sync closes the port and reopens it at once. Failure before sync retries on
    // the same open port after kLinkSyncRetryMs.
    if (state == HostLinkState::Failed) {
        std::string why = link_.error().empty() ? "the link failed" : link_.error();
        if (phase_ == Phase::Synced) {
            // Never in step again on this port by guessing: open it anew.
            lose(now, why, true);
        } else {
            last_failure_ = why;
            emit(LinkEventKind::SyncFailed, why);
            phase_ = Phase::Retrying;
            next_attempt_ms_ = now + kLinkSyncRetryMs;
        }
        return;
    }
    // Synced is emitted once, on the step where HostLink first reports Synced while the phase is
    // Syncing.
    if (phase_ == Phase::Syncing) {
        if (state != HostLinkState::Synced) return;
        phase_ = Phase::Synced;
        last_failure_.clear();
        emit(LinkEventKind::Synced, link_.revision());
    }
    const std::vector<uint8_t>& channels = link_.announced_channels();
    // channels_reported_ is an index into the announced list, so only channels announced since the
    // last step are emitted.
    while (channels_reported_ < channels.size()) {
        emit(LinkEventKind::ChannelReady, "", channels[channels_reported_++]);
    }
    uint32_t beats = link_.heartbeats_seen();
    // One event carries the running total, emitted only when it grew. Several heartbeats seen in
    // one step therefore give a single event.
    if (beats > heartbeats_reported_) {
        heartbeats_reported_ = beats;
        emit(LinkEventKind::Heartbeat, "", beats);
    }
}

void LinkSession::lose(uint64_t now, const std::string& why, bool close_port) {
    last_failure_ = why;
    // Before sync nothing was lost: the attempt failed.
    emit(phase_ == Phase::Synced ? LinkEventKind::Lost : LinkEventKind::SyncFailed, why);
    if (close_port) {
        port_.close();
        phase_ = Phase::Closed;
        // next_attempt_ms_ = now makes the next step reopen at once. shut_since_ms_ restarts the
        // clock for the StillWaiting notice.
        next_attempt_ms_ = now;
        shut_since_ms_ = now;
    } else {
        start_sync(now);
    }
}

void LinkSession::emit(LinkEventKind kind, std::string text, uint32_t value) {
    events_.push_back(LinkEvent{kind, std::move(text), value});
}
