// varo-link monitor: keeps the link up for as long as it runs and prints every event;
// trouble goes to standard error, the rest to standard output.
#include "link_command.h"
#include "link_session.h"

int link_command_monitor(LinkCommandContext& context) {
    if (!context.options.command_args.empty()) {
        fprintf(context.err, "varo-link: monitor takes no arguments\n");
        return kLinkExitUsage;
    }
    LinkSession session(context.port, context.revision);
    for (;;) {
        for (const LinkEvent& event : session.step(1)) {
            bool trouble = event.kind == LinkEventKind::Lost ||
                           event.kind == LinkEventKind::SyncFailed ||
                           event.kind == LinkEventKind::ConnectFailed;
            FILE* to = trouble ? context.err : context.out;
            fprintf(to, "%s\n", link_event_describe(event).c_str());
            fflush(to);
        }
    }
}
