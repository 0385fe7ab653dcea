// Bring-up and waiting rounds shared by the channel commands.
#include "link_wait.h"

namespace {

// Bounds each bring-up round's wait, so the timeout and a caught stop signal are checked about
// this often even when nothing arrives.
constexpr int kRoundMs = 10;

}  // namespace

std::vector<LinkEvent> link_round(LinkSession& session, LinkPort& port, pollfd* others,
                                  size_t other_count, int wait_ms) {
    // others are copied first and the port goes last, so fds[i] lines up with others[i].
    std::vector<pollfd> fds;
    fds.reserve(other_count + 1);
    for (size_t i = 0; i < other_count; ++i) {
        // Cleared first, so a poll that times out or fails leaves no revents from an earlier
        // round.
        others[i].revents = 0;
        fds.push_back(others[i]);
    }
    // A closed port polls as -1, which poll() skips; the session reconnects on its own.
    fds.push_back(pollfd{port.is_open() ? port.fd() : -1,
                         static_cast<short>(port.is_open() ? port.poll_events() : 0), 0});
    if (poll(fds.data(), fds.size(), wait_ms) > 0) {
        for (size_t i = 0; i < other_count; ++i) others[i].revents = fds[i].revents;
    }
    // The port's readiness is polled again inside the session, without waiting.
    return session.step(0);
}

LinkBringUp::LinkBringUp(const LinkCommandContext& context, LinkSession& session, uint8_t channel)
    : context_(context), session_(session), channel_(channel), begin_ms_(link_monotonic_ms()) {}

// The events are handled before the state, so a failure reported in this round wins over success.
// A ConnectFailed ends the bring-up only when the port calls the failure final; otherwise
// reconnecting goes on. Past timeout_ms since construction, the message names whichever is
// missing: sync, or the channel's announcement.
LinkBringUp::Result LinkBringUp::check(const std::vector<LinkEvent>& events) {
    for (const LinkEvent& event : events) {
        switch (event.kind) {
            case LinkEventKind::SyncFailed:
            case LinkEventKind::Lost:
                return fail(link_event_describe(event));
            case LinkEventKind::Refused:
                return fail(event.text);
            case LinkEventKind::ConnectFailed:
                if (context_.port.open_failure_is_final()) return fail(event.text);
                break;
            case LinkEventKind::StillWaiting:
            case LinkEventKind::Fault:
                fprintf(context_.err, "varo-link: %s\n", link_event_describe(event).c_str());
                break;
            default:
                break;
        }
    }
    if (session_.synced() && session_.link().channel_announced(channel_)) return Result::Up;
    if (link_monotonic_ms() - begin_ms_ < context_.options.timeout_ms) return Result::Pending;
    if (!session_.synced()) {
        return fail("not synced within " + std::to_string(context_.options.timeout_ms) +
                    " ms: " + session_.why_not_synced());
    }
    return fail("the coprocessor did not announce its " + link_channel_name(channel_) +
                " channel within " + std::to_string(context_.options.timeout_ms) + " ms");
}

LinkBringUp::Result LinkBringUp::fail(std::string why) {
    failure_ = std::move(why);
    return Result::Failed;
}

int link_bring_up(LinkCommandContext& context, LinkSession& session, uint8_t channel,
                  const StopSignals* stop) {
    LinkBringUp bring_up(context, session, channel);
    // With no StopSignals the descriptor is -1, which poll skips.
    pollfd stop_fd{stop ? stop->fd() : -1, POLLIN, 0};
    for (;;) {
        LinkBringUp::Result result =
            bring_up.check(link_round(session, context.port, &stop_fd, 1, kRoundMs));
        // Checked before the result, so a signal wins even in the round that came up. For example,
        // SIGINT (2) gives 130.
        if (stop && stop->caught()) return kLinkExitSignalBase + stop->caught();
        if (result == LinkBringUp::Result::Up) return kLinkExitOk;
        if (result == LinkBringUp::Result::Failed) {
            fprintf(context.err, "varo-link: %s\n", bring_up.failure().c_str());
            return kLinkExitFailed;
        }
    }
}

// Each round waits at most 1 ms. A Lost or SyncFailed event ends it with false, and so does
// reaching limit_ms first.
bool link_drain(LinkSession& session, LinkPort& port, uint64_t limit_ms) {
    const uint64_t begin = link_monotonic_ms();
    for (;;) {
        for (const LinkEvent& event : link_round(session, port, nullptr, 0, 1)) {
            if (event.kind == LinkEventKind::Lost || event.kind == LinkEventKind::SyncFailed)
                return false;
        }
        // With the coprocessor ready to receive, the port passes on what it held, so an
        // empty queue and nothing left to write means all of it went.
        if (port.is_open() && session.link().pending_tx_bytes() == 0 &&
            session.link().coprocessor_rts() && (port.poll_events() & POLLOUT) == 0)
            return true;
        // Unsigned subtraction of two monotonic readings; begin is never later than now.
        if (link_monotonic_ms() - begin >= limit_ms) return false;
    }
}
