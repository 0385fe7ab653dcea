// varo-sim's end of the link socket. The I/O thread accepts, reads and writes; what a client
// sends reaches the wire as posted batches, in stream order, on the simulated timeline.
#include "sim_link_socket.h"

#include <errno.h>
#include <link_socket_protocol.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <version/version.h>
#include <chip/sim_log.h>

namespace {

// A client that stops reading while the coprocessor talks would let this grow without end.
constexpr size_t kMaxToClient = 4u << 20;
// Bytes towards the coprocessor held here and on the wire before the client is held off.
constexpr size_t kMaxToCoprocessor = 64u << 10;
// While held off, how often the wire is asked whether it has drained.
constexpr int kThrottledPollMs = 2;

// One step of what a client sent, applied in order on the simulated timeline.
struct WireStep {
    bool is_rts;
    bool level;
    std::vector<uint8_t> data;
};

class StepCollector : public LinkSocketSink {
   public:
    std::vector<WireStep> steps;
    void on_data(const uint8_t* data, size_t size) override {
        steps.push_back(WireStep{false, false, std::vector<uint8_t>(data, data + size)});
    }
    void on_rts(bool asserted) override { steps.push_back(WireStep{true, asserted, {}}); }
};

WireStep frames_step(const std::vector<IntercomFrame>& frames) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(frames.data());
    return WireStep{false, false, std::vector<uint8_t>(bytes, bytes + frames.size() * sizeof(IntercomFrame))};
}

// Handshake bytes pass as they come; after the handshake, data goes out only in whole frames,
// as the host the endpoint stands in for lets them.
std::vector<WireStep> frame_host_data(std::vector<WireStep> steps, SimLinkTracker& tracker,
                                      SimLinkStandInHost& host, std::vector<uint8_t>& host_frame) {
    std::vector<WireStep> out;
    for (WireStep& step : steps) {
        if (step.is_rts) {
            out.push_back(std::move(step));
            continue;
        }
        std::vector<uint8_t> through;
        for (uint8_t byte : step.data) {
            const bool was_done = tracker.host_done();
            if (!tracker.from_host(byte)) {
                through.push_back(byte);
                // The handshake is done: the host opens every channel before anything else.
                if (!was_done && tracker.host_done()) {
                    out.push_back(WireStep{false, false, std::move(through)});
                    through.clear();
                    out.push_back(frames_step(host.announcements()));
                }
                continue;
            }
            if (!through.empty()) out.push_back(WireStep{false, false, std::move(through)});
            through.clear();
            host_frame.push_back(byte);
            if (host_frame.size() == INTERCOM_FRAME_SIZE) {
                IntercomFrame frame;
                memcpy(&frame, host_frame.data(), sizeof(frame));
                if (host.from_client(frame)) out.push_back(WireStep{false, false, std::move(host_frame)});
                host_frame.clear();
            }
        }
        if (!through.empty()) out.push_back(WireStep{false, false, std::move(through)});
    }
    return out;
}

// On standard error, between the firmware's log lines when both go to one file.
void note(const char* text, const char* detail = nullptr) {
    std::string line = std::string("varo-sim: link socket: ") + text;
    if (detail != nullptr) line += std::string(": ") + detail;
    sim_log_note(stderr, line);
}

bool fill_address(const std::string& path, sockaddr_un* address, std::string* error) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address->sun_path)) {
        *error = "socket path must be 1 to " + std::to_string(sizeof(address->sun_path) - 1) +
                 " bytes long: " + path;
        return false;
    }
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file left by a simulator that was killed is replaced; a live one is not.
bool clear_stale_path(const std::string& path, const sockaddr_un& address, std::string* error) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return true;
    if (!S_ISSOCK(info.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    if (live) {
        *error = path + " is served by another running simulator";
        return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove stale " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

SimLinkSocket::SimLinkSocket(std::string path, Wire wire)
    : SimLinkSocket(std::move(path), std::move(wire), version_get_githash(nullptr)) {}

SimLinkSocket::SimLinkSocket(std::string path, Wire wire, std::string revision)
    : path_(std::move(path)), wire_(std::move(wire)), tracker_(std::move(revision)) {}

SimLinkSocket::~SimLinkSocket() {
    stop();
}

bool SimLinkSocket::start(std::string* error) {
    sockaddr_un address;
    if (!fill_address(path_, &address, error) || !clear_stale_path(path_, address, error))
        return false;
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listen_fd_, 4) != 0) {
        *error = "cannot listen on " + path_ + ": " + strerror(errno);
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        *error = std::string("eventfd: ") + strerror(errno);
        close(listen_fd_);
        listen_fd_ = -1;
        unlink(path_.c_str());
        return false;
    }
    // Until a client says otherwise, the host is silent: RTS off.
    wire_.post([this] {
        bool rts = wire_.coprocessor_rts();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            coprocessor_rts_ = rts;
        }
        wire_.set_far_rts(false);
        wire_.attach(this);
    });
    thread_ = std::thread(&SimLinkSocket::run, this);
    return true;
}

