/*
 * Converts Matter operational certificates between their compact TLV form and X.509 DER, and
 * validates a root, optional intermediate and node certificate chain. ConvertChipCertToX509Cert
 * walks the TLV fields in a fixed order and emits DER through DerWriter, which fills in each
 * container's length when the container closes. ConvertX509CertToChipCert parses with Der spans,
 * writes TLV, and refuses any DER that would not convert back to the identical bytes. Extensions
 * with no exact TLV mapping travel whole as raw bytes. DecodeChipCert converts to DER only to hash
 * the signed part, then reads the TLV fields into ChipCertificateData. ValidateNOCChain decodes
 * the chain and checks each link with VerifyIssuedBy.
 */
#include "matter/secure_channel/chip_cert.h"

#include <string.h>

#include <matter/crypto/crypto.h>
#include <matter/tlv/tlv.h>

namespace chip {
namespace Credentials {
namespace {

using namespace TLV;

// ---- object identifiers (DER contents)

constexpr uint8_t kOidEcdsaWithSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidDomainComponent[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19};
// Completed by one more byte, 1 to 6, which PutAttributeOid and GetName map to name attribute
// numbers 17 to 22.
constexpr uint8_t kOidMatterPrefix[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01};  // .37244.1.x
// Completed by one byte taken from kKeyPurpose, indexed by the TLV purpose id 1 to 6.
constexpr uint8_t kOidKeyPurposePrefix[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};           // id-kp.x
// Standard attributes 1-15: 2.5.4.x.
constexpr uint8_t kStandardAttribute[16] = {0, 3, 4, 5, 6, 7, 8, 10, 11, 12, 41, 42, 43, 44, 46, 65};
// Extensions: 2.5.29.x.
constexpr uint8_t kExtBasicConstraints = 19, kExtKeyUsage = 15, kExtExtendedKeyUsage = 37, kExtSubjectKeyId = 14,
                  kExtAuthorityKeyId = 35;
// Indexed by TLV key purpose id 1 to 6; entry 0 is never used, because both directions refuse id
// 0.
constexpr uint8_t kKeyPurpose[7] = {0, 1, 2, 3, 4, 8, 9};

// Certificate fields (context tags of the TLV form).
enum : uint8_t {
    // The TLV form's fields must appear in this order; ConvertChipCertToX509Cert and
    // DecodeChipCert read them one after another.
    kTagSerialNumber = 1,
    kTagSignatureAlgorithm,
    kTagIssuer,
    kTagNotBefore,
    kTagNotAfter,
    kTagSubject,
    kTagPublicKeyAlgorithm,
    kTagEllipticCurve,
    kTagPublicKey,
    kTagExtensions,
    kTagSignature,
};
// Context tags inside the extensions list; kExtTagFuture holds a whole DER extension that has no
// exact TLV form.
enum : uint8_t { kExtTagBasicConstraints = 1, kExtTagKeyUsage, kExtTagExtendedKeyUsage, kExtTagSubjectKeyId,
                 kExtTagAuthorityKeyId, kExtTagFuture };
// Set in a name attribute's tag to ask for PrintableString instead of UTF8String; it is allowed
// only on attributes 1 to 15.
constexpr uint8_t kPrintableFlag = 0x80;
// Both key identifiers must be exactly this many bytes, in either direction.
constexpr size_t kKeyIdLength = 20;

// DER tags.
constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06,
                  kUtf8String = 0x0C, kPrintableString = 0x13, kIa5String = 0x16, kUtcTime = 0x17,
                  kGeneralizedTime = 0x18, kSequence = 0x30, kSet = 0x31;

// ---- DER writing: containers get their length when they close.

class DerWriter {
public:
    // Writes into a caller-owned buffer of size bytes and allocates nothing; after any failure
    // Ok() stays false for good.
    DerWriter(uint8_t* buffer, size_t size) : m_buf(buffer), m_size(size) {}
    // Writes the tag and a one-byte length placeholder, then records where the contents begin; End
    // fixes the placeholder. At most kMaxDepth containers may be open at once.
    bool Start(uint8_t tag) {
        if (m_depth == kMaxDepth || !Byte(tag) || !Byte(0)) return Fail();
        m_open[m_depth++] = m_len;
        return true;
    }
    // Content up to 127 bytes keeps the short form; 128 to 255 bytes needs one more length byte
    // and 256 to 65535 needs two, so the contents shift right by that many bytes. Example: 200
    // content bytes give 0x81 0xC8, and 300 give 0x82 0x01 0x2C.
    bool End() {
        if (!m_ok || m_depth == 0) return Fail();
        const size_t start = m_open[--m_depth];
        const size_t content = m_len - start;
        const size_t extra = content < 0x80 ? 0 : content < 0x100 ? 1 : 2;
        // Fails rather than grow past the buffer or write a length longer than two bytes.
        if (content > 0xFFFF || m_size - m_len < extra) return Fail();
        memmove(m_buf + start + extra, m_buf + start, content);
        m_len += extra;
        if (extra == 0) {
            // start - 1 is the placeholder byte that Start wrote.
            m_buf[start - 1] = static_cast<uint8_t>(content);
        } else {
            m_buf[start - 1] = static_cast<uint8_t>(0x80 | extra);
            if (extra == 2) m_buf[start] = static_cast<uint8_t>(content >> 8);
            m_buf[start + extra - 1] = static_cast<uint8_t>(content);
        }
        return true;
    }
    bool Put(uint8_t tag, const uint8_t* data, size_t length) {
        return Start(tag) && Raw(data, length) && End();
    }
    // Every write passes through here, so once anything fails, all later writes fail too.
    bool Raw(const void* data, size_t length) {
        if (!m_ok || m_size - m_len < length) return Fail();
        if (length != 0) memcpy(m_buf + m_len, data, length);
        m_len += length;
        return true;
    }
    bool Byte(uint8_t b) { return Raw(&b, 1); }
    // True only when nothing failed and every Start was matched by an End; callers check it before
    // trusting Length().
    bool Ok() const { return m_ok && m_depth == 0; }
    size_t Length() const { return m_len; }

private:
    // Returns false, so a call site can record the failure and return it in one expression.
    bool Fail() { return m_ok = false; }
    static constexpr size_t kMaxDepth = 10;
    uint8_t* m_buf;
    size_t m_size;
    size_t m_len = 0;
    size_t m_open[kMaxDepth] = {};
    size_t m_depth = 0;
    bool m_ok = true;
};

// ---- DER reading: one element at a time inside a bounded span.

struct Der {
    // The unread part of a span. Next leaves p and n untouched when it fails, but Take advances
    // past the element even when its tag does not match.
    const uint8_t* p = nullptr;
    size_t n = 0;
    // Takes the next element, which must have the tag; value receives its contents.
    bool Take(uint8_t tag, Der& value) {
        uint8_t t;
        return Next(t, value) && t == tag;
    }
    bool Next(uint8_t& tag, Der& value) {
        // Needs at least a tag and a length byte. A length is either one byte below 0x80, or 0x81
        // or 0x82 followed by one or two bytes; indefinite length (0x80) and longer forms are
        // refused.
        if (n < 2) return false;
        tag = p[0];
        size_t length = p[1], header = 2;
        if (length & 0x80) {
            const size_t bytes = length & 0x7F;
            if (bytes == 0 || bytes > 2 || n < 2 + bytes) return false;
            length = 0;
            for (size_t i = 0; i < bytes; ++i) length = length << 8 | p[2 + i];
            // Shortest form only (DER).
            if (length < 0x80 || (bytes == 2 && length < 0x100)) return false;
            header += bytes;
        }
        // The contents must fit in what remains; the subtraction cannot wrap, because header is at
        // most n by the checks above.
        if (n - header < length) return false;
        value.p = p + header;
        value.n = length;
        p += header + length;
        n -= header + length;
        return true;
    }
    // Looks at the next tag without consuming it; used for optional elements.
    bool Peek(uint8_t tag) const { return n > 0 && p[0] == tag; }
    // Compares the whole remaining span, so it also demands an exact length.
    bool Is(const uint8_t* data, size_t length) const { return n == length && memcmp(p, data, length) == 0; }
};

// ---- times

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    // Turns a day count since 1970-01-01 into a Gregorian date. It works in 400-year eras with
    // years starting in March, so a leap day falls at a year's end; mp counts months from March
    // and is mapped back to 1 to 12. Example: z = 0 gives doy 306 and mp 10, so the date is 1970,
    // 1, 1.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Inverse of CivilFromDays: days since 1970-01-01, negative before it, with January and February
// counted in the previous year. Example: 1970, 1, 1 becomes year 1969 with day-of-year 306 from
// March, and returns 0.
int64_t DaysFromCivil(int year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Writes exactly count decimal digits with leading zeros and no terminator; higher digits of value
// are dropped, so 2024 with count 2 gives "24".
void Digits(char* out, int value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Years before 2050 as UTCTime, later ones as GeneralizedTime; 0 for "no expiry".
bool PutTime(DerWriter& der, uint32_t chip_seconds, bool is_not_after) {
    // Fifteen bytes fit the longest form, YYYYMMDDhhmmssZ; the text needs no terminator, because
    // its length is passed explicitly.
    char text[15];
    // A not-after of 0 becomes the fixed GeneralizedTime that GetTime turns back into 0.
    if (chip_seconds == 0 && is_not_after) return der.Put(kGeneralizedTime, reinterpret_cast<const uint8_t*>("99991231235959Z"), 15);
    // Widened to 64 bits, so adding the epoch offset cannot overflow.
    const uint64_t unix_seconds = uint64_t{chip_seconds} + kChipEpochSecondsSinceUnixEpoch;
    int year, month, day;
    CivilFromDays(static_cast<int64_t>(unix_seconds / 86400), year, month, day);
    const int secs = static_cast<int>(unix_seconds % 86400);
    // The 2050 cutoff matches GetTime, which reads two-digit years 00 to 49 as 20xx and accepts
    // GeneralizedTime only from 2050 on, so every time converts back unchanged.
    const bool utc = year < 2050;
    char* t = text;
    if (utc) {
        Digits(t, year % 100, 2);
        t += 2;
    } else {
        Digits(t, year, 4);
        t += 4;
    }
    Digits(t, month, 2);
    Digits(t + 2, day, 2);
    Digits(t + 4, secs / 3600, 2);
    Digits(t + 6, secs / 60 % 60, 2);
    Digits(t + 8, secs % 60, 2);
    // Z lands at index 12 for UTCTime (13 bytes) and at index 14 for GeneralizedTime (15 bytes).
    t[10] = 'Z';
    return der.Put(utc ? kUtcTime : kGeneralizedTime, reinterpret_cast<const uint8_t*>(text), utc ? 13 : 15);
}

// Fails on any non-digit; count is at most 4 here, so value cannot overflow.
bool ReadDigits(const uint8_t* p, int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

CHIP_ERROR GetTime(Der& in, uint32_t& chip_seconds, bool is_not_after) {
    uint8_t tag;
    Der v;
    // Any tag is read here and sorted out below by tag and exact length, so fractional seconds or
    // zones other than Z are refused.
    if (!in.Next(tag, v)) return CHIP_ERROR_INVALID_ARGUMENT;
    int year, month, day, hour, minute, second;
    const uint8_t* t = v.p;
    if (tag == kUtcTime && v.n == 13) {
        if (!ReadDigits(t, 2, year)) return CHIP_ERROR_INVALID_ARGUMENT;
        // Two-digit years 50 to 99 mean 1950 to 1999, which the range check below then refuses.
        year += year < 50 ? 2000 : 1900;
        t += 2;
        // Kept as UTCTime on the way back only below 2050.
    } else if (tag == kGeneralizedTime && v.n == 15) {
        // Only in the not-after slot; in not-before the same text is read as a date and fails the
        // 32-bit range check.
        if (is_not_after && v.Is(reinterpret_cast<const uint8_t*>("99991231235959Z"), 15)) {
            chip_seconds = 0;
            return CHIP_NO_ERROR;
        }
        // A GeneralizedTime before 2050 would be written back as UTCTime, changing the bytes, so
        // it is refused.
        if (!ReadDigits(t, 4, year) || year < 2050) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        t += 4;
    } else {
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    }
    // After the year, both forms continue as MMDDhhmmssZ, starting at t.
    if (!ReadDigits(t, 2, month) || !ReadDigits(t + 2, 2, day) || !ReadDigits(t + 4, 2, hour) ||
        !ReadDigits(t + 6, 2, minute) || !ReadDigits(t + 8, 2, second) || t[10] != 'Z' || month < 1 || month > 12 ||
        day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return CHIP_ERROR_INVALID_ARGUMENT;
    const int64_t unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    const int64_t chip = unix_seconds - kChipEpochSecondsSinceUnixEpoch;
    // Before 2000 or past what 32 bits hold has no TLV form; 0 would read as "no expiry".
    if (chip <= 0 || chip > UINT32_MAX) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    chip_seconds = static_cast<uint32_t>(chip);
    return CHIP_NO_ERROR;
}

// ---- names

size_t MatterAttributeHexDigits(uint8_t number) { return number == 18 || number == 22 ? 8 : 16; }

// Attributes 1 to 15 are 2.5.4.x with x taken from kStandardAttribute, 16 is the domain component,
// and 17 to 22 are the Matter prefix plus number - 16, that is 1 to 6.
bool PutAttributeOid(DerWriter& der, uint8_t number) {
    if (number >= 1 && number <= 15) {
        const uint8_t oid[] = {0x55, 0x04, kStandardAttribute[number]};
        return der.Put(kOid, oid, sizeof oid);
    }
    if (number == 16) return der.Put(kOid, kOidDomainComponent, sizeof kOidDomainComponent);
    uint8_t oid[sizeof kOidMatterPrefix + 1];
    memcpy(oid, kOidMatterPrefix, sizeof kOidMatterPrefix);
    oid[sizeof kOidMatterPrefix] = static_cast<uint8_t>(number - 16);
    return der.Put(kOid, oid, sizeof oid);
}

// Turns the TLV list the reader is on into an X.509 Name, writing each element as SET { SEQUENCE {
// OID, value } } in list order; on return the reader is past the list.
CHIP_ERROR PutName(DerWriter& der, TLVReader& reader) {
    if (reader.GetType() != kTLVType_List) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    if (!der.Start(kSequence)) return CHIP_ERROR_BUFFER_TOO_SMALL;
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (!IsContextTag(reader.GetTag())) return CHIP_ERROR_INVALID_TLV_TAG;
        const uint8_t tag = static_cast<uint8_t>(TagNumFromTag(reader.GetTag()));
        // The low seven bits select the attribute, and the top bit chooses PrintableString.
        const uint8_t number = tag & static_cast<uint8_t>(~kPrintableFlag);
        const bool printable = (tag & kPrintableFlag) != 0;
        // Only attributes 1 to 22 have an OID here, and the printable flag is accepted only on the
        // text attributes 1 to 15.
        if (number < 1 || number > 22 || (printable && number > 15)) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        if (!der.Start(kSet) || !der.Start(kSequence) || !PutAttributeOid(der, number))
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        if (number <= 16) {
            const uint8_t* text = nullptr;
            if (reader.GetType() != kTLVType_UTF8String) return CHIP_ERROR_WRONG_TLV_TYPE;
            ReturnErrorOnFailure(reader.GetDataPtr(text));
            // The domain component is an IA5String; the other text attributes use the printable
            // flag to choose between PrintableString and UTF8String.
            const uint8_t string_tag = number == 16 ? kIa5String : printable ? kPrintableString : kUtf8String;
            if (!der.Put(string_tag, text, reader.GetLength())) return CHIP_ERROR_BUFFER_TOO_SMALL;
        } else {
            uint64_t value = 0;
            ReturnErrorOnFailure(reader.Get(value));
            // Integer attributes become fixed-width upper-case hex: 18 and 22 take 8 digits and
            // must fit in 32 bits, the rest take 16. Example: 0x1234 as attribute 17 becomes
            // "0000000000001234".
            const size_t digits = MatterAttributeHexDigits(number);
            if (digits == 8 && value > UINT32_MAX) return CHIP_ERROR_INVALID_INTEGER_VALUE;
            char text[16];
            // Most significant nibble first.
            for (size_t i = 0; i < digits; ++i) text[i] = "0123456789ABCDEF"[(value >> (4 * (digits - 1 - i))) & 15];
            if (!der.Put(kUtf8String, reinterpret_cast<const uint8_t*>(text), digits)) return CHIP_ERROR_BUFFER_TOO_SMALL;
        }
        // Closes the SEQUENCE and then the SET opened for this attribute.
        if (!der.End() || !der.End()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    // END_OF_TLV is the normal end of the list; any other error is a decode failure.
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    return der.End() ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

// Reads one DER Name from in into a TLV list under ContextTag(tag), the inverse of PutName. Any
// attribute that PutName would not write back identically makes the certificate unsupported.
CHIP_ERROR GetName(Der& in, TLVWriter& writer, uint8_t tag) {
    Der name;
    if (!in.Take(kSequence, name)) return CHIP_ERROR_INVALID_ARGUMENT;
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(tag), kTLVType_List, outer));
    while (name.n > 0) {
        Der set, attribute, oid, value;
        uint8_t string_tag;
        // One attribute per set.
        if (!name.Take(kSet, set) || !set.Take(kSequence, attribute) || set.n != 0 || !attribute.Take(kOid, oid) ||
            !attribute.Next(string_tag, value) || attribute.n != 0)
            return CHIP_ERROR_INVALID_ARGUMENT;
        // number stays 0 when the OID is none of those PutAttributeOid writes.
        uint8_t number = 0;
        if (oid.n == 3 && oid.p[0] == 0x55 && oid.p[1] == 0x04) {
            // Searches the table for the OID's last byte; index 0 is never matched.
            for (uint8_t i = 1; i <= 15; ++i)
                if (kStandardAttribute[i] == oid.p[2]) number = i;
        } else if (oid.Is(kOidDomainComponent, sizeof kOidDomainComponent)) {
            number = 16;
        } else if (oid.n == sizeof kOidMatterPrefix + 1 && memcmp(oid.p, kOidMatterPrefix, sizeof kOidMatterPrefix) == 0 &&
                   oid.p[sizeof kOidMatterPrefix] >= 1 && oid.p[sizeof kOidMatterPrefix] <= 6) {
            // Matter suffixes 1 to 6 map back to attributes 17 to 22.
            number = static_cast<uint8_t>(16 + oid.p[sizeof kOidMatterPrefix]);
        }
        if (number == 0) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        if (number <= 16) {
            const uint8_t expected_plain = number == 16 ? kIa5String : kUtf8String;
            uint8_t tlv_tag = number;
            // A PrintableString is recorded with the flag bit, so PutName restores it; any string
            // type other than the expected plain one has no TLV form.
            if (string_tag == kPrintableString && number <= 15)
                tlv_tag = static_cast<uint8_t>(number | kPrintableFlag);
            else if (string_tag != expected_plain)
                return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
            ReturnErrorOnFailure(writer.PutString(ContextTag(tlv_tag), reinterpret_cast<const char*>(value.p),
                                                  static_cast<uint32_t>(value.n)));
        } else {
            // Upper-case hex of the exact width: anything else would not come back the same.
            const size_t digits = MatterAttributeHexDigits(number);
            // Example: "00000000000004D2" for a 16-digit attribute reads as 0x4D2, while "4d2" or
            // 15 digits are refused.
            if (string_tag != kUtf8String || value.n != digits) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
            uint64_t v = 0;
            for (size_t i = 0; i < digits; ++i) {
                const uint8_t c = value.p[i];
                const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (d < 0) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
                v = v << 4 | static_cast<uint64_t>(d);
            }
            // Eight hex digits never exceed 32 bits, so PutName's range check holds when the value
            // is written back.
            ReturnErrorOnFailure(writer.Put(ContextTag(number), v));
        }
    }
    return writer.EndContainer(outer);
}

// ---- extensions

bool StartExtension(DerWriter& der, uint8_t id, bool critical) {
    // Opens SEQUENCE { OID 2.5.29.id, [BOOLEAN TRUE,] OCTET STRING { ... } } and leaves the
    // SEQUENCE and OCTET STRING open for EndExtension to close. A non-critical extension omits the
    // BOOLEAN, because DER leaves out a default false.
    const uint8_t oid[] = {0x55, 0x1D, id};
    static const uint8_t kTrue = 0xFF;
    return der.Start(kSequence) && der.Put(kOid, oid, sizeof oid) && (!critical || der.Put(kBoolean, &kTrue, 1)) &&
           der.Start(kOctetString);
}

bool EndExtension(DerWriter& der) { return der.End() && der.End(); }

// One extension element of the TLV form (the reader on it) as DER.
CHIP_ERROR PutExtension(DerWriter& der, TLVReader& reader) {
        // Basic constraints, key usage and extended key usage are always written critical and the
        // key identifiers never; GetKnownExtension relies on this when it compares bytes.
        CHIP_ERROR err;
        if (!IsContextTag(reader.GetTag())) return CHIP_ERROR_INVALID_TLV_TAG;
        bool ok = true;
        switch (TagNumFromTag(reader.GetTag())) {
        case kExtTagBasicConstraints: {
            // A structure holding a boolean at tag 1 and an optional path length at tag 2; any
            // further element is refused.
            if (reader.GetType() != kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
            TLVType inner;
            bool is_ca = false;
            ReturnErrorOnFailure(reader.EnterContainer(inner));
            ReturnErrorOnFailure(reader.Next(kTLVType_Boolean, ContextTag(1)));
            ReturnErrorOnFailure(reader.Get(is_ca));
            ok = StartExtension(der, kExtBasicConstraints, true) && der.Start(kSequence);
            // DER leaves out the default false, so the BOOLEAN appears only for a CA.
            if (is_ca) {
                static const uint8_t kTrue = 0xFF;
                ok = ok && der.Put(kBoolean, &kTrue, 1);
            }
            err = reader.Next();
            if (err == CHIP_NO_ERROR) {
                uint8_t path = 0;
                if (reader.GetTag() != ContextTag(2)) return CHIP_ERROR_INVALID_TLV_TAG;
                ReturnErrorOnFailure(reader.Get(path));
                // A positive INTEGER below 128 is one byte; above, a leading zero keeps it positive.
                const uint8_t value[2] = {0, path};
                // Example: path 5 gives 02 01 05, and path 200 gives 02 02 00 C8.
                ok = ok && (path < 0x80 ? der.Put(kInteger, value + 1, 1) : der.Put(kInteger, value, 2));
                err = reader.Next();
            }
            // Getting an element here instead of END means a third element was present.
            if (err != CHIP_ERROR_END_OF_TLV) return err == CHIP_NO_ERROR ? CHIP_ERROR_INVALID_TLV_ELEMENT : err;
            ReturnErrorOnFailure(reader.ExitContainer(inner));
            ok = ok && der.End() && EndExtension(der);
            break;
        }
        case kExtTagKeyUsage: {
            // TLV bit i stands for DER bit i, with at most 9 bits; they are packed most
            // significant bit first into one or two content bytes.
            uint16_t usage = 0;
            ReturnErrorOnFailure(reader.Get(usage));
            if (usage == 0 || usage > 0x1FF) return CHIP_ERROR_INVALID_INTEGER_VALUE;
            uint8_t bytes[3] = {0, 0, 0};  // unused bits, then the bits from the first
            for (int i = 0; i < 9; ++i)
                if (usage & (1u << i)) bytes[1 + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            // A second data byte is written only when bit 8 is set.
            const size_t used = bytes[2] != 0 ? 2 : 1;
            uint8_t last = bytes[used];
            uint8_t unused = 0;
            // Counts the trailing zero bits of the last byte as unused, as DER requires; usage is
            // nonzero, so the loop ends. Example: usage 0x21 gives byte 0x84 with 2 unused bits,
            // that is 03 02 02 84.
            while ((last & 1) == 0) {
                last >>= 1;
                ++unused;
            }
            bytes[0] = unused;
            ok = StartExtension(der, kExtKeyUsage, true) && der.Put(kBitString, bytes, used + 1) && EndExtension(der);
            break;
        }
        case kExtTagExtendedKeyUsage: {
            if (reader.GetType() != kTLVType_Array) return CHIP_ERROR_WRONG_TLV_TYPE;
            TLVType inner;
            ReturnErrorOnFailure(reader.EnterContainer(inner));
            ok = StartExtension(der, kExtExtendedKeyUsage, true) && der.Start(kSequence);
            // Each purpose id becomes the key purpose prefix plus kKeyPurpose[id], kept in array
            // order.
            while ((err = reader.Next()) == CHIP_NO_ERROR) {
                uint8_t purpose = 0;
                ReturnErrorOnFailure(reader.Get(purpose));
                if (purpose < 1 || purpose > 6) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
                uint8_t oid[sizeof kOidKeyPurposePrefix + 1];
                memcpy(oid, kOidKeyPurposePrefix, sizeof kOidKeyPurposePrefix);
                oid[sizeof kOidKeyPurposePrefix] = kKeyPurpose[purpose];
                ok = ok && der.Put(kOid, oid, sizeof oid);
            }
            if (err != CHIP_ERROR_END_OF_TLV) return err;
            ReturnErrorOnFailure(reader.ExitContainer(inner));
            ok = ok && der.End() && EndExtension(der);
            break;
        }
        case kExtTagSubjectKeyId:
        case kExtTagAuthorityKeyId: {
            // Both identifiers must be exactly 20 bytes; the authority one is wrapped as SEQUENCE
            // { [0] keyIdentifier } using the implicit context tag 0x80.
            const bool subject = TagNumFromTag(reader.GetTag()) == kExtTagSubjectKeyId;
            const uint8_t* id = nullptr;
            if (reader.GetType() != kTLVType_ByteString || reader.GetLength() != kKeyIdLength)
                return CHIP_ERROR_INVALID_TLV_ELEMENT;
            ReturnErrorOnFailure(reader.GetDataPtr(id));
            if (subject) {
                ok = StartExtension(der, kExtSubjectKeyId, false) && der.Put(kOctetString, id, kKeyIdLength) &&
                     EndExtension(der);
            } else {
                ok = StartExtension(der, kExtAuthorityKeyId, false) && der.Start(kSequence) &&
                     der.Put(0x80, id, kKeyIdLength) && der.End() && EndExtension(der);
            }
            break;
        }
        case kExtTagFuture: {
            const uint8_t* raw = nullptr;
            // The bytes are copied whole, including the extension's own tag and length, as
            // GetExtensions stored them.
            if (reader.GetType() != kTLVType_ByteString) return CHIP_ERROR_WRONG_TLV_TYPE;
            ReturnErrorOnFailure(reader.GetDataPtr(raw));
            // The whole extension as it was; it must be one DER sequence.
            Der check{raw, reader.GetLength()}, inside;
            if (!check.Take(kSequence, inside) || check.n != 0) return CHIP_ERROR_INVALID_TLV_ELEMENT;
            ok = der.Raw(raw, reader.GetLength());
            break;
        }
        // Any other tag has no DER form here.
        default: return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        }
        // ok gathers the writer's results, so a write that ran out of buffer is reported as
        // BUFFER_TOO_SMALL.
        return ok ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

// Writes [3] { SEQUENCE { extension ... } }, where 0xA3 is the explicit context tag 3, feeding the
// TLV list to PutExtension one element at a time, in order.
CHIP_ERROR PutExtensions(DerWriter& der, TLVReader& reader) {
    if (reader.GetType() != kTLVType_List) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    if (!der.Start(0xA3) || !der.Start(kSequence)) return CHIP_ERROR_BUFFER_TOO_SMALL;
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) ReturnErrorOnFailure(PutExtension(der, reader));
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    return der.End() && der.End() ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

// One extension from DER into its TLV element; false when it has no exact TLV form (then
// it travels whole as a future extension).
bool GetKnownExtension(const uint8_t* whole, size_t whole_length, TLVWriter& writer, CHIP_ERROR& err) {
    // whole is the complete extension SEQUENCE, tag and length included. Anything malformed just
    // returns false, so the caller keeps the bytes whole.
    Der ext{whole, whole_length}, body, oid, value;
    if (!ext.Take(kSequence, body) || !body.Take(kOid, oid)) return false;
    // The critical flag is skipped here; the byte comparison at the end refuses any flag other
    // than the one PutExtension writes for this kind.
    if (body.Peek(kBoolean)) {
        Der critical;
        body.Take(kBoolean, critical);
    }
    // Only 2.5.29.x OIDs of three bytes can have a TLV form.
    if (!body.Take(kOctetString, value) || body.n != 0 || oid.n != 3 || oid.p[0] != 0x55 || oid.p[1] != 0x1D)
        return false;
    // Decode into a scratch TLV element, re-encode it and keep it only when the DER is the same.
    uint8_t tlv[64];
    // If a write below does not fit, it fails and the extension stays whole.
    TLVWriter scratch;
    scratch.Init(tlv, sizeof tlv);
    TLVType list;
    // An anonymous list around the element, so the check below can read it back the same way
    // PutExtensions feeds PutExtension.
    if (scratch.StartContainer(AnonymousTag(), kTLVType_List, list) != CHIP_NO_ERROR) return false;
    switch (oid.p[2]) {
    case kExtBasicConstraints: {
        Der seq, item;
        if (!value.Take(kSequence, seq) || value.n != 0) return false;
        bool is_ca = false;
        if (seq.Peek(kBoolean)) {
            if (!seq.Take(kBoolean, item) || item.n != 1) return false;
            // Any byte other than 0xFF reads as false; a false BOOLEAN is never written back, so
            // the comparison below keeps such an extension whole.
            is_ca = item.p[0] == 0xFF;
        }
        TLVType inner;
        if (scratch.StartContainer(ContextTag(kExtTagBasicConstraints), kTLVType_Structure, inner) != CHIP_NO_ERROR ||
            scratch.PutBoolean(ContextTag(1), is_ca) != CHIP_NO_ERROR)
            return false;
        if (seq.n != 0) {
            if (!seq.Take(kInteger, item) || seq.n != 0 || item.n == 0 || item.n > 2) return false;
            // One or two content bytes; values above 255 have no TLV form. Example: 00 C8 reads as
            // 200.
            const uint32_t path = item.n == 2 ? static_cast<uint32_t>(item.p[0] << 8 | item.p[1]) : item.p[0];
            if (path > 0xFF || scratch.Put(ContextTag(2), static_cast<uint8_t>(path)) != CHIP_NO_ERROR) return false;
        }
        if (scratch.EndContainer(inner) != CHIP_NO_ERROR) return false;
        break;
    }
    case kExtKeyUsage: {
        Der bits;
        // One unused-bits byte plus one or two data bytes. The unused count is not read here; the
        // re-encoding checks it.
        if (!value.Take(kBitString, bits) || value.n != 0 || bits.n < 2 || bits.n > 3) return false;
        uint16_t usage = 0;
        // DER bit i, counted most significant bit first, becomes TLV bit i.
        for (int i = 0; i < 8 * static_cast<int>(bits.n - 1); ++i)
            if (bits.p[1 + i / 8] & (0x80 >> (i % 8))) usage = static_cast<uint16_t>(usage | (1u << i));
        if (usage == 0 || usage > 0x1FF || scratch.Put(ContextTag(kExtTagKeyUsage), usage) != CHIP_NO_ERROR)
            return false;
        break;
    }
    case kExtExtendedKeyUsage: {
        Der seq, purpose;
        if (!value.Take(kSequence, seq) || value.n != 0) return false;
        TLVType inner;
        if (scratch.StartContainer(ContextTag(kExtTagExtendedKeyUsage), kTLVType_Array, inner) != CHIP_NO_ERROR)
            return false;
        while (seq.n > 0) {
            if (!seq.Take(kOid, purpose) || purpose.n != sizeof kOidKeyPurposePrefix + 1 ||
                memcmp(purpose.p, kOidKeyPurposePrefix, sizeof kOidKeyPurposePrefix) != 0)
                return false;
            uint8_t id = 0;
            // Reverse lookup of the purpose OID's last byte in kKeyPurpose[1..6].
            for (uint8_t i = 1; i <= 6; ++i)
                if (kKeyPurpose[i] == purpose.p[sizeof kOidKeyPurposePrefix]) id = i;
            if (id == 0 || scratch.Put(AnonymousTag(), id) != CHIP_NO_ERROR) return false;
        }
        if (scratch.EndContainer(inner) != CHIP_NO_ERROR) return false;
        break;
    }
    case kExtSubjectKeyId: {
        Der id;
        if (!value.Take(kOctetString, id) || value.n != 0 || id.n != kKeyIdLength ||
            scratch.PutBytes(ContextTag(kExtTagSubjectKeyId), id.p, kKeyIdLength) != CHIP_NO_ERROR)
            return false;
        break;
    }
    case kExtAuthorityKeyId: {
        Der seq, id;
        if (!value.Take(kSequence, seq) || value.n != 0 || !seq.Take(0x80, id) || seq.n != 0 ||
            id.n != kKeyIdLength ||
            scratch.PutBytes(ContextTag(kExtTagAuthorityKeyId), id.p, kKeyIdLength) != CHIP_NO_ERROR)
            return false;
        break;
    }
    default: return false;
    }
    if (scratch.EndContainer(list) != CHIP_NO_ERROR) return false;
    // Back to DER: the same bytes, or it stays whole.
    uint8_t again[160];
    // If the re-encoding does not fit, PutExtension fails and the extension stays whole.
    DerWriter der(again, sizeof again);
    TLVReader reader;
    TLVType outer;
    reader.Init(tlv, scratch.GetLengthWritten());
    // Reads the list, steps onto its one element and re-encodes it exactly as
    // ConvertChipCertToX509Cert would, then requires identical bytes.
    if (reader.Next() != CHIP_NO_ERROR || reader.EnterContainer(outer) != CHIP_NO_ERROR ||
        reader.Next() != CHIP_NO_ERROR || PutExtension(der, reader) != CHIP_NO_ERROR || !der.Ok() ||
        der.Length() != whole_length || memcmp(again, whole, whole_length) != 0)
        return false;
    // A fresh reader on the element for the copy (the check above went past it).
    TLVReader copy;
    copy.Init(tlv, scratch.GetLengthWritten());
    err = copy.Next();
    if (err == CHIP_NO_ERROR) err = copy.EnterContainer(outer);
    if (err == CHIP_NO_ERROR) err = copy.Next();
    // Once true is returned, err carries the result of the copy, and GetExtensions returns it; the
    // extension is not also written as a future one.
    if (err == CHIP_NO_ERROR) err = writer.CopyElement(copy.GetTag(), copy);
    return true;
}

CHIP_ERROR GetExtensions(Der& in, TLVWriter& writer) {
    Der wrapper, list;
    // Expects [3] { SEQUENCE { ... } } with nothing after the SEQUENCE inside the wrapper.
    if (!in.Take(0xA3, wrapper) || !wrapper.Take(kSequence, list) || wrapper.n != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(kTagExtensions), kTLVType_List, outer));
    while (list.n > 0) {
        const uint8_t* start = list.p;
        Der ext;
        if (!list.Take(kSequence, ext)) return CHIP_ERROR_INVALID_ARGUMENT;
        // The span from start to the new p covers the extension's tag, length and contents.
        const size_t whole_length = static_cast<size_t>(list.p - start);
        CHIP_ERROR err = CHIP_NO_ERROR;
        if (!GetKnownExtension(start, whole_length, writer, err))
            err = writer.PutBytes(ContextTag(kExtTagFuture), start, static_cast<uint32_t>(whole_length));
        ReturnErrorOnFailure(err);
    }
    return writer.EndContainer(outer);
}

// The next element must be an unsigned integer with this context tag.
CHIP_ERROR GetUint8(TLVReader& reader, uint8_t tag, uint8_t& value) {
    ReturnErrorOnFailure(reader.Next(kTLVType_UnsignedInteger, ContextTag(tag)));
    return reader.Get(value);
}

}  // namespace

// out_length gives the capacity of out and receives the DER length only on success. TLV fields are
// read strictly in the order of the tag enum and written as the X.509 structure; a missing,
// reordered or extra field fails.
CHIP_ERROR ConvertChipCertToX509Cert(const uint8_t* chip_cert, size_t chip_length, uint8_t* out, size_t& out_length) {
    if (chip_cert == nullptr || out == nullptr || chip_length > kMaxCHIPCertLength) return CHIP_ERROR_INVALID_ARGUMENT;
    TLVReader reader;
    reader.Init(chip_cert, chip_length);
    TLVType outer;
    ReturnErrorOnFailure(reader.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    DerWriter der(out, out_length);
    const uint8_t* serial = nullptr;
    ReturnErrorOnFailure(reader.Next(kTLVType_ByteString, ContextTag(kTagSerialNumber)));
    ReturnErrorOnFailure(reader.GetDataPtr(serial));
    const uint32_t serial_length = reader.GetLength();
    // The serial is 1 to 20 bytes, copied unchanged as the INTEGER's contents.
    if (serial_length == 0 || serial_length > 20) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    uint8_t algorithm = 0;
    ReturnErrorOnFailure(GetUint8(reader, kTagSignatureAlgorithm, algorithm));
    // 1 is the only signature algorithm accepted; it becomes the ECDSA-with-SHA256 OID.
    if (algorithm != 1) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;

    static const uint8_t kVersion3[] = {0x02, 0x01, 0x02};
    // Opens the Certificate and TBSCertificate SEQUENCEs, then writes [0] { INTEGER 2 } as the
    // version, the serial, and the signature AlgorithmIdentifier.
    bool ok = der.Start(kSequence) && der.Start(kSequence) && der.Start(0xA0) && der.Raw(kVersion3, sizeof kVersion3) &&
              der.End() && der.Put(kInteger, serial, serial_length) && der.Start(kSequence) &&
              der.Put(kOid, kOidEcdsaWithSha256, sizeof kOidEcdsaWithSha256) && der.End();
    if (!ok) return CHIP_ERROR_BUFFER_TOO_SMALL;
    ReturnErrorOnFailure(reader.Next());
    if (reader.GetTag() != ContextTag(kTagIssuer)) return CHIP_ERROR_INVALID_TLV_TAG;
    ReturnErrorOnFailure(PutName(der, reader));
    uint32_t not_before = 0, not_after = 0;
    // Validity is written from these two times; a not-after of 0 means no expiry.
    ReturnErrorOnFailure(reader.Next(kTLVType_UnsignedInteger, ContextTag(kTagNotBefore)));
    ReturnErrorOnFailure(reader.Get(not_before));
    ReturnErrorOnFailure(reader.Next(kTLVType_UnsignedInteger, ContextTag(kTagNotAfter)));
    ReturnErrorOnFailure(reader.Get(not_after));
    if (!der.Start(kSequence) || !PutTime(der, not_before, false) || !PutTime(der, not_after, true) || !der.End())
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    ReturnErrorOnFailure(reader.Next());
    if (reader.GetTag() != ContextTag(kTagSubject)) return CHIP_ERROR_INVALID_TLV_TAG;
    ReturnErrorOnFailure(PutName(der, reader));
    uint8_t key_algorithm = 0, curve = 0;
    ReturnErrorOnFailure(GetUint8(reader, kTagPublicKeyAlgorithm, key_algorithm));
    ReturnErrorOnFailure(GetUint8(reader, kTagEllipticCurve, curve));
    // Only key algorithm 1 on curve 1 is accepted; it maps to the EC public key and prime256v1
    // OIDs.
    if (key_algorithm != 1 || curve != 1) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    const uint8_t* key = nullptr;
    ReturnErrorOnFailure(reader.Next(kTLVType_ByteString, ContextTag(kTagPublicKey)));
    if (reader.GetLength() != Crypto::kP256_PublicKey_Length) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    ReturnErrorOnFailure(reader.GetDataPtr(key));
    if (key[0] != 0x04) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;  // uncompressed points only
    // SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID, curve OID }, BIT STRING of 0 unused bits
    // followed by the key }.
    ok = der.Start(kSequence) && der.Start(kSequence) && der.Put(kOid, kOidEcPublicKey, sizeof kOidEcPublicKey) &&
         der.Put(kOid, kOidPrime256v1, sizeof kOidPrime256v1) && der.End() && der.Start(kBitString) && der.Byte(0) &&
         der.Raw(key, Crypto::kP256_PublicKey_Length) && der.End() && der.End();
    if (!ok) return CHIP_ERROR_BUFFER_TOO_SMALL;
    ReturnErrorOnFailure(reader.Next());
    if (reader.GetTag() != ContextTag(kTagExtensions)) return CHIP_ERROR_INVALID_TLV_TAG;
    ReturnErrorOnFailure(PutExtensions(der, reader));
    if (!der.End()) return CHIP_ERROR_BUFFER_TOO_SMALL;  // TBSCertificate

    const uint8_t* signature = nullptr;
    ReturnErrorOnFailure(reader.Next(kTLVType_ByteString, ContextTag(kTagSignature)));
    if (reader.GetLength() != Crypto::kP256_ECDSA_Signature_Length_Raw) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    ReturnErrorOnFailure(reader.GetDataPtr(signature));
    uint8_t sig_der[Crypto::kMax_ECDSA_Signature_Length_Der];
    size_t sig_length = sizeof sig_der;
    // The raw signature has a fixed length, but its DER form has a varying length, at most
    // kMax_ECDSA_Signature_Length_Der.
    ReturnErrorOnFailure(Crypto::EcdsaRawSignatureToAsn1(signature, sig_der, sig_length));
    // signatureAlgorithm, then signatureValue; the last End closes the Certificate SEQUENCE.
    ok = der.Start(kSequence) && der.Put(kOid, kOidEcdsaWithSha256, sizeof kOidEcdsaWithSha256) && der.End() &&
         der.Start(kBitString) && der.Byte(0) && der.Raw(sig_der, sig_length) && der.End() && der.End();
    if (!ok || !der.Ok()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // The signature must be the last field of the structure.
    if (reader.Next() != CHIP_ERROR_END_OF_TLV) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    out_length = der.Length();
    return CHIP_NO_ERROR;
}

// Inverse of ConvertChipCertToX509Cert: accepts only DER that the forward conversion reproduces
// exactly, since DecodeChipCert rebuilds that DER to check the signature. out_length is the
// capacity on entry and the length written on success.
CHIP_ERROR ConvertX509CertToChipCert(const uint8_t* x509_cert, size_t x509_length, uint8_t* out, size_t& out_length) {
    if (x509_cert == nullptr || out == nullptr || x509_length > kMaxDERCertLength) return CHIP_ERROR_INVALID_ARGUMENT;
    Der all{x509_cert, x509_length}, cert, tbs, version, v, serial, algorithm, oid, validity, spki, key_algorithm,
        key_oid, curve_oid, key_bits, signature_algorithm, signature_bits;
    // The version must be the explicit [0] INTEGER 2, the serial 1 to 20 bytes, and the algorithm
    // a SEQUENCE holding only the ECDSA-with-SHA256 OID, with no parameters.
    if (!all.Take(kSequence, cert) || all.n != 0 || !cert.Take(kSequence, tbs) || !tbs.Take(0xA0, version) ||
        !version.Take(kInteger, v) || version.n != 0 || v.n != 1 || v.p[0] != 2 || !tbs.Take(kInteger, serial) ||
        serial.n == 0 || serial.n > 20 || !tbs.Take(kSequence, algorithm) || !algorithm.Take(kOid, oid) ||
        algorithm.n != 0 || !oid.Is(kOidEcdsaWithSha256, sizeof kOidEcdsaWithSha256))
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    TLVWriter writer;
    writer.Init(out, out_length);
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(kTagSerialNumber), serial.p, static_cast<uint32_t>(serial.n)));
    ReturnErrorOnFailure(writer.Put(ContextTag(kTagSignatureAlgorithm), uint8_t{1}));
    ReturnErrorOnFailure(GetName(tbs, writer, kTagIssuer));
    uint32_t not_before = 0, not_after = 0;
    if (!tbs.Take(kSequence, validity)) return CHIP_ERROR_INVALID_ARGUMENT;
    // Both times must be present, and nothing else may follow in the validity.
    ReturnErrorOnFailure(GetTime(validity, not_before, false));
    ReturnErrorOnFailure(GetTime(validity, not_after, true));
    if (validity.n != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    ReturnErrorOnFailure(writer.Put(ContextTag(kTagNotBefore), not_before));
    ReturnErrorOnFailure(writer.Put(ContextTag(kTagNotAfter), not_after));
    ReturnErrorOnFailure(GetName(tbs, writer, kTagSubject));
    // The key must be a BIT STRING with 0 unused bits, followed by kP256_PublicKey_Length bytes
    // beginning with 0x04.
    if (!tbs.Take(kSequence, spki) || !spki.Take(kSequence, key_algorithm) || !key_algorithm.Take(kOid, key_oid) ||
        !key_algorithm.Take(kOid, curve_oid) || key_algorithm.n != 0 ||
        !key_oid.Is(kOidEcPublicKey, sizeof kOidEcPublicKey) || !curve_oid.Is(kOidPrime256v1, sizeof kOidPrime256v1) ||
        !spki.Take(kBitString, key_bits) || spki.n != 0 || key_bits.n != 1 + Crypto::kP256_PublicKey_Length ||
        key_bits.p[0] != 0 || key_bits.p[1] != 0x04)
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    ReturnErrorOnFailure(writer.Put(ContextTag(kTagPublicKeyAlgorithm), uint8_t{1}));
    ReturnErrorOnFailure(writer.Put(ContextTag(kTagEllipticCurve), uint8_t{1}));
    // Skips the unused-bits byte.
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(kTagPublicKey), key_bits.p + 1, Crypto::kP256_PublicKey_Length));
    ReturnErrorOnFailure(GetExtensions(tbs, writer));
    // Anything left after the extensions has no TLV form.
    if (tbs.n != 0) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    if (!cert.Take(kSequence, signature_algorithm) || !signature_algorithm.Take(kOid, oid) ||
        signature_algorithm.n != 0 || !oid.Is(kOidEcdsaWithSha256, sizeof kOidEcdsaWithSha256) ||
        !cert.Take(kBitString, signature_bits) || cert.n != 0 || signature_bits.n < 2 || signature_bits.p[0] != 0)
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    uint8_t raw[Crypto::kP256_ECDSA_Signature_Length_Raw];
    // Only the content after the unused-bits byte is the DER signature.
    ReturnErrorOnFailure(Crypto::EcdsaAsn1SignatureToRaw(signature_bits.p + 1, signature_bits.n - 1, raw));
    // Only the one DER form of the signature: any other would not come back the same.
    uint8_t canonical[Crypto::kMax_ECDSA_Signature_Length_Der];
    size_t canonical_length = sizeof canonical;
    ReturnErrorOnFailure(Crypto::EcdsaRawSignatureToAsn1(raw, canonical, canonical_length));
    if (canonical_length != signature_bits.n - 1 || memcmp(canonical, signature_bits.p + 1, canonical_length) != 0)
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    // Stored raw; ConvertChipCertToX509Cert derives the same DER from it again.
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(kTagSignature), raw, sizeof raw));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    out_length = writer.GetLengthWritten();
    return CHIP_NO_ERROR;
}

}  // namespace Credentials
}  // namespace chip

namespace chip {
namespace Credentials {
namespace {

using namespace TLV;

// The span of the element the reader is on (it moves past it): a context-tagged list, whose
// header is two bytes.
CHIP_ERROR ElementSpan(TLVReader& reader, const uint8_t* base, const uint8_t*& start, size_t& length) {
    // Works only when the reader was initialised on base, so element offsets are offsets into
    // base. The span covers the whole list, header included; VerifyIssuedBy skips the two header
    // bytes to compare names whose tags differ.
    const size_t begin = reader.GetElementStart();
    if (reader.GetType() != kTLVType_List || !IsContextTag(reader.GetTag())) return CHIP_ERROR_WRONG_TLV_TYPE;
    // Skip moves past the end of the list, so GetLengthRead now marks where the list ends.
    ReturnErrorOnFailure(reader.Skip());
    start = base + begin;
    length = reader.GetLengthRead() - begin;
    return CHIP_NO_ERROR;
}

// Walks a name list again and records integer attributes 17, 19, 20 and 21 into the id fields,
// setting their has-flags; text attributes and other numbers are ignored. A null subject_of only
// checks that the list parses.
CHIP_ERROR ReadNameIds(const uint8_t* name, size_t length, ChipCertificateData* subject_of) {
    TLVReader reader;
    reader.Init(name, length);
    TLVType outer;
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (subject_of == nullptr || reader.GetType() != kTLVType_UnsignedInteger) continue;
        uint64_t v = 0;
        ReturnErrorOnFailure(reader.Get(v));
        switch (TagNumFromTag(reader.GetTag())) {
        case 17: subject_of->nodeId = v; subject_of->hasNodeId = true; break;
        case 19: subject_of->icacId = v; subject_of->hasIcacId = true; break;
        case 20: subject_of->rcacId = v; subject_of->hasRcacId = true; break;
        case 21: subject_of->fabricId = v; subject_of->hasFabricId = true; break;
        default: break;
        }
    }
    return err == CHIP_ERROR_END_OF_TLV ? CHIP_NO_ERROR : err;
}

// Enters the extensions list the reader is on and fills the fields it knows, by the kExtTag
// numbers; future extensions (6) are skipped. An absent extension leaves the defaults set by the
// reset in DecodeChipCert.
CHIP_ERROR ReadExtensions(TLVReader& reader, ChipCertificateData& out) {
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        switch (TagNumFromTag(reader.GetTag())) {
        case 1: {
            TLVType inner;
            ReturnErrorOnFailure(reader.EnterContainer(inner));
            ReturnErrorOnFailure(reader.Next(kTLVType_Boolean, ContextTag(1)));
            // Only the CA flag is read; ExitContainer skips the optional path length.
            ReturnErrorOnFailure(reader.Get(out.isCA));
            ReturnErrorOnFailure(reader.ExitContainer(inner));
            break;
        }
        case 2: ReturnErrorOnFailure(reader.Get(out.keyUsage)); break;
        case 3: {
            TLVType inner;
            ReturnErrorOnFailure(reader.EnterContainer(inner));
            while ((err = reader.Next()) == CHIP_NO_ERROR) {
                uint8_t purpose = 0;
                ReturnErrorOnFailure(reader.Get(purpose));
                // Purpose id p sets bit p. Example: purposes 1 and 2 give 0x06, which
                // ValidateNOCChain requires of a node certificate.
                if (purpose < 8) out.keyPurposes = static_cast<uint8_t>(out.keyPurposes | (1u << purpose));
            }
            if (err != CHIP_ERROR_END_OF_TLV) return err;
            ReturnErrorOnFailure(reader.ExitContainer(inner));
            break;
        }
        case 4:
            ReturnErrorOnFailure(reader.GetBytes(out.subjectKeyId, sizeof out.subjectKeyId));
            // Marked present only when the length equals the array size exactly.
            out.hasSubjectKeyId = reader.GetLength() == sizeof out.subjectKeyId;
            break;
        case 5:
            ReturnErrorOnFailure(reader.GetBytes(out.authorityKeyId, sizeof out.authorityKeyId));
            out.hasAuthorityKeyId = reader.GetLength() == sizeof out.authorityKeyId;
            break;
        default: break;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    return reader.ExitContainer(outer);
}

// Checks child against the certificate that signed it.
CHIP_ERROR VerifyIssuedBy(const ChipCertificateData& child, const ChipCertificateData& parent,
                          uint32_t lastKnownGoodTime) {
    // The parent must be a CA and have key usage bit 5 set.
    if (!parent.isCA || (parent.keyUsage & (1u << 5)) == 0) return CHIP_ERROR_CERT_USAGE_NOT_ALLOWED;
    // The names' contents (past the list's own header, whose tag differs).
    if (child.issuerLength != parent.subjectLength || child.issuerLength < 2 ||
        memcmp(child.issuer + 2, parent.subject + 2, child.issuerLength - 2) != 0)
        return CHIP_ERROR_CERT_PATH_INVALID;
    // Both key identifiers must be present, and the child's authority key id must equal the
    // parent's subject key id.
    if (!child.hasAuthorityKeyId || !parent.hasSubjectKeyId ||
        memcmp(child.authorityKeyId, parent.subjectKeyId, sizeof child.authorityKeyId) != 0)
        return CHIP_ERROR_CERT_PATH_INVALID;
    // Expired as far as the node knows the time; a start after it may be our clock lagging.
    if (child.notAfter != 0 && child.notAfter < lastKnownGoodTime) return CHIP_ERROR_CERT_EXPIRED;
    // tbsHash is the SHA-256 of the child's DER TBSCertificate, computed in DecodeChipCert.
    if (Crypto::ECDSA_validate_hash_signature(parent.publicKey, child.tbsHash, child.signature) != CHIP_NO_ERROR)
        return CHIP_ERROR_INVALID_SIGNATURE;
    return CHIP_NO_ERROR;
}

}  // namespace

// Fills out from a TLV certificate; issuer and subject point into chip_cert, so that buffer must
// outlive out. Converting to DER first both checks the whole layout and yields the bytes the
// signature covers.
CHIP_ERROR DecodeChipCert(const uint8_t* chip_cert, size_t chip_length, ChipCertificateData& out) {
    // Reset first, so the flags of absent ids and extensions read false.
    out = ChipCertificateData();
    // The signed part: the DER form's first element.
    uint8_t der[kMaxDERCertLength];
    size_t der_length = sizeof der;
    ReturnErrorOnFailure(ConvertChipCertToX509Cert(chip_cert, chip_length, der, der_length));
    Der all{der, der_length}, cert;
    if (!all.Take(kSequence, cert)) return CHIP_ERROR_INTERNAL;
    // cert.p still points at the TBSCertificate's tag here and, after Take, just past it, so the
    // difference is the whole TBS including its header.
    const uint8_t* tbs_start = cert.p;
    Der tbs;
    if (!cert.Take(kSequence, tbs)) return CHIP_ERROR_INTERNAL;
    ReturnErrorOnFailure(Crypto::Hash_SHA256(tbs_start, static_cast<size_t>(cert.p - tbs_start), out.tbsHash));

    // The conversion checked the layout; read the fields in their order.
    TLVReader reader;
    // A second pass over the same TLV; the conversion already checked field order and types, so
    // plain Next calls are enough.
    reader.Init(chip_cert, chip_length);
    TLVType outer;
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    ReturnErrorOnFailure(reader.Next());  // serial number
    ReturnErrorOnFailure(reader.Next());  // signature algorithm
    // Onto the issuer list.
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(ElementSpan(reader, chip_cert, out.issuer, out.issuerLength));
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(reader.Get(out.notBefore));
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(reader.Get(out.notAfter));
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(ElementSpan(reader, chip_cert, out.subject, out.subjectLength));
    // Ids are taken from the subject only; issuer ids are not recorded.
    ReturnErrorOnFailure(ReadNameIds(out.subject, out.subjectLength, &out));
    ReturnErrorOnFailure(reader.Next());  // public key algorithm
    ReturnErrorOnFailure(reader.Next());  // curve
    ReturnErrorOnFailure(reader.Next());
    // publicKey has a fixed size, and the conversion already required exactly that length.
    ReturnErrorOnFailure(reader.GetBytes(out.publicKey, sizeof out.publicKey));
    ReturnErrorOnFailure(reader.Next());
    ReturnErrorOnFailure(ReadExtensions(reader, out));
    ReturnErrorOnFailure(reader.Next());
    // The raw signature, later verified against tbsHash.
    return reader.GetBytes(out.signature, sizeof out.signature);
}

// Checks rcac, the optional icac and the noc: each certificate's kind by the ids in its subject,
// the node's usages, and each signing link. nodeId and fabricId are set only when every check
// passes.
CHIP_ERROR ValidateNOCChain(const uint8_t* rcac, size_t rcac_length, const uint8_t* icac, size_t icac_length,
                            const uint8_t* noc, size_t noc_length, uint32_t lastKnownGoodTime, uint64_t& nodeId,
                            uint64_t& fabricId) {
    // Three decoded certificates are large for a thread's stack.
    static ChipCertificateData root, intermediate, node;
    ReturnErrorOnFailure(DecodeChipCert(rcac, rcac_length, root));
    ReturnErrorOnFailure(DecodeChipCert(noc, noc_length, node));
    // A root carries an rcac id and neither a node id nor an icac id.
    if (!root.hasRcacId || root.hasNodeId || root.hasIcacId) return CHIP_ERROR_WRONG_CERT_TYPE;
    if (!node.hasNodeId || !node.hasFabricId || node.isCA || node.hasIcacId || node.hasRcacId)
        return CHIP_ERROR_WRONG_CERT_TYPE;
    // The node needs key usage bit 0 and purposes 1 and 2, which is mask 0x06.
    if ((node.keyUsage & 1u) == 0 || (node.keyPurposes & 0x06) != 0x06) return CHIP_ERROR_CERT_USAGE_NOT_ALLOWED;
    // The root signs itself.
    ReturnErrorOnFailure(VerifyIssuedBy(root, root, lastKnownGoodTime));
    // A fabric id on the root or intermediate is optional, but when present it must equal the
    // node's.
    if (root.hasFabricId && root.fabricId != node.fabricId) return CHIP_ERROR_CERT_PATH_INVALID;
    // A null or empty icac means the root signed the node directly.
    if (icac != nullptr && icac_length != 0) {
        ReturnErrorOnFailure(DecodeChipCert(icac, icac_length, intermediate));
        if (!intermediate.hasIcacId || intermediate.hasNodeId || intermediate.hasRcacId) return CHIP_ERROR_WRONG_CERT_TYPE;
        if (intermediate.hasFabricId && intermediate.fabricId != node.fabricId) return CHIP_ERROR_CERT_PATH_INVALID;
        // Each link is checked upward: the intermediate against the root, then the node against
        // the intermediate.
        ReturnErrorOnFailure(VerifyIssuedBy(intermediate, root, lastKnownGoodTime));
        ReturnErrorOnFailure(VerifyIssuedBy(node, intermediate, lastKnownGoodTime));
    } else {
        ReturnErrorOnFailure(VerifyIssuedBy(node, root, lastKnownGoodTime));
    }
    nodeId = node.nodeId;
    fabricId = node.fabricId;
    return CHIP_NO_ERROR;
}

}  // namespace Credentials
}  // namespace chip
