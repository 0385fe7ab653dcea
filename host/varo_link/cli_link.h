// The host's end of shell sessions on the Cli channel: the messages both sides exchange (a
// header byte with the type in bits 7-6 and the length in bits 5-0, then that many terminal
// bytes for Data), and a client that spawns the coprocessor's shell, types into it and
// collects what it prints. Used on varo-link's one thread, under a LinkSession.
#pragma once

#include <link/host_link.h>
#include <services/cli_intercom/cli_intercom.h>
#include <services/intercom/intercom_frame.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

using CliMessage = std::vector<uint8_t>;

// Leaves an interactive session, as in telnet: a key no shell command line needs.
constexpr char kShellExitKey = 0x1D;
inline constexpr char kShellExitKeyName[] = "Ctrl+]";

CliMessage cli_message_spawn();
CliMessage cli_message_disconnect();
// Terminal bytes as Data messages of 1 to 63 bytes each; none for no bytes.
std::vector<CliMessage> cli_messages_data(const uint8_t* data, size_t size);

// What the coprocessor may send: Data or Disconnect.
struct CliIncoming {
    bool valid = false;
    CliIntercomMessageType type = CliIntercomMessageTypeData;
    std::string payload;  // Data: the terminal bytes
    std::string error;    // not valid: why
};

// Checks one frame's payload as a message from the coprocessor: the header must name Data
// or Disconnect, a Disconnect carries nothing, and the frame holds exactly 1 + length bytes.
CliIncoming cli_message_parse(const uint8_t* data, size_t size);

class CliClient {
   public:
    // Opens the Cli channel on this side: the link announces it once synced.
    explicit CliClient(HostLink& link);
    ~CliClient();
    CliClient(const CliClient&) = delete;
    CliClient& operator=(const CliClient&) = delete;

    // Sends Spawn once the coprocessor has announced its shell; true from then on.
    bool spawn_when_ready();
    bool spawned() const { return spawned_; }
    // Keys for the shell; held here until the Spawn has gone.
    void type(const uint8_t* data, size_t size);
    void type(const std::string& keys);
    // Ends the session from this side; the coprocessor answers with its own Disconnect.
    void disconnect();

    // Terminal bytes received since the last call.
    std::string take_screen();
    // The coprocessor sent Disconnect: its shell has ended.
    bool closed_by_coprocessor() const { return closed_by_coprocessor_; }
    // Frames that were not a valid message; they are ignored.
    size_t malformed_count() const { return malformed_count_; }
    const std::string& last_malformed() const { return last_malformed_; }

   private:
    void on_frame(const uint8_t* data, size_t size);
    void send(const CliMessage& message);

    HostLink& link_;
    bool spawned_ = false;
    bool disconnect_sent_ = false;
    bool closed_by_coprocessor_ = false;
    std::string held_keys_;
    std::string screen_;
    size_t malformed_count_ = 0;
    std::string last_malformed_;
};
