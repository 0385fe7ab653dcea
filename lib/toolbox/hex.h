// Hexadecimal text to bytes.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vemo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

// "0"-"9", "A"-"F", "a"-"f" to 0-15; false (nibble untouched) for anything else.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);

// Two hexadecimal characters, high first, to one byte; false (value untouched) if either is not.
bool hex_char_to_uint8(char hi, char low, uint8_t* value);

// Converts character pairs from the start of the text until bytes_count bytes or the text's
// length / 2 pairs are done. Stops with false at the first invalid pair; an empty conversion is
// false too. bytes_written (optional) gets the number of bytes converted.
bool hex_string_to_bytes(const VemoString* string, uint8_t* bytes, size_t bytes_count,
                         size_t* bytes_written);

#ifdef __cplusplus
}
#endif
