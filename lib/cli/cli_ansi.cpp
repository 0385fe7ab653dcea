// Terminal input decoding: a small state machine over ESC, ESC [ x and ESC [ 1 ; m x.
// Fed byte by byte from the shell thread.
#include <cli/cli_ansi.h>

#include <stdlib.h>

#include <vemo/core/check.h>

namespace {

CliAnsiParserResult pending() {
    return {false, {CliModKeyNo, CliKeyUnrecognized}};
}

// Every finished key goes through here, including unrecognized ones, so the state returns to
// Initial and a bad or unknown sequence never leaves the parser stuck partway; the next byte
// starts fresh.
CliAnsiParserResult done(CliAnsiParser* parser, uint8_t modifiers, uint8_t key) {
    parser->state = CliAnsiParserStateInitial;
    return {true, {modifiers, key}};
}

// Raw bytes from 128 up would read as decoded keys (arrows, Home, End); they are not keys.
uint8_t plain_key(char c) {
    // The cast matters where char is signed: byte 0x81 would be -127 and pass the test below as a
    // key, while as uint8_t it is 129, which is not below 128, so it becomes Unrecognized.
    const uint8_t byte = static_cast<uint8_t>(c);
    return byte < CliKeySpecial ? byte : static_cast<uint8_t>(CliKeyUnrecognized);
}

}  // namespace

CliAnsiParser* cli_ansi_parser_alloc(void) {
    return static_cast<CliAnsiParser*>(malloc(sizeof(CliAnsiParser)));
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    vemo_check(parser);
    free(parser);
}

// Reads the final byte of both the ESC [ x and the ESC [ 1 ; m x forms, so both produce the same
// key values.
CliKey cli_ansi_key_from_mnemonic(char c) {
    switch (c) {
        case 'A':
            return CliKeyUp;
        case 'B':
            return CliKeyDown;
        case 'C':
            return CliKeyRight;
        case 'D':
            return CliKeyLeft;
        case 'F':
            return CliKeyEnd;
        case 'H':
            return CliKeyHome;
        default:
            return CliKeyUnrecognized;
    }
}

// Takes exactly one byte per call and returns either pending or one finished key; for example ESC
// [ 1 ; 5 C moves through states 1, 2, 3, 4 and 5, and the C ends it as Ctrl+Right.
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
    vemo_check(parser);
    switch (parser->state) {
        case CliAnsiParserStateInitial:
            // ESC alone does not end a key here; only a second ESC or a timeout turns it into the
            // Esc key.
            if (c == CliKeyEsc) {
                parser->state = CliAnsiParserStateEscape;
                return pending();
            }
            return done(parser, CliModKeyNo, plain_key(c));
        case CliAnsiParserStateEscape:
            // The second ESC ends the sequence as a single Esc key rather than starting a new
            // sequence, so ESC ESC yields one key.
            if (c == CliKeyEsc) return done(parser, CliModKeyNo, CliKeyEsc);
            if (c == '[') {
                parser->state = CliAnsiParserStateEscapeBrace;
                return pending();
            }
            // Any other byte after ESC is that byte with Alt: ESC x gives Alt+'x', and ESC 0x83
            // gives Alt+Unrecognized through plain_key.
            return done(parser, CliModKeyAlt, plain_key(c));
        case CliAnsiParserStateEscapeBrace:
            if (c == '1') {
                parser->state = CliAnsiParserStateEscapeBraceOne;
                return pending();
            }
            // Whatever follows ESC [ other than '1' is taken as the final byte and consumed; ESC [
            // Z gives Unrecognized, and the next byte is read as a plain key.
            return done(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(c));
        case CliAnsiParserStateEscapeBraceOne:
            if (c == ';') {
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
                return pending();
            }
            // The offending byte is swallowed with the sequence: ESC [ 1 x A gives Unrecognized
            // and then a plain 'A'.
            return done(parser, CliModKeyNo, CliKeyUnrecognized);
        case CliAnsiParserStateEscapeBraceOneSemicolon:
            // Only one digit is accepted: '5' gives 5 & ~1 = 4 (Ctrl), '3' gives 2 (Alt), '7'
            // gives 6 (Alt|Ctrl), and '9' gives 8 (Meta).
            if (c >= '0' && c <= '9') {
                // xterm sends 1 + the modifier bits; bit 0 is the 1.
                parser->modifiers = static_cast<uint8_t>((c - '0') & ~1);
                // The modifiers are kept in the parser because the key they belong to arrives only
                // with the next byte.
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
                return pending();
            }
            return done(parser, CliModKeyNo, CliKeyUnrecognized);
        case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
            // Any byte ends the sequence here; an unknown letter still carries the stored
            // modifiers, paired with Unrecognized.
            return done(parser, parser->modifiers, cli_ansi_key_from_mnemonic(c));
    }
    // A corrupted state: start over rather than act on it.
    parser->state = CliAnsiParserStateInitial;
    return pending();
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    vemo_check(parser);
    // This is read before the reset below, which overwrites the state it depends on.
    const bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    // Only a lone ESC becomes a key; any other partial sequence, such as ESC [ 1, is dropped
    // without producing a key.
    if (lone_escape) return {true, {CliModKeyNo, CliKeyEsc}};
    return pending();
}
