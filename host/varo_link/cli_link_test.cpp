// The Cli channel on the host side: the messages as bytes, the checks on what the
// coprocessor sends, and the client over a real HostLink whose far end is played here with
// the firmware's frame code.
#include "cli_link.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(CliMessages, HostMessagesAsOnTheWire) {
    EXPECT_EQ(cli_message_spawn(), Bytes{0x00});
    EXPECT_EQ(cli_message_disconnect(), Bytes{0x40});
    const Bytes ls = bytes_of("ls");
    // "ls" is 2 bytes of type Data (2), so the header is 2 << 6 | 2 = 0x82.
    EXPECT_EQ(cli_messages_data(ls.data(), ls.size()), (std::vector<Bytes>{{0x82, 'l', 's'}}));
    EXPECT_TRUE(cli_messages_data(nullptr, 0).empty());

    // 130 bytes: two full messages of 63 and the rest.
    Bytes text(130);
    // A repeating alphabet, so a chunk that was dropped, doubled or reordered would show up in the
    // joined comparison.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
    const std::vector<Bytes> messages = cli_messages_data(text.data(), text.size());
    ASSERT_EQ(messages.size(), 3u);
    Bytes joined;
    for (const Bytes& m : messages) {
        ASSERT_FALSE(m.empty());
        // Every chunk must carry the Data type and a length field equal to its payload size.
        EXPECT_EQ(m[0] >> 6, CliIntercomMessageTypeData);
        EXPECT_EQ(m[0] & 0x3F, m.size() - 1);
        joined.insert(joined.end(), m.begin() + 1, m.end());
    }
    // 130 = 63 + 63 + 4, so the first message is 1 + 63 bytes and the last is 1 + 4.
    EXPECT_EQ(messages[0].size(), 64u);
    EXPECT_EQ(messages[2].size(), 5u);
    EXPECT_EQ(joined, text);
}

TEST(CliMessages, ParsesWhatTheCoprocessorMaySendAndRefusesTheRest) {
    struct Case {
        const char* name;
        Bytes frame;
        bool valid;
        CliIntercomMessageType type;
        std::string payload;
    };
    // Each valid case gives the exact payload. Each invalid case only has to give a non-empty
    // error, so its type and payload fields are left empty.
    const Case cases[] = {
        {"data", {0x82, 'o', 'k'}, true, CliIntercomMessageTypeData, "ok"},
        {"empty data", {0x80}, true, CliIntercomMessageTypeData, ""},
        {"63 bytes",
         [] {
             Bytes b(64, 'x');
             // Data with length 63, the most that 6 bits hold, followed by its 63 bytes.
             b[0] = 0xBF;
             return b;
         }(),
         true, CliIntercomMessageTypeData, std::string(63, 'x')},
        {"disconnect", {0x40}, true, CliIntercomMessageTypeDisconnect, ""},
        {"nothing", {}, false, {}, ""},
        {"spawn, which only the host sends", {0x00}, false, {}, ""},
        {"disconnect with a length", {0x41, 'x'}, false, {}, ""},
        {"type 3", {0xC1, 'x'}, false, {}, ""},
        {"shorter than its length", {0x83, 'a', 'b'}, false, {}, ""},
        {"longer than its length", {0x81, 'a', 'b'}, false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliIncoming message = cli_message_parse(c.frame.data(), c.frame.size());
        EXPECT_EQ(message.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(message.type, c.type);
            EXPECT_EQ(message.payload, c.payload);
        } else {
            EXPECT_FALSE(message.error.empty());
        }
    }
}

// The coprocessor's end of a synced link: what the host writes, cut into frames.
class FarEnd : public HostLinkTransport {
   public:
    // Collects everything the host link writes, so cli_messages can cut it into frames afterwards.
    void write(const uint8_t* data, size_t size) override {
        wire_.insert(wire_.end(), data, data + size);
    }
    void set_rts(bool) override {}

    // Cli messages the host sent since the last call, in order.
    std::vector<Bytes> cli_messages() {
        std::vector<Bytes> messages;
        // Frames have a fixed size of sizeof(IntercomFrame); trailing bytes short of a whole frame
        // stay in wire_ for the next call.
        while (wire_.size() >= sizeof(IntercomFrame)) {
            IntercomFrame frame;
            memcpy(&frame, wire_.data(), sizeof(frame));
            wire_.erase(wire_.begin(), wire_.begin() + sizeof(frame));
            EXPECT_TRUE(intercom_frame_is_valid(&frame));
            // Frames on other channels are checked for validity but not returned.
            if (frame.channel_id != IntercomChannelIdCli) continue;
            messages.emplace_back(frame.data, frame.data + intercom_frame_get_data_size(&frame));
        }
        return messages;
    }

    // Builds a whole frame on the given channel with the firmware's builder, as the coprocessor
    // would put it on the wire.
    static Bytes frame(uint8_t channel_id, const Bytes& payload) {
        IntercomFrame frame{};
        intercom_build_frame(&frame, channel_id, payload.data(), payload.size());
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&frame);
        return Bytes(raw, raw + sizeof(frame));
    }

   private:
    Bytes wire_;
};

