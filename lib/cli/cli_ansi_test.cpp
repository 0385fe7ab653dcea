// Terminal input decoding: byte sequences to keys, and the timeout that ends a lone ESC.
#include <string>
#include <vector>

#include <cli/cli_ansi.h>
#include <gtest/gtest.h>

#include "support/firmware_test.h"

namespace {

// A comparable copy of CliKeyCombo; the defaulted == lets EXPECT_EQ compare whole vectors of keys
// at once.
struct Decoded {
    uint8_t modifiers;
    uint8_t key;
    bool operator==(const Decoded&) const = default;
};

// Feeds the bytes (and a timeout when asked) and collects every finished key.
std::vector<Decoded> decode(const std::string& bytes, bool timeout_after = false) {
    std::vector<Decoded> keys;
    // Each decode uses a new parser, so the cases share no state.
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    for (char c : bytes) {
        CliAnsiParserResult r = cli_ansi_parser_feed(parser, c);
        // Pending results are skipped, so the vector holds only finished keys, in the order they
        // finished.
        if (r.is_done) keys.push_back({r.result.modifiers, r.result.key});
    }
    // The timeout comes after all the bytes, standing for silence on the line once input stops.
    if (timeout_after) {
        CliAnsiParserResult r = cli_ansi_parser_feed_timeout(parser);
        if (r.is_done) keys.push_back({r.result.modifiers, r.result.key});
    }
    cli_ansi_parser_free(parser);
    return keys;
}

}  // namespace

TEST(CliAnsiParser, Sequences) {
    run_in_firmware([] {
        struct Case {
            const char* name;
            std::string bytes;
            bool timeout;
            std::vector<Decoded> keys;
        };
        // The cases also pin down the swallowing rules: in "unknown mnemonic" Z is consumed as
        // Unrecognized before 'x' arrives plain, and in "broken after 1" and "no digit after ;"
        // the stray 'x' is swallowed while 'A' arrives plain.
        const Case cases[] = {
            {"plain", "a\r\x03", false, {{0, 'a'}, {0, CliKeyCR}, {0, CliKeyETX}}},
            {"arrows",
             "\033[A\033[B\033[C\033[D",
             false,
             {{0, CliKeyUp}, {0, CliKeyDown}, {0, CliKeyRight}, {0, CliKeyLeft}}},
            {"home end", "\033[H\033[F", false, {{0, CliKeyHome}, {0, CliKeyEnd}}},
            {"unknown mnemonic", "\033[Zx", false, {{0, CliKeyUnrecognized}, {0, 'x'}}},
            {"ctrl right", "\033[1;5C", false, {{CliModKeyCtrl, CliKeyRight}}},
            {"alt left", "\033[1;3D", false, {{CliModKeyAlt, CliKeyLeft}}},
            {"alt ctrl up", "\033[1;7A", false, {{CliModKeyAlt | CliModKeyCtrl, CliKeyUp}}},
            {"meta", "\033[1;9B", false, {{CliModKeyMeta, CliKeyDown}}},
            {"alt x", "\033x", false, {{CliModKeyAlt, 'x'}}},
            {"esc esc", "\033\033", false, {{0, CliKeyEsc}}},
            {"lone esc then silence", "\033", true, {{0, CliKeyEsc}}},
            {"silence mid sequence", "\033[1", true, {}},
            {"broken after 1", "\033[1xA", false, {{0, CliKeyUnrecognized}, {0, 'A'}}},
            {"no digit after ;", "\033[1;xA", false, {{0, CliKeyUnrecognized}, {0, 'A'}}},
            {"high bytes are no keys",
             "\x81\x86\033\x83",
             false,
             {{0, CliKeyUnrecognized},
              {0, CliKeyUnrecognized},
              {CliModKeyAlt, CliKeyUnrecognized}}},
        };
        for (const Case& c : cases) {
            // The case name is added to the failure message, since the table loop otherwise hides
            // which row failed.
            EXPECT_EQ(decode(c.bytes, c.timeout), c.keys) << c.name;
        }
    });
}

// A timeout in the middle of a sequence must drop the sequence completely, or later bytes would be
// read as the rest of it.
TEST(CliAnsiParser, TimeoutResetsTheState) {
    run_in_firmware([] {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        cli_ansi_parser_feed(parser, '\033');
        cli_ansi_parser_feed(parser, '[');
        // The state is EscapeBrace rather than Escape, so the timeout produces no key.
        EXPECT_FALSE(cli_ansi_parser_feed_timeout(parser).is_done);
        CliAnsiParserResult r = cli_ansi_parser_feed(parser, 'A');
        EXPECT_TRUE(r.is_done);
        // The expected value is the plain byte 65; CliKeyUp would mean the earlier ESC [ was still
        // pending.
        EXPECT_EQ(r.result.key, 'A');
        cli_ansi_parser_free(parser);
    });
}
