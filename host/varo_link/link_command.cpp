// The table of varo-link's commands.
#include "link_command.h"

const std::vector<LinkCommand>& link_commands() {
    static const std::vector<LinkCommand> commands = {
        {"status", "",
         "sync, print the revision, the channels the coprocessor announced and the heartbeats "
         "seen; exit 0, or 1 with the reason",
         link_command_status},
        {"monitor", "", "keep the link up and print its events; sync again whenever it is lost",
         link_command_monitor},
    };
    return commands;
}

const LinkCommand* link_command_find(const std::string& name) {
    for (const LinkCommand& command : link_commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}
