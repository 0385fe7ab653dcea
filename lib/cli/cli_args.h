// Argument parsing for commands: words of the argument string, which end at the first space.
// Each reader takes its word off the front of args and trims what remains.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vemo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Index of the first space, or the whole length.
size_t args_get_first_word_length(VemoString* args);
// False when the first word is empty; else moves it into word.
bool args_read_string_and_trim(VemoString* args, VemoString* word);
// False (args unchanged) when the first word is empty or is not a number (0x, 0b, 0 prefixes).
bool args_read_int_and_trim(VemoString* args, int32_t* value);
// True when the first word is exactly 2 x count hexadecimal digits; the word stays in args.
bool args_read_hex_bytes(VemoString* args, uint8_t* bytes, size_t count);

#ifdef __cplusplus
}
#endif
