// What the simulator's link endpoint knows of the link passing through it: how far the
// handshake has gone in each direction, where the coprocessor's frames begin, and which
// channels the coprocessor has announced. It only watches; the endpoint feeds it under its
// lock, the coprocessor's bytes from the simulated timeline and the host's from its I/O thread.
#pragma once

#include <services/intercom/intercom_frame.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class SimLinkTracker {
   public:
    explicit SimLinkTracker(std::string revision);

    // Returns true when the byte belongs to a frame (the coprocessor has sent its whole
    // revision); its offset in that frame was frame_offset() before the call.
    bool from_coprocessor(uint8_t byte);
    // Returns true when the byte belongs to a frame (the host has echoed the whole revision).
    bool from_host(uint8_t byte);

    // The host has answered the whole handshake: the coprocessor may be sending frames, so
    // the host's side must from now on stay ready.
    bool host_done() const { return host_matched_ == revision_.size(); }
    // Frames have come from the coprocessor: it has synced, a client may join.
    bool synced() const { return coprocessor_frame_bytes_ > 0; }
    // Offset of the coprocessor's next frame byte in its frame.
    size_t frame_offset() const { return fill_; }
    // The coprocessor's frame that the last byte completed (frame_offset() is 0 again).
    const IntercomFrame& last_frame() const { return frame_; }
    const std::string& revision() const { return revision_; }
    // Channels the coprocessor announced with ChannelReady, first announcement order.
    const std::vector<uint8_t>& announced() const { return announced_; }

   private:
    const std::string revision_;
    // The coprocessor sends each revision character once, after the host echoed the one
    // before; an echo counts only after its character went out, as the coprocessor's does.
    size_t coprocessor_sent_ = 0;
    size_t host_matched_ = 0;
    uint64_t coprocessor_frame_bytes_ = 0;
    IntercomFrame frame_{};
    size_t fill_ = 0;
    std::vector<uint8_t> announced_;
};
