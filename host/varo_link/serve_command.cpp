// varo-link serve: owns the link to a board, QEMU or any plain byte stream to USART0, runs
// the handshake and the heartbeats as the one host, and serves the simulator's link socket
// protocol on --listen unix:PATH, so that several host tools share the link as they share
// varo-sim's. The routing among clients is LinkRouter's, as in the simulator. One thread.
#include <capture/link_capture.h>
#include <errno.h>
#include <link/link_endpoint_socket.h>
#include <link/link_router.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <memory>

#include "link_command.h"
#include "link_session.h"
#include "link_socket_protocol.h"

namespace {

// A client that stops reading while the coprocessor talks would let this grow without end.
constexpr size_t kMaxToClient = 4u << 20;
// Bytes queued towards the coprocessor before clients are no longer read.
constexpr size_t kMaxToCoprocessor = 64u << 10;
// poll() waits at most this long, so the session is stepped at least this often even when no
// descriptor is ready.
constexpr int kPollMs = 20;

// Set only by the signal handler; run() checks it at the top of each round.
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

void note(const std::string& text) {
    fprintf(stderr, "varo-link serve: %s\n", text.c_str());
    fflush(stderr);
}

using Tap = std::function<void(const uint8_t* data, size_t size, bool from_host)>;

// Shows each chunk of the coprocessor's bytes to the tap before passing it on; the other callbacks
// pass through unchanged.
class TapInput : public LinkPortInput {
   public:
    TapInput(LinkPortInput& inner, const Tap& tap) : inner_(inner), tap_(tap) {}
    void on_bytes(const uint8_t* data, size_t size) override {
        tap_(data, size, false);
        inner_.on_bytes(data, size);
    }
    void on_cts(bool asserted) override { inner_.on_cts(asserted); }
    void on_link_synced(const std::string& revision) override { inner_.on_link_synced(revision); }
    void on_refused(const std::string& why) override { inner_.on_refused(why); }

   private:
    LinkPortInput& inner_;
    // A reference to the TappedPort's tap, which stays valid because a TapInput lives only for one
    // service() call.
    const Tap& tap_;
};

// The real port, with both byte streams shown to the monitors' framer.
class TappedPort : public LinkPort {
   public:
    TappedPort(LinkPort& inner, Tap tap) : inner_(inner), tap_(std::move(tap)) {}
    void write(const uint8_t* data, size_t size) override {
        // Bytes written while the port is closed are not shown to the framer.
        if (inner_.is_open()) tap_(data, size, true);
        inner_.write(data, size);
    }
    void set_rts(bool asserted) override { inner_.set_rts(asserted); }
    const std::string& name() const override { return inner_.name(); }
    bool open(std::string* error) override { return inner_.open(error); }
    bool open_failure_is_final() const override { return inner_.open_failure_is_final(); }
    void close() override { inner_.close(); }
    bool is_open() const override { return inner_.is_open(); }
    int fd() const override { return inner_.fd(); }
    short poll_events() const override { return inner_.poll_events(); }
    bool service(short revents, LinkPortInput& input, std::string* error) override {
        // Wrapped for each call, so the caller's input receives every callback.
        TapInput tapped(input, tap_);
        return inner_.service(revents, tapped, error);
    }

   private:
    LinkPort& inner_;
    Tap tap_;
};

// Collects what the parser found in one recv() call. Once any monitor step carries value 1,
// monitor stays true.
struct ClientSteps : LinkSocketSink {
    std::vector<uint8_t> data;
    bool monitor = false;
    void on_data(const uint8_t* bytes, size_t size) override { data.insert(data.end(), bytes, bytes + size); }
    void on_rts(bool) override {}  // the server keeps the host's RTS itself
    void on_monitor(uint8_t value) override { monitor = monitor || value == 1; }
};

class LinkServer {
   public:
    LinkServer(LinkCommandContext& context, int listen_fd)
        : context_(context),
          listen_fd_(listen_fd),
          port_(context.port, [this](const uint8_t* data, size_t size, bool from_host) { tap(data, size, from_host); }),
          session_(port_, context.revision) {
        // framer_ must exist before any byte is tapped.
        reset_framer();
        HostLink& link = session_.link();
        // As a host MCU does: every channel open, whoever uses it later.
        for (uint8_t channel_id = 0; channel_id < IntercomChannelIdMax; ++channel_id)
            link.open_channel(channel_id, nullptr);
        // The observer gets a channel and a payload; the frame is rebuilt whole so that it can be
        // routed to clients as a full frame.
        link.set_frame_observer([this](uint8_t channel_id, const uint8_t* data, size_t size) {
            IntercomFrame frame{};
            intercom_build_frame(&frame, channel_id, data, size);
            from_coprocessor(frame);
        });
    }

