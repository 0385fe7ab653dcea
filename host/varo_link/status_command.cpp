// varo-link status: sync once, report the revision and the announced channels as soon as
// they are known (at once on a joined link), then the heartbeats as they come, up to the first.
#include <CLI/CLI.hpp>
#include <string>

#include "link_command.h"
#include "link_session.h"

namespace {

constexpr int kStepMs = 1;
// After a handshake, services announce their channels one by one; quiet this long means all
// are in. A joined link replays them at once, right after the news.
constexpr uint64_t kSettleMs = 1000;
constexpr uint64_t kJoinedSettleMs = 100;
// The coprocessor sends its first heartbeat at once and then every 5 s, so a tool that joins
// a link the simulator kept up sees one within 5 s too.
constexpr uint64_t kHeartbeatWaitMs = 6000;

}  // namespace

int link_command_status(LinkCommandContext& context) {
    LinkSession session(context.port, context.revision);
    const uint64_t begin = link_monotonic_ms();
    while (!session.synced()) {
        for (const LinkEvent& event : session.step(kStepMs)) {
            if (event.kind == LinkEventKind::SyncFailed) {
                fprintf(context.err, "varo-link: sync failed: %s\n", event.text.c_str());
                return kLinkExitFailed;
            }
            if (event.kind == LinkEventKind::ConnectFailed &&
                context.port.open_failure_is_final()) {
                fprintf(context.err, "varo-link: %s\n", event.text.c_str());
                return kLinkExitFailed;
            }
            if (event.kind == LinkEventKind::StillWaiting)
                fprintf(context.err, "varo-link: %s\n", link_event_describe(event).c_str());
        }
        if (!session.synced() && link_monotonic_ms() - begin >= context.options.timeout_ms) {
            fprintf(context.err, "varo-link: not synced within %u ms: %s\n",
                    context.options.timeout_ms, session.why_not_synced().c_str());
            return kLinkExitFailed;
        }
    }

    HostLink& link = session.link();
    const uint64_t synced_at = link_monotonic_ms();
    const uint64_t settle_ms = session.joined() ? kJoinedSettleMs : kSettleMs;
    uint64_t last_change = synced_at;
    size_t channels_seen = link.announced_channels().size();
    bool answered = false;
    for (;;) {
        for (const LinkEvent& event : session.step(kStepMs)) {
            if (event.kind == LinkEventKind::Lost) {
                fprintf(context.err, "varo-link: %s\n", link_event_describe(event).c_str());
                return kLinkExitFailed;
            }
            if (event.kind == LinkEventKind::Fault)
                fprintf(context.err, "varo-link: %s\n", link_event_describe(event).c_str());
        }
        const uint64_t now = link_monotonic_ms();
        if (!answered) {
            if (link.announced_channels().size() != channels_seen) {
                channels_seen = link.announced_channels().size();
                last_change = now;
            }
            if (now - last_change < settle_ms) continue;
            std::string channels;
            for (uint8_t id : link.announced_channels())
                channels += (channels.empty() ? "" : ", ") + link_channel_name(id);
            fprintf(context.out, "revision: %s\nchannels: %s\n", link.revision().c_str(),
                    channels.empty() ? "none" : channels.c_str());
            fflush(context.out);
            answered = true;
        }
        if (link.heartbeats_seen() > 0) break;
        if (now - synced_at >= kHeartbeatWaitMs) {
            fprintf(context.out, "heartbeats: 0\n");
            fprintf(context.err, "varo-link: no heartbeat from the coprocessor within %llu ms\n",
                    static_cast<unsigned long long>(kHeartbeatWaitMs));
            return kLinkExitFailed;
        }
    }
    fprintf(context.out, "heartbeats: %u\n", link.heartbeats_seen());
    return kLinkExitOk;
}

void link_command_add_status(CLI::App& app, LinkOptions& options) {
    link_command_add(app, options, "status",
                     "sync, print the revision and the channels the coprocessor announced, then "
                     "the heartbeats as they come; exit 0 at the first, or 1 with the reason",
                     link_command_status);
}
