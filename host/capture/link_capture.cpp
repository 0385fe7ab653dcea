// Link frames into pcapng packets, judged by the firmware's own frame code.
#include "link_capture.h"

#include <services/intercom/intercom_frame.h>
#include <string.h>

#include <algorithm>

namespace {

// Maps each rule-breaking frame kind to the comment written with its packet. A well-formed frame
// gets null, so no comment is added.
const char* broken_rule(IntercomFrameKind kind) {
    switch (kind) {
        case IntercomFrameKindCorrupt:
            return "check fails";
        case IntercomFrameKindUnknownChannel:
            return "breaks the link's rules: channel above 11";
        case IntercomFrameKindMetaBadSize:
            return "breaks the link's rules: meta payload other than 2 bytes";
        case IntercomFrameKindMetaBadType:
            return "breaks the link's rules: unknown meta type";
        case IntercomFrameKindMetaBadChannel:
            return "breaks the link's rules: ChannelReady for a channel above 10";
        default:
            return nullptr;
    }
}

}  // namespace

bool LinkCapture::open(const std::string& path, std::string_view application, bool keep_secrets) {
    return writer_.open(path, application) && describe_link(keep_secrets);
}

bool LinkCapture::open_fd(int fd, bool owned, std::string_view name, std::string_view application,
                          bool keep_secrets) {
    return writer_.open_fd(fd, owned, name, application) && describe_link(keep_secrets);
}

// Shared by both open paths. It resets the redactor so no redaction state carries over from an
// earlier capture, then registers the one interface whose id every packet refers to.
bool LinkCapture::describe_link(bool keep_secrets) {
    keep_secrets_ = keep_secrets;
    redactor_ = LinkRedactor{};
    PcapngInterface link;
    link.link_type = kLinkCaptureLinkType;
    link.name = "intercom";
    link.description = keep_secrets ? "Intercom link, secrets kept"
                                    : "Intercom link, secrets replaced by zeros";
    return writer_.add_interface(link, &interface_);
}

bool LinkCapture::frame(const uint8_t* bytes, bool from_host, uint64_t time_ns) {
    if (!writer_.is_open() || writer_.failed()) return false;
    // The whole 1024-byte frame is copied so redaction can zero secrets without touching the
    // caller's bytes. Classification runs on the copy before redaction, so the check result
    // reflects the bytes as they crossed.
    memcpy(scratch_, bytes, sizeof(scratch_));
    std::string comment;
    const IntercomFrameKind kind = intercom_frame_classify(reinterpret_cast<const IntercomFrame*>(scratch_));
    if (const char* rule = broken_rule(kind)) comment = rule;
    // Redaction runs before the channel filter, so its state follows every frame, even those not
    // written.
    if (!keep_secrets_) {
        const std::string what = redactor_.redact(scratch_, from_host);
        if (!what.empty()) comment += (comment.empty() ? "" : "; ") + ("redacted: " + what + " replaced by zeros");
    }
    // The channel byte is clamped to 15 so the shift stays within the 16-bit mask; channel 200,
    // for example, tests bit 15. A filtered-out frame returns true because nothing failed.
    const uint8_t channel = std::min<uint8_t>(scratch_[0], 15);
    if (!(channels_ >> channel & 1u)) return true;
    PcapngPacket packet;
    packet.interface = interface_;
    packet.time_ns = time_ns;
    packet.data = scratch_;
    packet.size = sizeof(scratch_);
    packet.direction = from_host ? PcapngDirection::Inbound : PcapngDirection::Outbound;
    // Corrupt frames are still written, with the CRC-error flag set.
    packet.crc_error = kind == IntercomFrameKindCorrupt;
    packet.comment = comment;
    return writer_.write_packet(packet);
}

LinkStreamFramer::LinkStreamFramer(std::string revision, FrameCallback on_frame)
    : revision_(std::move(revision)), on_frame_(std::move(on_frame)) {}

// Bytes are consumed while the revision is incomplete. A byte that does not match the next
// expected character is dropped without advancing. Bytes left after the last character go to
// framing in the same call.
void LinkStreamFramer::from_coprocessor(const uint8_t* data, size_t size) {
    while (size > 0 && coprocessor_sent_ < revision_.size()) {
        if (*data == static_cast<uint8_t>(revision_[coprocessor_sent_])) ++coprocessor_sent_;
        ++data;
        --size;
    }
    add(coprocessor_, data, size, false);
}

void LinkStreamFramer::from_host(const uint8_t* data, size_t size) {
    // The host's echo of a character counts once the coprocessor has sent it.
    while (size > 0 && host_matched_ < revision_.size()) {
        // An echo only counts for a character already sent. With revision "AB" and only 'A' sent,
        // a host 'B' is discarded.
        if (host_matched_ < coprocessor_sent_ && *data == static_cast<uint8_t>(revision_[host_matched_]))
            ++host_matched_;
        ++data;
        --size;
    }
    add(host_, data, size, true);
}

// Builds 1024-byte frames across calls. A partial frame waits in fill until later bytes complete
// it, then goes to the callback and fill resets to zero.
void LinkStreamFramer::add(Direction& direction, const uint8_t* data, size_t size, bool from_host) {
    while (size > 0) {
        const size_t n = std::min(size, sizeof(direction.frame) - direction.fill);
        memcpy(direction.frame + direction.fill, data, n);
        direction.fill += n;
        data += n;
        size -= n;
        if (direction.fill == sizeof(direction.frame)) {
            direction.fill = 0;
            on_frame_(direction.frame, from_host);
        }
    }
}