    ~LinkServer() {
        for (auto& entry : clients_) close(entry.second->fd);
    }

    void run() {
        while (!g_stop) {
            // The listening socket is at index 0 and the clients follow in the order of ids, so a
            // client's entry is fds[i + 1]; the port, when open, comes last.
            std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
            std::vector<uint32_t> ids;
            // While this many bytes wait to go to the coprocessor, clients are not polled for
            // input, so their sockets fill and they slow down.
            const bool hold_off = session_.link().pending_tx_bytes() >= kMaxToCoprocessor;
            for (auto& entry : clients_) {
                Client& client = *entry.second;
                const bool writing = client.sent < client.out.size();
                fds.push_back(pollfd{client.fd, static_cast<short>((hold_off ? 0 : POLLIN) | (writing ? POLLOUT : 0)), 0});
                ids.push_back(client.id);
            }
            if (port_.is_open()) fds.push_back(pollfd{port_.fd(), port_.poll_events(), 0});
            // An EINTR from a stop signal falls through, and the flag is checked before the next
            // round.
            if (poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) {
                note(std::string("poll failed: ") + strerror(errno));
                return;
            }
            // Handled by id, because read_client() and write_client() may drop a client during
            // this loop.
            for (size_t i = 0; i < ids.size(); ++i) {
                const short revents = fds[i + 1].revents;
                if (revents & (POLLIN | POLLHUP | POLLERR)) read_client(ids[i]);
                if (revents & POLLOUT) write_client(ids[i]);
            }
            // Accepted after the clients are handled, because the new client has no entry in this
            // round's fds.
            if (fds[0].revents & POLLIN) accept_client();
            for (const LinkEvent& event : session_.step(0)) on_event(event);
            std::vector<uint32_t> overflowed;
            for (auto& entry : clients_) {
                // out.size() - sent is the unsent part; a client holding more than 4 MiB is
                // dropped.
                if (entry.second->out.size() - entry.second->sent > kMaxToClient) overflowed.push_back(entry.first);
            }
            // Collected first, because drop_client() erases from clients_.
            for (uint32_t id : overflowed) drop_client(id, "the client does not read; closing the connection");
            for (auto& entry : clients_) write_client(entry.first);
        }
    }

   private:
    struct Client {
        uint32_t id = 0;
        int fd = -1;
        std::string name;
        LinkSocketParser parser;
        std::vector<uint8_t> out;
        size_t sent = 0;
        // Bytes of the frame under way, kept across recv() calls until INTERCOM_FRAME_SIZE have
        // arrived.
        std::vector<uint8_t> frame;  // a frame from the client under way
        bool joined = false;
        bool monitor = false;
    };

    void reset_framer() {
        // A new framer for each link, so bytes left over from an earlier connection cannot shift
        // its frame boundaries.
        framer_ = std::make_unique<LinkStreamFramer>(context_.revision, [this](const uint8_t* frame, bool from_host) {
            const IntercomFrameKind kind = intercom_frame_classify(reinterpret_cast<const IntercomFrame*>(frame));
            // Channel, channel-ready and heartbeat frames are good; any other kind goes to the
            // monitors flagged bad.
            const bool good = kind == IntercomFrameKindChannel || kind == IntercomFrameKindChannelReady ||
                              kind == IntercomFrameKindHeartbeat;
            to_monitors(frame, static_cast<uint8_t>((from_host ? kLinkSocketMonitorFromHost : 0) |
                                                    (good ? 0 : kLinkSocketMonitorBad)));
        });
    }

    void tap(const uint8_t* data, size_t size, bool from_host) {
        if (from_host) {
            framer_->from_host(data, size);
        } else {
            framer_->from_coprocessor(data, size);
        }
    }

    void to_monitors(const uint8_t* frame, uint8_t flags) {
        for (auto& entry : clients_) {
            // Only monitors receive raw frames, each with its direction and bad flags.
            if (entry.second->monitor) link_socket_append_monitor_frame(entry.second->out, flags, frame, INTERCOM_FRAME_SIZE);
        }
    }