void SimLinkSocket::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
    }
    if (client_fd_ >= 0) close(client_fd_);
    client_fd_ = -1;
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
    }
    listen_fd_ = -1;
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
}

void SimLinkSocket::wake() {
    uint64_t one = 1;
    ssize_t written = write(wake_fd_, &one, sizeof(one));
    (void)written;  // a full counter already wakes the thread
}

void SimLinkSocket::on_byte(uint8_t byte) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t offset = tracker_.frame_offset();
        const bool in_frame = tracker_.from_coprocessor(byte);
        const uint8_t* out = &byte;
        size_t out_size = 1;
        // Frames come only after the host's half of the handshake; bytes that merely look
        // like frames before it pass as they come.
        if (in_frame && tracker_.host_done()) {
            if (offset == 0) frame_client_ = client_connected_ ? client_number_ : 0;
            if (tracker_.frame_offset() != 0) return;  // the frame goes on as a whole
            // A whole frame: the client it started with gets it if it is for that client;
            // the rest the host we stand in for reads and drops.
            const IntercomFrame& frame = tracker_.last_frame();
            const bool for_client = client_connected_ && frame_client_ == client_number_;
            if (!host_.from_coprocessor(frame, for_client)) return;
            out = reinterpret_cast<const uint8_t*>(&frame);
            out_size = sizeof(frame);
        } else if (!client_connected_) {
            return;  // nobody on the line: the byte is lost, as on a cable
        }
        if (to_client_.size() >= kMaxToClient) {
            client_overflow_ = true;
        } else {
            bool was_empty = to_client_.empty();
            link_socket_append_data(to_client_, out, out_size);
            if (!was_empty) return;  // the I/O thread is already on its way
        }
    }
    wake();
}

void SimLinkSocket::on_rts(bool asserted) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        coprocessor_rts_ = asserted;
        if (!client_connected_) return;
        link_socket_append_rts(to_client_, asserted);
    }
    wake();
}

void SimLinkSocket::run() {
    LinkSocketParser parser;
    for (;;) {
        bool overflow;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            overflow = client_overflow_;
            if (sent_ == sending_.size()) {
                sending_.swap(to_client_);
                to_client_.clear();
                sent_ = 0;
            }
        }
        if (overflow) drop_client("the client does not read; closing the connection");
        pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client_fd_, 0, 0}};
        nfds_t count = 2;
        int timeout_ms = -1;
        if (client_fd_ >= 0) {
            bool hold_off = throttled();
            if (hold_off) timeout_ms = kThrottledPollMs;
            fds[2].events = static_cast<short>((hold_off ? 0 : POLLIN) |
                                               (sent_ < sending_.size() ? POLLOUT : 0));
            count = 3;
        }
        if (poll(fds, count, timeout_ms) < 0) {
            if (errno == EINTR) continue;
            note("poll failed", strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            uint64_t counter;
            ssize_t got = read(wake_fd_, &counter, sizeof(counter));
            (void)got;
        }
        if (count == 3 && fds[2].revents != 0) {
            // Reading first takes in what a client sent just before it went away.
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) read_client(parser);
            if (client_fd_ >= 0 && (fds[2].revents & POLLOUT)) write_client();
        }
        if (fds[1].revents & POLLIN) accept_client(parser);
    }
}

