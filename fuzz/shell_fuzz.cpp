// Fuzz target "shell": a terminal's bytes into a fresh shell over a pipe (unit level: the
// runtime without services). Keys, ANSI sequences, editing, history, completion and the
// command paths (own thread, shell thread, exclusive, no stdio, one that reads its input)
// with a registry shaped like the firmware's. The first input byte sets the pace: bytes
// go in pieces of (b & 0x1F) + 1 with a pause of kPauseMs[b >> 5] after each, so the 10 ms
// lone-Escape timeout falls in some inputs and not in others. In the rest, 0xFF n c stands
// for (n + 1) * 16 bytes c, so that long lines are in reach (the shell ignores 0xFF anyway),
// up to 2048 keys per input (the longest line the shell takes).
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <cli/cli_command.h>
#include <cli/cli_registry.h>
#include <cli/shell/cli_shell.h>
#include <containers/pipe.h>
#include <board/sim_board.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/string.h>
#include <vemo/core/thread.h>

#include "support/fuzz_runtime.h"
#include "support/fuzz_unit.h"

namespace {

constexpr uint32_t kPauseMs[8] = {0, 1, 2, 5, 9, 11, 20, 50};
constexpr uint32_t kSettleMs = 20;
// Keys per input after expansion: the shell's longest line, while an input stays a short run
// (every key is echoed, and edits inside a line redraw the rest of it).
constexpr size_t kMaxKeys = 2048;
// Pauses stop after this much, so that a long input stays a short run.
constexpr uint32_t kPauseBudgetMs = 500;
// A command that reads its input slowly (one byte per poll, as the log command does) may not
// take a long input in time: the terminal stops typing after this and goes away.
constexpr uint32_t kTypingLimitMs = 5000;
// Firmware time one input may take before the shell counts as stuck: typing, then the
// shell and its command must end once the terminal is gone.
constexpr uint64_t kInputLimitMs = 60000;

CliRegistry* registry = nullptr;

// This file is host code: its printf is the host's, so commands write through the
// firmware thread's standard output instead.
void out(const char* text, size_t size) {
    vemo_thread_stdout_write(text, size);
    vemo_thread_stdout_flush();
}

void print_args(PipeSide*, VemoString* args, void*) {
    out("[", 1);
    out(vemo_string_get_cstr(args), vemo_string_size(args));
    out("]\r\n", 3);
}

// Like a streaming command: runs until Ctrl+C or until the session goes.
void wait_for_stop(PipeSide* pipe, VemoString*, void*) {
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) vemo_delay_ms(10);
    out("stopped\r\n", 9);
}

void write_to_pipe(PipeSide* pipe, VemoString* args, void*) {
    pipe_send(pipe, vemo_string_get_cstr(args), vemo_string_size(args));
}

void motd(void*) { out("MOTD\r\n", 6); }

CliRegistry* make_registry() {
    CliRegistry* r = cli_registry_alloc();
    cli_registry_add_command(r, "top", CliCommandFlagDefault, print_args, nullptr);
    cli_registry_add_command(r, "crypto", CliCommandFlagDefault, print_args, nullptr);
    cli_registry_add_command(r, "netstat", CliCommandFlagDefault, print_args, nullptr);
    cli_registry_add_command(r, "uptime", CliCommandFlagUseShellThread, print_args, nullptr);
    cli_registry_add_command(r, "echo", CliCommandFlagDefault, print_args, nullptr);
    cli_registry_add_command(r, "free_blocks", CliCommandFlagDefault, print_args, nullptr);
    cli_registry_add_command(r, "device_info", CliCommandFlagDontAttachStdio, write_to_pipe,
                             nullptr);
    cli_registry_add_command(r, "log", CliCommandFlagDefault, wait_for_stop, nullptr);
    cli_registry_add_command(r, "free", CliCommandFlagExclusive, print_args, nullptr);
    return r;
}

void drain(PipeSide* terminal) {
    char screen[256];
    for (;;) {
        size_t n = pipe_bytes_available(terminal);
        if (n == 0) return;
        if (n > sizeof(screen)) n = sizeof(screen);
        pipe_receive(terminal, screen, n);
    }
}

// Reads the screen every few milliseconds meanwhile, so the shell seldom waits on its output.
void wait_ms(PipeSide* terminal, uint32_t ms) {
    while (ms > 0) {
        const uint32_t slice = ms < 4 ? ms : 4;
        vemo_delay_ms(slice);
        drain(terminal);
        ms -= slice;
    }
}

std::vector<uint8_t> expand(const uint8_t* data, size_t size) {
    std::vector<uint8_t> keys;
    for (size_t i = 0; i < size && keys.size() < kMaxKeys; ++i) {
        if (data[i] == 0xFF && i + 2 < size) {
            keys.insert(keys.end(), (data[i + 1] + 1u) * 16u, data[i + 2]);
            i += 2;
        } else {
            keys.push_back(data[i]);
        }
    }
    if (keys.size() > kMaxKeys) keys.resize(kMaxKeys);
    return keys;
}

void serve(const uint8_t* input, size_t input_size) {
    const uint8_t pace = input_size ? input[0] : 0;
    const size_t piece = (pace & 0x1F) + 1u;
    const uint32_t pause = kPauseMs[pace >> 5];
    uint32_t pause_budget = kPauseBudgetMs;
    const std::vector<uint8_t> keys = input_size ? expand(input + 1, input_size - 1)
                                                 : std::vector<uint8_t>();
    const uint8_t* data = keys.data();
    const size_t size = keys.size();

    PipeSideBundle pipe = pipe_alloc(1024, 1);
    PipeSide* terminal = pipe.alices_side;
    CliShell* shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_set_prompt(shell, "917");
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);

    const uint32_t start = vemo_get_tick();
    const auto typing = [&] {
        return pipe_state(terminal) == PipeStateOpen && vemo_get_tick() - start < kTypingLimitMs;
    };
    for (size_t at = 0; at < size && typing();) {
        const size_t end = size - at < piece ? size : at + piece;
        while (at < end && typing()) {
            size_t n = pipe_spaces_available(terminal);
            if (n > end - at) n = end - at;
            if (n == 0) {
                wait_ms(terminal, 1);  // the shell is busy or blocked on its output
                continue;
            }
            at += pipe_send(terminal, data + at, n);
            drain(terminal);
        }
        const uint32_t this_pause = pause < pause_budget ? pause : pause_budget;
        wait_ms(terminal, this_pause);
        pause_budget -= this_pause;
    }
    wait_ms(terminal, kSettleMs);

    // The terminal goes away: the shell, and any command, must notice and end.
    pipe_free(terminal);
    cli_shell_join(shell);
    cli_shell_free(shell);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_unit_boot(FuzzUnit{"Terminal", 8192, VemoLogLevelDebug, [] { registry = make_registry(); }, serve});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_unit_run(data, size, kInputLimitMs, "the shell or a command did not end");
    return 0;
}
