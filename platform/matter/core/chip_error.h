// Result codes of the Matter stack: one 32-bit value, 0 for success. The core range holds the
// values the firmware's callers log and compare ("Failed to start: 0x%lx").
#pragma once

#include <stdint.h>

namespace chip {

// A thin wrapper over one uint32_t. Equality and success depend on the raw value alone, so two
// codes with the same number are the same error.
class ChipError {
public:
    // Default construction gives 0, which IsSuccess treats as success, so a CHIP_ERROR declared
    // without a value compares equal to CHIP_NO_ERROR.
    constexpr ChipError() : m_value(0) {}
    // Explicit, so a bare integer never turns into an error implicitly. The brace-initialized
    // constants below use this constructor in constant expressions.
    constexpr explicit ChipError(uint32_t value) : m_value(value) {}
    // Returns the raw number, e.g. 0x19 for CHIP_ERROR_BUFFER_TOO_SMALL, which is what callers
    // print with "0x%lx".
    constexpr uint32_t AsInteger() const { return m_value; }
    // Only 0 counts as success; every nonzero value is a failure.
    constexpr bool IsSuccess() const { return m_value == 0; }
    constexpr bool operator==(const ChipError& other) const { return m_value == other.m_value; }
    constexpr bool operator!=(const ChipError& other) const { return m_value != other.m_value; }

private:
    uint32_t m_value;
};

}  // namespace chip

using CHIP_ERROR = chip::ChipError;

// The codes sit at global scope, outside namespace chip, beside the CHIP_ERROR alias. Each is an
// inline constexpr object, so every translation unit shares one definition and comparisons can
// happen at compile time. The list is not in numeric order, so finding a code by its number means
// scanning all of it.
inline constexpr CHIP_ERROR CHIP_NO_ERROR{0x00};
inline constexpr CHIP_ERROR CHIP_ERROR_INCORRECT_STATE{0x03};
inline constexpr CHIP_ERROR CHIP_ERROR_MESSAGE_TOO_LONG{0x04};
inline constexpr CHIP_ERROR CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER{0x07};
inline constexpr CHIP_ERROR CHIP_ERROR_NO_MEMORY{0x0B};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_SIGNATURE{0x0D};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_PRIVATE_KEY{0x0F};
inline constexpr CHIP_ERROR CHIP_ERROR_KEY_NOT_FOUND{0x10};
inline constexpr CHIP_ERROR CHIP_ERROR_INTEGRITY_CHECK_FAILED{0x13};
inline constexpr CHIP_ERROR CHIP_ERROR_BUFFER_TOO_SMALL{0x19};
inline constexpr CHIP_ERROR CHIP_ERROR_DUPLICATE_KEY_ID{0x1A};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_MESSAGE_TYPE{0x1C};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_STRING_LENGTH{0x1E};
inline constexpr CHIP_ERROR CHIP_ERROR_END_OF_TLV{0x21};
inline constexpr CHIP_ERROR CHIP_ERROR_TLV_UNDERRUN{0x22};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_TLV_ELEMENT{0x23};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_TLV_TAG{0x24};
inline constexpr CHIP_ERROR CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG{0x25};
inline constexpr CHIP_ERROR CHIP_ERROR_WRONG_TLV_TYPE{0x26};
inline constexpr CHIP_ERROR CHIP_ERROR_TLV_CONTAINER_OPEN{0x27};
inline constexpr CHIP_ERROR CHIP_ERROR_NOT_IMPLEMENTED{0x2D};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_ARGUMENT{0x2F};
inline constexpr CHIP_ERROR CHIP_ERROR_TIMEOUT{0x32};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_MESSAGE_LENGTH{0x37};
inline constexpr CHIP_ERROR CHIP_ERROR_VERSION_MISMATCH{0x38};
inline constexpr CHIP_ERROR CHIP_ERROR_CERT_NOT_FOUND{0x53};
inline constexpr CHIP_ERROR CHIP_ERROR_UNSUPPORTED_CERT_FORMAT{0x4F};
inline constexpr CHIP_ERROR CHIP_ERROR_WRONG_CERT_TYPE{0x51};
inline constexpr CHIP_ERROR CHIP_ERROR_CERT_EXPIRED{0x58};
inline constexpr CHIP_ERROR CHIP_ERROR_CERT_PATH_INVALID{0x5A};
inline constexpr CHIP_ERROR CHIP_ERROR_CERT_USAGE_NOT_ALLOWED{0x5B};
inline constexpr CHIP_ERROR CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED{0x54};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_PASE_PARAMETER{0x55};
inline constexpr CHIP_ERROR CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE{0x6C};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_INTEGER_VALUE{0x8F};
inline constexpr CHIP_ERROR CHIP_ERROR_PERSISTED_STORAGE_FAILED{0x9F};
inline constexpr CHIP_ERROR CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND{0xA0};
inline constexpr CHIP_ERROR CHIP_ERROR_INTERNAL{0xAC};
inline constexpr CHIP_ERROR CHIP_ERROR_WRITE_FAILED{0xAF};
inline constexpr CHIP_ERROR CHIP_ERROR_REAL_TIME_NOT_SYNCED{0xBF};
inline constexpr CHIP_ERROR CHIP_ERROR_CONFIG_VALUE_NOT_FOUND{0x201};

// Evaluates expr once and returns its error from the calling function when it failed.
#define ReturnErrorOnFailure(expr)                      \
    do {                                                \
        const CHIP_ERROR chip_err_ = (expr);            \
        if (!chip_err_.IsSuccess()) return chip_err_;   \
    } while (false)

// Unlike ReturnErrorOnFailure, this tests a plain condition and returns err exactly as given. err
// is evaluated only when cond is false, so it may be any expression convertible to the caller's
// return type.
#define VerifyOrReturnError(cond, err) \
    do {                               \
        if (!(cond)) return (err);     \
    } while (false)

// Fabrics, access control and CASE.
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_CASE_PARAMETER{0x57};
// These codes are declared after the macros but work the same way. Because comparison is by value
// alone, where a code sits in the file has no effect on it.
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_PUBLIC_KEY{0x7B};
inline constexpr CHIP_ERROR CHIP_ERROR_FABRIC_EXISTS{0x74};
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_FABRIC_INDEX{0xA8};
inline constexpr CHIP_ERROR CHIP_ERROR_NOT_FOUND{0xC5};
inline constexpr CHIP_ERROR CHIP_ERROR_ACCESS_DENIED{0xC3};
