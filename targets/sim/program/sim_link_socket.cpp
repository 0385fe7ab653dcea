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
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <link/link_endpoint_socket.h>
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
    bool monitor = false;
    void on_monitor(uint8_t value) override { monitor = monitor || value == 1; }
    void on_data(const uint8_t* data, size_t size) override {
        steps.push_back(WireStep{false, false, std::vector<uint8_t>(data, data + size)});
    }
    void on_rts(bool asserted) override { steps.push_back(WireStep{true, asserted, {}}); }
};

WireStep frames_step(const std::vector<IntercomFrame>& frames) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(frames.data());
    return WireStep{false, false, std::vector<uint8_t>(bytes, bytes + frames.size() * sizeof(IntercomFrame))};
}

// On standard error, between the firmware's log lines when both go to one file.
void note(const char* text, const char* detail = nullptr) {
    std::string line = std::string("varo-sim: link socket: ") + text;
    if (detail != nullptr) line += std::string(": ") + detail;
    sim_log_note(stderr, line);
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
    listen_fd_ = link_endpoint_listen(path_, "simulator", error);
    if (listen_fd_ < 0) return false;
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
    for (auto& entry : clients_) close(entry.second->fd);
    clients_.clear();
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

void SimLinkSocket::append(Client& client, const uint8_t* data, size_t size) {
    if (client.to_client.size() >= kMaxToClient) {
        client.overflow = true;
        return;
    }
    link_socket_append_data(client.to_client, data, size);
}

void SimLinkSocket::to_monitors(const IntercomFrame& frame, uint8_t flags) {
    for (auto& entry : clients_) {
        Client& client = *entry.second;
        if (!client.monitor || client.to_client.size() >= kMaxToClient) {
            client.overflow = client.overflow || client.monitor;
            continue;
        }
        link_socket_append_monitor_frame(client.to_client, flags, reinterpret_cast<const uint8_t*>(&frame),
                                         sizeof(frame));
    }
}

void SimLinkSocket::join(Client& client) {
    // The client skips presence and handshake; the announcements it missed come first (but
    // not those of channels other clients own), whole frames before the coprocessor's next.
    link_socket_append_synced(client.to_client, tracker_.revision());
    for (const IntercomFrame& frame : host_.join_frames(client.id, tracker_.announced()))
        append(client, reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
    client.joined = true;
    client.first_frame = frames_started_ + 1;
}

void SimLinkSocket::on_byte(uint8_t byte) {
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t offset = tracker_.frame_offset();
        const bool in_frame = tracker_.from_coprocessor(byte);
        // Frames come only after the host's half of the handshake; bytes that merely look
        // like frames before it pass as they come, to the client on the line.
        if (!in_frame || !tracker_.host_done()) {
            for (auto& entry : clients_) {
                Client& client = *entry.second;
                if (!client.line || client.joined) continue;
                const bool was_empty = client.to_client.empty();
                append(client, &byte, 1);
                any = any || was_empty;
            }
        } else {
            if (offset == 0) ++frames_started_;
            if (tracker_.frame_offset() != 0) return;  // the frame goes on as a whole
            // A whole frame: to every client it is for that was there when it began; the rest
            // the host we stand in for reads and drops.
            const IntercomFrame& frame = tracker_.last_frame();
            const IntercomFrameKind kind = intercom_frame_classify(&frame);
            to_monitors(frame, kind == IntercomFrameKindChannel || kind == IntercomFrameKindChannelReady ||
                                       kind == IntercomFrameKindHeartbeat
                                   ? 0
                                   : kLinkSocketMonitorBad);
            any = true;
            for (auto& entry : clients_) {
                Client& client = *entry.second;
                if (!client.line && !client.joined) continue;
                if (frames_started_ < client.first_frame || !host_.for_client(client.id, frame)) continue;
                append(client, reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
                any = true;
            }
            host_.from_coprocessor(frame);
            // Clients that came while the link was syncing join it at this frame boundary.
            for (auto& entry : clients_) {
                Client& client = *entry.second;
                if (client.line || client.joined) continue;
                join(client);
                any = true;
            }
        }
    }
    if (any) wake();
}

void SimLinkSocket::on_rts(bool asserted) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        coprocessor_rts_ = asserted;
        if (clients_.empty()) return;
        for (auto& entry : clients_) link_socket_append_rts(entry.second->to_client, asserted);
    }
    wake();
}

