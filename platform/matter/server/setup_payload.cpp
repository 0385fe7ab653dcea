// QR and manual pairing codes.
#include "setup_payload.h"

#include <stdio.h>
#include <string.h>

namespace chip {
namespace {

// Base-38 alphabet for the QR text. A chunk value v is written as kBase38[v % 38], then v is
// divided by 38, so the least significant character comes first.
constexpr char kBase38[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";

// Verhoeff's dihedral-group tables.
constexpr uint8_t kMultiply[10][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
    {3, 4, 0, 1, 2, 8, 9, 5, 6, 7}, {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
    {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3}, {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
constexpr uint8_t kPermute[8][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4}, {5, 8, 0, 3, 7, 9, 6, 1, 4, 2},
    {8, 9, 1, 6, 0, 4, 3, 5, 2, 7}, {9, 4, 5, 3, 1, 2, 7, 6, 0, 8}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
    {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 8, 5}};
constexpr uint8_t kInverse[10] = {0, 4, 3, 2, 1, 5, 6, 7, 8, 9};

// Each limit matches the width GenerateQRCode packs the field into: version in 3 bits (below 8),
// discriminator in 12 bits (at most 0xFFF), flow in 2 bits (at most 2). The passcode must also
// pass IsValidSetupPasscode.
bool payload_in_range(const SetupPayload& p) {
    return p.version < 8 && p.discriminator <= 0xFFF && IsValidSetupPasscode(p.setUpPINCode) &&
           static_cast<uint8_t>(p.commissioningFlow) <= 2;
}

// Empties out whenever it has room for one byte, so a failed call leaves no earlier code readable,
// then hands back err unchanged.
CHIP_ERROR fail(char* out, size_t size, CHIP_ERROR err) {
    if (out != nullptr && size > 0) out[0] = '\0';
    return err;
}

// Writes bits of value at bit offset, least significant bit first.
void put_bits(uint8_t* bytes, size_t& offset, uint32_t value, size_t count) {
    // Only ORs bits in, so bytes must start zeroed; bits of value at position count and above are
    // ignored. For example, with offset 3, bit 0 of the vendor ID lands in bytes[0] bit 3 and its
    // bit 5 lands in bytes[1] bit 0.
    for (size_t i = 0; i < count; ++i, ++offset)
        if (value >> i & 1) bytes[offset / 8] |= static_cast<uint8_t>(1 << (offset % 8));
}

}  // namespace

bool IsValidSetupPasscode(uint32_t passcode) {
    static const uint32_t kTrivial[] = {0,        11111111, 22222222, 33333333, 44444444, 55555555,
                                        66666666, 77777777, 88888888, 99999999, 12345678, 87654321};
    // Anything above 99999998 fails here. Zero fails through the trivial list below.
    if (passcode > 99999998) return false;
    for (uint32_t t : kTrivial)
        if (passcode == t) return false;
    return true;
}

char VerhoeffCheckDigit(const char* digits, size_t length) {
    uint8_t c = 0;
    for (size_t i = 0; i < length; ++i) {
        // Digits are read from the right, and the first one read takes position 1. Position 0 is
        // left for the check digit that the caller appends after them.
        const char ch = digits[length - 1 - i];
        if (ch < '0' || ch > '9') return 0;
        // The permutation row is chosen by position, cycling through 8 rows; the running check
        // value c indexes the multiplication table.
        c = kMultiply[c][kPermute[(i + 1) % 8][ch - '0']];
    }
    return static_cast<char>('0' + kInverse[c]);
}

CHIP_ERROR GenerateQRCode(const SetupPayload& p, char* out, size_t size) {
    if (out == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    if (!payload_in_range(p)) return fail(out, size, CHIP_ERROR_INVALID_ARGUMENT);
    // The buffer size is checked after the range check, so an out-of-range payload reports
    // INVALID_ARGUMENT even when the buffer is also too small.
    if (size < kQRCodeBufferSize) return fail(out, size, CHIP_ERROR_BUFFER_TOO_SMALL);
    // 88 bits: version 3, vendor 16, product 16, flow 2, capabilities 8, discriminator 12,
    // passcode 27, padding 4.
    uint8_t bytes[11] = {};
    size_t bit = 0;
    // Fields are packed in this fixed order from bit 0. 84 bits are used, and the top 4 bits of
    // bytes[10] stay zero.
    put_bits(bytes, bit, p.version, 3);
    put_bits(bytes, bit, p.vendorID, 16);
    put_bits(bytes, bit, p.productID, 16);
    put_bits(bytes, bit, static_cast<uint8_t>(p.commissioningFlow), 2);
    put_bits(bytes, bit, p.rendezvousInformation, 8);
    put_bits(bytes, bit, p.discriminator, 12);
    put_bits(bytes, bit, p.setUpPINCode, 27);
    size_t n = 0;
    out[n++] = 'M';
    out[n++] = 'T';
    out[n++] = ':';
    // Three bytes make five characters, the last two bytes four; least significant first.
    for (size_t i = 0; i < sizeof bytes;) {
        // The 11 bytes split as 3+3+3+2. That gives 5+5+5+4 = 19 characters after "MT:", and with
        // the terminator the text fills exactly 23 bytes.
        const size_t take = sizeof bytes - i >= 3 ? 3 : sizeof bytes - i;
        uint32_t value = 0;
        for (size_t k = 0; k < take; ++k) value |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
        // Five base-38 characters cover 24 bits, since 38^5 = 79,235,168 > 16,777,216. Four cover
        // 16 bits, since 38^4 = 2,085,136 > 65,536.
        const size_t chars = take == 3 ? 5 : take == 2 ? 4 : 2;
        for (size_t k = 0; k < chars; ++k) {
            out[n++] = kBase38[value % 38];
            value /= 38;
        }
        i += take;
    }
    out[n] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR GenerateManualPairingCode(const SetupPayload& p, char* out, size_t size) {
    if (out == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    if (!payload_in_range(p)) return fail(out, size, CHIP_ERROR_INVALID_ARGUMENT);
    const bool long_form = p.commissioningFlow != CommissioningFlow::kStandard;
    // The long form is 21 digits and the short form 11, each plus a terminator.
    if (size < (long_form ? 22u : 12u)) return fail(out, size, CHIP_ERROR_BUFFER_TOO_SMALL);
    // The short discriminator is its top four bits.
    const uint32_t short_discriminator = p.discriminator >> 8;
    // The value 4 marks the long form, and the top two bits of the short discriminator fill the
    // rest. The result stays within 0..7, so it fits one digit.
    const uint32_t first = (long_form ? 1u << 2 : 0u) | short_discriminator >> 2;
    // Worked example: passcode 20202021 = 1233*16384 + 549 and discriminator 0xF00. Then second =
    // 3<<14 | 549 = 49701 and third = 1233, so the short form reads "3497011233" before its check
    // digit.
    const uint32_t second = (short_discriminator & 3) << 14 | (p.setUpPINCode & 0x3FFF);
    // This is at most 99999998 >> 14 = 6103, so four digits suffice. The value second is at most
    // 65535, so five digits suffice there.
    const uint32_t third = p.setUpPINCode >> 14;
    int n = long_form ? snprintf(out, size, "%01u%05u%04u%05u%05u", static_cast<unsigned>(first),
                                 static_cast<unsigned>(second), static_cast<unsigned>(third),
                                 static_cast<unsigned>(p.vendorID), static_cast<unsigned>(p.productID))
                      : snprintf(out, size, "%01u%05u%04u", static_cast<unsigned>(first),
                                 static_cast<unsigned>(second), static_cast<unsigned>(third));
    // The check digit is computed over the n digits just written (10 or 20) and overwrites the
    // terminator snprintf put at n. The terminator then moves to n+1, which still fits the size
    // checked above.
    out[n] = VerhoeffCheckDigit(out, static_cast<size_t>(n));
    out[n + 1] = '\0';
    return CHIP_NO_ERROR;
}

}  // namespace chip
