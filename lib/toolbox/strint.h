// Text to integers with sign, base prefix and overflow rules, for the shell's
// argument parsers and the key commands.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,      // a second sign, or "-" for an unsigned type
    StrintParseAbsentError = 2,    // no digit
    StrintParseOverflowError = 3,  // beyond the type's limit
} StrintParseError;

// Each parses str: white space (tab to carriage return, blank), one optional "+" or "-", a prefix
// ("0x" base 16, "0b" base 2, a leading "0" base 8, any case; always skipped), then digits below
// the base. base 0 takes the base from the prefix; any other base is used as given. On success
// *end (optional) points after the last digit and *out gets the value; on an error out is not
// touched.
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif
