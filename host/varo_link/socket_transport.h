// varo-link's side of the simulator's link socket (docs/link-socket.md). Data bytes wait
// here while the coprocessor's RTS is off, as a flow-controlled UART would hold them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "link_socket_protocol.h"
#include "stream_socket_port.h"

class SocketTransport : public StreamSocketPort {
   public:
    explicit SocketTransport(std::string path);

    void write(const uint8_t* data, size_t size) override;
    void set_rts(bool asserted) override;

    const std::string& name() const override { return name_; }
    bool open(std::string* error) override;
    void close() override;

   private:
    bool received(const uint8_t* data, size_t size, LinkPortInput& input,
                  std::string* error) override;
    void release_held();

    const std::string path_;
    const std::string name_;
    bool cts_ = false;
    LinkSocketParser parser_;
    std::vector<uint8_t> held_;  // data bytes waiting for CTS
};
