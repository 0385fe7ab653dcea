// varo-link monitor: keeps the link up for as long as it runs and prints every event;
// trouble goes to standard error, the rest to standard output.
#include <CLI/CLI.hpp>
#include "link_command.h"
#include "link_session.h"

int link_command_monitor(LinkCommandContext& context) {
    LinkSession session(context.port, context.revision);
    for (;;) {
        for (const LinkEvent& event : session.step(1)) {
            // Each failed attempt is printed already, as "waiting: ...".
            if (event.kind == LinkEventKind::StillWaiting) continue;
            bool trouble = event.kind == LinkEventKind::Lost ||
                           event.kind == LinkEventKind::SyncFailed ||
                           event.kind == LinkEventKind::Fault ||
                           event.kind == LinkEventKind::ConnectFailed;
            FILE* to = trouble ? context.err : context.out;
            fprintf(to, "%s\n", link_event_describe(event).c_str());
            fflush(to);
        }
    }
}

void link_command_add_monitor(CLI::App& app, LinkOptions& options) {
    link_command_add(app, options, "monitor",
                     "keep the link up and print its events and faults; sync again when the "
                     "coprocessor starts over",
                     link_command_monitor);
}
