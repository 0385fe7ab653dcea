// varo-sim's end of the link socket (docs/link-socket.md): listens on a Unix socket path and
// joins host tools to the far end of the simulated wire. Before the link has synced, one
// client is on the line and runs the handshake; once it has, the endpoint stays the host and
// any number of clients share the link, each on the channels it owns. A host thread of its
// own does the socket I/O; it reaches the wire only through posted calls, which run on the
// simulated timeline, as do on_byte and on_rts.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <chip/sim_wire.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <link/link_router.h>
#include "sim_link_socket_tracker.h"

class LinkSocketParser;

class SimLinkSocket : public SimWireFarEnd {
   public:
    // How the endpoint reaches the simulation. post() may be called from any thread and runs
    // its function on the simulated timeline; the others are called only from there.
    struct Wire {
        std::function<void(std::function<void()>)> post;
        std::function<void(SimWireFarEnd*)> attach;
        std::function<void(const uint8_t*, size_t)> send;
        std::function<void(bool)> set_far_rts;
        std::function<bool()> coprocessor_rts;
        std::function<size_t()> pending_to_coprocessor;
    };

    // `revision` is the coprocessor's handshake string; by default this build's.
    SimLinkSocket(std::string path, Wire wire);
    SimLinkSocket(std::string path, Wire wire, std::string revision);
    ~SimLinkSocket() override;
    SimLinkSocket(const SimLinkSocket&) = delete;
    SimLinkSocket& operator=(const SimLinkSocket&) = delete;

    // Binds the path (replacing a stale socket left by a killed simulator, never a live one
    // or another kind of file), attaches to the wire and starts the I/O thread.
    bool start(std::string* error);
    // Ends the I/O thread and removes the socket. The wire keeps pointing here: call it only
    // once the simulation no longer runs.
    void stop();

    void on_byte(uint8_t byte) override;
    void on_rts(bool asserted) override;

   private:
    struct Client {
        uint32_t id = 0;
        int fd = -1;
        // I/O thread only.
        std::unique_ptr<LinkSocketParser> parser;
        std::vector<uint8_t> sending;
        size_t sent = 0;  // of sending
        // Once the host has answered the handshake, a client's bytes reach the coprocessor in
        // whole frames only, so that one gone in the middle of a frame cannot break the link.
        std::vector<uint8_t> host_frame;
        // Under the lock.
        std::vector<uint8_t> to_client;
        bool overflow = false;
        bool line = false;    // the client on the line before sync: its bytes pass as they are
        bool joined = false;  // told that the link is synced; gets whole frames
        bool monitor = false; // gets a copy of every frame instead
        bool rts = false;     // its last RTS, for a waiting client that takes the line
        // The first of the coprocessor's frames (by number) that it gets: none already under way.
        uint64_t first_frame = 0;
    };

    void run();
    void accept_client();
    void read_client(Client& client);
    void write_client(Client& client);
    void drop_client(uint32_t id, const char* why);
    void join(Client& client);
    void append(Client& client, const uint8_t* data, size_t size);
    // A copy of a frame for every monitor; under the lock.
    void to_monitors(const IntercomFrame& frame, uint8_t flags);
    void wake();
    bool throttled();

    const std::string path_;
    const Wire wire_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;

    // Shared between the simulated timeline and the I/O thread; the I/O thread alone adds and
    // removes clients, under the lock.
    std::mutex mutex_;
    bool stopping_ = false;
    bool coprocessor_rts_ = false;
    std::map<uint32_t, std::unique_ptr<Client>> clients_;
    SimLinkTracker tracker_;
    LinkRouter host_;
    uint32_t client_number_ = 0;
    uint64_t frames_started_ = 0;  // the coprocessor's frames begun since sync
    // Towards the coprocessor: posted and not yet on the wire, and waiting on the wire. No
    // client is read while these are too many (its socket then fills and it blocks), so a
    // client that floods a coprocessor that is not receiving costs no memory.
    size_t in_flight_ = 0;
    size_t wire_pending_ = 0;
    bool pending_query_posted_ = false;
};

// The endpoint's view of the real simulation (sim_post_external and the sim_wire_* calls).
SimLinkSocket::Wire sim_link_socket_simulated_wire();
