// Captures: how fast the link capture writes (frames judged, secrets redacted, one write per
// packet), and an hour of firmware time captured in virtual time with the link busy every
// 100 ms: the file's size and the process's peak memory at 10 and at 60 minutes, which stays
// put when capturing takes bounded memory.
// Usage: varo_capture_bench [write|hour]   (no case: both, each in a fresh process)
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <board/sim_board.h>
#include <capture/link_capture.h>
#include <program/sim_capture.h>
#include <services/intercom/intercom.h>
#include <support/firmware_system.h>
#include <support/host_peer.h>
#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>
#include <vemo/vemo.h>

#include "bench_runner.h"

namespace {

const std::string kPath = "/tmp/varo_capture_bench_" + std::to_string(getpid()) + ".pcapng";

double peak_rss_mb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double file_mb() {
    struct stat st {};
    return stat(kPath.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1e6 : 0.0;
}

// Full frames on the Cli and CryptoBackup channels, alternating directions, straight into
// the link capture (no simulation).
void write_frames() {
    constexpr size_t kFrames = 200000;
    IntercomFrame cli{}, backup{};
    std::vector<uint8_t> text(63, 'x');
    text.insert(text.begin(), 0x80 | 63);
    intercom_build_frame(&cli, IntercomChannelIdCli, text.data(), text.size());
    std::vector<uint8_t> dump(524, 0xA5);
    dump[0] = 0;
    intercom_build_frame(&backup, IntercomChannelIdCryptoBackup, dump.data(), dump.size());
    LinkCapture capture;
    if (!capture.open(kPath, "bench", false)) {
        fprintf(stderr, "%s\n", capture.error().c_str());
        return;
    }
    const double start = bench_wall_s();
    for (size_t i = 0; i < kFrames; ++i) {
        const IntercomFrame& frame = i % 2 ? cli : backup;
        capture.frame(reinterpret_cast<const uint8_t*>(&frame), i % 2 == 0, i * 1000);
    }
    const double wall = bench_wall_s() - start;
    const double bytes = static_cast<double>(capture.writer().bytes_written());
    printf("%-28s %8zu frames in %.2f s: %8.0f frames/s, %6.1f MB/s written\n", "link capture write", kFrames,
           wall, static_cast<double>(kFrames) / wall, bytes / wall / 1e6);
    unlink(kPath.c_str());
}

HostPeer* peer = nullptr;

// One hour of firmware time: the Intercom service, heartbeats both ways, and a full frame
// from the host every 100 ms (the host peer keeps what it receives, so the traffic goes
// towards the firmware, which keeps nothing).
void hour() {
    Intercom* intercom = start_intercom_service();
    intercom_channel_open(intercom, IntercomChannelIdCli, [](const uint8_t*, size_t, void*) {}, nullptr);
    peer->link().open_channel(IntercomChannelIdCli, nullptr);
    while (!peer->link().channel_announced(IntercomChannelIdCli)) vemo_delay_ms(1);
    std::vector<uint8_t> block(INTERCOM_FRAME_DATA_SIZE_MAX, 0x5A);
    const double start = bench_wall_s();
    double at_10_minutes = 0, rss_10_minutes = 0;
    for (uint32_t tenth = 1; tenth <= 36000; ++tenth) {
        peer->link().send(IntercomChannelIdCli, block.data(), block.size());
        vemo_delay_ms(100);
        if (tenth == 6000) {
            at_10_minutes = file_mb();
            rss_10_minutes = peak_rss_mb();
        }
    }
    printf("%-28s %.1f MB after 10 min, %.1f MB after 60 min of firmware time (%.2f s wall)\n",
           "hour captured", at_10_minutes, file_mb(), bench_wall_s() - start);
    printf("%-28s peak memory %.1f MB at 10 min, %.1f MB at 60 min\n", "", rss_10_minutes, peak_rss_mb());
    unlink(kPath.c_str());
}

void start_capture() {
    peer = new HostPeer();
    peer->start();
    SimCaptureSettings settings;
    settings.link_path = kPath;
    settings.revision = HostPeer::firmware_revision();
    std::string error;
    if (!sim_capture_start(settings, &error)) fprintf(stderr, "%s\n", error.c_str());
}

const BenchCase kCases[] = {
    {"write", write_frames},
    {"hour", hour},
};

}  // namespace

int main(int argc, char** argv) {
    const bool simulated = argc == 2 && strcmp(argv[1], "hour") == 0;
    return bench_main(argc, argv, kCases, sizeof(kCases) / sizeof(kCases[0]), simulated ? start_capture : nullptr);
}
