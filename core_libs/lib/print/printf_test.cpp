// The printf formatter: conversions, flags, lengths, snprintf semantics, and floating point
// checked against fixed texts and against the host C library on many values.
#include <print/printf.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Formats built at run time are the point of several tests here.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// Renders a format the way a caller of print_vsnprintf would, in two passes: a sizing pass with a
// null buffer and size 0, then a real pass into a buffer one byte longer. The test fails if the
// two passes disagree on the length. For "%d" with 12345, the first pass returns 5, the buffer
// holds 6 bytes, and resizing to 5 drops the terminator.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    // The sizing pass consumes the arguments it reads, so it works on a copy and the second pass
    // still starts at the first argument.
    va_copy(copy, args);
    const int length = print_vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    EXPECT_GE(length, 0);
    // At least one byte is allocated even for empty output, because print_vsnprintf writes a
    // terminator whenever size is above 0.
    std::string text(length > 0 ? length + 1 : 1, '\0');
    EXPECT_EQ(print_vsnprintf(text.data(), text.size(), format, args), length);
    text.resize(length > 0 ? length : 0);
    return text;
}

// Variadic front end for vformat; each assertion below compares its result with an exact expected
// text.
std::string format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

// Our output and the host C library's for the same format and arguments.
template <typename... Args>
void expect_as_host(const char* fmt, Args... args) {
    // Both sides use 1024-byte buffers. The assertion stops the test if the host output was cut,
    // since comparing a truncated text would prove nothing.
    char host[1024];
    const int host_length = std::snprintf(host, sizeof(host), fmt, args...);
    ASSERT_LT(host_length, (int)sizeof(host));
    char ours[1024];
    const int our_length = print_snprintf(ours, sizeof(ours), fmt, args...);
    EXPECT_STREQ(ours, host) << "format \"" << fmt << "\"";
    EXPECT_EQ(our_length, host_length) << "format \"" << fmt << "\"";
}

TEST(PrintFormat, PlainTextAndPercent) {
    EXPECT_EQ(format("hello"), "hello");
    EXPECT_EQ(format(""), "");
    EXPECT_EQ(format("100%%"), "100%");
    EXPECT_EQ(format("%%%d%%", 5), "%5%");
}

