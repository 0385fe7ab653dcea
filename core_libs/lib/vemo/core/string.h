// VemoString: the firmware's growable text, a heap handle over a NUL-terminated byte buffer.
// Texts of up to 6 bytes live inside the record; longer ones in a heap buffer that
// grows by half again of what is needed and only shrinks through vemo_string_reset.
// Not thread-safe: a string belongs to one thread at a time. Misuse (null handles, indexes or
// search starts out of range) stops the system through vemo_assert.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemoString VemoString;

// What a search returns when it finds nothing.
#define VEMO_STRING_FAILURE SIZE_MAX

// Creation and release
VemoString* vemo_string_alloc(void);
VemoString* vemo_string_alloc_set(const VemoString* source);
VemoString* vemo_string_alloc_set_str(const char* text);
VemoString* vemo_string_alloc_vprintf(const char* format, va_list args);
void vemo_string_free(VemoString* string);
// Releases the heap buffer; the string becomes empty.
void vemo_string_reset(VemoString* string);
// destination takes over the text of source; the source record is freed.
void vemo_string_move(VemoString* destination, VemoString* source);

// Reading
// The NUL-terminated text, valid until the next change of the string.
const char* vemo_string_get_cstr(const VemoString* string);
size_t vemo_string_size(const VemoString* string);
bool vemo_string_empty(const VemoString* string);
// The byte at index (below the size).
char vemo_string_get_char(const VemoString* string, size_t index);
// Byte-wise comparisons like strcmp: negative, zero or positive.
int vemo_string_cmp(const VemoString* a, const VemoString* b);
int vemo_string_cmp_str(const VemoString* a, const char* text);
bool vemo_string_equal(const VemoString* a, const VemoString* b);
bool vemo_string_equal_str(const VemoString* a, const char* text);
// Whether a begins with b.
bool vemo_string_start_with(const VemoString* a, const VemoString* b);
// Position of the first occurrence at or after start (at most the size), or VEMO_STRING_FAILURE.
size_t vemo_string_search_char(const VemoString* string, char c, size_t start);
size_t vemo_string_search_str(const VemoString* string, const char* needle, size_t start);
size_t vemo_string_hash(const VemoString* string);

// Changing
void vemo_string_set(VemoString* string, const VemoString* source);
void vemo_string_set_str(VemoString* string, const char* text);
// The part of source from offset (at most its size), at most length bytes.
void vemo_string_set_n(VemoString* string, const VemoString* source, size_t offset, size_t length);
void vemo_string_push_back(VemoString* string, char c);
void vemo_string_cat(VemoString* string, const VemoString* other);
void vemo_string_cat_str(VemoString* string, const char* text);
// Formatted text (print_vformat's conversions) replacing, or appended to, the string. They return
// the formatted length, or a negative value when formatting fails (the replacing variants then
// leave the string empty). The arguments must not point into the string itself.
int vemo_string_printf(VemoString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int vemo_string_vprintf(VemoString* string, const char* format, va_list args);
int vemo_string_cat_printf(VemoString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int vemo_string_cat_vprintf(VemoString* string, const char* format, va_list args);
// Keeps the first n bytes (no change when n is at least the size).
void vemo_string_left(VemoString* string, size_t n);
// Drops the first n bytes (empty when n is at least the size).
void vemo_string_right(VemoString* string, size_t n);
// vemo_string_right(index), then vemo_string_left(n).
void vemo_string_mid(VemoString* string, size_t index, size_t n);
// Replaces length bytes at position (both within the text) by text.
void vemo_string_replace_at(VemoString* string, size_t position, size_t length, const char* text);
// Removes from both ends every byte that occurs in charac (usually " \n\r\t").
void vemo_string_trim(VemoString* string, const char* charac);

#ifdef __cplusplus
}
#endif
