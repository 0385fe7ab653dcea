// varo-link ble: arguments to requests, the Ble channel's frames byte for byte, the host's
// side of the characteristics' exchanges, and answers to text and JSON.
#include "ble_command.h"

#include <gtest/gtest.h>
#include <string.h>

#include <nlohmann/json.hpp>

namespace {

using Args = std::vector<std::string>;

// Copies the characters of a C string without its terminating NUL, so text("hi") is the two bytes
// 'h' and 'i'.
BleBytes text(const char* s) { return BleBytes(s, s + strlen(s)); }

// Each case gives the argument list and what the parsed request must hold: the action, whether it
// follows, the --writes count (0 when absent) and how many --set values were kept.
TEST(BleCommand, ParsesValidRequests) {
    struct Case {
        Args args;
        const char* action;
        bool follow;
        long writes;
        size_t sets;
    };
    // A bare "gatt" has nothing to give, so it follows; once it gives a value it follows only with
    // --follow. The 237-byte uart-tx value is accepted, while 238 is refused in the next test.
    // "uart-tx=a=b" shows that only the first '=' separates the name from the value.
    const Case cases[] = {
        {{"init"}, "init", false, 0, 0},
        {{"init", "--set", "device-name=Lab Bar", "--set", "serial-number=hex:0a0B"}, "init", false, 0, 2},
        {{"enable", "--json"}, "enable", false, 0, 0},
        {{"disable"}, "disable", false, 0, 0},
        {{"status", "--follow"}, "status", true, 0, 0},
        {{"forget"}, "forget", false, 0, 0},
        {{"gatt"}, "gatt", true, 0, 0},  // nothing to give: follows
        {{"gatt", "--set", "uart-tx=hello"}, "gatt", false, 0, 1},
        {{"gatt", "--set", "uart-tx=hello", "--follow"}, "gatt", true, 0, 1},
        {{"gatt", "--writes", "2"}, "gatt", false, 2, 0},
        {{"gatt", "--set", "uart-tx=" + std::string(237, 'x')}, "gatt", false, 0, 1},
        {{"gatt", "--set", "battery-level=hex:64", "--set", "uart-tx=a=b"}, "gatt", false, 0, 2},
    };
    // ASSERT stops at the first refused case and prints its action and the parser's reason.
    for (const Case& c : cases) {
        BleCommandRequest request;
        std::string why;
        ASSERT_TRUE(ble_command_parse(c.args, &request, &why)) << c.args[0] << ": " << why;
        EXPECT_EQ(request.action, c.action);
        EXPECT_EQ(request.follow, c.follow) << c.args[0];
        EXPECT_EQ(request.writes, c.writes);
        EXPECT_EQ(request.sets.size(), c.sets);
    }
    BleCommandRequest request;
    std::string why;
    // Checks the values themselves: text after the first '=' is kept whole, and "hex:0a0B" takes
    // digits in either case, giving the bytes 0x0A, 0x0B in order.
    ASSERT_TRUE(ble_command_parse({"gatt", "--set", "uart-tx=a=b", "--set", "serial-number=hex:0a0B"}, &request, &why));
    EXPECT_EQ(request.sets[0].value, text("a=b"));
    EXPECT_EQ(request.sets[1].value, (BleBytes{0x0A, 0x0B}));
}

// Every list here must be refused with a reason. Cases include an odd or empty hex string, a
// 238-byte uart-tx, a two-byte battery-level, a 241-byte device-name, the same characteristic set
// twice, --writes of 0 or not a number, --writes with --follow or on status, and --set with
// nothing after it.
TEST(BleCommand, RefusesBadArguments) {
    const Args cases[] = {
        {},
        {"pair"},
        {"init", "extra"},
        {"enable", "--follow"},
        {"status", "--set", "uart-tx=x"},
        {"gatt", "--set", "no-such=x"},
        {"gatt", "--set", "uart-tx"},
        {"gatt", "--set", "uart-tx="},
        {"gatt", "--set", "uart-tx=hex:"},
        {"gatt", "--set", "uart-tx=hex:abc"},
        {"gatt", "--set", "uart-tx=hex:zz"},
        {"gatt", "--set", "uart-tx=" + std::string(238, 'x')},
        {"gatt", "--set", "battery-level=hex:6400"},  // one byte
        {"gatt", "--set", "device-name=" + std::string(241, 'n')},
        {"gatt", "--set", "uart-tx=a", "--set", "uart-tx=b"},
        {"gatt", "--writes", "0"},
        {"gatt", "--writes", "x"},
        {"gatt", "--writes", "2", "--follow"},
        {"status", "--writes", "2"},
        {"gatt", "--set"},
        {"gatt", "--verbose"},
    };
    for (const Args& args : cases) {
        BleCommandRequest request;
        std::string why;
        // The last argument names the failing case; the empty list prints nothing.
        EXPECT_FALSE(ble_command_parse(args, &request, &why)) << (args.empty() ? "" : args.back());
        // A refusal without a reason would leave the user with no message, so each one must fill
        // why.
        EXPECT_FALSE(why.empty());
    }
}

// The header is 14 bytes: result, command, a little-endian 16-bit service_index (4,0), num
// 0x01020304 as 4,3,2,1, source, frame_type, then the 32-bit data length 24. That is the 4-byte
// entry count plus an 11-byte and a 9-byte entry.
TEST(BleCommand, FramesAreLaidOutByteForByte) {
    BleFrame f;
    f.result = 1;
    f.command = 4;
    f.service_index = 4;
    f.num = 0x01020304;
    f.source = 2;
    f.frame_type = 1;
    f.data = ble_payload_encode({{1, 1, 7, text("hi")}, {0, 2, 9, {}}});
    // Each entry is a 16-bit characteristic index, a 16-bit value length, one frame_type byte and
    // a 32-bit counter, followed by the value: {1,1,7,"hi"} becomes 1,0, 2,0, 1, 7,0,0,0, 'h','i'.
    const BleBytes expected = {1, 4, 4, 0, 4, 3, 2, 1, 2, 1, 24, 0, 0, 0,  // header
                               2, 0, 0, 0,                                   // two entries
                               1, 0, 2, 0, 1, 7, 0, 0, 0, 'h', 'i',         // a value
                               0, 0, 0, 0, 2, 9, 0, 0, 0};                  // an acknowledgement
    const BleBytes bytes = ble_frame_encode(f);
    EXPECT_EQ(bytes, expected);
    BleFrame back;
    std::string why;
    ASSERT_TRUE(ble_frame_decode(bytes.data(), bytes.size(), &back, &why)) << why;
    EXPECT_EQ(back.num, f.num);
    EXPECT_EQ(back.data, f.data);
    std::vector<BleEntry> entries;
    // Decodes with 4, the same value as the frame's service_index.
    ASSERT_TRUE(ble_payload_decode(back.data, 4, &entries, &why)) << why;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].value, text("hi"));
    EXPECT_EQ(entries[0].seq, 7u);
    EXPECT_EQ(entries[1].frame_type, 2);
}

