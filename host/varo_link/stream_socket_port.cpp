// The stream socket under varo-link's socket ports: see stream_socket_port.h.
#include "stream_socket_port.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The qualified call runs this class's own close() directly; by the time this destructor runs, any
// derived part has already been destroyed, so a derived close() could not run here anyway.
StreamSocketPort::~StreamSocketPort() {
    StreamSocketPort::close();
}

bool StreamSocketPort::connect_unix(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL, which the memcpy below copies too. So
    // a path of sizeof(sun_path) bytes or more is refused, and so is an empty one.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        *error = "socket path must be 1 to " + std::to_string(sizeof(address.sun_path) - 1) +
                 " bytes long";
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_CLOEXEC keeps the descriptor from passing into any program this process executes.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // On failure the new descriptor is closed and fd_ keeps its old value, so is_open() stays
    // false.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "cannot connect to " + path + ": " + strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool StreamSocketPort::connect_tcp(const std::string& host, uint16_t port, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    // The first address that takes the connection.
    std::string last = "no address";
    // The loop stops at the first address whose connect succeeds, because fd_ is set then. `last`
    // keeps the error of the latest failed attempt for the message.
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = strerror(errno);
        } else if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            fd_ = fd;
        } else {
            last = strerror(errno);
            ::close(fd);
        }
    }
    freeaddrinfo(found);
    if (fd_ < 0) {
        *error = "cannot connect to " + host + ":" + service + ": " + last;
        return false;
    }
    return true;
}

// Clearing the queue and any stored send error means a later connect starts with nothing left over
// from this connection.
void StreamSocketPort::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    out_.clear();
    out_sent_ = 0;
    failure_.clear();
}

short StreamSocketPort::poll_events() const {
    // POLLOUT is asked for only while queued bytes remain, so poll does not keep waking on a
    // writable socket with nothing to send.
    return static_cast<short>(POLLIN | (out_sent_ < out_.size() ? POLLOUT : 0));
}

bool StreamSocketPort::service(short revents, LinkPortInput& input, std::string* error) {
    if (fd_ < 0) {
        *error = "not connected";
        return false;
    }
    // Hang-up and error events also lead to recv, which then reports end of stream (0) or the
    // socket error.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buffer[65536];
        // One read per service(), of at most 64 KiB; anything more waits for the next poll round.
        ssize_t got = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got == 0) {
            *error = peer_ + " closed the connection";
            return false;
        }
        // EAGAIN and EINTR mean nothing to read right now; the call still goes on to flush the
        // queue.
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            *error = std::string("socket error: ") + strerror(errno);
            return false;
        }
        if (got > 0 && !received(buffer, static_cast<size_t>(got), input, error)) return false;
    }
    // Flushing on every service() keeps queued bytes moving even when poll woke only for input. It
    // also surfaces a send error stored by an earlier flush().
    flush();
    if (!failure_.empty()) {
        *error = failure_;
        return false;
    }
    return true;
}

void StreamSocketPort::flush() {
    // Sends until the queue is empty, the socket would block, or an error is stored. MSG_NOSIGNAL
    // keeps a vanished peer from raising SIGPIPE here.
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
    // Sent bytes are dropped once all went, or in large steps while a slow peer lags.
    if (out_sent_ == out_.size() || out_sent_ > 65536) {
        // Example: with 200000 bytes queued and 70000 sent, those 70000 are erased and out_sent_
        // returns to 0. With only 1000 sent, they stay, which spares moving the other 199000 bytes
        // on every small send.
        out_.erase(out_.begin(), out_.begin() + static_cast<long>(out_sent_));
        out_sent_ = 0;
    }
}
