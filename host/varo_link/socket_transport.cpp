// The link socket's client end: encodes HostLink's bytes and RTS, decodes the simulator's.
#include "socket_transport.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class InputForwarder : public LinkSocketSink {
   public:
    InputForwarder(LinkPortInput& input, bool& cts) : input_(input), cts_(cts) {}
    void on_data(const uint8_t* data, size_t size) override { input_.on_bytes(data, size); }
    void on_rts(bool asserted) override {
        cts_ = asserted;
        input_.on_cts(asserted);
    }
    void on_synced(const std::string& revision) override { input_.on_link_synced(revision); }

   private:
    LinkPortInput& input_;
    bool& cts_;
};

}  // namespace

SocketTransport::SocketTransport(std::string path)
    : path_(std::move(path)), name_("unix:" + path_) {}

SocketTransport::~SocketTransport() {
    close();
}

bool SocketTransport::open(std::string* error) {
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof(address.sun_path)) {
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
    // The simulator opens with the line's state; until then the coprocessor is not ready.
    cts_ = false;
    parser_ = LinkSocketParser(true);
    return true;
}

void SocketTransport::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    cts_ = false;
    held_.clear();
    out_.clear();
    out_sent_ = 0;
    failure_.clear();
}

void SocketTransport::write(const uint8_t* data, size_t size) {
    if (fd_ < 0) return;
    held_.insert(held_.end(), data, data + size);
    release_held();
    flush();
}

void SocketTransport::set_rts(bool asserted) {
    if (fd_ < 0) return;
    // A line level does not queue behind held data.
    link_socket_append_rts(out_, asserted);
    flush();
}

short SocketTransport::poll_events() const {
    return static_cast<short>(POLLIN | (out_sent_ < out_.size() ? POLLOUT : 0));
}

bool SocketTransport::service(short revents, LinkPortInput& input, std::string* error) {
    if (fd_ < 0) {
        *error = "not connected";
        return false;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buffer[65536];
        ssize_t got = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got == 0) {
            *error = "the simulator closed the connection";
            return false;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            *error = std::string("socket error: ") + strerror(errno);
            return false;
        }
        if (got > 0) {
            InputForwarder forwarder(input, cts_);
            if (!parser_.feed(buffer, static_cast<size_t>(got), forwarder)) {
                *error = parser_.error() + " from the simulator";
                return false;
            }
        }
    }
    release_held();
    flush();
    if (!failure_.empty()) {
        *error = failure_;
        return false;
    }
    return true;
}

void SocketTransport::release_held() {
    if (!cts_ || held_.empty()) return;
    link_socket_append_data(out_, held_.data(), held_.size());
    held_.clear();
}

void SocketTransport::flush() {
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