    void on_event(const LinkEvent& event) {
        switch (event.kind) {
            case LinkEventKind::Connected:
                // The stream starts over with a new connection, so partial frames are discarded.
                reset_framer();
                note(link_event_describe(event));
                break;
            case LinkEventKind::Synced:
                note(link_event_describe(event));
                // Clients that connected before the sync join now; monitors never join.
                for (auto& entry : clients_) {
                    if (!entry.second->joined && !entry.second->monitor) join(*entry.second);
                }
                break;
            case LinkEventKind::Lost: {
                note(link_event_describe(event));
                reset_framer();
                // The clients' view of the link (its announcements, their shells) is gone
                // with it; they connect again and join the next sync.
                std::vector<uint32_t> joined;
                for (auto& entry : clients_) {
                    if (entry.second->joined) joined.push_back(entry.first);
                }
                for (uint32_t id : joined) drop_client(id, "the link was lost; closing the client's connection");
                break;
            }
            case LinkEventKind::ConnectFailed:
            case LinkEventKind::SyncFailed:
            case LinkEventKind::Fault:
            case LinkEventKind::Recovered:
            case LinkEventKind::StillWaiting:
            case LinkEventKind::Refused:
                note(link_event_describe(event));
                break;
            default:
                break;
        }
    }

    void join(Client& client) {
        // The synced notice comes first, then the router's join frames for the announced channels.
        // Only after that does joined let coprocessor frames through to this client.
        link_socket_append_synced(client.out, session_.link().revision());
        for (const IntercomFrame& frame : router_.join_frames(client.id, session_.link().announced_channels()))
            link_socket_append_data(client.out, reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
        client.joined = true;
    }

    void accept_client() {
        // Non-blocking, so the recv() and send() calls on the client never stall the single
        // thread.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto client = std::make_unique<Client>();
        client->id = ++client_number_;
        client->fd = fd;
        client->parser = LinkSocketParser();
        client->name = link_endpoint_peer_name(fd);
        router_.client_joined(client->id, client->name);
        // The host's end holds the coprocessor's flow control itself: to clients it is ready.
        link_socket_append_rts(client->out, true);
        const bool synced = session_.synced();
        // A client that connects after the sync joins at once; otherwise it waits for the Synced
        // event.
        if (synced) join(*client);
        note(std::string(synced ? "client connected to the synced link: " : "client connected; it joins once the link has synced: ") +
             client->name);
        clients_[client->id] = std::move(client);
    }

    void read_client(uint32_t id) {
        auto found = clients_.find(id);
        if (found == clients_.end()) return;
        Client& client = *found->second;
        uint8_t buffer[65536];
        ssize_t got = recv(client.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // No data for now; a return of 0 means the peer has closed, and that drops the client
        // below.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got <= 0) {
            drop_client(id, "client disconnected");
            return;
        }
        ClientSteps steps;
        // false marks a malformed stream, but the steps parsed before the error are still applied
        // before the client is dropped.
        const bool well_formed = client.parser.feed(buffer, static_cast<size_t>(got), steps);
        if (steps.monitor && !client.monitor) {
            // A monitor owns nothing: what it had claimed is free again.
            client.monitor = true;
            // Leaving and joining again as a monitor releases everything the client had claimed.
            router_.client_left(client.id);
            router_.client_joined(client.id, "monitor");
            router_.set_monitor(client.id);
            note("a client is a monitor: " + client.name);
        }
        // Data from a client that has neither joined nor become a monitor is discarded.
        if (client.joined || client.monitor) {
            for (uint8_t byte : steps.data) {
                client.frame.push_back(byte);
                if (client.frame.size() < INTERCOM_FRAME_SIZE) continue;
                IntercomFrame frame;
                memcpy(&frame, client.frame.data(), sizeof(frame));
                client.frame.clear();
                from_client(client, frame);
            }
        }
        // Checked last, so the frames that arrived before the error have already been routed.
        if (!well_formed) drop_client(id, client.parser.error() + " from the client; closing the connection");
    }

    void from_client(Client& client, const IntercomFrame& frame) {
        LinkRouter::FromClient result = router_.from_client(client.id, frame);
        if (result.to_coprocessor) send(frame);
        // A frame the router calls bad is shown to the monitors as coming from the host and bad.
        if (result.bad) to_monitors(reinterpret_cast<const uint8_t*>(&frame), kLinkSocketMonitorFromHost | kLinkSocketMonitorBad);
        for (const IntercomFrame& reply : result.replies)
            link_socket_append_data(client.out, reinterpret_cast<const uint8_t*>(&reply), sizeof(reply));
        if (!result.refusal.empty()) {
            link_socket_append_notice(client.out, result.refusal);
            note("refused a client: " + result.refusal);
        }
    }

    // A client's frame, framed again by the link (the same bytes up to its payload's end).
    void send(const IntercomFrame& frame) {
        // Only the payload's length is sent; the link rebuilds the frame around it.
        const uint16_t size = intercom_frame_get_data_size(&frame);
        if (size == 0) return;  // nothing a service acts on; the link frames no empty payload
        session_.link().send(frame.channel_id, frame.data, size);
    }

    void from_coprocessor(const IntercomFrame& frame) {
        for (auto& entry : clients_) {
            Client& client = *entry.second;
            // A client gets a frame only after it has joined, and only if the router assigns it to
            // that client.
            if (!client.joined || !router_.for_client(client.id, frame)) continue;
            link_socket_append_data(client.out, reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
        }
        // The router sees every frame after it has been handed out.
        router_.from_coprocessor(frame);
    }

    void write_client(uint32_t id) {
        auto found = clients_.find(id);
        if (found == clients_.end()) return;
        Client& client = *found->second;
        // A partial send keeps the sent count, and writing in run() asks for POLLOUT until the
        // rest goes out.
        while (client.sent < client.out.size()) {
            ssize_t sent = ::send(client.fd, client.out.data() + client.sent, client.out.size() - client.sent,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EINTR) return;
                drop_client(id, "client disconnected");
                return;
            }
            client.sent += static_cast<size_t>(sent);
        }
        // The buffer is reset only after it has been sent completely.
        client.out.clear();
        client.sent = 0;
    }

    void drop_client(uint32_t id, const std::string& why) {
        auto found = clients_.find(id);
        if (found == clients_.end()) return;
        // Taken out of the map first, so later lookups by this id find nothing while it is being
        // closed.
        std::unique_ptr<Client> client = std::move(found->second);
        clients_.erase(found);
        note(why + ": " + client->name);
        close(client->fd);
        if (!client->frame.empty())
            note("dropped an unfinished frame from the client: " + std::to_string(client->frame.size()) + " bytes");
        // Its channels are free again; a shell it left running is disconnected.
        std::vector<IntercomFrame> in_its_place = router_.client_left(id);
        // Frames that take the place of the client's shell are sent only on a synced link.
        if (!in_its_place.empty() && session_.synced()) {
            note("the client left its shell running; disconnecting it");
            for (const IntercomFrame& frame : in_its_place) send(frame);
        }
    }

    LinkCommandContext& context_;
    const int listen_fd_;
    TappedPort port_;
    LinkSession session_;
    LinkRouter router_;
    std::unique_ptr<LinkStreamFramer> framer_;
    std::map<uint32_t, std::unique_ptr<Client>> clients_;
    uint32_t client_number_ = 0;
};

int link_command_serve(LinkCommandContext& context) {
    const std::string& listen = context.options.listen;
    // The value must start with "unix:" and have a path after it, so "unix:" alone is refused.
    if (listen.rfind("unix:", 0) != 0 || listen.size() == 5) {
        fprintf(context.err, "varo-link: serve: give --listen unix:PATH, not `%s`\n", listen.c_str());
        return kLinkExitUsage;
    }
    const std::string path = listen.substr(5);
    std::string error;
    const int listen_fd = link_endpoint_listen(path, "link server", &error);
    if (listen_fd < 0) {
        fprintf(context.err, "varo-link: serve: %s\n", error.c_str());
        return kLinkExitFailed;
    }
    // sa_flags is zero, so there is no SA_RESTART and a signal interrupts poll() with EINTR,
    // letting run() see the flag.
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    note("serving " + context.port.name() + " on unix:" + path);
    {
        // Scoped, so the server closes its client sockets before the listening socket is closed
        // and its path unlinked.
        LinkServer server(context, listen_fd);
        server.run();
    }
    close(listen_fd);
    unlink(path.c_str());
    note("stopped");
    return kLinkExitOk;
}

}  // namespace

void link_command_add_serve(CLI::App& app, LinkOptions& options) {
    CLI::App* command = link_command_add(
        app, options, "serve",
        "own the link (--port, or --link tcp:HOST:PORT | raw-unix:PATH) and share it among host tools on "
        "--listen unix:PATH, which every command reaches as it reaches varo-sim (--link unix:PATH)",
        link_command_serve);
    // required(), so serve never runs without a listen address; link_command_serve() checks its
    // form.
    command->add_option("--listen", options.listen, "where host tools connect")
        ->type_name("unix:PATH")
        ->required();
}
