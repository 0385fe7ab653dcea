// Terminal input decoding: raw bytes from the user's terminal to keys with modifiers
// (arrows, Home/End, Alt and Ctrl combinations). Used by the shell thread only.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Printable characters and control codes stand for themselves; 128 and up are decoded keys.
typedef enum {
    CliKeyUnrecognized = 0,
    CliKeySOH = 0x01,
    CliKeyETX = 0x03,
    CliKeyEOT = 0x04,
    CliKeyBell = 0x07,
    CliKeyBackspace = 0x08,
    CliKeyTab = 0x09,
    CliKeyLF = 0x0A,
    CliKeyFF = 0x0C,
    CliKeyCR = 0x0D,
    CliKeyETB = 0x17,
    CliKeyEsc = 0x1B,
    CliKeyUS = 0x1F,
    CliKeySpace = 0x20,
    CliKeyDEL = 0x7F,
    CliKeySpecial = 0x80,
    CliKeyLeft,
    CliKeyRight,
    CliKeyUp,
    CliKeyDown,
    CliKeyHome,
    CliKeyEnd,
} CliKey;

typedef enum {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

typedef struct {
    uint8_t modifiers;  // CliModKey bits
    uint8_t key;        // CliKey
} CliKeyCombo;

typedef enum {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
} CliAnsiParserState;

typedef struct {
    CliAnsiParserState state;
    uint8_t modifiers;
} CliAnsiParser;

typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

CliAnsiParser* cli_ansi_parser_alloc(void);
void cli_ansi_parser_free(CliAnsiParser* parser);
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c);
// Silence after the last byte: a pending lone ESC becomes the Esc key.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);
// 'A' Up, 'B' Down, 'C' Right, 'D' Left, 'F' End, 'H' Home; anything else Unrecognized.
CliKey cli_ansi_key_from_mnemonic(char c);

#ifdef __cplusplus
}
#endif