void SimLinkSocket::accept_client(LinkSocketParser& parser) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (client_fd_ >= 0) {
        note("a client is already connected; refusing another");
        close(fd);
        return;
    }
    client_fd_ = fd;
    parser = LinkSocketParser();
    sending_.clear();
    sent_ = 0;
    host_frame_.clear();
    bool joined = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client_connected_ = true;
        client_overflow_ = false;
        to_client_.clear();
        // The new client learns the line's state at once.
        link_socket_append_rts(to_client_, coprocessor_rts_);
        joined = tracker_.synced();
        ++client_number_;
        host_.client_joined();
        if (joined) {
            // The client skips presence and handshake; the announcements it missed come
            // first, whole frames before the coprocessor's next one.
            link_socket_append_synced(to_client_, tracker_.revision());
            for (uint8_t channel_id : tracker_.announced()) {
                const IntercomFrame frame = sim_link_channel_ready_frame(channel_id);
                link_socket_append_data(to_client_, reinterpret_cast<const uint8_t*>(&frame),
                                        sizeof(frame));
            }
            for (const IntercomFrame& frame : tracker_.sl_info_frames()) {
                link_socket_append_data(to_client_, reinterpret_cast<const uint8_t*>(&frame),
                                        sizeof(frame));
            }
        }
    }
    note(joined ? "client connected to the synced link" : "client connected");
}

void SimLinkSocket::read_client(LinkSocketParser& parser) {
    uint8_t buffer[65536];
    ssize_t got = recv(client_fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        drop_client("client disconnected");
        return;
    }
    StepCollector collector;
    bool well_formed = parser.feed(buffer, static_cast<size_t>(got), collector);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collector.steps = frame_host_data(std::move(collector.steps), tracker_, host_, host_frame_);
        for (const IntercomFrame& frame : host_.take_replies()) {
            link_socket_append_data(to_client_, reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
        }
    }
    if (!collector.steps.empty()) {
        size_t bytes = 0;
        for (const WireStep& step : collector.steps) bytes += step.data.size();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            in_flight_ += bytes;
        }
        wire_.post([this, bytes, steps = std::move(collector.steps)] {
            for (const WireStep& step : steps) {
                if (step.is_rts) {
                    wire_.set_far_rts(step.level);
                } else {
                    wire_.send(step.data.data(), step.data.size());
                }
            }
            size_t pending = wire_.pending_to_coprocessor();
            std::lock_guard<std::mutex> lock(mutex_);
            in_flight_ -= bytes;
            wire_pending_ = pending;
        });
    }
    if (!well_formed) {
        std::string why = parser.error() + " from the client; closing the connection";
        drop_client(why.c_str());
    }
}

bool SimLinkSocket::throttled() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (in_flight_ + wire_pending_ < kMaxToCoprocessor) return false;
        if (pending_query_posted_) return true;
        pending_query_posted_ = true;
    }
    // Only the timeline may look at the wire; the answer is seen on a later round.
    wire_.post([this] {
        size_t pending = wire_.pending_to_coprocessor();
        std::lock_guard<std::mutex> lock(mutex_);
        wire_pending_ = pending;
        pending_query_posted_ = false;
    });
    return true;
}

void SimLinkSocket::write_client() {
    while (sent_ < sending_.size()) {
        ssize_t sent = send(client_fd_, sending_.data() + sent_, sending_.size() - sent_,
                            MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            drop_client("client disconnected");
            return;
        }
        sent_ += static_cast<size_t>(sent);
    }
}

void SimLinkSocket::drop_client(const char* why) {
    if (client_fd_ < 0) return;
    note(why);
    close(client_fd_);
    client_fd_ = -1;
    sending_.clear();
    sent_ = 0;
    if (!host_frame_.empty()) {
        std::string count = std::to_string(host_frame_.size()) + " bytes";
        note("dropped an unfinished frame from the client", count.c_str());
        host_frame_.clear();
    }
    bool keep_link = false;
    std::vector<IntercomFrame> in_its_place;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client_connected_ = false;
        client_overflow_ = false;
        to_client_.clear();
        keep_link = tracker_.host_done();
        if (keep_link) in_its_place = host_.client_left();
    }
    // Before sync a gone host is a silent host. After it, silence would end the link for the
    // rest of the run, so the endpoint stays ready and drops what the coprocessor sends.
    if (keep_link) note("keeping the link up for the next client");
    if (!in_its_place.empty()) note("the client left its shell running; disconnecting it");
    const size_t bytes = in_its_place.size() * sizeof(IntercomFrame);
    if (bytes != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_ += bytes;
    }
    wire_.post([this, keep_link, bytes, frames = std::move(in_its_place)] {
        wire_.set_far_rts(keep_link);
        if (bytes == 0) return;
        wire_.send(reinterpret_cast<const uint8_t*>(frames.data()), bytes);
        size_t pending = wire_.pending_to_coprocessor();
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_ -= bytes;
        wire_pending_ = pending;
    });
}