void SimLinkSocket::run() {
    for (;;) {
        std::vector<uint32_t> overflowed;
        std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        std::vector<Client*> polled;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            for (auto& entry : clients_) {
                Client& client = *entry.second;
                if (client.overflow) overflowed.push_back(client.id);
                if (client.sent == client.sending.size()) {
                    client.sending.swap(client.to_client);
                    client.to_client.clear();
                    client.sent = 0;
                }
            }
        }
        for (uint32_t id : overflowed) drop_client(id, "the client does not read; closing the connection");
        const bool hold_off = !clients_.empty() && throttled();
        for (auto& entry : clients_) {
            Client& client = *entry.second;
            fds.push_back(pollfd{client.fd,
                                 static_cast<short>((hold_off ? 0 : POLLIN) |
                                                    (client.sent < client.sending.size() ? POLLOUT : 0)),
                                 0});
            polled.push_back(&client);
        }
        if (poll(fds.data(), fds.size(), hold_off ? kThrottledPollMs : -1) < 0) {
            if (errno == EINTR) continue;
            note("poll failed", strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            uint64_t counter;
            ssize_t got = read(wake_fd_, &counter, sizeof(counter));
            (void)got;
        }
        std::vector<uint32_t> ids;
        for (Client* client : polled) ids.push_back(client->id);
        for (size_t i = 0; i < ids.size(); ++i) {
            const short revents = fds[i + 2].revents;
            if (revents == 0) continue;
            // Reading first takes in what a client sent just before it went away.
            auto found = clients_.find(ids[i]);
            if (found != clients_.end() && (revents & (POLLIN | POLLHUP | POLLERR))) read_client(*found->second);
            found = clients_.find(ids[i]);
            if (found != clients_.end() && (revents & POLLOUT)) write_client(*found->second);
        }
        if (fds[1].revents & POLLIN) accept_client();
    }
}

void SimLinkSocket::accept_client() {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->parser = std::make_unique<LinkSocketParser>();
    const std::string name = link_endpoint_peer_name(fd);
    const char* how = "client connected";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client->id = ++client_number_;
        host_.client_joined(client->id, name);
        // The new client learns the line's state at once.
        link_socket_append_rts(client->to_client, coprocessor_rts_);
        bool line_taken = false;
        for (auto& entry : clients_) line_taken = line_taken || entry.second->line;
        if (tracker_.synced()) {
            join(*client);
            how = "client connected to the synced link";
        } else if (!line_taken && !tracker_.host_done()) {
            client->line = true;
        } else {
            how = "client connected; it joins once the link has synced";
        }
        clients_[client->id] = std::move(client);
    }
    note(how, name.c_str());
}