// What the coprocessor sends is checked whole before the host acts on any entry.
TEST(BleCommand, MalformedFramesFromTheCoprocessorChangeNothing) {
    // Builds a command-4 frame from source 2 with frame_type 1, the same fields a central's write
    // carries in the next test.
    auto service_frame = [](uint16_t service, const BleBytes& payload) {
        BleFrame f;
        f.command = 4;
        f.service_index = service;
        f.source = 2;
        f.frame_type = 1;
        f.data = payload;
        return f;
    };
    // good is 15 bytes: a 4-byte count, then index 0, length 2, type, counter 1 and "hi".
    const BleBytes good = ble_payload_encode({{0, 1, 1, text("hi")}});
    BleBytes cut = good;
    cut.pop_back();
    // Offset 6 is the low byte of the value length (after the 4-byte count and the 2-byte index).
    // After the pop only one value byte remains, yet 9 are declared.
    cut[4 + 2] = 9;  // declares more than follows
    const std::vector<BleFrame> bad = {
        service_frame(4, ble_payload_encode({{3, 1, 1, text("x")}})),  // no such characteristic
        service_frame(4, ble_payload_encode({{0, 1, 1, {}}})),         // a value request without a value
        service_frame(4, cut),
        service_frame(4, {1, 0}),
        service_frame(1, ble_payload_encode({{1, 1, 1, text("x")}})),  // Generic Attribute has one
        [&] {
            BleFrame f = service_frame(4, good);
            f.command = 2;  // Deinit is not sent by the coprocessor
            return f;
        }(),
    };
    BleGattHost host;
    for (const BleFrame& f : bad) {
        BleGattHost::Received r;
        std::string why;
        // Refusal must be all or nothing: no reply to send and no write to print for any bad
        // frame.
        EXPECT_FALSE(host.receive(f, &r, &why));
        EXPECT_TRUE(r.reply.empty());
        EXPECT_TRUE(r.writes.empty());
    }
    // Service 4's characteristic 0 still reports 1 after all the refusals, so no refused entry
    // moved its counter.
    EXPECT_EQ(host.counter(4, 0), 1u);
    // Raw bytes that are no frame at all.
    const BleBytes raw[] = {{1, 2, 3}, BleBytes(1005, 0), [&] {
                                BleBytes b = ble_frame_encode(service_frame(4, good));
                                b[10] = 200;
                                return b;
                            }()};
    for (const BleBytes& b : raw) {
        BleFrame f;
        std::string why;
        EXPECT_FALSE(ble_frame_decode(b.data(), b.size(), &f, &why));
    }
}

