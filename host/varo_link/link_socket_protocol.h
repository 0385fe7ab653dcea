// The simulated wire on a Unix socket (docs/link-socket.md): a stream of two-byte messages
// [kind, value], one data byte or one level of the sender's RTS line. Shared by varo-sim's
// endpoint and varo-link's socket transport; used on whichever thread does the socket I/O.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

constexpr uint8_t kLinkSocketKindData = 0;  // value: one byte on the line
constexpr uint8_t kLinkSocketKindRts = 1;   // value: 1 asserted (ready to receive), 0 not
// Simulator to host only, right after the RTS greeting: the link is already synced. One
// message per character of the coprocessor's revision, then one with value 0; the data that
// follows starts at a frame boundary.
constexpr uint8_t kLinkSocketKindSynced = 2;
// Simulator to host only: the endpoint refuses something the client asked for (a channel
// that another client owns). One message per character of the reason, then one with value 0.
constexpr uint8_t kLinkSocketKindNotice = 3;
// Client to endpoint, value 1: make this client a monitor (it owns no channel). Endpoint to a
// monitor: value = kLinkSocketMonitor* flags of the frame whose 1024 data messages follow.
constexpr uint8_t kLinkSocketKindMonitor = 4;
constexpr uint8_t kLinkSocketMonitorFromHost = 1;  // towards the coprocessor
constexpr uint8_t kLinkSocketMonitorBad = 2;       // failed its check or broke the frame rules; dropped
// Revisions are short hexadecimal strings; anything longer is garbage.
constexpr size_t kLinkSocketRevisionMax = 64;
constexpr size_t kLinkSocketNoticeMax = 256;

inline void link_socket_append_data(std::vector<uint8_t>& out, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kLinkSocketKindData);
        out.push_back(data[i]);
    }
}

inline void link_socket_append_rts(std::vector<uint8_t>& out, bool asserted) {
    out.push_back(kLinkSocketKindRts);
    out.push_back(asserted ? 1 : 0);
}

// The revision must be 1 to kLinkSocketRevisionMax bytes, none of them 0.
inline void link_socket_append_synced(std::vector<uint8_t>& out, const std::string& revision) {
    for (char c : revision) {
        out.push_back(kLinkSocketKindSynced);
        out.push_back(static_cast<uint8_t>(c));
    }
    out.push_back(kLinkSocketKindSynced);
    out.push_back(0);
}

// The text is cut to kLinkSocketNoticeMax bytes; a 0 byte in it ends it early.
inline void link_socket_append_notice(std::vector<uint8_t>& out, const std::string& text) {
    for (size_t i = 0; i < text.size() && i < kLinkSocketNoticeMax && text[i] != 0; ++i) {
        out.push_back(kLinkSocketKindNotice);
        out.push_back(static_cast<uint8_t>(text[i]));
    }
    out.push_back(kLinkSocketKindNotice);
    out.push_back(0);
}

inline void link_socket_append_monitor_request(std::vector<uint8_t>& out) {
    out.push_back(kLinkSocketKindMonitor);
    out.push_back(1);
}

// One frame's copy for a monitor: its flags, then its bytes.
inline void link_socket_append_monitor_frame(std::vector<uint8_t>& out, uint8_t flags, const uint8_t* frame,
                                             size_t size) {
    out.push_back(kLinkSocketKindMonitor);
    out.push_back(flags);
    link_socket_append_data(out, frame, size);
}

class LinkSocketSink {
   public:
    virtual ~LinkSocketSink() = default;
    // A run of consecutive data bytes.
    virtual void on_data(const uint8_t* data, size_t size) = 0;
    virtual void on_rts(bool asserted) = 0;
    // Only from a parser that accepts the synced message.
    virtual void on_synced(const std::string& revision) { (void)revision; }
    // Only from a parser that accepts the simulator's messages.
    virtual void on_notice(const std::string& text) { (void)text; }
    // From a client: it asks to be a monitor. From the endpoint: a monitor's frame follows.
    virtual void on_monitor(uint8_t value) { (void)value; }
};

// Incremental: a message may be split across reads. Delivers in stream order, data bytes
// gathered into runs. The first malformed message (unknown kind, RTS value other than 0 or
// 1, a synced message where it is not accepted or too long) ends parsing for good: what came
// before it is delivered, nothing after it.
class LinkSocketParser {
   public:
    // Only the simulator sends the synced message and notices; its own parser refuses them.
    explicit LinkSocketParser(bool accept_synced = false) : accept_synced_(accept_synced) {}

    bool feed(const uint8_t* bytes, size_t size, LinkSocketSink& sink) {
        if (!error_.empty()) return false;
        run_.clear();
        for (size_t i = 0; i < size; ++i) {
            if (!have_kind_) {
                kind_ = bytes[i];
                have_kind_ = true;
                const bool known = kind_ <= kLinkSocketKindRts || kind_ == kLinkSocketKindMonitor ||
                                   (accept_synced_ && kind_ <= kLinkSocketKindNotice);
                if (!known) return fail(sink, "unknown message kind", kind_);
                continue;
            }
            have_kind_ = false;
            uint8_t value = bytes[i];
            if (kind_ == kLinkSocketKindData) {
                run_.push_back(value);
            } else if (kind_ == kLinkSocketKindSynced) {
                if (value != 0) {
                    if (revision_.size() == kLinkSocketRevisionMax)
                        return fail(sink, "revision too long at", value);
                    revision_ += static_cast<char>(value);
                    continue;
                }
                if (revision_.empty()) return fail(sink, "empty revision in synced message", 0);
                flush(sink);
                sink.on_synced(revision_);
                revision_.clear();
            } else if (kind_ == kLinkSocketKindNotice) {
                if (value != 0) {
                    if (notice_.size() == kLinkSocketNoticeMax) return fail(sink, "notice too long at", value);
                    notice_ += static_cast<char>(value);
                    continue;
                }
                flush(sink);
                sink.on_notice(notice_);
                notice_.clear();
            } else if (kind_ == kLinkSocketKindMonitor) {
                if (!accept_synced_ && value != 1) return fail(sink, "bad monitor request", value);
                if (accept_synced_ && value > (kLinkSocketMonitorFromHost | kLinkSocketMonitorBad))
                    return fail(sink, "bad monitor flags", value);
                flush(sink);
                sink.on_monitor(value);
            } else if (value <= 1) {
                flush(sink);
                sink.on_rts(value == 1);
            } else {
                return fail(sink, "bad RTS level", value);
            }
        }
        flush(sink);
        return true;
    }

    // Why feed() refused the stream; empty while it is well formed.
    const std::string& error() const { return error_; }

   private:
    bool fail(LinkSocketSink& sink, const char* what, uint8_t byte) {
        flush(sink);
        char text[64];
        snprintf(text, sizeof(text), "%s 0x%02X", what, byte);
        error_ = text;
        return false;
    }

    void flush(LinkSocketSink& sink) {
        if (!run_.empty()) sink.on_data(run_.data(), run_.size());
        run_.clear();
    }

    bool accept_synced_ = false;
    bool have_kind_ = false;
    uint8_t kind_ = 0;
    std::string revision_;  // of a synced message under way
    std::string notice_;    // of a notice under way
    std::vector<uint8_t> run_;
    std::string error_;
};
