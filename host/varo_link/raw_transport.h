// varo-link over a plain byte stream without line signals: a TCP connection
// (--link tcp:HOST:PORT) or a Unix stream socket (--link raw-unix:PATH) carrying the bytes
// of the coprocessor's USART0, as QEMU's character devices offer its UART; and a serial
// device or pseudo-terminal without modem lines (--port DEVICE --flow none). With no RTS/CTS
// the coprocessor counts as always ready, and our RTS goes nowhere.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "serial_transport.h"
#include "stream_socket_port.h"

class RawStreamTransport : public StreamSocketPort {
   public:
    // A non-empty path: Unix socket; otherwise TCP to host:port.
    RawStreamTransport(std::string host, uint16_t port, std::string path);

    void write(const uint8_t* data, size_t size) override;
    void set_rts(bool asserted) override { (void)asserted; }

    const std::string& name() const override { return name_; }
    bool open(std::string* error) override;
    void close() override;
    bool service(short revents, LinkPortInput& input, std::string* error) override;

   private:
    bool received(const uint8_t* data, size_t size, LinkPortInput& input,
                  std::string* error) override;

    std::string host_;
    uint16_t port_ = 0;
    std::string path_;
    std::string name_;
    bool ready_reported_ = false;
};

// A serial port without RTS/CTS wires: no hardware flow control, no modem-line ioctls.
class SerialTransportNoFlow : public SerialTransport {
   public:
    using SerialTransport::SerialTransport;

   protected:
    bool hardware_flow_control() const override { return false; }
    bool get_modem_lines(int* bits) override;
    bool set_modem_lines(int bits) override;
};

// Parses the value of --link for the raw transports: "tcp:HOST:PORT" or "raw-unix:PATH".
// False when the text names neither (*error says why when it looked like one of them).
bool raw_link_parse(const std::string& text, std::string* host, uint16_t* port,
                    std::string* path, std::string* error);