// The host gives values, the coprocessor acknowledges them, a central's value is printed and
// acknowledged with the counter the coprocessor sent.
TEST(BleCommand, HostSideOfTheExchanges) {
    BleGattHost host;
    // Service 0's two values go out as one command-1 frame, each as a value entry with counter 0.
    // The host then awaits their acknowledgement.
    const BleBytes init = host.init_frame(0, {text("Bar"), {0x80, 0x08}});
    BleFrame f;
    std::string why;
    ASSERT_TRUE(ble_frame_decode(init.data(), init.size(), &f, &why));
    EXPECT_EQ(f.command, 1);
    EXPECT_EQ(f.frame_type, 1);
    EXPECT_EQ(f.data, ble_payload_encode({{0, 1, 0, text("Bar")}, {1, 1, 0, {0x80, 0x08}}}));
    EXPECT_TRUE(host.awaiting());

    BleFrame answer;
    answer.command = 1;
    answer.service_index = 0;
    answer.source = 2;
    answer.frame_type = 2;
    // The coprocessor acknowledges both entries with frame_type 2 and counter 0.
    answer.data = ble_payload_encode({{0, 2, 0, {}}, {1, 2, 0, {}}});
    // Six zero bytes past the declared entries must not make the answer malformed.
    answer.data.resize(answer.data.size() + 6, 0);  // the zero fill a response payload may carry
    BleGattHost::Received r;
    ASSERT_TRUE(host.receive(answer, &r, &why)) << why;
    EXPECT_EQ(r.acknowledged.size(), 2u);
    EXPECT_TRUE(r.reply.empty());
    EXPECT_FALSE(host.awaiting());
    // Acknowledging counter 0 leaves service 0's characteristic 0 at 1.
    EXPECT_EQ(host.counter(0, 0), 1u);

    // A central's write with the coprocessor's counter 5: acknowledged with 5, both at 6.
    BleFrame write;
    write.command = 4;
    write.service_index = 4;
    write.source = 2;
    write.frame_type = 1;
    write.data = ble_payload_encode({{0, 1, 5, text("hello")}});
    // Characteristic 0 of service 4 is uart-rx. The host must reply itself, echoing the
    // coprocessor's counter.
    ASSERT_TRUE(host.receive(write, &r, &why)) << why;
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_STREQ(r.writes[0].characteristic->name, "uart-rx");
    EXPECT_EQ(r.writes[0].value, text("hello"));
    ASSERT_TRUE(ble_frame_decode(r.reply.data(), r.reply.size(), &f, &why));
    EXPECT_EQ(f.command, 4);
    EXPECT_EQ(f.service_index, 4);
    EXPECT_EQ(f.data, ble_payload_encode({{0, 2, 5, {}}}));
    // Counter 5 acknowledged leaves 6 for the next value the host gives.
    EXPECT_EQ(host.counter(4, 0), 6u);

    // The next value given carries the learnt counter; one frame per service.
    const std::vector<BleBytes> frames = host.update_frames(
        {{ble_characteristic_find("uart-tx"), text("x")}, {ble_characteristic_find("battery-level"), {50}},
         {ble_characteristic_find("uart-rx"), text("y")}});
    // uart-tx and uart-rx share service 4, so they share a frame; battery-level gets its own,
    // which comes first.
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_TRUE(ble_frame_decode(frames[1].data(), frames[1].size(), &f, &why));
    EXPECT_EQ(f.service_index, 4);
    // Entries keep the order they were given: uart-tx with counter 1, and uart-rx with the 6
    // learnt above. Sending them makes the host await acknowledgements again.
    EXPECT_EQ(f.data, ble_payload_encode({{1, 1, 1, text("x")}, {0, 1, 6, text("y")}}));
    EXPECT_TRUE(host.awaiting());
}

