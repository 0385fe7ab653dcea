// VemoString: short texts inside the record, longer ones in a heap buffer.
// Used by any thread for its own strings; every operation checks the invariants first.
#include <vemo/core/string.h>

#include <stdlib.h>
#include <string.h>

#include <print/printf.h>
#include <vemo/core/check.h>

namespace {

// Up to 6 characters and the terminator live inside the record (12 bytes on the chip).
constexpr size_t kInlineCapacity = 7;

}  // namespace

struct VemoString {
    union {
        struct {
            size_t size;
            size_t capacity;
        } heap;
        struct {
            char text[kInlineCapacity];
            uint8_t size;
        } local;
    } u;
    char* buffer;  // heap buffer; null while the text is inside the record
};

static_assert(sizeof(void*) != 4 || sizeof(VemoString) == 12, "12-byte record on the chip");

namespace {

inline bool is_inline(const VemoString* s) {
    return s->buffer == nullptr;
}

inline size_t size_of(const VemoString* s) {
    return is_inline(s) ? s->u.local.size : s->u.heap.size;
}

inline size_t capacity_of(const VemoString* s) {
    return is_inline(s) ? kInlineCapacity : s->u.heap.capacity;
}

inline char* data_of(VemoString* s) {
    return is_inline(s) ? s->u.local.text : s->buffer;
}

inline const char* data_of(const VemoString* s) {
    return is_inline(s) ? s->u.local.text : s->buffer;
}

// Checked on entry of every operation.
inline void check(const VemoString* s) {
    vemo_assert(s != nullptr);
    vemo_assert(size_of(s) < capacity_of(s));
    vemo_assert(data_of(s)[size_of(s)] == '\0');
}

// Whether text points into the string's own storage.
inline bool points_inside(const VemoString* s, const char* text) {
    const uintptr_t data = (uintptr_t)data_of(s);
    return (uintptr_t)text >= data && (uintptr_t)text < data + capacity_of(s);
}

// Sets the length and writes the terminator (within the capacity).
void set_size(VemoString* s, size_t size) {
    vemo_assert(size < capacity_of(s));
    data_of(s)[size] = '\0';
    if (is_inline(s)) {
        s->u.local.size = (uint8_t)size;
    } else {
        s->u.heap.size = size;
    }
}

void init_empty(VemoString* s) {
    memset(s, 0, sizeof(*s));
}

// Makes room for a text of `length` bytes; the text so far is kept. New capacity: the needed
// size (length + 1) and half of it again.
void reserve(VemoString* s, size_t length) {
    vemo_assert(length < SIZE_MAX / 2);
    const size_t needed = length + 1;
    if (needed <= capacity_of(s)) return;
    const size_t capacity = needed + needed / 2;
    if (is_inline(s)) {
        const size_t size = s->u.local.size;
        char* buffer = (char*)malloc(capacity);
        memcpy(buffer, s->u.local.text, size + 1);
        s->buffer = buffer;
        s->u.heap.size = size;
    } else {
        s->buffer = (char*)realloc(s->buffer, capacity);
    }
    s->u.heap.capacity = capacity;
}

// Replaces the text by `length` bytes at text, which may lie inside the string itself.
void assign(VemoString* s, const char* text, size_t length) {
    if (points_inside(s, text)) {
        // A part of our own text: shorter than what we have, so no growth is needed.
        memmove(data_of(s), text, length);
    } else {
        reserve(s, length);
        memcpy(data_of(s), text, length);
    }
    set_size(s, length);
}

// Appends `length` bytes at text, which may lie inside the string itself.
void append(VemoString* s, const char* text, size_t length) {
    const size_t size = size_of(s);
    const bool own = points_inside(s, text);
    const size_t offset = own ? (size_t)(text - data_of(s)) : 0;
    reserve(s, size + length);
    if (own) text = data_of(s) + offset;  // the buffer may have moved
    memmove(data_of(s) + size, text, length);
    set_size(s, size + length);
}

// Formats at position `at` (at most the size). Returns the formatted length or a negative value;
// on success the text is the old text up to `at` followed by the output.
int format_at(VemoString* s, size_t at, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = print_vsnprintf(data_of(s) + at, capacity_of(s) - at, format, copy);
    va_end(copy);
    if (length < 0) {
        set_size(s, at);
        return length;
    }
    if (at + (size_t)length >= capacity_of(s)) {
        set_size(s, at);  // do not copy a cut output into the new buffer
        reserve(s, at + (size_t)length);
        va_copy(copy, args);
        const int again = print_vsnprintf(data_of(s) + at, capacity_of(s) - at, format, copy);
        va_end(copy);
        vemo_assert(again == length);
    }
    set_size(s, at + (size_t)length);
    return length;
}

}  // namespace

