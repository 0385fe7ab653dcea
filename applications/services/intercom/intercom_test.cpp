// Intercom service: channels, transmit and receive, driven through the in-process host peer in
// virtual time. The service runs on its own thread; the test body plays the other services.
#include "intercom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <board/sim_board.h>
#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>
#include <vemo/core/kernel.h>
#include <vemo/core/state.h>
#include <vemo/core/thread.h>

namespace {

// Death-test predicate: the simulated board exits with its crash code when a vemo_check fails.
const auto kCrashed = testing::ExitedWithCode(SIM_EXIT_CRASH);

IntercomStatus status_of(Intercom* intercom) {
    // The state holds one byte, so it is read into a uint8_t and then cast.
    uint8_t status = 0;
    vemo_state_get(intercom_get_state(intercom), &status);
    return static_cast<IntercomStatus>(status);
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    // Values wrap at 256, and different seeds give distinct streams, so a mix-up between channels
    // or transfers shows.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 13);
    return data;
}

// Concatenated payloads the host received on one channel.
std::vector<uint8_t> received_on(const HostPeer& peer, uint8_t channel_id) {
    std::vector<uint8_t> all;
    for (const HostPeer::Frame& frame : peer.frames()) {
        if (frame.channel_id == channel_id) all.insert(all.end(), frame.data.begin(), frame.data.end());
    }
    return all;
}

TEST(IntercomTx, SendOf2500BytesLeavesAsFramesOf1019And1019And462) {
    // Statics let the capture-less lambda given to run_in_firmware share results with the
    // assertions after it.
    static HostPeer peer;
    static size_t sent = 0;
    // The host announces CLI before it starts, so the transmit below does not wait for
    // ChannelReady.
    peer.link().open_channel(IntercomChannelIdCli, nullptr);
    peer.start();
    run_in_firmware([] {
        Intercom* intercom = start_intercom_service();
        IntercomChannel* cli = intercom_channel_open(intercom, IntercomChannelIdCli, nullptr, nullptr);
        const std::vector<uint8_t> data = pattern(2500, 1);
        sent = intercom_tx(cli, data.data(), data.size(), 1000);
        // The three frames take about 2.7 ms on the line, so the delay lets them reach the peer
        // before the firmware part ends.
        vemo_delay_ms(10);
    });
    EXPECT_EQ(sent, 2500u);
    // 2500 = 1019 + 1019 + 462. Payloads are cut into full frames first, and the remainder goes
    // last.
    EXPECT_EQ(peer.frame_sizes(IntercomChannelIdCli), (std::vector<size_t>{1019, 1019, 462}));
    EXPECT_EQ(received_on(peer, IntercomChannelIdCli), pattern(2500, 1));
}

// intercom_tx waits for the host's ChannelReady up to its time-out; after it, data flows.
TEST(IntercomTx, UnannouncedChannelReturnsZeroAfterTimeout) {
    static HostPeer peer;
    static size_t before = 1, after = 0;
    static uint32_t waited = 0;
    peer.start();
    run_in_firmware([] {
        Intercom* intercom = start_intercom_service();
        IntercomChannel* ble = intercom_channel_open(intercom, IntercomChannelIdBle, nullptr, nullptr);
        const std::vector<uint8_t> data = pattern(10, 2);
        const uint32_t start = vemo_get_tick();
        // The host has not announced BLE yet, so this waits the full 300 ms and hands over
        // nothing.
        before = intercom_tx(ble, data.data(), data.size(), 300);
        waited = vemo_get_tick() - start;
        // Once the host announces BLE, the same transmit goes through within its time-out.
        peer.link().open_channel(IntercomChannelIdBle, nullptr);
        after = intercom_tx(ble, data.data(), data.size(), 300);
        vemo_delay_ms(5);
    });
    EXPECT_EQ(before, 0u);
    // Virtual time makes the wait exactly 300 ticks.
    EXPECT_EQ(waited, 300u);
    EXPECT_EQ(after, 10u);
    EXPECT_EQ(received_on(peer, IntercomChannelIdBle), pattern(10, 2));
}

// Both sides announce, data flows both ways, and the log names each side's readiness.
TEST(IntercomChannels, ReadyBothWaysAndDataBothWays) {
    static HostPeer peer;
    static std::vector<uint8_t> firmware_got;
    static std::vector<uint8_t> host_got;
    peer.link().open_channel(IntercomChannelIdWifiControl, [](const uint8_t* data, size_t size) {
        host_got.insert(host_got.end(), data, data + size);
    });
    peer.start();
    run_in_firmware([] {
        Intercom* intercom = start_intercom_service();
        IntercomChannel* wifi = intercom_channel_open(
            intercom, IntercomChannelIdWifiControl,
            [](const uint8_t* data, size_t size, void* context) {
                EXPECT_EQ(context, &firmware_got);
                firmware_got.insert(firmware_got.end(), data, data + size);
            },
            &firmware_got);
        // 1500 bytes reach the firmware as two frames (1019 and 481). The callback appends both,
        // so the result is the whole request.
        const std::vector<uint8_t> request = pattern(1500, 3);
        EXPECT_TRUE(peer.link().send(IntercomChannelIdWifiControl, request.data(), request.size()));
        const std::vector<uint8_t> response = pattern(33, 4);
        EXPECT_EQ(intercom_tx(wifi, response.data(), response.size(), 100), 33u);
        vemo_delay_ms(10);
        EXPECT_EQ(status_of(intercom), IntercomStatusOk);
    });
    EXPECT_EQ(firmware_got, pattern(1500, 3));
    EXPECT_EQ(host_got, pattern(33, 4));
    // The host saw ChannelReady only for the channel the firmware opened.
    EXPECT_EQ(peer.link().announced_channels(), std::vector<uint8_t>{IntercomChannelIdWifiControl});
    const std::string log = captured_log();
    // Log lines name the channel by its short name, one line for each side's announcement.
    EXPECT_NE(log.find("[IntercomMeta] \033[0mOTHER side ready: Wifi"), std::string::npos) << log;
    EXPECT_NE(log.find("[IntercomMeta] \033[0mTHIS side ready: Wifi"), std::string::npos);
}

// A frame for a channel that has no callback is dropped with a warning; the link stays up.
TEST(IntercomChannels, FrameWithoutCallbackIsDropped) {
    static HostPeer peer;
    static size_t sent_after = 0;
    // The host announces SlInfo, but the firmware opens it without a callback, so the frame sent
    // below has nowhere to go.
    peer.link().open_channel(IntercomChannelIdSlInfo, nullptr);
    peer.start();
    run_in_firmware([] {
        Intercom* intercom = start_intercom_service();
        IntercomChannel* sl_info =
            intercom_channel_open(intercom, IntercomChannelIdSlInfo, nullptr, nullptr);
        const std::vector<uint8_t> unexpected = pattern(20, 5);
        peer.link().send(IntercomChannelIdSlInfo, unexpected.data(), unexpected.size());
        vemo_delay_ms(10);
        // Dropping the frame is not a link error; the status stays Ok.
        EXPECT_EQ(status_of(intercom), IntercomStatusOk);
        const std::vector<uint8_t> info = pattern(7, 6);
        // The channel still transmits after the dropped frame.
        sent_after = intercom_tx(sl_info, info.data(), info.size(), 100);
        vemo_delay_ms(5);
    });
    EXPECT_NE(captured_log().find("[W][IntercomChannel] \033[0mReceive callback is NOT set, but other "
                                  "side is sending data"),
              std::string::npos);
    EXPECT_EQ(sent_after, 7u);
    EXPECT_EQ(received_on(peer, IntercomChannelIdSlInfo), pattern(7, 6));
}

// Two services open their channels before the link is up: both wait; then their ChannelReady
// frames and the first heartbeat leave whole, one at a time, in the order the senders got the
// transmit slot (which an opener's return shows: it returns as soon as its frame is built).
TEST(IntercomChannels, OpenersBeforeLinkUpGoInSlotOrder) {
    static HostPeer peer;
    static uint32_t opened_tick[2] = {0, 0};
    static std::vector<uint8_t> open_order;
    static uint32_t link_held_until = 0;
    // The host withholds RTS from the start, so the link cannot come up while both openers block.
    peer.hold_rts(false);  // no presence until the openers are waiting
    peer.start();
    run_in_firmware([] {
        // Static so the capture-less thread lambdas can reach the instance and the channel table.
        static Intercom* intercom = start_intercom_service();
        static const IntercomChannelId channels[2] = {IntercomChannelIdStatusLights,
                                                      IntercomChannelIdInput};
        for (int i = 0; i < 2; ++i) {
            VemoThread* thread = vemo_thread_alloc_ex(
                "Opener", 2048,
                [](void* context) -> int32_t {
                    // The loop index travels through the context pointer, picking one channel per
                    // thread.
                    const int index = static_cast<int>(reinterpret_cast<intptr_t>(context));
                    intercom_channel_open(intercom, channels[index], nullptr, nullptr);
                    opened_tick[index] = vemo_get_tick();
                    open_order.push_back(static_cast<uint8_t>(channels[index]));
                    return 0;
                },
                reinterpret_cast<void*>(static_cast<intptr_t>(i)));
            vemo_thread_start(thread);
        }
        vemo_delay_ms(100);
        // After 100 ms without the link, neither open has returned.
        EXPECT_EQ(opened_tick[0], 0u);
        EXPECT_EQ(opened_tick[1], 0u);
        // Unknown is the status before the link is first up.
        EXPECT_EQ(status_of(intercom), IntercomStatusUnknown);
        link_held_until = vemo_get_tick();
        peer.release_rts();
        vemo_delay_ms(100);
        EXPECT_EQ(status_of(intercom), IntercomStatusOk);
    });
    // Both opens returned only after RTS was released.
    EXPECT_GT(opened_tick[0], link_held_until);
    EXPECT_GT(opened_tick[1], link_held_until);
    ASSERT_EQ(open_order.size(), 2u);

    const std::vector<HostPeer::Frame>& frames = peer.frames();
    ASSERT_GE(frames.size(), 3u);
    std::vector<uint8_t> ready_order;
    int heartbeats = 0;
    for (size_t i = 0; i < 3; ++i) {
        // The first three frames are all meta: two ChannelReady frames and one heartbeat, in some
        // order.
        ASSERT_EQ(frames[i].channel_id, IntercomChannelIdMax) << i;
        ASSERT_EQ(frames[i].data.size(), 2u);
        if (frames[i].data[0] == IntercomMetaFrameTypeHeartbeat) {
            ++heartbeats;
        } else {
            EXPECT_EQ(frames[i].data[0], IntercomMetaFrameTypeChannelReady);
            ready_order.push_back(frames[i].data[1]);
        }
        // One frame on the line takes 10 240 bit times: 910 223 ns.
        if (i > 0) {
            // 1024 bytes at 10 bits each is 10 240 bit times. The bound is one nanosecond under
            // 910 223 ns to allow for rounding, and it shows that frames never overlap.
            EXPECT_GE(frames[i].at_ns - frames[i - 1].at_ns, 910222u) << i;
        }
    }
    EXPECT_EQ(heartbeats, 1);
    // ChannelReady frames leave in the order the openers returned, which is the order they got the
    // transmit slot.
    EXPECT_EQ(ready_order, open_order);
    // The peer's list of announced channels keeps the same order.
    EXPECT_EQ(peer.link().announced_channels(), open_order);
}

// A frame stuck behind the host's RTS ends the link after 1000 ms; subscribers see every
// status from the current one on, and senders get nothing through afterwards.
TEST(IntercomStatus, StalledFrameIsFinalForSendersAndSubscribers) {
    static HostPeer peer;
    static std::vector<uint8_t> seen;
    static size_t first = 0, later = 0;
    static uint32_t first_took = 0, later_took = 0;
    peer.link().open_channel(IntercomChannelIdMatter, nullptr);
    peer.start();
    run_in_firmware([] {
        Intercom* intercom = start_intercom_service();
        // Subscribing before the open shows the initial Unknown, delivered at once.
        vemo_state_subscribe(
            intercom_get_state(intercom),
            [](const void* item, void*) { seen.push_back(*static_cast<const uint8_t*>(item)); },
            nullptr);
        IntercomChannel* matter =
            intercom_channel_open(intercom, IntercomChannelIdMatter, nullptr, nullptr);
        const std::vector<uint8_t> data = pattern(2000, 7);
        // A 1-byte probe with a generous time-out makes sure the link is up and the channel
        // announced before the stall.
        const uint8_t probe = 1;
        ASSERT_EQ(intercom_tx(matter, &probe, 1, 1000), 1u);
        vemo_delay_ms(5);
        // The host now withholds RTS, so the next frame cannot leave.
        peer.hold_rts(false);
        uint32_t start = vemo_get_tick();
        // 2000 bytes need two frames. The first is handed over; the second waits the full 3000 ms
        // for the slot.
        first = intercom_tx(matter, data.data(), data.size(), 3000);
        first_took = vemo_get_tick() - start;
        // The stalled frame ended the link after 1000 ms, within this transmit's wait.
        EXPECT_EQ(status_of(intercom), IntercomStatusErrorTimeout);
        start = vemo_get_tick();
        // The error is final, so even a short transmit gets nothing through and waits out its 100
        // ms.
        later = intercom_tx(matter, data.data(), data.size(), 100);
        later_took = vemo_get_tick() - start;
    });
    // The first frame was handed over; the second never got the slot.
    EXPECT_EQ(first, 1019u);
    EXPECT_EQ(first_took, 3000u);
    EXPECT_EQ(later, 0u);
    EXPECT_EQ(later_took, 100u);
    // Each status change reaches the subscriber once: the initial Unknown, then Ok when the link
    // came up, then the time-out.
    EXPECT_EQ(seen, (std::vector<uint8_t>{IntercomStatusUnknown, IntercomStatusOk,
                                          IntercomStatusErrorTimeout}));
}

TEST(IntercomMisuseDeath, StopsTheSystem) {
    struct Case {
        const char* name;
        void (*misuse)();
    };
    // Each misuse fails a vemo_check: channel 11 is the meta channel and not openable, null
    // pointers are refused, and name lookup only covers 0 to 10.
    const Case cases[] = {
        {"channel 11", [] {
             intercom_channel_open(start_intercom_service(), IntercomChannelIdMax, nullptr, nullptr);
         }},
        {"null instance", [] { intercom_channel_open(nullptr, IntercomChannelIdCli, nullptr, nullptr); }},
        {"null channel", [] { intercom_tx(nullptr, reinterpret_cast<const uint8_t*>("x"), 1, 0); }},
        {"channel name 11", [] { intercom_channel_get_name(IntercomChannelIdMax); }},
    };
    for (const Case& c : cases) {
        // Each case runs in its own death-test child, so one crash does not stop the others.
        EXPECT_EXIT(run_in_firmware(c.misuse), kCrashed, "vemo_check failed") << c.name;
    }
}

}  // namespace
