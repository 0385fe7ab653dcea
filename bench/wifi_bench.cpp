// Wi-Fi data path throughput with the whole firmware booted, the in-process host on the link
// and the test network behind the simulated access point, in virtual time. Each direction is
// driven for its largest frames (1019 bytes from the host, one Intercom frame each; 1514
// from the air, two Intercom frames each) and for 60-byte ones, and reported as a fraction
// of the link's ceiling for that size (every Intercom frame takes 1024 bytes on the wire;
// 10 bit times per byte at 11 250 000 baud), with firmware seconds per
// wall second; then the firmware time from Connect to a valid link-local address and the
// smallest free heap seen. Usage: varo_wifi_bench [case]   (no case: all, each in a child)
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <board/sim_board.h>
#include <services/wifi/wifi_messages.h>
#include <support/firmware_system.h>
#include <support/host_peer.h>
#include <support/test_network.h>
#include <vemo/core/memmgr.h>

#include "bench_runner.h"

namespace {

constexpr double kBaud = 11250000.0;
constexpr double kFrameSeconds = 1024.0 * 10.0 / kBaud;
constexpr uint64_t kRunMs = 4000;

// A frame of `size` bytes from the station to the router (IPv4 with a matching length, so
// that a 1514-byte one from the air is rebuilt from its two pieces).
Frame uplink_frame(const Mac& station, size_t size) {
    Frame f = ethernet(TestNetwork::kMac, station, 0x0800, std::vector<uint8_t>(size - 14, 0x5A));
    const uint16_t total = static_cast<uint16_t>(size - 14);
    f[14] = 0x45;
    f[16] = static_cast<uint8_t>(total >> 8);
    f[17] = static_cast<uint8_t>(total);
    f[23] = 17;
    return f;
}

double ceiling_bytes_per_s(size_t size) {
    const size_t pieces = (size + 1018) / 1019;
    return static_cast<double>(size) / (static_cast<double>(pieces) * kFrameSeconds);
}

// Frames arriving at one end: the rate is taken between the first and the last arrival, so
// frames already under way when the measurement starts do not count as speed.
struct Counter : SimWifiDistribution {
    uint64_t frames = 0;
    uint64_t first_ns = 0;
    uint64_t last_ns = 0;
    void arrived() {
        if (frames++ == 0) first_ns = sim_now_ns();
        last_ns = sim_now_ns();
    }
    void on_frame(const uint8_t*, size_t) override { arrived(); }
};

Counter host_counter;

HostPeer* peer = nullptr;


void boot_and_connect() {
    peer = new HostPeer();
    peer->link().open_channel(1, [](const uint8_t*, size_t) {});
    peer->link().open_channel(2, [](const uint8_t*, size_t size) {
        // The second piece of a long frame completes it.
        if (size == 1019) return;
        host_counter.arrived();
    });
    peer->start();
    boot_firmware();
    run_for_ms(600);
    WifiRequest r;
    memset(&r, 0, sizeof(r));
    r.type = WifiRequestTypeConnect;
    strcpy(r.connect_request.credentials.ssid, "VaroGuest");
    peer->link().send(1, reinterpret_cast<const uint8_t*>(&r), sizeof(r));
    run_for_ms(8000);
}

void report(const char* name, size_t size, const Counter& counter, double wall) {
    const uint64_t frames = counter.frames;
    const double seconds = static_cast<double>(counter.last_ns - counter.first_ns) * 1e-9;
    const double rate = static_cast<double>((frames - 1) * size) / seconds;
    printf("%-22s %6llu frames  %9.0f B/s  %6.4f of the ceiling (%.0f B/s)  %.2f firmware s per wall s\n", name,
           static_cast<unsigned long long>(frames), rate, rate / ceiling_bytes_per_s(size), ceiling_bytes_per_s(size),
           seconds / wall);
    printf("%-22s minimum free heap %zu of %zu bytes\n", "", memmgr_get_minimum_free_heap(), memmgr_get_total_heap());
}

void host_to_air(size_t size) {
    Counter counter;
    sim_wifi_set_distribution(&counter);
    boot_and_connect();
    const Frame frame = uplink_frame(sim_wifi_station_mac(), size);
    counter = Counter{};
    const uint64_t start = sim_now_ns();
    const double wall = bench_wall_s();
    const uint64_t end = start + kRunMs * 1000000u;
    while (sim_now_ns() < end) {
        // Keep the link's queue full without letting it grow.
        while (sim_wire_pending_to_coprocessor() + peer->link().pending_tx_bytes() < 8 * 1024) {
            peer->link().send(2, frame.data(), frame.size());
        }
        run_for_ms(1);
    }
    char name[32];
    snprintf(name, sizeof(name), "host->air %zu B", size);
    report(name, size, counter, bench_wall_s() - wall);
}

struct Injector {
    Frame frame;
    uint64_t interval_ns;
    uint64_t end_ns;
};

void inject(void* context) {
    Injector* injector = static_cast<Injector*>(context);
    sim_wifi_distribution_send(injector->frame.data(), injector->frame.size());
    if (sim_now_ns() + injector->interval_ns < injector->end_ns) {
        sim_event_schedule_in(injector->interval_ns, inject, injector);
    }
}

void air_to_host(size_t size) {
    Counter counter;
    sim_wifi_set_distribution(&counter);
    boot_and_connect();
    const Mac station = sim_wifi_station_mac();
    Frame frame = uplink_frame(station, size);
    memcpy(frame.data(), station.data(), 6);
    memcpy(frame.data() + 6, TestNetwork::kMac.data(), 6);
    host_counter = Counter{};
    const uint64_t start = sim_now_ns();
    // A little faster than the link can carry: the link is the bottleneck.
    const double per_frame = static_cast<double>(size) / ceiling_bytes_per_s(size);
    Injector injector{frame, static_cast<uint64_t>(per_frame * 0.95e9), start + kRunMs * 1000000u};
    sim_event_schedule_in(0, inject, &injector);
    const double wall = bench_wall_s();
    run_for_ms(kRunMs + 200);
    char name[32];
    snprintf(name, sizeof(name), "air->host %zu B", size);
    report(name, size, host_counter, bench_wall_s() - wall);
}

void connect_time() {
    boot_and_connect();
    const int64_t connect = log_line_tick("[Wifi] \033[0mConnect");
    const int64_t valid = log_line_tick("IPv6 address is valid");
    printf("%-22s %lld ms firmware time from Connect to a valid link-local address\n", "connect",
           static_cast<long long>(valid - connect));
}

struct Case {
    const char* name;
    void (*run)();
};

const Case kCases[] = {
    {"tx1019", [] { host_to_air(1019); }}, {"tx60", [] { host_to_air(60); }},
    {"rx1514", [] { air_to_host(1514); }}, {"rx60", [] { air_to_host(60); }},
    {"connect", connect_time},
};

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        if (argc > 1 && strcmp(argv[1], c.name) != 0) continue;
        if (argc > 1) {
            c.run();
            fflush(stdout);
            _exit(0);
        }
        const pid_t child = fork();
        if (child == 0) {
            c.run();
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    return 0;
}
