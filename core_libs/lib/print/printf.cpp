// The firmware's printf formatter. Runs in the caller's context without locks or heap, so logging
// and crash paths may use it. Floating point is converted exactly with a few words of integer
// arithmetic (no C library, no floating-point operations), in a separate function so that integer
// formatting does not pay for its stack.
#include <print/printf.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>

namespace {

constexpr uint32_t kFlagLeft = 1u << 0;
constexpr uint32_t kFlagPlus = 1u << 1;
constexpr uint32_t kFlagSpace = 1u << 2;
constexpr uint32_t kFlagAlt = 1u << 3;
constexpr uint32_t kFlagZero = 1u << 4;
constexpr uint32_t kFlagUpper = 1u << 5;
constexpr uint32_t kFlagPrecision = 1u << 6;

// Width and precision are capped so that arithmetic on them cannot overflow.
constexpr int kFieldMax = INT_MAX / 4;

struct Spec {
    uint32_t flags = 0;
    int width = 0;
    int precision = 0;  // meaningful with kFlagPrecision
};

class Output {
public:
    Output(PrintOutputCallback out, void* context) : out_(out), context_(context) {}

    void put(char c) {
        out_(c, context_);
        count_++;
    }
    void repeat(char c, size_t n) {
        for (; n > 0; n--) put(c);
    }
    // Spaces in front of a right-justified field of the given length.
    void pad_before(const Spec& spec, size_t length) {
        if (!(spec.flags & kFlagLeft) && (size_t)spec.width > length) {
            repeat(' ', spec.width - length);
        }
    }
    // Spaces after a left-justified field of the given length.
    void pad_after(const Spec& spec, size_t length) {
        if ((spec.flags & kFlagLeft) && (size_t)spec.width > length) {
            repeat(' ', spec.width - length);
        }
    }
    size_t count() const { return count_; }

private:
    PrintOutputCallback out_;
    void* context_;
    size_t count_ = 0;
};

// ---- integers

void format_integer(Output& o, uint64_t magnitude, char sign, unsigned base, const Spec& spec) {
    const char* alphabet = (spec.flags & kFlagUpper) ? "0123456789ABCDEF" : "0123456789abcdef";
    const bool nonzero = magnitude != 0;
    char digits[24];  // 22 octal digits for 64 bits, least significant first
    int count = 0;
    // A zero with precision 0 has no digits at all.
    if (nonzero || !(spec.flags & kFlagPrecision) || spec.precision != 0) {
        do {
            digits[count++] = alphabet[magnitude % base];
            magnitude /= base;
        } while (magnitude != 0);
    }

    int precision = (spec.flags & kFlagPrecision) ? spec.precision : 1;
    char prefix[3];
    int prefix_length = 0;
    if (sign) prefix[prefix_length++] = sign;
    if (base == 16 && (spec.flags & kFlagAlt) && nonzero) {
        prefix[prefix_length++] = '0';
        prefix[prefix_length++] = (spec.flags & kFlagUpper) ? 'X' : 'x';
    }
    // "#o" makes the first digit a zero, raising the precision only when needed.
    if (base == 8 && (spec.flags & kFlagAlt) && (count == 0 || digits[count - 1] != '0') &&
        precision <= count) {
        precision = count + 1;
    }

    int zeros = precision > count ? precision - count : 0;
    // The 0 flag is ignored with "-" and with a precision.
    if ((spec.flags & kFlagZero) && !(spec.flags & (kFlagLeft | kFlagPrecision))) {
        int fill = spec.width - prefix_length - count;
        if (fill > zeros) zeros = fill;
    }
    const size_t length = (size_t)prefix_length + zeros + count;
    o.pad_before(spec, length);
    for (int i = 0; i < prefix_length; i++) o.put(prefix[i]);
    o.repeat('0', zeros);
    while (count > 0) o.put(digits[--count]);
    o.pad_after(spec, length);
}

// ---- floating point

constexpr int kMaxDigits = 40;  // significant digits computed exactly
constexpr int kMaxWords = 34;   // 1074 fraction bits of the smallest subnormal

// The exact decimal digits of a finite, non-zero m × 2^e, most significant first. Values below
// 2^128 are exact to any number of digits; above, the integer is divided down to 128 bits first
// and only the most significant divided-off digit and whether the others are all zero are kept.
class DecimalDigits {
public:
    DecimalDigits(uint64_t m, int e) {
        while (!(m & 1) && e < 0) {  // fewer fraction bits to carry
            m >>= 1;
            e++;
        }
        uint64_t fraction = 0;
        int fraction_bits = 0;
        if (e >= 0) {
            set_integer(m, e);
        } else {
            fraction_bits = -e;
            fraction = m;
            if (fraction_bits < 64) {
                set_integer(m >> fraction_bits, 0);
                fraction = m & ((uint64_t(1) << fraction_bits) - 1);
            }
        }
        if (fraction != 0) {
            // Align the binary point with the top of the top word, so that multiplying all
            // words by 10 carries the next decimal digit out of the top.
            words_ = (fraction_bits + 31) / 32;
            const int shift = words_ * 32 - fraction_bits;
            const uint64_t low = fraction << shift;
            const uint64_t high = shift ? fraction >> (64 - shift) : 0;
            memset(word_, 0, sizeof(word_[0]) * words_);
            word_[0] = (uint32_t)low;
            if (words_ > 1) word_[1] = (uint32_t)(low >> 32);
            if (words_ > 2) word_[2] = (uint32_t)high;
        }
    }

