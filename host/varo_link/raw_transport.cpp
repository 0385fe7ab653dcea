// Raw byte-stream ports of varo-link: see raw_transport.h.
#include "raw_transport.h"

#include <stdlib.h>
#include <sys/ioctl.h>

RawStreamTransport::RawStreamTransport(std::string host, uint16_t port, std::string path)
    : StreamSocketPort("the other end"),
      host_(std::move(host)),
      port_(port),
      path_(std::move(path)),
      name_(path_.empty() ? "tcp:" + host_ + ":" + std::to_string(port_) : "raw-unix:" + path_) {}

bool RawStreamTransport::open(std::string* error) {
    // Closing first means a reopen starts without a connection and with ready_reported_ cleared,
    // so CTS is reported again.
    close();
    return path_.empty() ? connect_tcp(host_, port_, error) : connect_unix(path_, error);
}

void RawStreamTransport::close() {
    ready_reported_ = false;
    StreamSocketPort::close();
}

void RawStreamTransport::write(const uint8_t* data, size_t size) {
    // Bytes written while no connection is open are dropped.
    if (!is_open()) return;
    outgoing().insert(outgoing().end(), data, data + size);
    flush();
}

bool RawStreamTransport::service(short revents, LinkPortInput& input, std::string* error) {
    // The first service after a connection opens reports CTS as asserted once, before the revents
    // are handled.
    if (is_open() && !ready_reported_) {
        // No line says otherwise: the coprocessor may be sent to.
        ready_reported_ = true;
        input.on_cts(true);
    }
    return StreamSocketPort::service(revents, input, error);
}

bool RawStreamTransport::received(const uint8_t* data, size_t size, LinkPortInput& input,
                                  std::string* error) {
    (void)error;
    // Received bytes go to the input unchanged, and receiving never fails.
    input.on_bytes(data, size);
    return true;
}

bool SerialTransportNoFlow::get_modem_lines(int* bits) {
    // Without wires the other side's RTS, our CTS, reads asserted.
    *bits = TIOCM_CTS;
    return true;
}

bool SerialTransportNoFlow::set_modem_lines(int bits) {
    (void)bits;
    return true;
}

// Prefixes are matched with rfind at position 0.
bool raw_link_parse(const std::string& text, std::string* host, uint16_t* port,
                    std::string* path, std::string* error) {
    if (text.rfind("raw-unix:", 0) == 0) {
        *path = text.substr(9);
        if (path->empty()) {
            *error = "raw-unix: needs a socket path";
            return false;
        }
        return true;
    }
    if (text.rfind("tcp:", 0) == 0) {
        const std::string rest = text.substr(4);
        // The last colon splits the port off, so hosts with colons work: "[::1]:65535" splits at
        // index 5 into "[::1]" and "65535".
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
            *error = "tcp: needs HOST:PORT";
            return false;
        }
        const std::string digits = rest.substr(colon + 1);
        // Only up to five decimal digits pass, so "-1" and "12x" are refused before strtoul can
        // read them.
        if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            *error = "bad TCP port: " + digits;
            return false;
        }
        const unsigned long value = strtoul(digits.c_str(), nullptr, 10);
        // Five digits can still exceed the range: 65536 and 0 are refused here.
        if (value == 0 || value > 65535) {
            *error = "TCP port must be 1 to 65535: " + digits;
            return false;
        }
        *host = rest.substr(0, colon);
        // [::1]:PORT
        if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
            *host = host->substr(1, host->size() - 2);
        }
        *port = static_cast<uint16_t>(value);
        return true;
    }
    // Neither prefix: the error is cleared, so the caller can tell "not a raw link" from a bad one
    // by an empty error.
    error->clear();
    return false;
}