extern "C" {

// ---- creation and release

VemoString* vemo_string_alloc(void) {
    VemoString* s = (VemoString*)malloc(sizeof(VemoString));
    init_empty(s);
    return s;
}

VemoString* vemo_string_alloc_set(const VemoString* source) {
    check(source);
    VemoString* s = vemo_string_alloc();
    assign(s, data_of(source), size_of(source));
    return s;
}

VemoString* vemo_string_alloc_set_str(const char* text) {
    vemo_assert(text != nullptr);
    VemoString* s = vemo_string_alloc();
    assign(s, text, strlen(text));
    return s;
}

VemoString* vemo_string_alloc_vprintf(const char* format, va_list args) {
    VemoString* s = vemo_string_alloc();
    vemo_string_vprintf(s, format, args);
    return s;
}

void vemo_string_free(VemoString* string) {
    check(string);
    free(string->buffer);
    free(string);
}

void vemo_string_reset(VemoString* string) {
    check(string);
    free(string->buffer);
    init_empty(string);
}

void vemo_string_move(VemoString* destination, VemoString* source) {
    check(destination);
    check(source);
    if (destination == source) return;
    free(destination->buffer);
    memcpy(destination, source, sizeof(VemoString));
    free(source);
}

// ---- reading

const char* vemo_string_get_cstr(const VemoString* string) {
    check(string);
    return data_of(string);
}

size_t vemo_string_size(const VemoString* string) {
    check(string);
    return size_of(string);
}

bool vemo_string_empty(const VemoString* string) {
    check(string);
    return size_of(string) == 0;
}

char vemo_string_get_char(const VemoString* string, size_t index) {
    check(string);
    vemo_assert(index < size_of(string));
    return data_of(string)[index];
}

int vemo_string_cmp(const VemoString* a, const VemoString* b) {
    check(a);
    check(b);
    const size_t size_a = size_of(a);
    const size_t size_b = size_of(b);
    const int result = memcmp(data_of(a), data_of(b), size_a < size_b ? size_a : size_b);
    if (result != 0) return result;
    return size_a < size_b ? -1 : size_a > size_b ? 1 : 0;
}

// The string's bytes, embedded NULs included, against the C text up to its terminator.
int vemo_string_cmp_str(const VemoString* a, const char* text) {
    check(a);
    vemo_assert(text != nullptr);
    const size_t size_a = size_of(a);
    const size_t size_b = strlen(text);
    const int result = memcmp(data_of(a), text, size_a < size_b ? size_a : size_b);
    if (result != 0) return result;
    return size_a < size_b ? -1 : size_a > size_b ? 1 : 0;
}

bool vemo_string_equal(const VemoString* a, const VemoString* b) {
    check(a);
    check(b);
    return size_of(a) == size_of(b) && memcmp(data_of(a), data_of(b), size_of(a)) == 0;
}

bool vemo_string_equal_str(const VemoString* a, const char* text) {
    check(a);
    vemo_assert(text != nullptr);
    const size_t size_b = strlen(text);
    return size_of(a) == size_b && memcmp(data_of(a), text, size_b) == 0;
}

bool vemo_string_start_with(const VemoString* a, const VemoString* b) {
    check(a);
    check(b);
    return size_of(a) >= size_of(b) && memcmp(data_of(a), data_of(b), size_of(b)) == 0;
}

size_t vemo_string_search_char(const VemoString* string, char c, size_t start) {
    check(string);
    const size_t size = size_of(string);
    vemo_assert(start <= size);
    const char* data = data_of(string);
    const void* found = memchr(data + start, c, size - start);
    return found ? (size_t)((const char*)found - data) : VEMO_STRING_FAILURE;
}

size_t vemo_string_search_str(const VemoString* string, const char* needle, size_t start) {
    check(string);
    vemo_assert(needle != nullptr);
    vemo_assert(start <= size_of(string));
    const char* data = data_of(string);
    const size_t size = size_of(string);
    const size_t needle_size = strlen(needle);
    if (needle_size == 0) return start;
    // Over the string's bytes, embedded NULs included.
    for (size_t at = start; size - at >= needle_size;) {
        const void* first = memchr(data + at, needle[0], size - at - needle_size + 1);
        if (first == nullptr) break;
        at = (size_t)((const char*)first - data);
        if (memcmp(data + at, needle, needle_size) == 0) return at;
        at++;
    }
    return VEMO_STRING_FAILURE;
}

size_t vemo_string_hash(const VemoString* string) {
    check(string);
    // FNV-1a over the bytes.
    uint32_t hash = 2166136261u;
    const unsigned char* data = (const unsigned char*)data_of(string);
    for (size_t i = 0, size = size_of(string); i < size; i++) {
        hash ^= data[i];
        hash *= 16777619u;
    }
    return hash;
}

// ---- changing

void vemo_string_set(VemoString* string, const VemoString* source) {
    check(string);
    check(source);
    if (string == source) return;
    assign(string, data_of(source), size_of(source));
}

void vemo_string_set_str(VemoString* string, const char* text) {
    check(string);
    vemo_assert(text != nullptr);
    assign(string, text, strlen(text));
}

void vemo_string_set_n(VemoString* string, const VemoString* source, size_t offset,
                       size_t length) {
    check(string);
    check(source);
    const size_t size = size_of(source);
    vemo_assert(offset <= size);
    if (length > size - offset) length = size - offset;
    assign(string, data_of(source) + offset, length);
}

void vemo_string_push_back(VemoString* string, char c) {
    check(string);
    const size_t size = size_of(string);
    reserve(string, size + 1);
    data_of(string)[size] = c;
    set_size(string, size + 1);
}

void vemo_string_cat(VemoString* string, const VemoString* other) {
    check(string);
    check(other);
    append(string, data_of(other), size_of(other));
}

void vemo_string_cat_str(VemoString* string, const char* text) {
    check(string);
    vemo_assert(text != nullptr);
    append(string, text, strlen(text));
}

int vemo_string_printf(VemoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vemo_string_vprintf(string, format, args);
    va_end(args);
    return length;
}

int vemo_string_vprintf(VemoString* string, const char* format, va_list args) {
    check(string);
    return format_at(string, 0, format, args);
}

int vemo_string_cat_printf(VemoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vemo_string_cat_vprintf(string, format, args);
    va_end(args);
    return length;
}

int vemo_string_cat_vprintf(VemoString* string, const char* format, va_list args) {
    check(string);
    return format_at(string, size_of(string), format, args);
}

void vemo_string_left(VemoString* string, size_t n) {
    check(string);
    if (n < size_of(string)) set_size(string, n);
}

void vemo_string_right(VemoString* string, size_t n) {
    check(string);
    const size_t size = size_of(string);
    if (n >= size) {
        set_size(string, 0);
        return;
    }
    char* data = data_of(string);
    memmove(data, data + n, size - n);
    set_size(string, size - n);
}

void vemo_string_mid(VemoString* string, size_t index, size_t n) {
    vemo_string_right(string, index);
    vemo_string_left(string, n);
}

void vemo_string_replace_at(VemoString* string, size_t position, size_t length,
                            const char* text) {
    check(string);
    vemo_assert(text != nullptr);
    const size_t size = size_of(string);
    vemo_assert(position <= size && length <= size - position);
    const size_t text_length = strlen(text);
    const size_t tail = size - position - length;
    const size_t new_size = size - length + text_length;
    // The replacement may be a part of the string itself: keep a copy while the text moves.
    char* copy = nullptr;
    if (points_inside(string, text) && text_length > 0) {
        copy = (char*)malloc(text_length);
        memcpy(copy, text, text_length);
        text = copy;
    }
    reserve(string, new_size);
    char* buffer = data_of(string);
    memmove(buffer + position + text_length, buffer + position + length, tail);
    memcpy(buffer + position, text, text_length);
    set_size(string, new_size);
    free(copy);
}

void vemo_string_trim(VemoString* string, const char* charac) {
    check(string);
    vemo_assert(charac != nullptr);
    const char* data = data_of(string);
    size_t end = size_of(string);
    // strchr would also find the terminator, so a NUL byte is never trimmed.
    while (end > 0 && data[end - 1] != '\0' && strchr(charac, data[end - 1])) end--;
    size_t start = 0;
    while (start < end && data[start] != '\0' && strchr(charac, data[start])) start++;
    vemo_string_left(string, end);
    vemo_string_right(string, start);
}

}  // extern "C"