TEST(PrintFormat, SignedIntegers) {
    EXPECT_EQ(format("%d", 0), "0");
    EXPECT_EQ(format("%d", -42), "-42");
    EXPECT_EQ(format("%i", 123456789), "123456789");
    EXPECT_EQ(format("%d", INT_MIN), "-2147483648");
    EXPECT_EQ(format("%d", INT_MAX), "2147483647");
    EXPECT_EQ(format("%lld", LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(format("%lld", LLONG_MAX), "9223372036854775807");
    EXPECT_EQ(format("%+d %+d % d % d", 5, -5, 5, -5), "+5 -5  5 -5");
    // The minus flag overrides 0, so "%-05d" pads with trailing spaces, not zeros.
    EXPECT_EQ(format("%5d|%-5d|%05d|%-05d", 42, 42, 42, 42), "   42|42   |00042|42   ");
    EXPECT_EQ(format("%+05d", 42), "+0042");
    // With a precision, the 0 flag is ignored for integers: "%08.5d" pads 00042 to width 8 with
    // spaces.
    EXPECT_EQ(format("%.5d|%8.5d|%-8.5d|%08.5d", -42, 42, 42, 42),
              "-00042|   00042|00042   |   00042");
    // A zero value with precision 0 prints no digits at all, though width padding still applies.
    EXPECT_EQ(format("%.0d|%5.0d|%.0d", 0, 0, 1), "|     |1");
    EXPECT_EQ(format("%+.0d|% .0d", 0, 0), "+| ");
}

TEST(PrintFormat, UnsignedHexOctal) {
    EXPECT_EQ(format("%u", 4294967295u), "4294967295");
    EXPECT_EQ(format("%llu", ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(format("%x %X", 0xdeadbeefu, 0xdeadbeefu), "deadbeef DEADBEEF");
    // The # prefix is added only for non-zero values, so 0 prints as plain "0".
    EXPECT_EQ(format("%#x %#X %#x", 255u, 255u, 0u), "0xff 0XFF 0");
    // The 0x prefix counts toward the width, and zero padding goes between the prefix and the
    // digits.
    EXPECT_EQ(format("%#010x|%#-10x|%10.4x", 255u, 255u, 255u), "0x000000ff|0xff      |      00ff");
    // For octal, # adds a leading 0 only when the digits lack one. Zero with precision 0 still
    // prints "0", and precision 5 already starts 00010 with zero.
    EXPECT_EQ(format("%o %#o %#o %#.0o %#.5o", 8u, 8u, 0u, 0u, 8u), "10 010 0 0 00010");
    EXPECT_EQ(format("%llo", ULLONG_MAX), "1777777777777777777777");
    EXPECT_EQ(format("%+u % x", 1u, 1u), "1 1");  // signs are for signed conversions only
}

TEST(PrintFormat, LengthModifiersTakeTheirTypes) {
    // Arguments are promoted to int and then narrowed. The low byte of 0x1FF is 0xFF, which gives
    // -1 signed and 255 unsigned, and 0x1AB gives ab.
    EXPECT_EQ(format("%hhd %hhu %hhx", 0x1FF, 0x1FF, 0x1AB), "-1 255 ab");
    // The low 16 bits of 0x18000 are 0x8000, which is -32768 as short and 32768 as unsigned short.
    EXPECT_EQ(format("%hd %hu", 0x18000, 0x18000), "-32768 32768");
    EXPECT_EQ(format("%ld %lu", -7L, 7UL), "-7 7");
    EXPECT_EQ(format("%jd %ju", (intmax_t)-9, (uintmax_t)9), "-9 9");
    EXPECT_EQ(format("%zu %zd %zx", (size_t)12, (ptrdiff_t)-12, (size_t)255), "12 -12 ff");
    EXPECT_EQ(format("%td %tu", (ptrdiff_t)-3, (ptrdiff_t)3), "-3 3");
    EXPECT_EQ(format("%Lf", (long double)1.5), "1.500000");
    // Arguments after a long one are still read in place.
    EXPECT_EQ(format("%lld %d %s", 1LL << 40, 7, "x"), "1099511627776 7 x");
}

TEST(PrintFormat, WidthAndPrecisionFromArguments) {
    EXPECT_EQ(format("%*d|", 5, 42), "   42|");
    EXPECT_EQ(format("%*d|", -5, 42), "42   |");  // negative width: left-justified
    EXPECT_EQ(format("%.*d|", 4, 42), "0042|");
    EXPECT_EQ(format("%.*d|", -1, 42), "42|");  // negative precision: none
    EXPECT_EQ(format("%*.*f|", 8, 2, 3.14159), "    3.14|");
    EXPECT_EQ(format("%-*s|", 4, "ab"), "ab  |");
}

TEST(PrintFormat, CharactersAndStrings) {
    EXPECT_EQ(format("%c%c%c", 'a', 'b', 'c'), "abc");
    EXPECT_EQ(format("%3c|%-3c|", 'x', 'y'), "  x|y  |");
    EXPECT_EQ(format("%s", "text"), "text");
    EXPECT_EQ(format("%.2s|%5.1s|%-5s|", "text", "text", "ab"), "te|    t|ab   |");
    // A null pointer for %s prints "(null)" instead of being read.
    EXPECT_EQ(format("%s", (const char*)nullptr), "(null)");
    EXPECT_EQ(format("%ls", L"wide"), "wide");
    // With a precision the text need not be terminated.
    const char unterminated[3] = {'a', 'b', 'c'};
    // The precision caps how many bytes are read, so no terminator is looked for past the third.
    EXPECT_EQ(format("%.3s", unterminated), "abc");
    // A NUL character is output and counted.
    char buffer[8];
    // The count of 3 includes the NUL from %c. Comparing 4 bytes also checks the terminator that
    // follows b.
    EXPECT_EQ(print_snprintf(buffer, sizeof(buffer), "a%cb", 0), 3);
    EXPECT_EQ(std::memcmp(buffer, "a\0b", 4), 0);
}

TEST(PrintFormat, PointerIsEightUpperCaseHexDigits) {
    EXPECT_EQ(format("%p", (void*)0x1234), "00001234");
    EXPECT_EQ(format("%p", (void*)0x2000ABCD), "2000ABCD");
    EXPECT_EQ(format("%p", (void*)nullptr), "00000000");
    // Width and the minus flag apply to %p as they do to integers.
    EXPECT_EQ(format("[%10p][%-10p]", (void*)0xAB, (void*)0xAB), "[  000000AB][000000AB  ]");
    if (sizeof(void*) > 4) {  // wider host addresses are not cut
        EXPECT_EQ(format("%p", (void*)(uintptr_t)0x123456789ABull), "123456789AB");
    }
}

TEST(PrintFormat, UnknownConversionIsPrintedAsWritten) {
    // The argument 1 is never consumed, and a lone % at the end of the format is copied out as is.
    EXPECT_EQ(format("%y|%5k|%", 1), "%y|%5k|%");
    EXPECT_EQ(format("%-08.3q end"), "%-08.3q end");
}

TEST(PrintFormat, IntegersLikeTheHostLibrary) {
    const char* formats[] = {"%d",   "%5d",   "%-5d",  "%05d", "%+d",  "% d",    "%.3d", "%8.3d",
                             "%-8.3d", "%+08d", "% 08d", "%.0d", "%x",  "%#x",   "%#8x", "%#08x",
                             "%X",   "%#X",   "%o",    "%#o",  "%#.3o", "%u",    "%8u",  "%-8u"};
    const int values[] = {0, 1, -1, 7, -7, 42, 255, 4096, -65536, INT_MAX, INT_MIN};
    for (const char* f : formats) {
        // Each of the 24 formats is checked against every one of the 11 values, edge values
        // INT_MIN and INT_MAX included.
        for (int v : values) expect_as_host(f, v);
    }
    const long long wide[] = {0, 1, -1, 1LL << 40, -(1LL << 40), LLONG_MAX, LLONG_MIN};
    for (const char* f : {"%lld", "%+20lld", "%-20lld|", "%020lld", "%llx", "%#llo", "%llu"}) {
        for (long long v : wide) expect_as_host(f, v);
    }
}

TEST(PrintSnprintf, C99Semantics) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    // The return value is the full length, 10, while only 7 characters plus a terminator fit in 8
    // bytes.
    EXPECT_EQ(print_snprintf(buffer, sizeof(buffer), "%s", "0123456789"), 10);
    EXPECT_STREQ(buffer, "0123456");  // cut and terminated

    std::memset(buffer, 'x', sizeof(buffer));
    // With size 1 only the terminator is written; buffer[1] keeps its fill byte.
    EXPECT_EQ(print_snprintf(buffer, 1, "abc"), 3);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');

    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(print_snprintf(buffer, 0, "abc"), 3);  // size 0 writes nothing
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(print_snprintf(nullptr, 0, "%d", 12345), 5);

    // Seven characters plus the terminator fill all 8 bytes exactly, so nothing is cut.
    EXPECT_EQ(print_snprintf(buffer, sizeof(buffer), "1234567"), 7);  // fits exactly
    EXPECT_STREQ(buffer, "1234567");
}

TEST(PrintVformat, CallsTheOutputPerCharacterAndCounts) {
    std::string out;
    // A lambda with no capture converts to the plain function pointer that PrintOutputCallback
    // requires.
    auto collect = [](char c, void* context) { static_cast<std::string*>(context)->push_back(c); };
    auto call = [&](const char* f, ...) {
        va_list args;
        va_start(args, f);
        const int length = print_vformat(collect, &out, f, args);
        va_end(args);
        return length;
    };
    EXPECT_EQ(call("%s=%04d;", "answer", 42), 12);
    EXPECT_EQ(out, "answer=0042;");
    // A null format produces no output and a count of 0.
    EXPECT_EQ(call(nullptr), 0);
}

// ---- floating point

TEST(PrintFloat, FixedNotation) {
    EXPECT_EQ(format("%f", 0.0), "0.000000");
    EXPECT_EQ(format("%f", -0.0), "-0.000000");
    EXPECT_EQ(format("%f", 1.0), "1.000000");
    EXPECT_EQ(format("%f", 3.14159265358979), "3.141593");
    // The stored double lies below 2.675, so rounding goes down. The comment shows its exact
    // decimal value.
    EXPECT_EQ(format("%.2f", 2.675), "2.67");  // 2.67499999999999982236431605997495353221893310546875
    EXPECT_EQ(format("%.2f", 1.005), "1.00");
    EXPECT_EQ(format("%.1f", 0.25), "0.2");  // exact ties go to even
    EXPECT_EQ(format("%.1f", 0.35), "0.3");  // 0.34999999999999997779553950749686919152736663818359375
    // These halves are exactly representable, so each is a true tie: 0.5 rounds to 0, 1.5 and 2.5
    // to 2, and 3.5 to 4.
    EXPECT_EQ(format("%.0f|%.0f|%.0f|%.0f", 0.5, 1.5, 2.5, 3.5), "0|2|2|4");
    EXPECT_EQ(format("%.0f|%#.0f", 7.0, 7.0), "7|7.");
    EXPECT_EQ(format("%.3f", 9.9995), "9.999");  // 9.99949999999999938893...
    // The carry from rounding runs through every digit and adds a new integer digit.
    EXPECT_EQ(format("%.3f", 9.99951), "10.000");
    EXPECT_EQ(format("%.2f", 0.004), "0.00");
    EXPECT_EQ(format("%.2f", 0.005), "0.01");  // 0.005000000000000000104...
    EXPECT_EQ(format("%.2f", -0.001), "-0.00");
    EXPECT_EQ(format("%.20f", 0.1), "0.10000000000000000555");
    EXPECT_EQ(format("%.10f", 1e-300), "0.0000000000");
    // 123456789012345678 has no exact double; the nearest one is 123456789012345680, and every one
    // of its digits is printed.
    EXPECT_EQ(format("%f", 123456789012345678.0), "123456789012345680.000000");
    // ULLONG_MAX converts to the double 2^64, which is one more than the integer written.
    EXPECT_EQ(format("%f", 18446744073709551615.0), "18446744073709551616.000000");
    EXPECT_EQ(format("%.3f", 1e20), "100000000000000000000.000");
    EXPECT_EQ(format("%F", 2.5), "2.500000");
}

TEST(PrintFloat, ExponentialNotation) {
    EXPECT_EQ(format("%e", 0.0), "0.000000e+00");
    EXPECT_EQ(format("%e", 1.0), "1.000000e+00");
    EXPECT_EQ(format("%e", 123456.789), "1.234568e+05");
    EXPECT_EQ(format("%E", 0.000123456), "1.234560E-04");
    EXPECT_EQ(format("%.0e|%#.0e", 5e10, 5e10), "5e+10|5.e+10");
    // Rounding 9.999 to 3 significant digits gives 10.0, so the exponent rises to 1.
    EXPECT_EQ(format("%.2e", 9.999), "1.00e+01");
    EXPECT_EQ(format("%e", 1e300), "1.000000e+300");
    EXPECT_EQ(format("%e", 1e-300), "1.000000e-300");
    EXPECT_EQ(format("%e", DBL_MAX), "1.797693e+308");
    EXPECT_EQ(format("%e", DBL_MIN), "2.225074e-308");
    EXPECT_EQ(format("%e", 4.9406564584124654e-324), "4.940656e-324");
    EXPECT_EQ(format("%.16e", 0.1), "1.0000000000000001e-01");
    EXPECT_EQ(format("%.17e", 0.1), "1.00000000000000006e-01");
}

TEST(PrintFloat, GeneralNotation) {
    EXPECT_EQ(format("%g", 0.0), "0");
    EXPECT_EQ(format("%g", 100000.0), "100000");
    // %g picks exponential form when the decimal exponent X is at least the precision (6) or below
    // -4. For 1e6, X is 6, and for 1e-5, X is -5.
    EXPECT_EQ(format("%g", 1000000.0), "1e+06");
    EXPECT_EQ(format("%g", 0.0001), "0.0001");
    EXPECT_EQ(format("%g", 0.00001), "1e-05");
    EXPECT_EQ(format("%g", 3.14159265), "3.14159");
    EXPECT_EQ(format("%g", 2.5), "2.5");
    // # keeps the trailing zeros that %g otherwise strips.
    EXPECT_EQ(format("%#g", 2.5), "2.50000");
    EXPECT_EQ(format("%G", 1.5e-10), "1.5E-10");
    // Precision 0 acts as 1. With 123, X = 2 is at least 1, so 1e+02 is printed; precision 2 gives
    // 1.2e+02.
    EXPECT_EQ(format("%.0g|%.1g|%.2g", 123.0, 123.0, 123.0), "1e+02|1e+02|1.2e+02");
    // The exponent is taken after rounding: 999999.5 rounds to 1.00000e+06, X becomes 6, and
    // exponential form wins.
    EXPECT_EQ(format("%g", 999999.5), "1e+06");  // rounding moves it to the exponential form
    // The stored value is just below 0.0009995, so three significant digits round down to 999.
    EXPECT_EQ(format("%.3g", 0.0009995), "0.000999");
    EXPECT_EQ(format("%.17g", 0.1), "0.10000000000000001");
}

TEST(PrintFloat, InfinityAndNan) {
    EXPECT_EQ(format("%f|%F|%e|%g", INFINITY, INFINITY, -INFINITY, INFINITY), "inf|INF|-inf|inf");
    EXPECT_EQ(format("%f|%E", NAN, NAN), "nan|NAN");
    // The 0 flag is not applied to inf, so "%06f" pads with spaces.
    EXPECT_EQ(format("%+f|%6f|%-6f|%06f", INFINITY, INFINITY, INFINITY, INFINITY),
              "+inf|   inf|inf   |   inf");
}

TEST(PrintFloat, FlagsAndWidth) {
    EXPECT_EQ(format("%10.3f|%-10.3f|%010.3f", -3.14159, -3.14159, -3.14159),
              "    -3.142|-3.142    |-00003.142");
    EXPECT_EQ(format("%+.1f|% .1f|%+.1e", 1.25, 1.25, 1.25), "+1.2| 1.2|+1.2e+00");
    // 1234.5 is exact, so 1.2345 is a true tie and rounds to even as 1.234. That text is 9
    // characters, padded with three zeros after the sign position.
    EXPECT_EQ(format("%012.3e", 1234.5), "0001.234e+03");
}

TEST(PrintFloat, HugeValuesAreRightTo38Digits) {
    // Past 2^128 only the leading digits are exact; the rest print as 0.
    const std::string ours = format("%f", 1e300);
    char host[400];
    std::snprintf(host, sizeof(host), "%f", 1e300);
    ASSERT_EQ(ours.size(), std::strlen(host));
    // 1e300 is above 2^128, so 38 leading digits must match the host. Characters 38 and 39 are not
    // compared, and characters 40 to 300 must be zeros.
    EXPECT_EQ(ours.substr(0, 38), std::string(host, 38));
    EXPECT_EQ(ours.substr(40, 301 - 40), std::string(301 - 40, '0'));
    // Precision 37 asks for 38 significant digits, all within the exact range.
    EXPECT_EQ(format("%.37e", 1e300), "1.0000000000000000525047602552044202487e+300");
    EXPECT_EQ(format("%.3e", 1.7976931348623157e308), "1.798e+308");
}

// Random doubles of every magnitude, compared with the host C library, which rounds exactly.
TEST(PrintFloat, LikeTheHostLibraryOnRandomValues) {
    // A fixed seed makes every run test the same sequence of values.
    std::mt19937_64 random(917);
    const char* flags[] = {"", "-", "+", " ", "#", "0", "+0", "-#"};
    for (int i = 0; i < 100000; i++) {
        double value;
        const int kind = i % 4;
        if (kind == 0) {  // any bit pattern
            uint64_t bits = random();
            std::memcpy(&value, &bits, sizeof(value));
        } else if (kind == 1) {  // ordinary magnitudes
            // A 53-bit integer scaled by 2 raised to a power from -110 to 9.
            value = std::ldexp((double)(random() >> 11), (int)(random() % 120) - 110);
        } else if (kind == 2) {  // short decimals, often near ties
            // An integer within plus or minus one million divided by a power of ten from 1 to
            // 10^7, so many values sit near decimal ties.
            value = (double)(int64_t)(random() % 2000001 - 1000000) /
                    std::pow(10.0, (double)(random() % 8));
        } else {  // integers
            // A shift of 0 to 63 bits spreads the integers over every bit length.
            value = (double)(int64_t)(random() >> (random() % 64));
        }
        if (std::isnan(value)) continue;  // the host prints the sign of a NaN differently
        const char conversion = "feEgG"[random() % 5];
        const int precision = (int)(random() % 25);
        const double magnitude = std::fabs(value);
        // Our exact range: up to 38 significant digits (40 below 2^128).
        if (conversion == 'f' && magnitude >= 1.0 && std::log10(magnitude) + precision > 37) {
            continue;
        }
        char fmt[32];
        // Builds a format such as "%+012.5e" with a random flag set and a width from 0 to 29.
        std::snprintf(fmt, sizeof(fmt), "%%%s%d.%d%c", flags[random() % 8], (int)(random() % 30),
                      precision, conversion);
        expect_as_host(fmt, value);
        // Stops at the first mismatch so that one report, with the value in hex float form, is
        // shown instead of thousands.
        if (HasFailure()) {
            ADD_FAILURE() << "value bits " << std::hexfloat << value;
            return;
        }
    }
}

}  // namespace
