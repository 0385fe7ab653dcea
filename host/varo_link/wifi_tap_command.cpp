// varo-link wifi tap [NAME]: a TAP interface on this machine whose frames travel on WifiData,
// so the machine's own stack uses the coprocessor as its Wi-Fi card. The interface takes
// the station's MAC address (from Init), as a real station has one address on the air, and
// an MTU of 1005 bytes, so that every frame it sends fits one Intercom frame.
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <services/intercom/intercom_frame.h>
#include <services/wifi/wifi_frame.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link_session.h"
#include "link_terminal.h"
#include "link_wait.h"
#include "wifi_command.h"

namespace {

constexpr uint64_t kInitAnswerMs = 10000;

int open_tap(const std::string& name, const uint8_t* mac, std::string* why) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = std::string("/dev/net/tun: ") + strerror(errno);
        return -1;
    }
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        *why = name + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq settings;
    memset(&settings, 0, sizeof(settings));
    strncpy(settings.ifr_name, name.c_str(), IFNAMSIZ - 1);
    settings.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(settings.ifr_hwaddr.sa_data, mac, 6);
    bool ok = sock >= 0 && ioctl(sock, SIOCSIFHWADDR, &settings) == 0;
    if (ok) {
        memset(&settings.ifr_ifru, 0, sizeof(settings.ifr_ifru));
        // One frame to the coprocessor is one Intercom frame: this machine's stack fragments
        // larger IP packets for it.
        settings.ifr_mtu = WIFI_FRAME_HOST_MTU;
        ok = ioctl(sock, SIOCSIFMTU, &settings) == 0;
        memset(&settings.ifr_ifru, 0, sizeof(settings.ifr_ifru));
        ok = ok && ioctl(sock, SIOCGIFFLAGS, &settings) == 0;
        settings.ifr_flags = static_cast<short>(settings.ifr_flags | IFF_UP);
        ok = ok && ioctl(sock, SIOCSIFFLAGS, &settings) == 0;
    }
    if (!ok) *why = name + ": cannot set its address or MTU or bring it up: " + strerror(errno);
    // IPv6 on the air belongs to the coprocessor's own interface, which has the same MAC and
    // so the same link-local address: this machine's stack keeps to IPv4 on it.
    const std::string ipv6 = "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6";
    if (FILE* f = fopen(ipv6.c_str(), "w")) {
        fputs("1", f);
        fclose(f);
    }
    if (sock >= 0) close(sock);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int wifi_tap_run(LinkCommandContext& context, const WifiCommandRequest& request) {
    StopSignals stop;
    LinkSession session(context.port, context.revision);
    std::vector<WifiResponse> answers;
    int tap = -1;
    WifiFrameAssembly assembly;
    memset(&assembly, 0, sizeof(assembly));
    size_t cut = 0;
    uint64_t too_long = 0;
    uint64_t to_tap = 0;
    uint64_t from_tap = 0;
    session.link().open_channel(IntercomChannelIdWifiControl, [&answers](const uint8_t* data, size_t size) {
        if (size != sizeof(WifiResponse)) return;
        WifiResponse r;
        memcpy(&r, data, sizeof(r));
        answers.push_back(r);
    });
    session.link().open_channel(IntercomChannelIdWifiData, [&](const uint8_t* data, size_t size) {
        const uint8_t* frame = nullptr;
        const size_t length = wifi_frame_assembly_add(&assembly, data, size, &frame, &cut);
        if (tap < 0 || length == 0) return;
        if (write(tap, frame, length) > 0) ++to_tap;
    });
    int status = link_bring_up(context, session, IntercomChannelIdWifiControl, &stop);
    if (status != kLinkExitOk) return status;

    WifiCommandRequest init;
    init.action = "init";
    const WifiRequest bytes = wifi_command_request_bytes(init);
    session.link().send(IntercomChannelIdWifiControl, reinterpret_cast<const uint8_t*>(&bytes), sizeof(bytes));
    uint8_t mac[6] = {};
    const uint64_t begin = link_monotonic_ms();
    for (bool have_mac = false; !have_mac;) {
        link_round(session, context.port, nullptr, 0, 50);
        for (const WifiResponse& r : answers) {
            if (r.type != WifiRequestTypeInit) continue;
            if (r.status != WifiStatusOk) {
                fprintf(context.err, "varo-link: init failed: %s\n", wifi_status_name(r.status));
                return kLinkExitCommandFailed;
            }
            memcpy(mac, r.hw_address, 6);
            have_mac = true;
        }
        answers.clear();
        if (stop.caught() != 0) return kLinkExitSignalBase + stop.caught();
        if (link_monotonic_ms() - begin > kInitAnswerMs) {
            fprintf(context.err, "varo-link: no answer to init\n");
            return kLinkExitFailed;
        }
    }
    std::string why;
    tap = open_tap(request.tap_name, mac, &why);
    if (tap < 0) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitFailed;
    }
    fprintf(context.out, "%s: bridged to WifiData, MAC %02x:%02x:%02x:%02x:%02x:%02x; Ctrl+C stops\n",
            request.tap_name.c_str(), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    fflush(context.out);

    uint8_t buffer[2048];
    for (;;) {
        pollfd others[2] = {{tap, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        for (const LinkEvent& event : link_round(session, context.port, others, 2, 100)) {
            if (event.kind == LinkEventKind::Lost) {
                fprintf(context.err, "varo-link: %s\n", link_event_describe(event).c_str());
            }
        }
        if (stop.caught() != 0) break;
        // Frames wait while the link is busy; the kernel's queue holds the rest.
        while (session.link().pending_tx_bytes() < 8 * 1024) {
            const ssize_t got = read(tap, buffer, sizeof(buffer));
            if (got <= 0) break;
            if (got < static_cast<ssize_t>(WIFI_FRAME_HEADER_SIZE)) continue;
            if (got > static_cast<ssize_t>(WIFI_FRAME_PIECE_SIZE)) {
                // Only when someone raised the interface's MTU: the coprocessor takes no more.
                if (too_long++ == 0) {
                    fprintf(context.err, "varo-link: %s: frames over %u bytes are not sent (MTU above %u?)\n",
                            request.tap_name.c_str(), WIFI_FRAME_PIECE_SIZE, WIFI_FRAME_HOST_MTU);
                }
                continue;
            }
            session.link().send(IntercomChannelIdWifiData, buffer, static_cast<size_t>(got));
            ++from_tap;
        }
    }
    close(tap);
    fprintf(context.err, "varo-link: %s closed (%llu frames out, %llu in, %llu too long, %zu cut)\n",
            request.tap_name.c_str(), static_cast<unsigned long long>(from_tap), static_cast<unsigned long long>(to_tap),
            static_cast<unsigned long long>(too_long), cut);
    return kLinkExitSignalBase + stop.caught();
}
