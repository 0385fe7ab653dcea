// Argument parsing for commands, in the command's thread.
#include <cli/cli_args.h>

#include <stdlib.h>

#include <toolbox/hex.h>
#include <toolbox/strint.h>
#include <vemo/core/check.h>

namespace {

// Blanks around words; the space is listed twice in the shell's original set, harmlessly.
constexpr const char* kTrimSet = "  \n\r\t";

// Keeps what follows the word and then trims both ends: "first  second\t third \r\n" becomes
// "second\t third" once "first" is taken.
void drop_first_word(VemoString* args, size_t length) {
    vemo_string_right(args, length);
    vemo_string_trim(args, kTrimSet);
}

}  // namespace

// Only a space separates words, not a tab, so "second\t third" has the first word "second\t"; a
// leading space gives length 0, and every reader then reports no word.
size_t args_get_first_word_length(VemoString* args) {
    vemo_check(args);
    const size_t space = vemo_string_search_char(args, ' ', 0);
    return space == VEMO_STRING_FAILURE ? vemo_string_size(args) : space;
}

bool args_read_string_and_trim(VemoString* args, VemoString* word) {
    vemo_check(word);
    const size_t length = args_get_first_word_length(args);
    // On an empty first word nothing is written and args is left unchanged.
    if (length == 0) return false;
    vemo_string_set_n(word, args, 0, length);
    drop_first_word(args, length);
    return true;
}

bool args_read_int_and_trim(VemoString* args, int32_t* value) {
    vemo_check(value);
    const size_t length = args_get_first_word_length(args);
    if (length == 0) return false;
    int32_t parsed = 0;
    // The parse runs on the whole string and stops at the first character that is not a digit, so
    // "12abc def" gives 12; base 0 lets the prefix choose the base, and an out-of-range value
    // fails.
    if (strint_to_int32(vemo_string_get_cstr(args), nullptr, &parsed, 0) != StrintParseNoError) {
        return false;
    }
    *value = parsed;
    // The word is dropped only after a good parse, so a failure leaves args as it was.
    drop_first_word(args, length);
    return true;
}

bool args_read_hex_bytes(VemoString* args, uint8_t* bytes, size_t count) {
    const size_t length = args_get_first_word_length(args);
    // The length must be exactly two digits per byte: "A0B" and "A0B1C" both fail when count is 2.
    if (length != count * 2) return false;
    // An empty word with count 0 succeeds without touching bytes, which may then be null.
    if (count == 0) return true;
    vemo_check(bytes);
    VemoString* word = vemo_string_alloc();
    // The word is copied so that args itself is never changed.
    vemo_string_set_n(word, args, 0, length);
    size_t written = 0;
    const bool parsed = hex_string_to_bytes(word, bytes, count, &written) && written == count;
    vemo_string_free(word);
    return parsed;
}
