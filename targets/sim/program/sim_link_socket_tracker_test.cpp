// The link endpoint's tracker keeps the last set of SlInfo frames for clients that join later.
#include <gtest/gtest.h>
#include <services/sl_info/sl_info_messages.h>
#include <string.h>

#include "sim_link_socket_tracker.h"

namespace {

// Pushes every byte of the frame through from_coprocessor in memory order, so exactly one frame is
// completed per call; it only forms frames once the whole revision has been fed.
void feed(SimLinkTracker& tracker, const IntercomFrame& frame) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    for (size_t i = 0; i < sizeof(frame); ++i) tracker.from_coprocessor(bytes[i]);
}

// Builds an SlInfo frame whose key is copied with strncpy bounded by SL_INFO_TEXT_MAX and whose
// is_last flag marks the frame that ends a set.
IntercomFrame property(const char* key, bool last) {
    SlInfoIntercomFrame payload{};
    strncpy(payload.key, key, SL_INFO_TEXT_MAX);
    payload.is_last = last ? 1 : 0;
    IntercomFrame frame{};
    intercom_build_frame(&frame, IntercomChannelIdSlInfo, reinterpret_cast<const uint8_t*>(&payload),
                         sizeof(payload));
    return frame;
}

// The revision "ab" goes first so later bytes count as frame bytes; the Cli frame between the two
// SlInfo frames must not be kept, which is why the finished set has two entries, not three.
TEST(SimLinkTracker, KeepsTheLastSlInfoSet) {
    SimLinkTracker tracker("ab");
    tracker.from_coprocessor('a');
    tracker.from_coprocessor('b');
    feed(tracker, property("one", false));
    IntercomFrame other{};
    const uint8_t cli[] = {1, 2, 3};
    intercom_build_frame(&other, IntercomChannelIdCli, cli, sizeof(cli));
    feed(tracker, other);
    feed(tracker, property("two", true));
    ASSERT_EQ(tracker.sl_info_frames().size(), 2u);
    EXPECT_EQ(tracker.sl_info_frames()[1].channel_id, IntercomChannelIdSlInfo);

    // A new set after a complete one replaces it.
    feed(tracker, property("again", false));
    ASSERT_EQ(tracker.sl_info_frames().size(), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(tracker.sl_info_frames()[0].data), "again");
}

}  // namespace
