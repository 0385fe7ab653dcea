// The lights command's words to the six bytes the coprocessor takes, and the refusals that
// keep anything out of range off the link.
#include "lights_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each case pairs the words after "lights" with the six bytes expected. A preset puts its number
// second, then the colour as b, g, r with a fixed 0xFF last, so "FF8000" gives 0x00, 0x80, 0xFF,
// 0xFF. With no colour the three colour bytes are 0xFF. Brightness puts id 1 and the value first
// and zeroes the rest. The cases show that a leading "#", mixed-case digits and names, and leading
// zeros ("007" gives 7) are all accepted.
TEST(LightsCommand, WordsToTheCommandOnTheWire) {
    struct Case {
        std::vector<std::string> args;
        LightsCommandBytes bytes;  // id, preset or brightness, then b, g, r, a
    };
    const std::vector<Case> cases = {
        {{"preset", "static", "FF8000"}, {0, 1, 0x00, 0x80, 0xFF, 0xFF}},
        {{"preset", "blink", "#0a0B0c"}, {0, 4, 0x0C, 0x0B, 0x0A, 0xFF}},
        {{"preset", "Fade"}, {0, 2, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{"preset", "off"}, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{"preset", "rainbow", "000000"}, {0, 3, 0, 0, 0, 0xFF}},
        {{"preset", "notification", "00ff00"}, {0, 5, 0x00, 0xFF, 0x00, 0xFF}},
        {{"brightness", "0"}, {1, 0, 0, 0, 0, 0}},
        {{"brightness", "100"}, {1, 100, 0, 0, 0, 0}},
        {{"brightness", "007"}, {1, 7, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Every case here has at least two words, so args[1] is always there to name the failing
        // case.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        LightsCommandBytes bytes;
        std::string why;
        ASSERT_TRUE(lights_parse(c.args, &bytes, &why)) << why;
        EXPECT_EQ(bytes, c.bytes);
    }
}

// The reason is matched as a substring of why, so the message may say more than the fragment
// listed. The cases cover missing and extra words, an unknown preset, colours of the wrong length
// or with non-hex digits, and brightness values that are negative, suffixed, empty, or past 32-bit
// range.
TEST(LightsCommand, RefusesWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {{}, "lights takes"},
        {{"preset"}, "lights takes"},
        {{"colour", "red"}, "lights takes"},
        {{"preset", "sparkle"}, "unknown preset `sparkle`; presets: off, static, fade"},
        {{"preset", "static", "FF80"}, "six hexadecimal digits"},
        {{"preset", "static", "FF80001"}, "six hexadecimal digits"},
        {{"preset", "static", "GG8000"}, "six hexadecimal digits"},
        {{"preset", "static", "0xFF80"}, "six hexadecimal digits"},
        {{"preset", "static", "FF8000", "extra"}, "lights takes"},
        {{"brightness", "101"}, "from 0 to 100"},
        {{"brightness", "-1"}, "from 0 to 100"},
        {{"brightness", "50%"}, "from 0 to 100"},
        {{"brightness", "1000"}, "from 0 to 100"},
        {{"brightness", "4294967296"}, "from 0 to 100"},
        {{"brightness", ""}, "from 0 to 100"},
        {{"brightness", "50", "60"}, "lights takes"},
    };
    for (const Case& c : cases) {
        std::string line;
        // The trace is built by joining the words because some cases have fewer than two words
        // (the empty one has none), so indexing args[1] as above would run out of range.
        for (const std::string& word : c.args) line += word + " ";
        SCOPED_TRACE(line);
        LightsCommandBytes bytes;
        std::string why;
        // Only the refusal and its reason are checked; what bytes holds after a refusal is not.
        EXPECT_FALSE(lights_parse(c.args, &bytes, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

}  // namespace
