// Argument parsing: words, integers with base prefixes, hexadecimal bytes.
#include <string>

#include <cli/cli_args.h>
#include <gtest/gtest.h>

#include "support/firmware_test.h"

namespace {

// Frees the string in its destructor, so a failing ASSERT that returns early from the lambda still
// releases it.
struct Args {
    VemoString* text;
    explicit Args(const char* initial) : text(vemo_string_alloc_set_str(initial)) {}
    ~Args() { vemo_string_free(text); }
    std::string str() const { return vemo_string_get_cstr(text); }
};

}  // namespace

TEST(CliArgs, FirstWordAndStrings) {
    run_in_firmware([] {
        // The temporary Args lives until the end of the full expression, so .text stays valid
        // during the call.
        EXPECT_EQ(args_get_first_word_length(Args("read 0 1").text), 4u);
        EXPECT_EQ(args_get_first_word_length(Args("single").text), 6u);
        EXPECT_EQ(args_get_first_word_length(Args("").text), 0u);

        // Double spaces, a tab and a trailing CR LF test that trimming removes every kind of blank
        // left around the remaining words.
        Args args("first  second\t third \r\n");
        VemoString* word = vemo_string_alloc();
        ASSERT_TRUE(args_read_string_and_trim(args.text, word));
        EXPECT_STREQ(vemo_string_get_cstr(word), "first");
        EXPECT_EQ(args.str(), "second\t third");
        ASSERT_TRUE(args_read_string_and_trim(args.text, word));
        // The tab stays in the word because only a space ends a word, and the word itself is not
        // trimmed.
        EXPECT_STREQ(vemo_string_get_cstr(word), "second\t");
        EXPECT_EQ(args.str(), "third");
        ASSERT_TRUE(args_read_string_and_trim(args.text, word));
        EXPECT_EQ(args.str(), "");
        // Once the last word has been taken, args is empty and a further read reports no word.
        EXPECT_FALSE(args_read_string_and_trim(args.text, word));

        Args leading(" x");
        // A leading space makes the first word empty, so the read fails and the text is kept.
        EXPECT_FALSE(args_read_string_and_trim(leading.text, word));
        EXPECT_EQ(leading.str(), " x");
        vemo_string_free(word);
    });
}

TEST(CliArgs, Integers) {
    run_in_firmware([] {
        struct Case {
            const char* text;
            bool ok;
            int32_t value;
            const char* rest;
        };
        // Each row gives whether the parse succeeds, the value, and what is left; "017" is octal
        // 15, and "12abc" shows the whole word is dropped even though parsing stopped at the
        // letters.
        const Case cases[] = {
            {"0x1F word", true, 31, "word"},
            {"0b101", true, 5, ""},
            {"017 x", true, 15, "x"},
            {"-42  z", true, -42, "z"},
            {"12abc def", true, 12, "def"},
            {"abc 5", false, 0, "abc 5"},
            {" 5", false, 0, " 5"},
            {"", false, 0, ""},
            {"99999999999", false, 0, "99999999999"},
        };
        for (const Case& c : cases) {
            Args args(c.text);
            // The value 7 is a marker: on failure it must still be 7, which proves that failed
            // reads write nothing.
            int32_t value = 7;
            EXPECT_EQ(args_read_int_and_trim(args.text, &value), c.ok) << c.text;
            EXPECT_EQ(value, c.ok ? c.value : 7) << c.text;
            EXPECT_EQ(args.str(), c.rest) << c.text;
        }
    });
}

TEST(CliArgs, HexBytes) {
    run_in_firmware([] {
        uint8_t bytes[2] = {};
        EXPECT_TRUE(args_read_hex_bytes(Args("A0B1 rest").text, bytes, 2));
        EXPECT_EQ(bytes[0], 0xA0);
        EXPECT_EQ(bytes[1], 0xB1);
        // The rejected words are too short, too long, contain a non-hex digit, are empty, or start
        // with a space, which makes the first word empty.
        for (const char* bad : {"A0B", "A0B1C", "A0G1", "", " A0B1"}) {
            EXPECT_FALSE(args_read_hex_bytes(Args(bad).text, bytes, 2)) << bad;
        }
        EXPECT_TRUE(args_read_hex_bytes(Args("").text, bytes, 0));
        Args kept("a0b1");
        // The word must still be in args afterwards, because this reader does not consume what it
        // reads.
        EXPECT_TRUE(args_read_hex_bytes(kept.text, bytes, 2));
        EXPECT_EQ(kept.str(), "a0b1");
    });
}
