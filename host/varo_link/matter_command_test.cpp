// varo-link matter: the words it takes, the frames it sends and how it prints the node's.
#include "matter_command.h"

#include <gtest/gtest.h>
#include <string.h>

#include <nlohmann/json.hpp>

// Checks each action's accepted forms and the ways it is refused. For a refusal only a fragment of
// the reason must appear, so the wording around it can change. In init, --hw-version and
// --hw-string are accepted only together, and a lone --hw-version is refused. 256 falls outside 0
// to 255, and a 20-character string is over the 19 allowed. --follow is refused for reset, and an
// unknown action and no words at all give the same reason.
TEST(MatterCommand, ParsesTheRequestsAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        const char* reason;  // part of the refusal
    } cases[] = {
        {{"init"}, true, ""},
        {{"init", "--hw-version", "7", "--hw-string", "rev G", "--json"}, true, ""},
        {{"init", "--hw-version", "7"}, false, "go together"},
        {{"init", "--hw-version", "256", "--hw-string", "x"}, false, "0 to 255"},
        {{"init", "--hw-version", "7", "--hw-string", std::string(20, 'x')}, false, "1 to 19"},
        {{"commission", "--json"}, true, ""},
        {{"switch", "toggle"}, true, ""},
        {{"switch", "dim"}, false, "unknown switch value"},
        {{"switch"}, false, "on|off|toggle"},
        {{"startup-mode", "last"}, true, ""},
        {{"startup-mode", "blink"}, false, "unknown startup-mode value"},
        {{"status", "--follow"}, true, ""},
        {{"reset", "--follow"}, false, "unexpected"},
        {{"open"}, false, "matter takes"},
        {{}, false, "matter takes"},
    };
    // Each case parses into a fresh request, so no field from an earlier case carries over.
    for (const Case& c : cases) {
        MatterCommandRequest request;
        std::string why;
        EXPECT_EQ(matter_command_parse(c.words, &request, &why), c.ok) << testing::PrintToString(c.words);
        // The reason is checked only for refusals; for accepted cases why is left unchecked.
        if (!c.ok) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
    }
}

// Pins byte offsets in the frame the node reads, so a change to the layout shows up here.
TEST(MatterCommand, FramesAreTheNodesLayout) {
    MatterCommandRequest request;
    std::string why;
    ASSERT_TRUE(matter_command_parse({"init", "--hw-version", "9", "--hw-string", "rev I"}, &request, &why));
    MatterFrameBytes frame;
    // A two-byte declaration, so its length field below must read 2.
    ASSERT_TRUE(matter_command_frame(request, {0xAA, 0xBB}, false, &frame, &why));
    // The init layout: type at byte 0, hardware version at 2, and the NUL-terminated hardware
    // string from 3.
    EXPECT_EQ(frame[0], MatterIntercomFrameTypeInitialization);
    EXPECT_EQ(frame[2], 9);
    EXPECT_STREQ(reinterpret_cast<const char*>(&frame[3]), "rev I");
    // The declaration's bytes start at 24.
    EXPECT_EQ(frame[24], 0xAA);
    // The declaration's length sits at 536 and 537, low byte first: 2 here gives frame[536] = 2
    // and frame[537] = 0.
    EXPECT_EQ(frame[536] | frame[537] << 8, 2);
    // 513 bytes is one over the 512 the declaration may hold, so building the frame fails.
    EXPECT_FALSE(matter_command_frame(request, std::vector<uint8_t>(513, 1), false, &frame, &why));

    // A switch toggle is resolved on the host from current_on: true sends Off and false sends On.
    // A startup-mode toggle goes out as Toggle, and reset and commission carry 0 at byte 2.
    struct Case {
        std::vector<std::string> words;
        bool current_on;
        uint8_t type, value;
    } cases[] = {
        {{"switch", "on"}, false, MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn},
        {{"switch", "toggle"}, true, MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff},
        {{"switch", "toggle"}, false, MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn},
        {{"startup-mode", "last"}, false, MatterIntercomFrameTypeSwitchStartupMode, MatterSwitchStartupModeLast},
        {{"startup-mode", "toggle"}, false, MatterIntercomFrameTypeSwitchStartupMode, MatterSwitchStartupModeToggle},
        {{"reset"}, false, MatterIntercomFrameTypeReset, 0},
        {{"commission"}, false, MatterIntercomFrameTypeCommission, 0},
    };
    for (const Case& c : cases) {
        // The same request and frame objects are reused for every case.
        ASSERT_TRUE(matter_command_parse(c.words, &request, &why));
        ASSERT_TRUE(matter_command_frame(request, {}, c.current_on, &frame, &why));
        EXPECT_EQ(frame[0], c.type) << testing::PrintToString(c.words);
        EXPECT_EQ(frame[2], c.value) << testing::PrintToString(c.words);
    }
}

// With byte 2 set to 1, the JSON reports success as true. The memset below, which runs from byte 3
// across both fields, shows that the manual code field follows the QR field directly, at 259.
TEST(MatterCommand, PairingCodesAsTextAndJson) {
    MatterFrameBytes frame{};
    frame[0] = MatterIntercomFrameTypePairingCodes;
    frame[2] = 1;
    strcpy(reinterpret_cast<char*>(&frame[3]), "MT:Y.K9042C00KA0648G00");
    strcpy(reinterpret_cast<char*>(&frame[259]), "3497-011-2332");
    nlohmann::json j = nlohmann::json::parse(matter_command_format(frame.data(), true));
    EXPECT_EQ(j["qr_code"], "MT:Y.K9042C00KA0648G00");
    EXPECT_EQ(j["manual_code"], "3497-011-2332");
    EXPECT_EQ(j["success"], true);
    std::string human = matter_command_format(frame.data(), false);
    EXPECT_NE(human.find("manual pairing code: 3497-011-2332"), std::string::npos);
    // Unterminated fields from the node are read within their size.
    memset(&frame[3], 'A', MATTER_QR_CODE_SIZE + MATTER_MANUAL_CODE_SIZE);
    j = nlohmann::json::parse(matter_command_format(frame.data(), true));
    EXPECT_EQ(j["qr_code"].get<std::string>().size(), MATTER_QR_CODE_SIZE);
    EXPECT_EQ(j["manual_code"].get<std::string>().size(), MATTER_MANUAL_CODE_SIZE);
    // A fabric-count frame prints its count from byte 2. The pairing bytes left in the frame do
    // not appear in the output.
    frame[0] = MatterIntercomFrameTypeFabricCountUpdate;
    frame[2] = 3;
    EXPECT_EQ(matter_command_format(frame.data(), false), "fabrics: 3\n");
}
