// Shell over the link, measured in firmware time: the keystroke-to-echo round trip seen by
// the in-process host peer, and the rate at which a long command output reaches the host
// through the Cli channel (one message of at most 63 bytes per 1024-byte frame).
// Usage: varo_shell_bench [echo|output]   (no case: both, each in a fresh process)
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <cli/cli_registry.h>
#include <board/sim_board.h>
#include <services/cli_intercom/cli_intercom.h>
#include <services/intercom/intercom.h>
#include <support/firmware_system.h>
#include <support/host_peer.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/core/string.h>
#include <vemo/core/thread.h>
#include <vemo/vemo.h>

#include "bench_runner.h"

namespace {

// Every hundredth keystroke (i = 99, 199, …, 499) is Ctrl-C instead of "k", so 5 of the 500 are
// 0x03.
constexpr int kKeystrokes = 500;
constexpr size_t kOutputBytes = 256 * 1024;
// One frame on the line: 1024 bytes of 10 bit times at 11 250 000 baud.
constexpr double kFrameSeconds = 1024.0 * 10.0 / 11250000.0;
const std::string kPrompt = "\r\n917>: ";

HostPeer* peer = nullptr;

void start_peer() {
    peer = new HostPeer();
    peer->start();
}

// Text the host has received on the Cli channel, with each header byte stripped; last_data_ns is
// the firmware time of the latest data message to arrive.
std::string screen;
uint64_t last_data_ns = 0;

void host_send_keys(const std::string& keys) {
    // The length shares the header byte with the type bits, so keys must stay under 64 bytes to
    // keep the top two bits at 0x80; "flood 262144\r" is 13 bytes.
    std::vector<uint8_t> message = {static_cast<uint8_t>(0x80 | keys.size())};
    message.insert(message.end(), keys.begin(), keys.end());
    peer->link().send(IntercomChannelIdCli, message.data(), message.size());
}

bool screen_ends_with(const std::string& tail) {
    return screen.size() >= tail.size() &&
           screen.compare(screen.size() - tail.size(), tail.size(), tail) == 0;
}

// Prints args bytes of text in lines of 64.
void cmd_flood(PipeSide*, VemoString* args, void*) {
    // A non-numeric argument parses as 0, and nothing is printed.
    size_t left = static_cast<size_t>(strtoul(vemo_string_get_cstr(args), nullptr, 10));
    char line[64];
    // 62 printable characters counting up from '!', then CR LF.
    for (size_t i = 0; i < sizeof(line) - 2; ++i) line[i] = static_cast<char>('!' + i);
    line[62] = '\r';
    line[63] = '\n';
    while (left > 0) {
        const size_t n = std::min(left, sizeof(line));
        // Writing the tail of the line keeps a short last chunk ending in CR LF: for 100 bytes,
        // one full line, then its last 36 bytes. 262144 bytes are exactly 4096 full lines.
        vemo_thread_stdout_write(line + sizeof(line) - n, n);
        left -= n;
    }
    vemo_thread_stdout_flush();
}

// The link, the shell service with a registry of its own, and a spawned session.
void start_session() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "flood", CliCommandFlagDefault, cmd_flood, nullptr);
    vemo_record_create("cli", registry);
    // Only messages whose top two header bits name the data type reach screen; all others are
    // dropped.
    peer->link().open_channel(IntercomChannelIdCli, [](const uint8_t* data, size_t size) {
        if (size > 0 && data[0] >> 6 == CliIntercomMessageTypeData) {
            screen.append(reinterpret_cast<const char*>(data) + 1, size - 1);
            last_data_ns = sim_now_ns();
        }
    });
    start_intercom_service();
    vemo_thread_start(vemo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
    vemo_record_open(RECORD_CLI_INTERCOM);
    // A single zero byte asks for a session, and the loop below waits until its prompt has
    // arrived.
    const uint8_t spawn = 0x00;
    peer->link().send(IntercomChannelIdCli, &spawn, 1);
    while (!screen_ends_with(kPrompt)) vemo_delay_ms(1);
    vemo_delay_ms(10);
}

void keystroke_echo() {
    start_session();
    std::vector<double> trips;
    for (int i = 0; i < kKeystrokes; ++i) {
        const size_t before = screen.size();
        const uint64_t sent_ns = sim_now_ns();
        host_send_keys(i % 100 == 99 ? "\x03" : "k");
        while (screen.size() == before) vemo_delay_ms(1);
        // The 3 ms pause lets the rest of the reply land, so last_data_ns marks the final byte and
        // not the first; the nanoseconds become microseconds below.
        vemo_delay_ms(3);
        trips.push_back(static_cast<double>(last_data_ns - sent_ns) * 1e-3);
    }
    // After sorting, index 250 of 500 is the median.
    std::sort(trips.begin(), trips.end());
    double sum = 0;
    for (double t : trips) sum += t;
    printf("%-28s %5d keys  min %.1f us  median %.1f us  max %.1f us  mean %.1f us\n",
           "keystroke -> echo", kKeystrokes, trips.front(), trips[trips.size() / 2], trips.back(),
           sum / static_cast<double>(trips.size()));
    // 2 × 1024 × 10 / 11 250 000 s is about 1820.4 us.
    printf("%-28s two frames on the line take %.1f us\n", "", 2 * kFrameSeconds * 1e6);
}

void long_output() {
    start_session();
    // Clearing after the prompt leaves screen holding only the echoed command, the flood and the
    // final prompt, and rate counts all three.
    screen.clear();
    const uint64_t start_ns = sim_now_ns();
    const double wall_start = bench_wall_s();
    host_send_keys("flood " + std::to_string(kOutputBytes) + "\r");
    while (!screen_ends_with(kPrompt)) vemo_delay_ms(1);
    const double seconds = static_cast<double>(last_data_ns - start_ns) * 1e-9;
    const double wall = bench_wall_s() - wall_start;
    const double rate = static_cast<double>(screen.size()) / seconds;
    // 63 bytes per 910.2 us frame is about 69 214 B/s.
    const double ceiling = 63.0 / kFrameSeconds;
    printf("%-28s %8zu bytes  %8.0f B/s  %6.4f of the channel ceiling (%.0f B/s: 63 B per frame)\n",
           "command output -> host", screen.size(), rate, rate / ceiling, ceiling);
    printf("%-28s %8.2f s firmware in %.2f s wall\n", "", seconds, wall);
}

const BenchCase kCases[] = {
    {"echo", keystroke_echo},
    {"output", long_output},
};

}  // namespace

int main(int argc, char** argv) {
    return bench_main(argc, argv, kCases, sizeof(kCases) / sizeof(kCases[0]), start_peer);
}
