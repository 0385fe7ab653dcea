// Command-line settings of varo-sim.
#include "sim_options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct OptionHelp {
    const char* name;
    const char* argument;
    const char* help;
};

// Only print_help reads this table. sim_options_parse matches names on its own, so a name,
// argument or default changed there must be changed here by hand.
const OptionHelp kOptions[] = {
    {"--time", "virtual|realtime",
     "firmware time: realtime is paced to the host clock, virtual jumps over idle time "
     "(default: realtime)"},
    {"--run-for", "MS", "stop after MS milliseconds of firmware time and exit 0 (default: run)"},
    {"--log", "FILE", "write the log UART to FILE (default: standard output)"},
    {"--seed", "N", "seed of every random source of the simulator (default: 1)"},
    {"--watchdog", "S",
     "report a task that runs S wall seconds without a scheduling point (default: 10)"},
    {"--controls", "",
     "read control commands from standard input: press start, release start, switch apps, "
     "turn +3, led, help (default: off)"},
    {"--hold", "BUTTON[:MS]",
     "hold ok, back or start at power-up, released after MS ms of firmware time if given; "
     "repeatable (default: none held)"},
    {"--link", "unix:PATH",
     "serve the host's end of the link wire on a Unix socket for varo-link; needs --time "
     "realtime (default: no host)"},
    {"--state", "DIR",
     "keep the NWP's flash, keys, settings and identity in DIR, created from --seed when "
     "missing or empty, reused otherwise (default: a fresh temporary one, removed at exit)"},
    {"--power-cut", "N",
     "cut the power at the N-th flash program or erase and exit (default: never)"},
    {"--help", "", "print this help"},
};

void print_help(FILE* out) {
    fprintf(out, "usage: varo-sim [options]\n\nBoots the VARO Bar 917 firmware on a simulated chip.\n\n");
    for (const OptionHelp& o : kOptions) {
        // Names are padded to 10 columns and arguments to 18. A longer entry such as --power-cut
        // (11 characters) pushes its help text to the right rather than being cut.
        fprintf(out, "  %-10s %-18s %s\n", o.name, o.argument, o.help);
    }
    fprintf(out, "\nExit status: 0 after --run-for, %d when the firmware crashed, %d for bad options "
            "or state, %d after a --power-cut.\n",
            kSimExitCrash, kSimExitUsage, kSimExitPowerCut);
}

// Rejects null or empty text, and any trailing character: for "12ms", end stops at 'm'. It also
// rejects a leading '-', because strtoull would accept "-5" and negate it.
bool parse_u64(const char* text, uint64_t* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (*end != '\0' || text[0] == '-') return false;
    *out = value;
    return true;
}

// "ok:250" gives button "ok" released after 250 ms. "ok" has no ':', so the substring is the whole
// value and release stays 0 (held). "ok:" and "ok:0" are refused, since 0 already means held.
bool parse_hold(const char* text, SimHold* hold) {
    if (text == nullptr) return false;
    std::string value = text;
    std::string button = value.substr(0, value.find(':'));
    uint64_t release_after_ms = 0;
    if (button.size() != value.size() &&
        (!parse_u64(value.c_str() + button.size() + 1, &release_after_ms) || release_after_ms == 0)) {
        return false;
    }
    // The release time is stored before the button name is checked. On a false return the caller
    // drops the whole SimHold, so a half-filled one is never kept.
    hold->release_after_ms = release_after_ms;
    return sim_controls_parse_button(button, &hold->button);
}

}  // namespace

bool sim_options_parse(int argc, char** argv, SimOptions* options, int* exit_status) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // The next argument is looked at as a possible value but only consumed by the ++i of a
        // branch that accepts it. A flag such as --controls leaves it to the next turn.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t number = 0;
        // Help ends parsing with status 0 and a false return, so main leaves without starting the
        // simulator.
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            print_help(stdout);
            *exit_status = 0;
            return false;
        } else if (strcmp(arg, "--time") == 0 && value &&
                   (strcmp(value, "virtual") == 0 || strcmp(value, "realtime") == 0)) {
            // Only the two words reach this line; "--time virtual" sets false, and any other word
            // falls to the error branch.
            options->realtime = strcmp(value, "realtime") == 0;
            ++i;
        } else if (strcmp(arg, "--run-for") == 0 && parse_u64(value, &number)) {
            options->run_for_ms = number;
            ++i;
        } else if (strcmp(arg, "--log") == 0 && value) {
            options->log_path = value;
            ++i;
        } else if (strcmp(arg, "--seed") == 0 && parse_u64(value, &number)) {
            options->seed = number;
            ++i;
        } else if (strcmp(arg, "--watchdog") == 0 && parse_u64(value, &number) && number > 0 &&
                   number < 100000) {
            options->watchdog_s = static_cast<uint32_t>(number);
            ++i;
        } else if (strcmp(arg, "--controls") == 0) {
            options->controls = true;
        } else if (SimHold hold{}; strcmp(arg, "--hold") == 0 && parse_hold(value, &hold)) {
            options->holds.push_back(hold);
            ++i;
        } else if (strcmp(arg, "--link") == 0 && value && strncmp(value, "unix:", 5) == 0 && value[5]) {
            options->link_socket = value + 5;
            ++i;
        } else if (strcmp(arg, "--state") == 0 && value && *value) {
            options->state_dir = value;
            ++i;
        } else if (strcmp(arg, "--power-cut") == 0 && parse_u64(value, &number) && number > 0) {
            options->power_cut = number;
            ++i;
        } else {
            fprintf(stderr, "varo-sim: bad option or value: %s%s%s\n", arg, value ? " " : "",
                    value ? value : "");
            print_help(stderr);
            *exit_status = kSimExitUsage;
            return false;
        }
    }
    // Virtual time would spend the link's 2 s sync budget before a host could answer.
    if (!options->link_socket.empty() && !options->realtime) {
        // Checked after the loop, so --link and --time may appear in either order.
        fprintf(stderr, "varo-sim: --link needs --time realtime\n");
        print_help(stderr);
        *exit_status = kSimExitUsage;
        return false;
    }
    return true;
}
