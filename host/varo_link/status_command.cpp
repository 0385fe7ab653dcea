// varo-link status: sync once, watch the announcements and the first heartbeat, report.
#include <string>

#include "link_command.h"
#include "link_session.h"

namespace {

constexpr int kStepMs = 1;
// Services announce their channels right after sync; quiet this long means all are in.
constexpr uint64_t kSettleMs = 1000;
// The coprocessor sends its first heartbeat at once and then every 5 s, so a tool that joins
// a link the simulator kept up sees one within 5 s too.
constexpr uint64_t kHeartbeatWaitMs = 6000;

}  // namespace

int link_command_status(LinkCommandContext& context) {
    if (!context.options.command_args.empty()) {
        fprintf(context.err, "varo-link: status takes no arguments\n");
        return kLinkExitUsage;
    }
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
        }
        if (!session.synced() && link_monotonic_ms() - begin >= context.options.timeout_ms) {
            fprintf(context.err, "varo-link: not synced within %u ms: %s\n",
                    context.options.timeout_ms, session.why_not_synced().c_str());
            return kLinkExitFailed;
        }
    }

    HostLink& link = session.link();
    const uint64_t synced_at = link_monotonic_ms();
    uint64_t last_change = synced_at;
    size_t channels_seen = link.announced_channels().size();
    for (;;) {
        for (const LinkEvent& event : session.step(kStepMs)) {
            if (event.kind == LinkEventKind::Lost) {
                fprintf(context.err, "varo-link: %s\n", link_event_describe(event).c_str());
                return kLinkExitFailed;
            }
        }
        uint64_t now = link_monotonic_ms();
        if (link.announced_channels().size() != channels_seen) {
            channels_seen = link.announced_channels().size();
            last_change = now;
        }
        if (link.heartbeats_seen() > 0 && now - last_change >= kSettleMs) break;
        if (now - synced_at >= kHeartbeatWaitMs) break;
    }

    std::string channels;
    for (uint8_t id : link.announced_channels()) {
        channels += (channels.empty() ? "" : ", ") + link_channel_name(id);
    }
    fprintf(context.out, "revision: %s\nchannels: %s\nheartbeats: %u\n", link.revision().c_str(),
            channels.empty() ? "none" : channels.c_str(), link.heartbeats_seen());
    if (link.heartbeats_seen() == 0) {
        fprintf(context.err, "varo-link: no heartbeat from the coprocessor within %llu ms\n",
                static_cast<unsigned long long>(kHeartbeatWaitMs));
        return kLinkExitFailed;
    }
    return kLinkExitOk;
}