    // Digits before the decimal point; 0 when the value is below 1.
    int integer_digits() const { return int_count_ > 0 ? int_count_ + shift_ : 0; }

    int next() {
        if (int_next_ < int_count_) return int_digit_[int_next_++];
        if (shift_emitted_ < shift_) return shift_emitted_++ == 0 ? round_digit_ : 0;
        uint32_t carry = 0;
        for (int i = 0; i < words_; i++) {
            const uint64_t t = (uint64_t)word_[i] * 10 + carry;
            word_[i] = (uint32_t)t;
            carry = (uint32_t)(t >> 32);
        }
        return (int)carry;
    }

    // Whether any digit after the last one returned by next() is not 0.
    bool rest_nonzero() const {
        for (int i = int_next_; i < int_count_; i++) {
            if (int_digit_[i] != 0) return true;
        }
        if (shift_ > 0) return (shift_emitted_ == 0 && round_digit_ != 0) || sticky_;
        for (int i = 0; i < words_; i++) {
            if (word_[i] != 0) return true;
        }
        return false;
    }

private:
    // Divides word_[0..top] by divisor; returns the remainder.
    uint32_t divide(int top, uint32_t divisor) {
        uint64_t remainder = 0;
        for (int i = top; i >= 0; i--) {
            const uint64_t current = (remainder << 32) | word_[i];
            word_[i] = (uint32_t)(current / divisor);
            remainder = current % divisor;
        }
        return (uint32_t)remainder;
    }

    // The integer part m × 2^e into int_digit_ (m < 2^53), via word_.
    void set_integer(uint64_t m, int e) {
        const int index = e / 32;
        const int bit = e % 32;
        int top = index + 2;
        memset(word_, 0, sizeof(word_[0]) * (top + 1));
        const uint64_t low = m << bit;
        word_[index] = (uint32_t)low;
        word_[index + 1] = (uint32_t)(low >> 32);
        word_[index + 2] = bit ? (uint32_t)(m >> (64 - bit)) : 0;
        while (top > 0 && word_[top] == 0) top--;
        // Down to 128 bits, nine digits at a time while that still leaves more.
        while (top >= 4) {
            const uint32_t divisor = top >= 5 ? 1000000000u : 10u;
            const uint32_t remainder = divide(top, divisor);
            const uint32_t unit = divisor / 10;
            sticky_ = sticky_ || round_digit_ != 0 || (remainder % unit) != 0;
            round_digit_ = (uint8_t)(remainder / unit);
            shift_ += divisor == 10u ? 1 : 9;
            while (top > 0 && word_[top] == 0) top--;
        }
        uint8_t reversed[kIntegerDigits];
        while (top > 0 || word_[0] != 0) {
            reversed[int_count_++] = (uint8_t)divide(top, 10);
            while (top > 0 && word_[top] == 0) top--;
        }
        for (int i = 0; i < int_count_; i++) int_digit_[i] = reversed[int_count_ - 1 - i];
    }

    static constexpr int kIntegerDigits = 39;  // 2^128 has 39 digits

    uint8_t int_digit_[kIntegerDigits];
    int int_count_ = 0;
    int int_next_ = 0;
    // Huge values: digits divided off below the integer digits, the most significant of them and
    // whether any other was not 0.
    int shift_ = 0;
    int shift_emitted_ = 0;
    uint8_t round_digit_ = 0;
    bool sticky_ = false;
    // Work space for the integer part, then the fraction.
    uint32_t word_[kMaxWords];
    int words_ = 0;  // fraction words
};

// A rounded decimal: value = 0.d1 d2 d3 ... × 10^exponent; digits past count are 0.
struct Decimal {
    uint8_t digit[kMaxDigits];
    int count = 0;
    int exponent = 1;  // a zero prints as "0" in front of the point

