// The link socket's client end: encodes HostLink's bytes and RTS, decodes the simulator's.
#include "socket_transport.h"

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
    void on_notice(const std::string& text) override { input_.on_refused(text); }

   private:
    LinkPortInput& input_;
    bool& cts_;
};

}  // namespace

SocketTransport::SocketTransport(std::string path)
    : StreamSocketPort("the simulator"), path_(std::move(path)), name_("unix:" + path_) {}

bool SocketTransport::open(std::string* error) {
    close();
    if (!connect_unix(path_, error)) return false;
    // CTS stays off until the simulator sends the line's state, its first message.
    parser_ = LinkSocketParser(true);
    return true;
}

void SocketTransport::close() {
    cts_ = false;
    held_.clear();
    StreamSocketPort::close();
}

void SocketTransport::write(const uint8_t* data, size_t size) {
    if (!is_open()) return;
    held_.insert(held_.end(), data, data + size);
    release_held();
    flush();
}

void SocketTransport::set_rts(bool asserted) {
    if (!is_open()) return;
    // A line level does not queue behind held data.
    link_socket_append_rts(outgoing(), asserted);
    flush();
}

bool SocketTransport::received(const uint8_t* data, size_t size, LinkPortInput& input,
                               std::string* error) {
    InputForwarder forwarder(input, cts_);
    if (!parser_.feed(data, size, forwarder)) {
        *error = parser_.error() + " from the simulator";
        return false;
    }
    // CTS may have come on: what was held goes out with this round's flush.
    release_held();
    return true;
}

void SocketTransport::release_held() {
    if (!cts_ || held_.empty()) return;
    link_socket_append_data(outgoing(), held_.data(), held_.size());
    held_.clear();
}