class CliClientTest : public testing::Test {
   protected:
    // No revision: the link counts as synced at once.
    CliClientTest() : link_(far_, ""), client_(link_) { link_.start(0); }

    // Feeds the frame to the link as if it had just arrived from the coprocessor.
    void from_coprocessor(uint8_t channel_id, const Bytes& payload) {
        const Bytes bytes = FarEnd::frame(channel_id, payload);
        link_.on_bytes(bytes.data(), bytes.size());
    }
    void announce_cli() {
        // Plays the coprocessor's announcement of its Cli channel, which spawn_when_ready waits
        // for.
        from_coprocessor(IntercomChannelIdMax,
                         {IntercomMetaFrameTypeChannelReady, IntercomChannelIdCli});
    }

    // Declared in the order they depend on each other: link_ uses far_, and client_ uses link_.
    // Reverse destruction therefore removes client_'s callback while link_ still exists.
    FarEnd far_;
    HostLink link_;
    CliClient client_;
};

TEST_F(CliClientTest, SpawnsOnceAnnouncedThenSendsTheKeysHeldUntilThen) {
    client_.type("he");
    // Synced but not yet announced, so "he" stays held.
    EXPECT_FALSE(client_.spawn_when_ready()) << "the coprocessor has not opened its shell";
    client_.type("lp\r");
    EXPECT_TRUE(far_.cli_messages().empty());

    announce_cli();
    EXPECT_TRUE(client_.spawn_when_ready());
    EXPECT_TRUE(client_.spawn_when_ready());  // once only
    client_.type("x");
    // Spawn comes first, then the two held runs "he" and "lp\r" joined into one 5-byte Data
    // message (0x85), then "x" sent at once.
    EXPECT_EQ(far_.cli_messages(),
              (std::vector<Bytes>{{0x00}, {0x85, 'h', 'e', 'l', 'p', '\r'}, {0x81, 'x'}}));

    client_.disconnect();
    client_.disconnect();
    client_.type("late");
    // The second disconnect and the late keys add nothing, so a single 0x40 is all that follows.
    EXPECT_EQ(far_.cli_messages(), (std::vector<Bytes>{{0x40}}));
}

TEST_F(CliClientTest, CollectsTheScreenIgnoresMalformedMessagesAndNoticesDisconnect) {
    announce_cli();
    ASSERT_TRUE(client_.spawn_when_ready());
    // Discards the Spawn so that the later check sees only what follows.
    far_.cli_messages();

    from_coprocessor(IntercomChannelIdCli, {0x83, '9', '1', '7'});
    // 0xC0 is type 3, and 0x85 with one byte claims 5; these are the two malformed frames counted
    // below.
    from_coprocessor(IntercomChannelIdCli, {0xC0});
    from_coprocessor(IntercomChannelIdCli, {0x85, 'x'});
    from_coprocessor(IntercomChannelIdCli, {0x82, '>', ':'});
    EXPECT_EQ(client_.take_screen(), "917>:");
    EXPECT_EQ(client_.take_screen(), "");
    EXPECT_EQ(client_.malformed_count(), 2u);
    EXPECT_FALSE(client_.last_malformed().empty());
    EXPECT_FALSE(client_.closed_by_coprocessor());

    from_coprocessor(IntercomChannelIdCli, {0x40});
    EXPECT_TRUE(client_.closed_by_coprocessor());
    // Its shell is gone: neither keys nor a Disconnect of ours follow.
    client_.type("ls\r");
    client_.disconnect();
    EXPECT_TRUE(far_.cli_messages().empty());
}

}  // namespace
