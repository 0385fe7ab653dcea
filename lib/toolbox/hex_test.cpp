// Hexadecimal conversion: nibbles, byte pairs and whole texts.
#include <toolbox/hex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Hex, NibbleOfEveryCharacter) {
    // Every char value is tried, including those that are negative when char is signed.
    for (int c = 0; c < 256; c++) {
        // 0xAA is outside 0-15, so any write by a failing call would show.
        uint8_t nibble = 0xAA;
        const bool ok = hex_char_to_hex_nibble((char)c, &nibble);
        if (c >= '0' && c <= '9') {
            EXPECT_TRUE(ok);
            EXPECT_EQ(nibble, c - '0');
        } else if (c >= 'a' && c <= 'f') {
            EXPECT_TRUE(ok);
            EXPECT_EQ(nibble, c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            EXPECT_TRUE(ok);
            EXPECT_EQ(nibble, c - 'A' + 10);
        } else {
            EXPECT_FALSE(ok) << c;
            // A failing call must leave the sentinel as it was.
            EXPECT_EQ(nibble, 0xAA) << c;  // untouched
        }
    }
}

TEST(Hex, BytePairs) {
    uint8_t value = 0;
    EXPECT_TRUE(hex_char_to_uint8('0', 'a', &value));
    EXPECT_EQ(value, 0x0A);
    EXPECT_TRUE(hex_char_to_uint8('F', 'f', &value));
    EXPECT_EQ(value, 0xFF);
    EXPECT_TRUE(hex_char_to_uint8('7', '1', &value));
    EXPECT_EQ(value, 0x71);
    // value is reset to a known byte so the three failing calls below can be shown to leave it
    // alone.
    value = 0x55;
    EXPECT_FALSE(hex_char_to_uint8('g', '0', &value));
    EXPECT_FALSE(hex_char_to_uint8('0', 'g', &value));
    EXPECT_FALSE(hex_char_to_uint8(' ', '1', &value));
    EXPECT_EQ(value, 0x55);
}

// bytes_count is the room given to the converter, ok the expected return, written the expected
// count, and bytes the expected converted prefix.
struct Conversion {
    const char* text;
    size_t bytes_count;
    bool ok;
    size_t written;
    std::vector<uint8_t> bytes;
};

TEST(Hex, StringToBytes) {
    const Conversion cases[] = {
        {"0aFF", 2, true, 2, {0x0A, 0xFF}},
        {"0aFF", 8, true, 2, {0x0A, 0xFF}},        // the text ends first
        {"0aFF", 1, true, 1, {0x0A}},              // the room ends first
        {"0aF", 8, true, 1, {0x0A}},               // an odd last character is not a pair
        {"deadBEEF", 4, true, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"0g", 1, false, 0, {}},                   // invalid first pair
        {"01zz02", 3, false, 1, {0x01}},           // stops at the invalid pair
        {"", 4, false, 0, {}},                     // nothing converted
        {"0a", 0, false, 0, {}},                   // no room: nothing converted
        {"a", 4, false, 0, {}},
    };
    for (const Conversion& c : cases) {
        VemoString* text = vemo_string_alloc_set_str(c.text);
        // Eight bytes cover the largest bytes_count in the table.
        uint8_t bytes[8] = {};
        // 99 is not a count any case expects, so the check below shows the converter resets
        // written even when it fails.
        size_t written = 99;
        EXPECT_EQ(hex_string_to_bytes(text, bytes, c.bytes_count, &written), c.ok) << c.text;
        EXPECT_EQ(written, c.written) << c.text;
        // Only the first bytes.size() entries are compared, since the rest of the buffer is not
        // part of the result.
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + c.bytes.size()), c.bytes) << c.text;
        // bytes_written is optional
        EXPECT_EQ(hex_string_to_bytes(text, bytes, c.bytes_count, nullptr), c.ok) << c.text;
        vemo_string_free(text);
    }
}

}  // namespace