    int at(long long index) const { return index >= 0 && index < count ? digit[index] : 0; }
};

// Rounds m × 2^e (ties to even) to `significant` digits, or with `fixed` to `precision` digits
// after the decimal point.
void to_decimal(uint64_t m, int e, bool fixed, int precision, int significant, Decimal* out) {
    out->count = 0;
    out->exponent = 1;
    if (m == 0) return;
    DecimalDigits source(m, e);
    int exponent = source.integer_digits();
    int first = source.next();
    while (first == 0) {  // only below 1: leading zeros of the fraction
        exponent--;
        if (fixed && -exponent > precision) return;  // rounds to zero
        first = source.next();
    }
    const int wanted = fixed ? exponent + precision : significant;
    if (wanted <= 0) {
        // Fixed notation of a value below one unit of the last place: first is the rounding digit
        // and the kept digit would be a 0.
        if (wanted == 0 && (first > 5 || (first == 5 && source.rest_nonzero()))) {
            out->digit[0] = 1;
            out->count = 1;
            out->exponent = exponent + 1;
        }
        return;
    }
    const int keep = wanted < kMaxDigits ? wanted : kMaxDigits;
    out->digit[0] = (uint8_t)first;
    for (int i = 1; i < keep; i++) out->digit[i] = (uint8_t)source.next();
    const int round = source.next();
    if (round > 5 || (round == 5 && (source.rest_nonzero() || (out->digit[keep - 1] & 1)))) {
        int i = keep - 1;
        while (i >= 0 && out->digit[i] == 9) out->digit[i--] = 0;
        if (i >= 0) {
            out->digit[i]++;
        } else {
            out->digit[0] = 1;
            exponent++;
        }
    }
    out->count = keep;
    out->exponent = exponent;
}

__attribute__((noinline)) void format_float(Output& o, double value, char conversion,
                                            Spec spec) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    const bool negative = (bits >> 63) != 0;
    const int biased = (int)((bits >> 52) & 0x7FF);
    const uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
    const bool upper = conversion == 'F' || conversion == 'E' || conversion == 'G';
    const bool alt = (spec.flags & kFlagAlt) != 0;
    char sign = negative ? '-' : (spec.flags & kFlagPlus) ? '+' : (spec.flags & kFlagSpace) ? ' ' : 0;

    if (biased == 0x7FF) {
        const char* text = mantissa ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        const size_t length = (sign ? 1 : 0) + 3;
        o.pad_before(spec, length);  // never zero-padded
        if (sign) o.put(sign);
        for (int i = 0; i < 3; i++) o.put(text[i]);
        o.pad_after(spec, length);
        return;
    }

    const uint64_t m = biased ? mantissa | (uint64_t(1) << 52) : mantissa;
    const int e = (biased ? biased : 1) - 1075;
    const int precision = (spec.flags & kFlagPrecision) ? spec.precision : 6;
    const char kind = upper ? (char)(conversion - 'A' + 'a') : conversion;

    Decimal d;
    bool exponential;
    int fraction_digits;
    if (kind == 'f') {
        to_decimal(m, e, true, precision, 0, &d);
        exponential = false;
        fraction_digits = precision;
    } else if (kind == 'e') {
        to_decimal(m, e, false, 0, precision + 1, &d);
        exponential = true;
        fraction_digits = precision;
    } else {
        const int p = precision == 0 ? 1 : precision;
        to_decimal(m, e, false, 0, p, &d);
        const int x = d.count > 0 ? d.exponent - 1 : 0;
        exponential = !(p > x && x >= -4);
        fraction_digits = exponential ? p - 1 : p - 1 - x;
        if (!alt) {  // %g drops trailing zeros of the fraction
            const long long first_index = exponential ? 1 : d.exponent;
            while (fraction_digits > 0 && d.at(first_index + fraction_digits - 1) == 0) {
                fraction_digits--;
            }
        }
    }
    const bool point = fraction_digits > 0 || alt;

    // Exponent of the exponential form, as text.
    char exponent_text[8];
    int exponent_length = 0;
    size_t length;
    if (exponential) {
        int x = d.count > 0 ? d.exponent - 1 : 0;
        exponent_text[exponent_length++] = upper ? 'E' : 'e';
        exponent_text[exponent_length++] = x < 0 ? '-' : '+';
        if (x < 0) x = -x;
        if (x >= 100) exponent_text[exponent_length++] = (char)('0' + x / 100);
        exponent_text[exponent_length++] = (char)('0' + x / 10 % 10);
        exponent_text[exponent_length++] = (char)('0' + x % 10);
        length = 1 + (point ? 1 : 0) + (size_t)fraction_digits + exponent_length;
    } else {
        const int integer_digits = d.exponent > 0 ? d.exponent : 1;
        length = (size_t)integer_digits + (point ? 1 : 0) + (size_t)fraction_digits;
    }
    if (sign) length++;

