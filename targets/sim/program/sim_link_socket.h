// varo-sim's end of the link socket (docs/link-socket.md): listens on a Unix socket path and
// joins one host tool at a time to the far end of the simulated wire. A host thread of its
// own does the socket I/O; it reaches the wire only through posted calls, which run on the
// simulated timeline, as do on_byte and on_rts. Once the link has synced it stays the host
// between clients, so that one run of the simulator serves many host tools.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <chip/sim_wire.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_link_socket_host.h"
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
    void run();
    void accept_client(LinkSocketParser& parser);
    void read_client(LinkSocketParser& parser);
    void write_client();
    void drop_client(const char* why);
    void wake();
    bool throttled();

    const std::string path_;
    const Wire wire_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;

    // I/O thread only.
    int client_fd_ = -1;
    std::vector<uint8_t> sending_;
    size_t sent_ = 0;  // of sending_
    // Once the host has answered the handshake, its bytes reach the coprocessor in whole
    // frames only, so that a client gone in the middle of one cannot break the link.
    std::vector<uint8_t> host_frame_;

    // Shared between the simulated timeline and the I/O thread.
    std::mutex mutex_;
    bool stopping_ = false;
    bool client_connected_ = false;
    bool client_overflow_ = false;
    bool coprocessor_rts_ = false;
    std::vector<uint8_t> to_client_;
    SimLinkTracker tracker_;
    SimLinkStandInHost host_;
    // Clients are numbered as they connect; the coprocessor's frame under way goes to the
    // client that was connected when it started (0: none), if that one still is.
    uint32_t client_number_ = 0;
    uint32_t frame_client_ = 0;
    // Towards the coprocessor: posted and not yet on the wire, and waiting on the wire. A
    // client is not read while these are too many (its socket then fills and it blocks),
    // so a client that floods a coprocessor that is not receiving costs no memory.
    size_t in_flight_ = 0;
    size_t wire_pending_ = 0;
    bool pending_query_posted_ = false;
};

// The endpoint's view of the real simulation (sim_post_external and the sim_wire_* calls).
SimLinkSocket::Wire sim_link_socket_simulated_wire();