TEST(BleCommand, FormatsStatusAndValues) {
    // A state is a status byte followed by 18 bytes of central address text. Here that is 17
    // characters and a NUL; 5 is connected.
    BleBytes connected(19, 0);
    connected[0] = 5;
    memcpy(&connected[1], "06:05:04:03:02:01", 17);
    BleBytes hostile = connected;
    // Control characters in the address print as "?" in both forms, so raw escape sequences never
    // reach the terminal.
    memcpy(&hostile[1], "\x1b]0;x\x07", 6);
    // With no NUL, all 18 address bytes are printed and reading stops at the buffer's end; 3 is
    // advertising.
    BleBytes unterminated(19, 'A');
    unterminated[0] = 3;
    struct Case {
        BleBytes state;
        const char* human;
        const char* json;
    };
    const Case cases[] = {
        {[] { BleBytes b(19, 0); b[0] = 2; return b; }(), "status ready\n", R"({"status":"ready"})"},
        {connected, "status connected, central 06:05:04:03:02:01\n",
         R"({"central":"06:05:04:03:02:01","status":"connected"})"},
        {hostile, "status connected, central ?\n", R"({"central":"?","status":"connected"})"},
        {unterminated, "status advertising, central AAAAAAAAAAAAAAAAAA\n",
         R"({"central":"AAAAAAAAAAAAAAAAAA","status":"advertising"})"},
        {{9}, "status unknown\n", R"({"status":"unknown"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ble_status_format(c.state, false), c.human);
        // The JSON form's keys come out sorted, with "central" before "status", and both forms end
        // in a newline.
        EXPECT_EQ(ble_status_format(c.state, true), std::string(c.json) + "\n");
    }
    const BleCharacteristicName& rx = *ble_characteristic_find("uart-rx");
    // Printable values print quoted, and any other value prints as "hex:" with lowercase digits.
    EXPECT_EQ(ble_write_format(rx, text("hi"), false), "write uart-rx (nordic-uart), 2 bytes: \"hi\"\n");
    EXPECT_EQ(ble_write_format(rx, {0x00, 0xFF}, false), "write uart-rx (nordic-uart), 2 bytes: hex:00ff\n");
    const nlohmann::json j = nlohmann::json::parse(ble_write_format(rx, text("hi"), true));
    EXPECT_EQ(j["hex"], "6869");
    EXPECT_EQ(j["text"], "hi");
    EXPECT_EQ(j["characteristic"], "uart-rx");
    // JSON always carries "hex", and carries "text" only for printable values, so the escape byte
    // 0x1B leaves it out.
    EXPECT_FALSE(nlohmann::json::parse(ble_write_format(rx, {0x1B}, true)).contains("text"));
}

}  // namespace
