// Follows the handshake and the coprocessor's frames for the link endpoint. Frames are judged
// by the firmware's own frame code, so this reads them exactly as the link does.
#include "sim_link_socket_tracker.h"

#include <algorithm>

SimLinkTracker::SimLinkTracker(std::string revision) : revision_(std::move(revision)) {}

bool SimLinkTracker::from_coprocessor(uint8_t byte) {
    if (coprocessor_sent_ < revision_.size()) {
        if (byte == static_cast<uint8_t>(revision_[coprocessor_sent_])) ++coprocessor_sent_;
        return false;
    }
    ++coprocessor_frame_bytes_;
    reinterpret_cast<uint8_t*>(&frame_)[fill_++] = byte;
    if (fill_ < sizeof(frame_)) return true;
    fill_ = 0;
    const IntercomFrameKind kind = intercom_frame_classify(&frame_);
    if (kind == IntercomFrameKindChannelReady) {
        const uint8_t channel_id = frame_.data[1];
        if (std::find(announced_.begin(), announced_.end(), channel_id) == announced_.end())
            announced_.push_back(channel_id);
    }
    return true;
}

bool SimLinkTracker::from_host(uint8_t byte) {
    if (host_done()) return true;
    if (host_matched_ < coprocessor_sent_ && byte == static_cast<uint8_t>(revision_[host_matched_]))
        ++host_matched_;
    return false;
}
