// Follows the handshake and the coprocessor's frames for the link endpoint. Frames are judged
// by the firmware's own frame code, so this reads them exactly as the link does.
#include "sim_link_socket_tracker.h"

#include <services/sl_info/sl_info_messages.h>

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
    if (kind == IntercomFrameKindChannel && frame_.channel_id == IntercomChannelIdSlInfo) {
        // A frame after a complete set starts the next set.
        if (sl_info_complete_) sl_info_frames_.clear();
        sl_info_frames_.push_back(frame_);
        const uint16_t size = intercom_frame_get_data_size(&frame_);
        sl_info_complete_ = size == SL_INFO_FRAME_SIZE && frame_.data[SL_INFO_FRAME_SIZE - 1] != 0;
    }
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

IntercomFrame sim_link_channel_ready_frame(uint8_t channel_id) {
    IntercomFrame frame{};
    const uint8_t meta[INTERCOM_META_FRAME_SIZE] = {IntercomMetaFrameTypeChannelReady, channel_id};
    intercom_build_frame(&frame, IntercomChannelIdMax, meta, sizeof(meta));
    return frame;
}
