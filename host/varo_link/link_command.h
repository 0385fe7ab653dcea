// varo-link's commands: each is a unit of its own that gets a port and the options and
// returns the exit status. A new command adds its row to link_commands().
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "link_options.h"
#include "link_port.h"

struct LinkCommandContext {
    const LinkOptions& options;
    LinkPort& port;
    std::string revision;  // this build's, which the coprocessor must match
    FILE* out;
    FILE* err;
};

struct LinkCommand {
    const char* name;
    const char* arguments;
    const char* help;
    int (*run)(LinkCommandContext& context);
};

const std::vector<LinkCommand>& link_commands();
const LinkCommand* link_command_find(const std::string& name);

int link_command_status(LinkCommandContext& context);
int link_command_monitor(LinkCommandContext& context);
int link_command_shell(LinkCommandContext& context);
int link_command_run(LinkCommandContext& context);
int link_command_lights(LinkCommandContext& context);
int link_command_input(LinkCommandContext& context);
int link_command_tls(LinkCommandContext& context);
int link_command_backup(LinkCommandContext& context);
int link_command_info(LinkCommandContext& context);
