// Helpers for command bodies; they run in the command's thread, whose standard input and
// output are the shell's pipe.
#include <cli/cli_command.h>

#include <stdio.h>

#include <cli/cli_ansi.h>
#include <containers/pipe.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    vemo_check(cmd);
    vemo_check(usage);
    if (arg) {
        printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
    } else {
        printf("usage: %s %s", cmd, usage);
    }
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    if (pipe_state(pipe) == PipeStateBroken) return true;
    if (pipe_bytes_available(pipe) == 0) return false;
    char byte = 0;
    if (vemo_thread_stdin_read(&byte, 1, 0) != 1) return pipe_state(pipe) == PipeStateBroken;
    return byte == CliKeyETX;
}
