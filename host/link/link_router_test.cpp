// The routing core of a link endpoint: frames from clients that the coprocessor must never
// see, what a late client is given, and a monitor that owns nothing.
#include "link/link_router.h"

#include <gtest/gtest.h>
#include <services/matter/matter_frame.h>
#include <services/sl_info/sl_info_messages.h>
#include <string.h>

#include <vector>

namespace {

IntercomFrame frame_of(uint8_t channel_id, std::vector<uint8_t> payload) {
    IntercomFrame frame{};
    intercom_build_frame(&frame, channel_id, payload.data(), payload.size());
    return frame;
}

IntercomFrame property(const char* key, bool last) {
    SlInfoIntercomFrame payload{};
    strncpy(payload.key, key, SL_INFO_TEXT_MAX);
    payload.is_last = last ? 1 : 0;
    IntercomFrame frame{};
    intercom_build_frame(&frame, IntercomChannelIdSlInfo, reinterpret_cast<const uint8_t*>(&payload),
                         sizeof(payload));
    return frame;
}

// Frames that would end the link for every client: dropped, the sender told why.
TEST(LinkRouter, AFrameThatFailsItsCheckOrBreaksTheRulesNeverReachesTheCoprocessor) {
    struct Case {
        const char* name;
        IntercomFrame frame;
        const char* told;
    };
    IntercomFrame flipped = frame_of(IntercomChannelIdCli, {0x80});
    flipped.data[0] ^= 1;
    IntercomFrame oversized = frame_of(IntercomChannelIdCli, {1});
    oversized.data_size = 1020;  // above the largest payload; the check was made before
    const Case cases[] = {
        {"payload changed after the check", flipped, "failed its check"},
        {"size above the largest payload", oversized, "failed its check"},
        {"channel above 11", frame_of(12, {1}), "breaks the frame rules"},
        {"meta frame of 3 bytes", frame_of(IntercomChannelIdMax, {0, 1, 2}), "breaks the frame rules"},
        {"meta type 2", frame_of(IntercomChannelIdMax, {2, 0}), "breaks the frame rules"},
        {"ChannelReady for channel 11", frame_of(IntercomChannelIdMax, {0, 11}), "breaks the frame rules"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRouter router;
        router.client_joined(1, "pid 1");
        const LinkRouter::FromClient result = router.from_client(1, c.frame);
        EXPECT_FALSE(result.to_coprocessor);
        EXPECT_TRUE(result.bad);
        EXPECT_NE(result.refusal.find(c.told), std::string::npos) << result.refusal;
        // The bad frame claimed nothing: the client's next good one goes through.
        EXPECT_TRUE(router.from_client(1, frame_of(IntercomChannelIdCli, {0x80})).to_coprocessor);
    }
}

TEST(LinkRouter, ALateClientGetsTheAnnouncementsNotOwnedByOthersAndTheLastSlInfoSet) {
    LinkRouter router;
    router.client_joined(1, "pid 1");
    router.client_joined(2, "pid 2");
    router.from_client(1, frame_of(IntercomChannelIdCli, {0x00}));
    router.from_coprocessor(property("one", false));
    router.from_coprocessor(frame_of(IntercomChannelIdCli, {0x81, '$'}));
    router.from_coprocessor(property("two", true));
    const std::vector<IntercomFrame> frames =
        router.join_frames(2, {IntercomChannelIdCli, IntercomChannelIdStatusLights});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(memcmp(&frames[0], &router.announcements()[IntercomChannelIdStatusLights], sizeof(IntercomFrame)), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(frames[1].data), "one");
    EXPECT_STREQ(reinterpret_cast<const char*>(frames[2].data), "two");

    // A new set after a complete one replaces it.
    router.from_coprocessor(property("again", false));
    ASSERT_EQ(router.sl_info_frames().size(), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(router.sl_info_frames()[0].data), "again");
}

// The node sends its switch state and fabric count only when they change: the client that
// takes the Matter channel later gets the last of each.
TEST(LinkRouter, TheClientThatTakesMatterGetsTheLastSwitchStateAndFabricCount) {
    auto matter = [](uint8_t type, uint8_t value) {
        std::vector<uint8_t> payload(MATTER_FRAME_SIZE, 0);
        payload[0] = type;
        payload[2] = value;
        return frame_of(IntercomChannelIdMatter, payload);
    };
    LinkRouter router;
    router.client_joined(1, "pid 1");
    router.from_coprocessor(matter(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff));
    router.from_coprocessor(matter(MatterIntercomFrameTypeFabricCountUpdate, 1));
    router.from_coprocessor(matter(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn));
    router.from_coprocessor(matter(MatterIntercomFrameTypeBackendReady, 0));  // not kept
    const LinkRouter::FromClient taken = router.from_client(1, link_channel_ready_frame(IntercomChannelIdMatter));
    ASSERT_EQ(taken.replies.size(), 2u);
    EXPECT_EQ(taken.replies[0].data[0], MatterIntercomFrameTypeFabricCountUpdate);
    EXPECT_EQ(taken.replies[0].data[2], 1);
    EXPECT_EQ(taken.replies[1].data[0], MatterIntercomFrameTypeSwitchState);
    EXPECT_EQ(taken.replies[1].data[2], MatterSwitchStateOn);

    // Another client is refused the channel and given nothing.
    router.client_joined(2, "pid 2");
    const LinkRouter::FromClient refused = router.from_client(2, link_channel_ready_frame(IntercomChannelIdMatter));
    EXPECT_FALSE(refused.refusal.empty());
    EXPECT_TRUE(refused.replies.empty());
}

TEST(LinkRouter, AMonitorOwnsNothingGetsNoChannelFramesAndSendsNone) {
    LinkRouter router;
    router.client_joined(1, "pid 1");
    router.client_joined(2, "monitor");
    router.set_monitor(2);
    const IntercomFrame spawn = frame_of(IntercomChannelIdCli, {0x00});
    const LinkRouter::FromClient refused = router.from_client(2, spawn);
    EXPECT_FALSE(refused.to_coprocessor);
    EXPECT_FALSE(refused.refusal.empty());
    EXPECT_EQ(router.owner(IntercomChannelIdCli), 0u);
    EXPECT_TRUE(router.from_client(1, spawn).to_coprocessor);
    EXPECT_FALSE(router.for_client(2, frame_of(IntercomChannelIdMax, {1, 0})));
    EXPECT_FALSE(router.for_client(2, frame_of(IntercomChannelIdCli, {0x81, '$'})));
    EXPECT_TRUE(router.for_client(1, frame_of(IntercomChannelIdCli, {0x81, '$'})));
}

}  // namespace
