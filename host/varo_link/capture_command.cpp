// varo-link capture: a monitor of a link endpoint (varo-sim's link socket or varo-link
// serve) that writes every frame it is sent, both ways, to pcapng as it comes, secrets
// replaced by zeros unless --capture-secrets. Owns no channel, so it runs beside any client.
#include <capture/link_capture.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "link_command.h"
#include "link_socket_protocol.h"

namespace {

// The handler sets this, and the loop reads it at least every 200 ms poll timeout.
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

// Gives the wall-clock time in nanoseconds since the epoch, taken when a copy completes, as the
// captured frame's timestamp.
uint64_t wall_clock_ns() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The endpoint's stream as the monitor sees it: each copy is a flags message and 1024 data
// bytes; everything else (the greeting, a joining client's replay) is not a copy.
class MonitorStream : public LinkSocketSink {
   public:
    explicit MonitorStream(LinkCapture& capture) : capture_(capture) {}

    // Only bytes after a monitor message are kept. A copy split over several reads is completed by
    // the later ones, and once it is full the rest of the data is dropped until the next monitor
    // message.
    void on_data(const uint8_t* data, size_t size) override {
        while (size > 0 && in_copy_) {
            const size_t take = std::min(size, kLinkCaptureFrameSize - fill_);
            memcpy(frame_ + fill_, data, take);
            fill_ += take;
            data += take;
            size -= take;
            if (fill_ < kLinkCaptureFrameSize) continue;
            in_copy_ = false;
            ++frames_;
            // The direction comes from the monitor flags. A failed write is latched so the loop
            // can stop and print the capture's error.
            if (!capture_.frame(frame_, (flags_ & kLinkSocketMonitorFromHost) != 0, wall_clock_ns())) failed_ = true;
        }
    }
    // RTS and sync carry no frame, so the monitor ignores them.
    void on_rts(bool) override {}
    void on_synced(const std::string&) override {}
    // The capture loop treats any notice as the end of the capture.
    void on_notice(const std::string& text) override { notice_ = text; }
    // Each monitor message starts a fresh copy; an unfinished earlier copy is dropped.
    void on_monitor(uint8_t flags) override {
        flags_ = flags;
        in_copy_ = true;
        fill_ = 0;
    }

    uint64_t frames() const { return frames_; }
    bool failed() const { return failed_; }
    const std::string& notice() const { return notice_; }