    size_t zeros = 0;
    if ((spec.flags & kFlagZero) && !(spec.flags & kFlagLeft) && (size_t)spec.width > length) {
        zeros = spec.width - length;
    }
    o.pad_before(spec, length + zeros);
    if (sign) o.put(sign);
    o.repeat('0', zeros);
    if (exponential) {
        o.put((char)('0' + d.at(0)));
        if (point) o.put('.');
        for (int j = 1; j <= fraction_digits; j++) o.put((char)('0' + d.at(j)));
        for (int i = 0; i < exponent_length; i++) o.put(exponent_text[i]);
    } else {
        if (d.exponent <= 0) {
            o.put('0');
        } else {
            for (int i = 0; i < d.exponent; i++) o.put((char)('0' + d.at(i)));
        }
        if (point) o.put('.');
        for (int j = 0; j < fraction_digits; j++) {
            o.put((char)('0' + d.at((long long)d.exponent + j)));
        }
    }
    o.pad_after(spec, length + zeros);
}

// ---- text

void format_text(Output& o, const char* text, size_t length, const Spec& spec) {
    o.pad_before(spec, length);
    for (size_t i = 0; i < length; i++) o.put(text[i]);
    o.pad_after(spec, length);
}

size_t bounded_length(const char* text, const Spec& spec) {
    size_t length = 0;
    if (spec.flags & kFlagPrecision) {
        while (length < (size_t)spec.precision && text[length] != '\0') length++;
    } else {
        while (text[length] != '\0') length++;
    }
    return length;
}

size_t bounded_length(const wchar_t* text, const Spec& spec) {
    size_t length = 0;
    while ((!(spec.flags & kFlagPrecision) || length < (size_t)spec.precision) &&
           text[length] != 0) {
        length++;
    }
    return length;
}

enum class Length { None, Char, Short, Long, LongLong, IntMax, Size, Ptrdiff, LongDouble };

int parse_number(const char*& p) {
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value <= kFieldMax) value = value * 10 + (*p - '0');
        p++;
    }
    return value < kFieldMax ? value : kFieldMax;
}

struct BufferSink {
    char* buffer;
    size_t size;
    size_t used;
};

void buffer_out(char c, void* context) {
    BufferSink* sink = static_cast<BufferSink*>(context);
    if (sink->used + 1 < sink->size) sink->buffer[sink->used] = c;
    sink->used++;
}

}  // namespace

