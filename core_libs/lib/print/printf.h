// The firmware's printf formatter: C99 conversions including floating point, with no help from
// the C library's printf (the chip has none). Used by the standard I/O redirection
// (stdio_redirect.cpp), VemoString and logging; callable from any context (no locks, no heap).
//
// Conversions: d i u x X o c s p f F e E g G %; flags - + space # 0; width and precision,
// also as *; length modifiers hh h l ll j z t L. Differences from the C library:
//  - %p prints the pointer as at least eight upper-case hexadecimal digits with leading zeros and
//    no prefix (a chip address always reads as eight digits).
//  - Floating point is exact (correctly rounded, ties to even) up to 40 significant digits, and
//    to 38 for values of 2^128 and above; further digits print as 0.
//  - An unknown conversion is printed as written; %n is not supported.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives the output one character at a time.
typedef void (*PrintOutputCallback)(char c, void* context);

// Formats to out; returns the number of characters produced, or -1 when that exceeds INT_MAX.
int print_vformat(PrintOutputCallback out, void* context, const char* format, va_list args);

// C99 vsnprintf/snprintf: writes at most size - 1 characters and a terminator when size > 0
// (buffer may be null when size is 0); returns the length the full output has.
int print_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int print_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
