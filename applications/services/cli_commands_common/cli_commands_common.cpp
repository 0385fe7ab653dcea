// General shell commands: uptime, echo, heap figures, the thread table and the log stream.
// Each runs in its own thread with the shell's pipe as standard input and output.
#include "cli_commands_common.h"

#include <stdio.h>

#include <cli/cli_args.h>
#include <containers/pipe.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/memmgr.h>
#include <vemo/core/memmgr_heap.h>
#include <vemo/core/mutex.h>
#include <vemo/core/string.h>
#include <vemo/core/thread.h>
#include <vemo/core/thread_list.h>

namespace {

// Long waits are cut into slices so that Ctrl+C or a closed session ends them promptly.
constexpr uint32_t kPollSliceMs = 100;

// Whole seconds since start, rounded down. A zero tick frequency gives 0 instead of a division by
// zero.
unsigned long uptime_seconds(uint32_t tick) {
    const uint32_t frequency = vemo_kernel_get_tick_frequency();
    return frequency ? tick / frequency : 0;
}

// Sleeps up to duration_ms; true when the user or the pipe asked to stop meanwhile.
bool sleep_or_stop(PipeSide* pipe, uint32_t duration_ms) {
    // For 250 ms the slices are 100, 100 and 50. Stop is checked after the first two; after the
    // last one the caller does its own check.
    while (duration_ms > 0) {
        const uint32_t slice = duration_ms < kPollSliceMs ? duration_ms : kPollSliceMs;
        vemo_delay_ms(slice);
        duration_ms -= slice;
        if (duration_ms > 0 && cli_is_pipe_broken_or_is_etx_next_char(pipe)) return true;
    }
    return false;
}

// cursor_home moves to the top-left so repeated snapshots overwrite each other. Each line ends
// with erase-to-end-of-line, and the final \033[0J clears what a longer earlier table left below.
void top_print_snapshot(VemoThreadList* list, uint32_t tick, bool cursor_home) {
    if (cursor_home) printf("\033[1;1H");
    const unsigned long seconds = uptime_seconds(tick);
    // Hours are not wrapped at 24 here, unlike in the uptime command.
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n",
           vemo_thread_list_size(list),
           static_cast<double>(vemo_thread_list_get_isr_time(list)) * 100.0, seconds / 3600,
           seconds / 60 % 60, seconds % 60);
    printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n",
           memmgr_get_total_heap(), memmgr_get_free_heap(), memmgr_get_minimum_free_heap(),
           memmgr_heap_get_max_free_block());
    printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State",
           "Prio", "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
    for (size_t i = 0; i < vemo_thread_list_size(list); ++i) {
        const VemoThreadListItem* item = vemo_thread_list_get_at(list, i);
        printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n",
               item->app_id, item->name,
               item->state ? item->state : "", static_cast<int>(item->priority),
               static_cast<unsigned long>(item->stack_address),
               static_cast<unsigned long>(item->stack_size),
               static_cast<unsigned long>(item->stack_min_free), item->heap,
               static_cast<double>(item->cpu));
    }
    printf("\033[0J");
    // Flushes so the snapshot reaches the pipe before the sleep.
    vemo_thread_stdout_flush();
}

// ---- log

// Writes what fits into the pipe now and drops the rest: a sink runs with the log mutex
// held, possibly in the very thread that drains the pipe, so it must never wait for room.
void log_write_bounded(PipeSide* pipe, const void* data, size_t size) {
    // For example, 300 bytes with 120 bytes free sends 120 and drops 180; a full pipe sends
    // nothing.
    const size_t room = pipe_spaces_available(pipe);
    if (size > room) size = room;
    if (size > 0) pipe_send(pipe, data, size);
}

void log_sink(const uint8_t* data, size_t size, void* context) {
    log_write_bounded(static_cast<PipeSide*>(context), data, size);
}

// The command's own text, while the sink is installed: the log mutex keeps the two writers
// of the pipe apart.
void log_print_locked(PipeSide* pipe, const char* text) {
    // Flushing while the mutex is held puts buffered printf text, such as the level line, ahead of
    // this text and of any log line.
    vemo_check(vemo_mutex_acquire(vemo_log.mutex, VemoWaitForever) == VemoStatusOk);
    vemo_thread_stdout_flush();
    VemoString* line = vemo_string_alloc_set_str(text);
    log_write_bounded(pipe, vemo_string_get_cstr(line), vemo_string_size(line));
    vemo_string_free(line);
    vemo_check(vemo_mutex_release(vemo_log.mutex) == VemoStatusOk);
}

// Seven lines, one per accepted form; shown for any name the level parser rejects, such as "?".
void log_print_levels() {
    printf("<log> — start logging using the current level from the system settings\r\n");
    printf("<log error> — only critical errors and other important messages\r\n");
    printf("<log warn> — non-critical errors and warnings including <log error>\r\n");
    printf("<log info> — non-critical information including <log warn>\r\n");
    printf("<log default> — the default system log level (equivalent to <log info>)\r\n");
    printf(
        "<log debug> — debug information including <log info> (may impact system "
        "performance)\r\n");
    printf(
        "<log trace> — system traces including <log debug> (may impact system "
        "performance)\r\n");
}

}  // namespace

void cli_command_uptime(PipeSide* pipe, VemoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    // For 90061 s: 90061/86400 = 1 day, 90061/3600 % 24 = 1 hour, 90061/60 % 60 = 1 minute, 90061
    // % 60 = 1 second.
    const unsigned long seconds = uptime_seconds(vemo_get_tick());
    printf("Uptime: %02lud %02luh %02lum %02lus", seconds / 86400, seconds / 3600 % 24,
           seconds / 60 % 60, seconds % 60);
}

void cli_command_echo(PipeSide* pipe, VemoString* args, void* context) {
    (void)pipe;
    (void)context;
    // The arguments are passed through %s, so % sequences in them are printed as typed.
    printf("%s\r\n", vemo_string_get_cstr(args));
}

void cli_command_free(PipeSide* pipe, VemoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* pipe, VemoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    memmgr_heap_printf_free_blocks();
}

void cli_command_top(PipeSide* pipe, VemoString* args, void* context) {
    (void)context;
    // Interval in ms, 1000 unless args give one. 0 prints one snapshot without cursor-home. A
    // negative value prints one snapshot with cursor-home, because only 0 disables it.
    int32_t interval = 1000;
    args_read_int_and_trim(args, &interval);

    VemoThreadList* list = vemo_thread_list_alloc();
    // Ctrl+C or a closed pipe is checked before each snapshot as well as during each sleep.
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        const uint32_t tick = vemo_get_tick();
        vemo_thread_enumerate(list);
        top_print_snapshot(list, tick, interval != 0);
        if (interval <= 0) break;
        if (sleep_or_stop(pipe, static_cast<uint32_t>(interval))) break;
    }
    vemo_thread_list_free(list);
}

void cli_command_log(PipeSide* pipe, VemoString* args, void* context) {
    (void)context;
    // The level is restored only when this command set it, so a change made by someone else during
    // a plain log session stays.
    const VemoLogLevel previous = vemo_log_get_level();
    bool restore = false;
    if (!vemo_string_empty(args)) {
        VemoLogLevel level;
        // An unknown name lists the levels and returns with the level untouched and no stream
        // started.
        if (!vemo_log_level_from_string(vemo_string_get_cstr(args), &level)) {
            log_print_levels();
            return;
        }
        vemo_log_set_level(level);
        restore = true;
    }
    const char* name = "";
    vemo_log_level_to_string(vemo_log_get_level(), &name);
    printf("Current log level: %s\r\n", name);

    // Once the handler is installed, the sink and this thread both write the pipe, so further text
    // from this command goes through log_print_locked.
    const VemoLogHandler handler = {log_sink, pipe};
    vemo_log_add_handler(handler);
    log_print_locked(pipe,
                     "Use <log ?> to list available log levels\r\nPress CTRL+C to stop...\r\n");

    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) vemo_delay_ms(kPollSliceMs);

    // The handler is removed before returning, so no log line is written into the pipe after the
    // command ends.
    vemo_log_remove_handler(handler);
    if (restore) vemo_log_set_level(previous);
}