   private:
    LinkCapture& capture_;
    uint8_t frame_[kLinkCaptureFrameSize];
    size_t fill_ = 0;
    bool in_copy_ = false;
    uint8_t flags_ = 0;
    uint64_t frames_ = 0;
    bool failed_ = false;
    std::string notice_;
};

// Returns a connected stream socket, or -1 with error filled. The path plus its NUL must fit
// sun_path, and the socket is closed on every failure after it was created.
int connect_unix(const std::string& path, std::string* error) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof(address.sun_path)) {
        *error = fd < 0 ? strerror(errno) : "socket path too long";
        if (fd >= 0) close(fd);
        return -1;
    }
    // The size check above leaves room for the NUL copied here.
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "cannot connect to " + path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE. EINTR retries, and 0 or
// an error returns false.
bool send_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int link_command_capture(LinkCommandContext& context) {
    const LinkOptions& options = context.options;
    if (options.socket_path.empty()) {
        fprintf(context.err,
                "varo-link: capture needs --link unix:PATH, the socket of varo-sim --link or of varo-link serve\n");
        return kLinkExitUsage;
    }
    // One bit per channel, with every bit set when none is chosen; "--channel 3 --channel 11"
    // gives 0x0808.
    uint16_t mask = 0xFFFF;
    if (!options.capture_channels.empty()) {
        mask = 0;
        for (unsigned channel : options.capture_channels) mask = static_cast<uint16_t>(mask | (1u << channel));
    }
    const bool to_stdout = options.capture_path.empty() || options.capture_path == "-";
    // pcapng is binary, so it is refused on a terminal.
    if (to_stdout && isatty(fileno(context.out))) {
        fprintf(context.err, "varo-link: capture: standard output is a terminal; give -w FILE\n");
        return kLinkExitUsage;
    }
    LinkCapture capture;
    const std::string application = "varo-link capture " + context.revision;
    const bool opened = to_stdout ? capture.open_fd(fileno(context.out), false, "standard output", application,
                                                    options.capture_secrets)
                                  : capture.open(options.capture_path, application, options.capture_secrets);
    if (!opened) {
        fprintf(context.err, "varo-link: capture: %s\n", capture.error().c_str());
        return kLinkExitFailed;
    }
    capture.set_channels(mask);
    // The warning goes to the error stream, so it never mixes into a capture written to standard
    // output.
    if (options.capture_secrets) {
        fprintf(context.err, "varo-link: warning: --capture-secrets: %s holds key bytes, passphrases and signed "
                             "messages in the clear\n",
                to_stdout ? "the capture" : options.capture_path.c_str());
    }
    std::string error;
    const int fd = connect_unix(options.socket_path, &error);
    if (fd < 0) {
        fprintf(context.err, "varo-link: capture: %s\n", error.c_str());
        return kLinkExitFailed;
    }
    std::vector<uint8_t> request;
    // The monitor request is sent once; after it the endpoint only sends, and the loop only reads.
    link_socket_append_monitor_request(request);
    if (!send_all(fd, request)) {
        fprintf(context.err, "varo-link: capture: the endpoint closed the connection\n");
        close(fd);
        return kLinkExitFailed;
    }
    // sa_flags is zero, so poll and recv return EINTR on a signal and the loop sees g_stop.
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    fprintf(context.err, "varo-link: capturing %s\n", options.socket_path.c_str());

    LinkSocketParser parser(true);
    MonitorStream stream(capture);
    int status = kLinkExitOk;
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the g_stop check.
        if (poll(&p, 1, 200) <= 0) continue;
        uint8_t buffer[65536];
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            fprintf(context.err, "varo-link: capture: the endpoint closed the connection\n");
            status = kLinkExitFailed;
            break;
        }
        const bool well_formed = parser.feed(buffer, static_cast<size_t>(got), stream);
        // Checked in this order: a capture write failure, then an endpoint notice, then a parse
        // error. Frames completed before any of them are already in the capture.
        if (stream.failed()) {
            fprintf(context.err, "varo-link: capture: %s\n", capture.error().c_str());
            status = kLinkExitFailed;
            break;
        }
        if (!stream.notice().empty()) {
            fprintf(context.err, "varo-link: %s\n", stream.notice().c_str());
            status = kLinkExitFailed;
            break;
        }
        if (!well_formed) {
            fprintf(context.err, "varo-link: capture: %s from the endpoint\n", parser.error().c_str());
            status = kLinkExitFailed;
            break;
        }
    }
    close(fd);
    // Printed on every way out, including a stop signal, which leaves the status at kLinkExitOk.
    fprintf(context.err, "varo-link: %llu frames captured\n", static_cast<unsigned long long>(stream.frames()));
    return status;
}

}  // namespace

void link_command_add_capture(CLI::App& app, LinkOptions& options) {
    CLI::App* command = link_command_add(
        app, options, "capture",
        "write every frame of the link, both ways, as pcapng (tools/wireshark/varo.lua reads it) until "
        "interrupted; secrets are replaced by zeros",
        link_command_capture);
    command->add_option("-w", options.capture_path, "the file to write (default: standard output)")
        ->type_name("FILE");
    // CLI::Range keeps each channel within 0..11, so the shift fits the 16-bit mask.
    command->add_option("--channel", options.capture_channels, "only frames of these channels (11: meta frames)")
        ->type_name("N")
        ->check(CLI::Range(0u, 11u));
    command->add_flag("--capture-secrets", options.capture_secrets,
                      "keep key bytes, passphrases and signed messages in the capture");
}