void SimLinkSocket::read_client(Client& client) {
    uint8_t buffer[65536];
    ssize_t got = recv(client.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        drop_client(client.id, "client disconnected");
        return;
    }
    StepCollector collector;
    const bool well_formed = client.parser->feed(buffer, static_cast<size_t>(got), collector);
    std::vector<WireStep> steps;
    std::vector<std::string> refusals;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (collector.monitor && !client.monitor) {
            // A monitor owns nothing: what it had claimed is free again.
            client.monitor = true;
            host_.client_left(client.id);
            host_.client_joined(client.id, "monitor");
            host_.set_monitor(client.id);
        }
        for (WireStep& step : collector.steps) {
            if (step.is_rts) client.rts = step.level;
            // Before sync only the client on the line reaches it; after, the endpoint keeps the
            // host's RTS asserted and takes only whole frames.
            if (!client.line && !client.joined) continue;
            if (step.is_rts) {
                if (client.line && !tracker_.host_done()) steps.push_back(std::move(step));
                continue;
            }
            std::vector<uint8_t> through;
            for (uint8_t byte : step.data) {
                if (client.line) {
                    const bool was_done = tracker_.host_done();
                    if (!tracker_.from_host(byte)) {
                        through.push_back(byte);
                        // The handshake is done: the host opens every channel before anything else.
                        if (!was_done && tracker_.host_done()) {
                            steps.push_back(WireStep{false, false, std::move(through)});
                            through.clear();
                            steps.push_back(frames_step(host_.announcements()));
                            for (const IntercomFrame& frame : host_.announcements())
                                to_monitors(frame, kLinkSocketMonitorFromHost);
                        }
                        continue;
                    }
                }
                if (!through.empty()) steps.push_back(WireStep{false, false, std::move(through)});
                through.clear();
                client.host_frame.push_back(byte);
                if (client.host_frame.size() < INTERCOM_FRAME_SIZE) continue;
                IntercomFrame frame;
                memcpy(&frame, client.host_frame.data(), sizeof(frame));
                client.host_frame.clear();
                LinkRouter::FromClient result = host_.from_client(client.id, frame);
                if (result.to_coprocessor) {
                    steps.push_back(frames_step({frame}));
                    to_monitors(frame, kLinkSocketMonitorFromHost);
                } else if (result.bad) {
                    to_monitors(frame, kLinkSocketMonitorFromHost | kLinkSocketMonitorBad);
                }
                for (const IntercomFrame& reply : result.replies)
                    append(client, reinterpret_cast<const uint8_t*>(&reply), sizeof(reply));
                if (!result.refusal.empty()) {
                    link_socket_append_notice(client.to_client, result.refusal);
                    refusals.push_back(result.refusal);
                }
            }
            if (!through.empty()) steps.push_back(WireStep{false, false, std::move(through)});
        }
    }
    for (const std::string& refusal : refusals) note("refused a client", refusal.c_str());
    if (!steps.empty()) {
        size_t bytes = 0;
        for (const WireStep& step : steps) bytes += step.data.size();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            in_flight_ += bytes;
        }
        wire_.post([this, bytes, steps = std::move(steps)] {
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
        std::string why = client.parser->error() + " from the client; closing the connection";
        drop_client(client.id, why.c_str());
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

void SimLinkSocket::write_client(Client& client) {
    while (client.sent < client.sending.size()) {
        ssize_t sent = send(client.fd, client.sending.data() + client.sent, client.sending.size() - client.sent,
                            MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            drop_client(client.id, "client disconnected");
            return;
        }
        client.sent += static_cast<size_t>(sent);
    }
}

void SimLinkSocket::drop_client(uint32_t id, const char* why) {
    std::unique_ptr<Client> client;
    bool keep_link = false;
    std::vector<IntercomFrame> in_its_place;
    uint32_t promoted = 0;
    bool promoted_rts = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = clients_.find(id);
        if (found == clients_.end()) return;
        client = std::move(found->second);
        clients_.erase(found);
        keep_link = tracker_.host_done();
        // Its channels are free again; a shell it left running is disconnected.
        in_its_place = host_.client_left(id);
        if (!keep_link) in_its_place.clear();
        for (const IntercomFrame& frame : in_its_place) to_monitors(frame, kLinkSocketMonitorFromHost);
        if (client->line && !keep_link) {
            // The line is free before sync: the longest waiting client takes it, with its RTS.
            for (auto& entry : clients_) {
                Client& waiting = *entry.second;
                if (waiting.joined || waiting.monitor) continue;
                waiting.line = true;
                promoted = waiting.id;
                promoted_rts = waiting.rts;
                break;
            }
        }
    }
    note(why);
    close(client->fd);
    if (!client->host_frame.empty()) {
        std::string count = std::to_string(client->host_frame.size()) + " bytes";
        note("dropped an unfinished frame from the client", count.c_str());
    }
    // Before sync a gone line client is a silent host. After it, silence would end the link
    // for the rest of the run, so the endpoint stays ready and drops what nobody takes.
    if (!client->line && !keep_link) return;  // a client that waited for sync
    if (promoted != 0) {
        note("a waiting client takes the line", std::to_string(promoted).c_str());
        wire_.post([this, promoted_rts] { wire_.set_far_rts(promoted_rts); });
        return;
    }
    if (client->line && keep_link) note("keeping the link up for the next client");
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
