// Text to integers: one parser over 64 bits with the type's limits, shared by the typed calls.
#include <toolbox/strint.h>

#include <stddef.h>

namespace {

bool is_space(char c) {
    return (c >= '\t' && c <= '\r') || c == ' ';
}

// letter is passed in lower case, and letter - 'a' + 'A' is its upper-case form, so "0X" matches
// too. str[1] is read only when str[0] is '0', so at most the terminator is reached.
bool starts_with_prefix(const char* str, char letter) {
    return str[0] == '0' && (str[1] == letter || str[1] == letter - 'a' + 'A');
}

// Parses into the magnitude and sign; max_negative is the largest magnitude after "-" (0 for
// unsigned types, where "-" is a sign error).
StrintParseError strint_to_uint64_internal(const char* str, char** end, uint64_t* magnitude,
                                           bool* negative, uint64_t max_negative,
                                           uint64_t max_positive, uint8_t base) {
    while (is_space(*str)) str++;

    bool minus = false;
    // At most one sign is taken. A second one is refused at once, so "+-1" and "--1" are sign
    // errors rather than missing digits.
    if (*str == '+' || *str == '-') {
        minus = *str == '-';
        str++;
    }
    if (*str == '+' || *str == '-') return StrintParseSignError;
    // This check comes before any digit, so "-0" fails for unsigned types even though its value is
    // zero.
    if (minus && max_negative == 0) return StrintParseSignError;

    // The prefix is skipped even when base is given, so "0x10" in base 10 reads 10.
    uint8_t inferred_base;
    if (starts_with_prefix(str, 'x')) {
        inferred_base = 16;
        str += 2;
    } else if (starts_with_prefix(str, 'b')) {
        inferred_base = 2;
        str += 2;
    } else if (*str == '0') {
        inferred_base = 8;
        str++;
    } else {
        inferred_base = 10;
    }
    // A nonzero base replaces only the base, not the prefix skipping: "010" in base 10 skips the
    // "0" and reads 10.
    if (base == 0) base = inferred_base;

    // For int32 the negative limit is one above the positive one, so "-2147483648" fits while
    // "2147483648" overflows.
    const uint64_t limit = minus ? max_negative : max_positive;
    uint64_t value = 0;
    size_t digits = 0;
    for (;; str++, digits++) {
        unsigned digit;
        if (*str >= '0' && *str <= '9') {
            digit = (unsigned)(*str - '0');
        } else if (*str >= 'A' && *str <= 'Z') {
            digit = (unsigned)(*str - 'A' + 10);
        } else if (*str >= 'a' && *str <= 'z') {
            digit = (unsigned)(*str - 'a' + 10);
        } else {
            break;
        }
        // Letters count from 10 for A to 35 for Z, so "12ab" in base 10 stops at the a.
        if (digit >= base) break;
        // This tests value * base + digit > limit without computing it. For uint16, value 6553
        // with digit 6 gives (65535 - 6) / 10 = 6552, which is an overflow. With digit 5 it gives
        // 6553, which is not greater, so 65535 is kept. A zero value never fails, so leading zeros
        // never overflow.
        if (value > (limit - digit) / base) return StrintParseOverflowError;
        value = value * base + digit;
    }
    // No digit after a lone leading "0" (the octal prefix) is the number 0.
    if (digits == 0 && inferred_base != 8) return StrintParseAbsentError;

    // end, the magnitude and the sign are written only here; every error returns before this
    // point.
    if (end) *end = const_cast<char*>(str);
    *magnitude = value;
    *negative = minus;
    return StrintParseNoError;
}

}  // namespace

extern "C" StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out,
                                             uint8_t base) {
    uint64_t magnitude;
    bool negative;
    // A max_negative of 0 makes any "-" a sign error for this unsigned type.
    const StrintParseError error =
        strint_to_uint64_internal(str, end, &magnitude, &negative, 0, UINT32_MAX, base);
    // The magnitude is at most UINT32_MAX on success, so the cast keeps it whole.
    if (error == StrintParseNoError) *out = (uint32_t)magnitude;
    return error;
}

extern "C" StrintParseError strint_to_int32(const char* str, char** end, int32_t* out,
                                            uint8_t base) {
    uint64_t magnitude;
    bool negative;
    const StrintParseError error = strint_to_uint64_internal(
        str, end, &magnitude, &negative, (uint64_t)INT32_MAX + 1, INT32_MAX, base);
    // Negation is done in unsigned arithmetic. A magnitude of 2147483648 gives 0x80000000 with no
    // signed overflow and becomes INT32_MIN; a magnitude of 8 gives 0xFFFFFFF8, which becomes -8.
    if (error == StrintParseNoError) {
        *out = negative ? (int32_t)(0 - (uint32_t)magnitude) : (int32_t)magnitude;
    }
    return error;
}

extern "C" StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out,
                                             uint8_t base) {
    uint64_t magnitude;
    bool negative;
    const StrintParseError error =
        strint_to_uint64_internal(str, end, &magnitude, &negative, 0, UINT16_MAX, base);
    // The limit passed was UINT16_MAX, so the magnitude fits the 16-bit cast.
    if (error == StrintParseNoError) *out = (uint16_t)magnitude;
    return error;
}
