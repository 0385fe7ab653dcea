// What varo-link's socket ports share: a connected stream socket (Unix or TCP) whose
// outgoing bytes queue here and leave without blocking, and whose incoming bytes are read
// once per service(). A port says how it connects, what it makes of the bytes that arrive
// and what it queues.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "link_port.h"

class StreamSocketPort : public LinkPort {
   public:
    ~StreamSocketPort() override;
    StreamSocketPort(const StreamSocketPort&) = delete;
    StreamSocketPort& operator=(const StreamSocketPort&) = delete;

    // Ports with state of their own clear it too, then call this.
    void close() override;
    bool is_open() const override { return fd_ >= 0; }
    int fd() const override { return fd_; }
    short poll_events() const override;
    bool service(short revents, LinkPortInput& input, std::string* error) override;

   protected:
    // peer: who "closed the connection" in the failure message.
    explicit StreamSocketPort(std::string peer) : peer_(std::move(peer)) {}

    // Connect the socket; false with the reason when it cannot.
    bool connect_unix(const std::string& path, std::string* error);
    bool connect_tcp(const std::string& host, uint16_t port, std::string* error);

    // What arrived; false with the reason ends the connection.
    virtual bool received(const uint8_t* data, size_t size, LinkPortInput& input,
                          std::string* error) = 0;

    // Bytes waiting for the socket: append, then flush().
    std::vector<uint8_t>& outgoing() { return out_; }
    // Sends what the socket takes now; a send error is reported by the next service().
    void flush();

   private:
    const std::string peer_;
    int fd_ = -1;
    std::vector<uint8_t> out_;
    size_t out_sent_ = 0;
    std::string failure_;
};
