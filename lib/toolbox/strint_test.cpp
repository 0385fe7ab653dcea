// Text to integers: tables of accepted texts (value and where parsing ended) and of refused ones.
#include <toolbox/strint.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Accepted {
    const char* text;
    uint8_t base;
    int64_t value;
    // This is the offset from the start of text where *end must point: just past the last digit
    // taken.
    size_t end;  // offset of *end
};

struct Refused {
    const char* text;
    uint8_t base;
    StrintParseError error;
};

// Runs one typed parser over the tables; out and end must stay untouched on an error.
template <typename T, StrintParseError (*Parse)(const char*, char**, T*, uint8_t)>
void check(const Accepted* accepted, size_t accepted_count, const Refused* refused,
           size_t refused_count) {
    for (size_t i = 0; i < accepted_count; i++) {
        const Accepted& a = accepted[i];
        // out starts at 0, so the value check also catches a parser that succeeds without writing.
        T out = 0;
        char* end = nullptr;
        EXPECT_EQ(Parse(a.text, &end, &out, a.base), StrintParseNoError)
            << "\"" << a.text << "\" base " << (int)a.base;
        EXPECT_EQ((int64_t)out, a.value) << "\"" << a.text << "\" base " << (int)a.base;
        // end is compared as a pointer into the same text, which confirms the parser returns a
        // position and not a copy.
        EXPECT_EQ(end, a.text + a.end) << "\"" << a.text << "\" base " << (int)a.base;
        T again = 0;
        // A null end must give the same result and value, since end is optional.
        EXPECT_EQ(Parse(a.text, nullptr, &again, a.base), StrintParseNoError);  // end optional
        EXPECT_EQ(again, out);
    }
    for (size_t i = 0; i < refused_count; i++) {
        const Refused& r = refused[i];
        // 77 is a sentinel in every tested type; out must still hold it after any error.
        T out = (T)77;
        char* end = nullptr;
        EXPECT_EQ(Parse(r.text, &end, &out, r.base), r.error)
            << "\"" << r.text << "\" base " << (int)r.base;
        EXPECT_EQ(out, (T)77) << "\"" << r.text << "\"";
        // end staying null shows that no error path writes it.
        EXPECT_EQ(end, nullptr) << "\"" << r.text << "\"";
    }
}

TEST(Strint, Uint32) {
    // Where parsing stops matters here. "09" ends at 1 because 9 is no octal digit after the zero
    // prefix. "1 2" ends at the blank. "12ab" in base 0 ends at 2 because a and b are not decimal
    // digits.
    const Accepted accepted[] = {
        {"0", 0, 0, 1},
        {"7", 0, 7, 1},
        {"4294967295", 0, 4294967295, 10},
        {"0xFFFFFFFF", 0, 0xFFFFFFFF, 10},
        {"0x1F", 0, 31, 4},
        {"0X1f", 0, 31, 4},
        {"  +10", 0, 10, 5},
        {"\t\n\v\f\r 42", 0, 42, 8},
        {"+0", 0, 0, 2},
        {"010", 0, 8, 3},          // leading zero: octal
        {"09", 0, 0, 1},           // 9 is no octal digit: the lone zero
        {"0b101", 0, 5, 5},
        {"0B11", 0, 3, 4},
        {"12ab", 10, 12, 2},
        {"12ab", 0, 12, 2},
        {"12ab", 16, 0x12AB, 4},
        {"0b1", 16, 1, 3},         // a given base still skips the prefix
        {"0x10", 10, 10, 4},
        {"010", 10, 10, 3},
        {"z", 36, 35, 1},
        {"Zz", 36, 35 * 36 + 35, 2},
        {"777", 8, 511, 3},
        {"1 2", 0, 1, 1},
        {"00000000000000000000042", 10, 42, 23},  // leading zeros never overflow
    };
    // "-0" is refused because the sign check comes before any digit. " - 1" is a sign error
    // because "-" is refused before the blank is reached. "0xg" finds no digit because the prefix
    // is already consumed when g stops the loop.
    const Refused refused[] = {
        {"4294967296", 0, StrintParseOverflowError},
        {"0x100000000", 0, StrintParseOverflowError},
        {"99999999999999999999999", 0, StrintParseOverflowError},
        {"-1", 0, StrintParseSignError},
        {"-0", 0, StrintParseSignError},
        {"--1", 0, StrintParseSignError},
        {"+-1", 0, StrintParseSignError},
        {"++1", 0, StrintParseSignError},
        {"x", 0, StrintParseAbsentError},
        {"", 0, StrintParseAbsentError},
        {"   ", 0, StrintParseAbsentError},
        {"+", 0, StrintParseAbsentError},
        {"0x", 0, StrintParseAbsentError},
        {"0xg", 0, StrintParseAbsentError},
        {"0b2", 0, StrintParseAbsentError},
        {"a", 10, StrintParseAbsentError},
        {" - 1", 0, StrintParseSignError},
    };
    // Each typed parser is paired with its own output type, and std::size passes the table
    // lengths.
    check<uint32_t, strint_to_uint32>(accepted, std::size(accepted), refused, std::size(refused));
}

TEST(Strint, Int32) {
    // "-0x80000000" reaches INT32_MIN because the negative limit is INT32_MAX + 1. "-0" is
    // accepted because this type allows a minus. "-010" is octal, giving -8.
    const Accepted accepted[] = {
        {"-2147483648", 0, INT32_MIN, 11},
        {"2147483647", 0, INT32_MAX, 10},
        {"-1", 0, -1, 2},
        {"-0", 0, 0, 2},
        {"+5", 0, 5, 2},
        {" -0x10", 0, -16, 6},
        {"-0x80000000", 0, INT32_MIN, 11},
        {"0x7fffffff", 0, INT32_MAX, 10},
        {"-010", 0, -8, 4},
        {"-12ab", 10, -12, 3},
    };
    // " - 1" is an absence error here, not a sign error as for uint32: the minus is allowed, and
    // the blank after it is neither a prefix nor a digit. "0x80000000" overflows against the
    // positive limit INT32_MAX.
    const Refused refused[] = {
        {"2147483648", 0, StrintParseOverflowError},
        {"-2147483649", 0, StrintParseOverflowError},
        {"0x80000000", 0, StrintParseOverflowError},
        {"-0x80000001", 0, StrintParseOverflowError},
        {"--1", 0, StrintParseSignError},
        {"-+1", 0, StrintParseSignError},
        {"-", 0, StrintParseAbsentError},
        {"-x", 0, StrintParseAbsentError},
        {" - 1", 0, StrintParseAbsentError},
    };
    check<int32_t, strint_to_int32>(accepted, std::size(accepted), refused, std::size(refused));
}

TEST(Strint, Uint16) {
    // "0b" followed by sixteen ones is exactly 0xFFFF. "1234z" stops at z, which is 35 and above
    // base 10.
    const Accepted accepted[] = {
        {"65535", 0, 65535, 5},
        {"0xFFFF", 0, 0xFFFF, 6},
        {"0", 0, 0, 1},
        {"0b1111111111111111", 0, 0xFFFF, 18},
        {"1234z", 0, 1234, 4},
    };
    // 65536 and 0x10000 are each one past UINT16_MAX.
    const Refused refused[] = {
        {"65536", 0, StrintParseOverflowError},
        {"0x10000", 0, StrintParseOverflowError},
        {"-1", 0, StrintParseSignError},
        {"q", 0, StrintParseAbsentError},
    };
    check<uint16_t, strint_to_uint16>(accepted, std::size(accepted), refused, std::size(refused));
}

}  // namespace
