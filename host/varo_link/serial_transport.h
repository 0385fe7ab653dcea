// varo-link over a real serial port joined to a board's USART0: 8N1 at any rate (termios2,
// so 11 250 000 baud works where the adapter can do it), RTS/CTS. RTS is set by hand for
// presence; CTS is read on every service() and also gates sending, besides the port's own
// hardware flow control.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "link_port.h"

constexpr uint32_t kSerialDefaultBaud = 11250000;

class SerialTransport : public LinkPort {
   public:
    SerialTransport(std::string device, uint32_t baud);
    ~SerialTransport() override;
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    void write(const uint8_t* data, size_t size) override;
    void set_rts(bool asserted) override;

    const std::string& name() const override { return device_; }
    bool open(std::string* error) override;
    bool open_failure_is_final() const override { return open_failure_final_; }
    void close() override;
    bool is_open() const override { return fd_ >= 0; }
    int fd() const override { return fd_; }
    short poll_events() const override;
    bool service(short revents, LinkPortInput& input, std::string* error) override;

   protected:
    // The modem lines (TIOCM_* bits); apart so that a pseudo-terminal, which has none, can
    // stand in for a port in tests.
    virtual bool get_modem_lines(int* bits);
    virtual bool set_modem_lines(int bits);
    // RTS/CTS in the port's settings (false for a port without those wires).
    virtual bool hardware_flow_control() const { return true; }

   private:
    bool configure(std::string* error);
    void release_held();
    void flush();

    const std::string device_;
    const uint32_t baud_;
    int fd_ = -1;
    bool cts_ = false;
    bool cts_reported_ = false;
    bool open_failure_final_ = false;
    std::vector<uint8_t> held_;  // waiting for CTS
    std::vector<uint8_t> out_;   // waiting for room in the port
    size_t out_sent_ = 0;
    std::string failure_;  // a write or line error, reported by the next service()
};
