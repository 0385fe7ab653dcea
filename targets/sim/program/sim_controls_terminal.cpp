// varo-sim's control interface on the terminal: held buttons at power-up, and a reader
// thread that turns lines of standard input into control commands on the simulated
// timeline.
#include "sim_controls_terminal.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chip/sim_chip.h>
#include <chip/sim_controls.h>
#include <chip/sim_log.h>

#include <string>
#include <thread>

namespace {

void release_held(void* context) {
    sim_controls_release(static_cast<SimButton>(reinterpret_cast<uintptr_t>(context)));
}

struct PostedCommand {
    std::string line;
    bool colour;
};

void run_command(void* context) {
    auto* command = static_cast<PostedCommand*>(context);
    const std::string reply = sim_controls_command(command->line, command->colour);
    // Replies share standard output with the log by default: whole lines between its lines.
    if (!reply.empty()) sim_log_note(stdout, reply);
    delete command;
}

void read_commands(bool colour) {
    char line[256];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        sim_post_external(run_command, new PostedCommand{line, colour});
    }
}

}  // namespace

void sim_controls_hold_at_power_up(const std::vector<SimHold>& holds) {
    for (const SimHold& hold : holds) {
        sim_controls_press(hold.button);
        if (hold.release_after_ms != 0) {
            sim_event_schedule(hold.release_after_ms * 1000000u, release_held,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(hold.button)));
        }
    }
}

void sim_controls_terminal_start() {
    std::thread(read_commands, isatty(STDOUT_FILENO) != 0).detach();
}
