// varo-link's side of the simulator's link socket (docs/link-socket.md). Data bytes wait
// here while the coprocessor's RTS is off, as a flow-controlled UART would hold them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "link_port.h"
#include "link_socket_protocol.h"

class SocketTransport : public LinkPort {
   public:
    explicit SocketTransport(std::string path);
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    void write(const uint8_t* data, size_t size) override;
    void set_rts(bool asserted) override;

    const std::string& name() const override { return name_; }
    bool open(std::string* error) override;
    void close() override;
    bool is_open() const override { return fd_ >= 0; }
    int fd() const override { return fd_; }
    short poll_events() const override;
    bool service(short revents, LinkPortInput& input, std::string* error) override;

   private:
    void release_held();
    void flush();

    const std::string path_;
    const std::string name_;
    int fd_ = -1;
    bool cts_ = false;
    LinkSocketParser parser_;
    std::vector<uint8_t> held_;  // data bytes waiting for CTS
    std::vector<uint8_t> out_;   // encoded messages waiting for the socket
    size_t out_sent_ = 0;
    std::string failure_;  // a send error, reported by the next service()
};