extern "C" int print_vformat(PrintOutputCallback out, void* context, const char* format,
                             va_list args) {
    Output o(out, context);
    if (format == nullptr) return 0;
    va_list ap;
    va_copy(ap, args);

    // Arguments are taken here only: on some ABIs a va_list handed to a helper by value would not
    // advance in the caller.
    auto signed_argument = [&ap](Length length) -> int64_t {
        switch (length) {
            case Length::Char: return (signed char)va_arg(ap, int);
            case Length::Short: return (short)va_arg(ap, int);
            case Length::Long: return va_arg(ap, long);
            case Length::LongLong:
            case Length::LongDouble: return va_arg(ap, long long);
            case Length::IntMax: return va_arg(ap, intmax_t);
            case Length::Size: return va_arg(ap, ptrdiff_t);  // the signed type of size_t's size
            case Length::Ptrdiff: return va_arg(ap, ptrdiff_t);
            case Length::None: break;
        }
        return va_arg(ap, int);
    };
    auto unsigned_argument = [&ap](Length length) -> uint64_t {
        switch (length) {
            case Length::Char: return (unsigned char)va_arg(ap, unsigned);
            case Length::Short: return (unsigned short)va_arg(ap, unsigned);
            case Length::Long: return va_arg(ap, unsigned long);
            case Length::LongLong:
            case Length::LongDouble: return va_arg(ap, unsigned long long);
            case Length::IntMax: return va_arg(ap, uintmax_t);
            case Length::Size: return va_arg(ap, size_t);
            case Length::Ptrdiff: return (uint64_t)va_arg(ap, ptrdiff_t);
            case Length::None: break;
        }
        return va_arg(ap, unsigned);
    };

    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            o.put(*p++);
            continue;
        }
        const char* directive = p++;
        Spec spec;
        for (;; p++) {
            if (*p == '-') {
                spec.flags |= kFlagLeft;
            } else if (*p == '+') {
                spec.flags |= kFlagPlus;
            } else if (*p == ' ') {
                spec.flags |= kFlagSpace;
            } else if (*p == '#') {
                spec.flags |= kFlagAlt;
            } else if (*p == '0') {
                spec.flags |= kFlagZero;
            } else {
                break;
            }
        }
        if (*p == '*') {
            p++;
            int width = va_arg(ap, int);
            if (width < 0) {  // a negative width argument means "-" and its magnitude
                spec.flags |= kFlagLeft;
                width = width < -kFieldMax ? kFieldMax : -width;
            }
            spec.width = width < kFieldMax ? width : kFieldMax;
        } else {
            spec.width = parse_number(p);
        }
        if (*p == '.') {
            p++;
            spec.flags |= kFlagPrecision;
            if (*p == '*') {
                p++;
                const int precision = va_arg(ap, int);
                if (precision < 0) {  // as if no precision were given
                    spec.flags &= ~kFlagPrecision;
                } else {
                    spec.precision = precision < kFieldMax ? precision : kFieldMax;
                }
            } else {
                spec.precision = parse_number(p);
            }
        }
        Length length = Length::None;
        switch (*p) {
            case 'h':
                p++;
                length = Length::Short;
                if (*p == 'h') {
                    p++;
                    length = Length::Char;
                }
                break;
            case 'l':
                p++;
                length = Length::Long;
                if (*p == 'l') {
                    p++;
                    length = Length::LongLong;
                }
                break;
            case 'j': p++, length = Length::IntMax; break;
            case 'z': p++, length = Length::Size; break;
            case 't': p++, length = Length::Ptrdiff; break;
            case 'L': p++, length = Length::LongDouble; break;
            default: break;
        }

        const char conversion = *p;
        if (conversion == '\0') {  // unfinished directive at the end: print it as written
            while (directive < p) o.put(*directive++);
            break;
        }
        p++;
        switch (conversion) {
            case 'd':
            case 'i': {
                const int64_t value = signed_argument(length);
                const uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
                const char sign = value < 0                      ? '-'
                                  : (spec.flags & kFlagPlus)  ? '+'
                                  : (spec.flags & kFlagSpace) ? ' '
                                                              : 0;
                format_integer(o, magnitude, sign, 10, spec);
                break;
            }
            case 'u': format_integer(o, unsigned_argument(length), 0, 10, spec); break;
            case 'o': format_integer(o, unsigned_argument(length), 0, 8, spec); break;
            case 'X': spec.flags |= kFlagUpper; [[fallthrough]];
            case 'x': format_integer(o, unsigned_argument(length), 0, 16, spec); break;
            case 'p': {
                const uintptr_t value = (uintptr_t)va_arg(ap, void*);
                spec.flags &= ~(kFlagAlt | kFlagZero);
                spec.flags |= kFlagUpper | kFlagPrecision;
                if (spec.precision < 8) spec.precision = 8;
                format_integer(o, value, 0, 16, spec);
                break;
            }
            case 'c': {
                const char c = (char)va_arg(ap, int);  // also wint_t for %lc
                format_text(o, &c, 1, spec);
                break;
            }
            case 's': {
                if (length == Length::Long) {
                    const wchar_t* text = va_arg(ap, const wchar_t*);
                    if (text == nullptr) text = L"(null)";
                    const size_t count = bounded_length(text, spec);
                    o.pad_before(spec, count);
                    for (size_t i = 0; i < count; i++) {
                        o.put((uint32_t)text[i] < 0x100u ? (char)text[i] : '?');
                    }
                    o.pad_after(spec, count);
                } else {
                    const char* text = va_arg(ap, const char*);
                    if (text == nullptr) text = "(null)";
                    format_text(o, text, bounded_length(text, spec), spec);
                }
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G': {
                const double value = length == Length::LongDouble
                                         ? (double)va_arg(ap, long double)
                                         : va_arg(ap, double);
                format_float(o, value, conversion, spec);
                break;
            }
            case '%': o.put('%'); break;
            default:  // unknown conversion: print the directive as written
                while (directive < p) o.put(*directive++);
                break;
        }
    }
    va_end(ap);
    return o.count() <= (size_t)INT_MAX ? (int)o.count() : -1;
}

extern "C" int print_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    BufferSink sink{buffer, size, 0};
    const int length = print_vformat(buffer_out, &sink, format, args);
    if (size > 0) buffer[sink.used < size ? sink.used : size - 1] = '\0';
    return length;
}

extern "C" int print_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = print_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}
