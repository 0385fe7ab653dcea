// Captures of the Intercom link as pcapng: one packet per 1024-byte frame, both directions
// (the coprocessor's frames outbound, the host's inbound), frames that fail their check
// included with the CRC-error flag and a comment, secrets replaced by zeros unless asked to
// keep them. The link type is the private DLT_USER0 (147), which the dissector in
// tools/wireshark/varo.lua claims. LinkStreamFramer finds the frames in the raw byte
// streams of the two directions, as the link itself does after the revision handshake.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

#include "capture/link_redact.h"
#include "capture/pcapng_writer.h"

constexpr uint16_t kLinkCaptureLinkType = kPcapngLinkTypeUser0;
constexpr size_t kLinkCaptureFrameSize = 1024;

class LinkCapture {
   public:
    // Opens the file and describes the link. keep_secrets: write frames as they were.
    bool open(const std::string& path, std::string_view application, bool keep_secrets);
    bool open_fd(int fd, bool owned, std::string_view name, std::string_view application, bool keep_secrets);
    // Only frames of these channels (bit n: channel n, bit 11: meta frames) are written;
    // all by default. Redaction still follows every frame.
    void set_channels(uint16_t mask) { channels_ = mask; }

    // One frame as it crossed the link, stamped with the time of its last byte. False once
    // the file cannot be written (error() tells why; later frames are not written).
    bool frame(const uint8_t* bytes, bool from_host, uint64_t time_ns);

    const std::string& error() const { return writer_.error(); }
    const PcapngWriter& writer() const { return writer_; }

   private:
    bool describe_link(bool keep_secrets);

    PcapngWriter writer_;
    LinkRedactor redactor_;
    bool keep_secrets_ = false;
    uint16_t channels_ = 0xFFFF;
    uint32_t interface_ = 0;
    uint8_t scratch_[kLinkCaptureFrameSize];
};

// Frame boundaries in the two byte streams of a link that starts with the revision
// handshake: the coprocessor sends each character of its revision once, the host echoes
// it; after its last character each side's bytes are whole frames.
class LinkStreamFramer {
   public:
    using FrameCallback = std::function<void(const uint8_t* frame, bool from_host)>;

    LinkStreamFramer(std::string revision, FrameCallback on_frame);

    void from_coprocessor(const uint8_t* data, size_t size);
    void from_host(const uint8_t* data, size_t size);

   private:
    struct Direction {
        uint8_t frame[kLinkCaptureFrameSize];
        size_t fill = 0;
    };
    void add(Direction& direction, const uint8_t* data, size_t size, bool from_host);

    const std::string revision_;
    FrameCallback on_frame_;
    size_t coprocessor_sent_ = 0;
    size_t host_matched_ = 0;
    Direction coprocessor_;
    Direction host_;
};
