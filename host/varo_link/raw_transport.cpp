// Raw byte-stream ports of varo-link: see raw_transport.h.
#include "raw_transport.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

RawStreamTransport::RawStreamTransport(std::string host, uint16_t port, std::string path)
    : host_(std::move(host)),
      port_(port),
      path_(std::move(path)),
      name_(path_.empty() ? "tcp:" + host_ + ":" + std::to_string(port_) : "raw-unix:" + path_) {}

RawStreamTransport::~RawStreamTransport() {
    close();
}

bool RawStreamTransport::open(std::string* error) {
    close();
    if (!path_.empty()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof(address.sun_path)) {
            *error = "socket path must be 1 to " + std::to_string(sizeof(address.sun_path) - 1) +
                     " bytes long";
            return false;
        }
        memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = std::string("socket: ") + strerror(errno);
            return false;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            *error = "cannot connect to " + path_ + ": " + strerror(errno);
            ::close(fd);
            return false;
        }
        fd_ = fd;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port_);
        int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
        if (rc != 0) {
            *error = "cannot resolve " + host_ + ": " + gai_strerror(rc);
            return false;
        }
        std::string last = "no address";
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                last = strerror(errno);
                continue;
            }
            if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                fd_ = fd;
                break;
            }
            last = strerror(errno);
            ::close(fd);
        }
        freeaddrinfo(found);
        if (fd_ < 0) {
            *error = "cannot connect to " + host_ + ":" + service + ": " + last;
            return false;
        }
    }
    ready_reported_ = false;
    return true;
}

void RawStreamTransport::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ready_reported_ = false;
    out_.clear();
    out_sent_ = 0;
    failure_.clear();
}

void RawStreamTransport::write(const uint8_t* data, size_t size) {
    if (fd_ < 0) return;
    out_.insert(out_.end(), data, data + size);
    flush();
}

short RawStreamTransport::poll_events() const {
    return static_cast<short>(POLLIN | (out_sent_ < out_.size() ? POLLOUT : 0));
}

bool RawStreamTransport::service(short revents, LinkPortInput& input, std::string* error) {
    if (fd_ < 0) {
        *error = "not connected";
        return false;
    }
    if (!ready_reported_) {
        // No line says otherwise: the coprocessor may be sent to.
        ready_reported_ = true;
        input.on_cts(true);
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buffer[65536];
        ssize_t got = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got == 0) {
            *error = "the other end closed the connection";
            return false;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            *error = std::string("socket error: ") + strerror(errno);
            return false;
        }
        if (got > 0) input.on_bytes(buffer, static_cast<size_t>(got));
    }
    flush();
    if (!failure_.empty()) {
        *error = failure_;
        return false;
    }
    return true;
}

void RawStreamTransport::flush() {
    while (out_sent_ < out_.size() && failure_.empty()) {
        ssize_t sent = send(fd_, out_.data() + out_sent_, out_.size() - out_sent_,
                            MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EINTR)
                failure_ = std::string("socket error: ") + strerror(errno);
            break;
        }
        out_sent_ += static_cast<size_t>(sent);
    }
    if (out_sent_ == out_.size() || out_sent_ > 65536) {
        out_.erase(out_.begin(), out_.begin() + static_cast<long>(out_sent_));
        out_sent_ = 0;
    }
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
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
            *error = "tcp: needs HOST:PORT";
            return false;
        }
        const std::string digits = rest.substr(colon + 1);
        if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            *error = "bad TCP port: " + digits;
            return false;
        }
        const unsigned long value = strtoul(digits.c_str(), nullptr, 10);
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
    error->clear();
    return false;
}
