// Request and answer on one channel for varo-link's one-shot commands (tls, backup, info):
// brings the link up to the channel, keeps every message the coprocessor sends on it, and
// waits round by round for the answers a command expects. Used on the tool's one thread.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link_command.h"
#include "link_session.h"
#include "link_terminal.h"
#include "link_wait.h"

class ChannelExchange {
   public:
    ChannelExchange(LinkCommandContext& context, uint8_t channel);

    // kLinkExitOk once the coprocessor has announced the channel; otherwise the exit status
    // after printing why.
    int bring_up();
    // Queues one message (framed by the link).
    void send(const std::vector<uint8_t>& message);
    // Runs rounds until done() is true (kLinkExitOk) or limit_ms pass, the link is lost or a
    // stop signal arrives; then prints why, naming `what`, and returns the exit status.
    int wait(const std::function<bool()>& done, uint64_t limit_ms, const std::string& what);
    // Messages received on the channel and not yet taken, oldest first.
    std::deque<std::vector<uint8_t>>& received() { return received_; }
    // Takes the oldest message; false when there is none.
    bool take(std::vector<uint8_t>* message);
    // Lets what was sent leave before the tool exits (at most limit_ms); false if it did not.
    bool drain(uint64_t limit_ms) { return link_drain(session_, context_.port, limit_ms); }

   private:
    LinkCommandContext& context_;
    uint8_t channel_;
    StopSignals stop_;
    LinkSession session_;
    std::deque<std::vector<uint8_t>> received_;
};

// Writes bytes to a file, or to `out` for "-". owner_only: the file (new or replaced) is
// readable by its owner alone (0600), for contents such as private keys. False with the
// reason on failure.
bool exchange_write_file(const std::string& path, const std::vector<uint8_t>& bytes, FILE* out,
                         std::string* why, bool owner_only = false);
// Where the coprocessor logs why it refused something, for the link in use: "its log (...)".
std::string exchange_log_hint(const LinkOptions& options);
// Reads a whole file. False with the reason on failure.
bool exchange_read_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* why);
std::string exchange_hex(const uint8_t* data, size_t size);
