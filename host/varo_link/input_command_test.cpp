// Input events from the coprocessor, decoded for people; anything else is shown as bytes.
#include "input_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(InputCommand, DescribesEveryKindOfEventAndRefusesTheRest) {
    struct Case {
        std::vector<uint8_t> frame;
        bool valid;
        const char* text;
    };
    // Byte 0 is the device, and byte 2 is the button, the switch position or the low byte of a
    // little-endian encoder delta (0xFD 0xFF is -3). Byte 3 is the action or the delta's high
    // byte.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, true, "button ok press"},
        {{0, 0x5A, 1, 1}, true, "button back release"},  // byte 1 is reserved
        {{0, 0, 2, 0}, true, "button start press"},
        {{1, 0, 0, 0}, true, "switch varo"},
        {{1, 0, 4, 9}, true, "switch settings"},
        {{2, 0, 3, 0}, true, "encoder +3"},
        {{2, 0, 0xFD, 0xFF}, true, "encoder -3"},
        {{2, 0, 0x00, 0x80}, true, "encoder -32768"},
        {{2, 0, 0, 0}, true, "encoder +0"},
        {{0, 0, 3, 0}, false, "4 bytes: 00 00 03 00"},
        {{0, 0, 0, 2}, false, "4 bytes: 00 00 00 02"},
        {{1, 0, 5, 0}, false, "4 bytes: 01 00 05 00"},
        {{3, 0, 0, 0}, false, "4 bytes: 03 00 00 00"},
        {{0, 0, 0}, false, "3 bytes: 00 00 00"},
        {{0, 0, 0, 0, 0}, false, "5 bytes: 00 00 00 00 00"},
        {{}, false, "0 bytes"},
    };
    // Refused frames must still give their bytes as text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text;
        EXPECT_EQ(input_event_describe(c.frame.data(), c.frame.size(), &text), c.valid);
        // Checked for refused frames too: the size and hex bytes are what the caller prints.
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
