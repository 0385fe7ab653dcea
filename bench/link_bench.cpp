// Link throughput: a stream of full frames through the Intercom service and the simulated
// USART0 to the in-process host peer, in each direction, in virtual time. Prints the payload
// rate as a fraction of the line's limit (1019 bytes per 10 240 bit times at 11 250 000 baud)
// and how many firmware seconds one wall second simulates while the link is saturated.
// The +capture cases run the same with `--capture` on (to a file under /tmp, removed after).
// Usage: varo_link_bench [tx|rx|tx+capture|rx+capture]   (no case: all, each in a fresh process)
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <program/sim_capture.h>

#include <board/sim_board.h>
#include <services/intercom/intercom.h>
#include <support/firmware_system.h>
#include <support/host_peer.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/thread.h>
#include <vemo/vemo.h>

#include "bench_runner.h"

namespace {

constexpr size_t kFrames = 20000;
constexpr size_t kPayload = INTERCOM_FRAME_DATA_SIZE_MAX;
constexpr double kLineLimit = 1019.0 * 11250000.0 / 10240.0;  // payload bytes per second

HostPeer* peer = nullptr;
std::string capture_path;

void start_peer() {
    peer = new HostPeer();
    peer->start();
    if (capture_path.empty()) return;
    SimCaptureSettings settings;
    settings.link_path = capture_path;
    settings.revision = HostPeer::firmware_revision();
    std::string error;
    if (!sim_capture_start(settings, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        _exit(1);
    }
}

void report_capture() {
    FILE* file = fopen(capture_path.c_str(), "rb");
    long size = 0;
    if (file && fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (file) fclose(file);
    printf("%-28s %8.1f MB captured\n", "", static_cast<double>(size) / 1e6);
    unlink(capture_path.c_str());
}

size_t received = 0;
uint64_t last_received_ns = 0;

void report(const char* direction, uint64_t start_ns, double wall) {
    const double seconds = static_cast<double>(last_received_ns - start_ns) * 1e-9;
    const double rate = static_cast<double>(received) / seconds;
    printf("%-28s %8zu frames  %10.0f B/s  %6.4f of the line limit (%.0f B/s)\n", direction,
           received / kPayload, rate, rate / kLineLimit, kLineLimit);
    printf("%-28s %8.2f s firmware in %.2f s wall: %.2f firmware s per wall s\n", "", seconds, wall,
           seconds / wall);
}

// Firmware to host: one sender keeps the transmit slot busy.
void firmware_to_host() {
    peer->link().open_channel(IntercomChannelIdCli, [](const uint8_t*, size_t size) {
        received += size;
        last_received_ns = sim_now_ns();
    });
    Intercom* intercom = start_intercom_service();
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdCli, nullptr, nullptr);
    std::vector<uint8_t> block(kPayload * 100, 0x5A);
    const uint8_t probe = 0;
    intercom_tx(channel, &probe, 1, VemoWaitForever);  // waits for the host's ChannelReady
    vemo_delay_ms(10);
    received = 0;
    const uint64_t start_ns = sim_now_ns();
    const double wall_start = bench_wall_s();
    for (size_t sent = 0; sent < kFrames; sent += 100) {
        intercom_tx(channel, block.data(), block.size(), VemoWaitForever);
    }
    while (received < kFrames * kPayload) vemo_delay_ms(1);
    report(capture_path.empty() ? "firmware -> host" : "firmware -> host, captured", start_ns, bench_wall_s() - wall_start);
}

// Host to firmware: the host queues the whole stream at once; the receive thread paces it.
void host_to_firmware() {
    Intercom* intercom = start_intercom_service();
    intercom_channel_open(
        intercom, IntercomChannelIdCli,
        [](const uint8_t*, size_t size, void*) {
            received += size;
            last_received_ns = sim_now_ns();
        },
        nullptr);
    peer->link().open_channel(IntercomChannelIdCli, nullptr);
    while (!peer->link().channel_announced(IntercomChannelIdCli)) vemo_delay_ms(1);
    vemo_delay_ms(10);
    received = 0;
    std::vector<uint8_t> stream(kPayload * kFrames, 0xA5);
    const uint64_t start_ns = sim_now_ns();
    const double wall_start = bench_wall_s();
    peer->link().send(IntercomChannelIdCli, stream.data(), stream.size());
    while (received < kFrames * kPayload) vemo_delay_ms(1);
    report(capture_path.empty() ? "host -> firmware" : "host -> firmware, captured", start_ns, bench_wall_s() - wall_start);
}

const BenchCase kCases[] = {
    {"tx", firmware_to_host},
    {"rx", host_to_firmware},
    {"tx+capture", [] { firmware_to_host(); report_capture(); }},
    {"rx+capture", [] { host_to_firmware(); report_capture(); }},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strstr(argv[1], "+capture")) capture_path = "/tmp/varo_link_bench_" + std::to_string(getpid()) + ".pcapng";
    return bench_main(argc, argv, kCases, sizeof(kCases) / sizeof(kCases[0]), start_peer);
}
