// Onboarding payload: the QR code text ("MT:" and base-38) and the manual pairing code (11
// digits, or 21 with vendor and product, ending in a Verhoeff check digit) that a controller
// reads to find and commission the node. Pure functions; no allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {

enum class CommissioningFlow : uint8_t { kStandard = 0, kUserActionRequired = 1, kCustom = 2 };

// Discovery capabilities (bits of the QR payload).
enum RendezvousInformationFlag : uint8_t {
    kRendezvousSoftAP = 1 << 0,
    kRendezvousBLE = 1 << 1,
    kRendezvousOnNetwork = 1 << 2,
};

struct SetupPayload {
    uint8_t version = 0;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    CommissioningFlow commissioningFlow = CommissioningFlow::kStandard;
    uint8_t rendezvousInformation = kRendezvousOnNetwork;
    uint16_t discriminator = 0;  // 12 bits
    uint32_t setUpPINCode = 0;   // 27 bits
};

constexpr size_t kQRCodeBufferSize = 23;          // "MT:" + 19 characters + terminator
constexpr size_t kManualPairingCodeBufferSize = 22;  // 21 digits + terminator

// Passcodes from 1 to 99999998, except the trivial ones a user could guess.
bool IsValidSetupPasscode(uint32_t passcode);

// Both write a terminated text into out; a payload out of range gives INVALID_ARGUMENT and a
// buffer too small BUFFER_TOO_SMALL, with out left empty (when it has room for a terminator).
CHIP_ERROR GenerateQRCode(const SetupPayload& payload, char* out, size_t size);
// The short form unless the flow is not the standard one (vendor and product are needed then).
CHIP_ERROR GenerateManualPairingCode(const SetupPayload& payload, char* out, size_t size);

// Verhoeff check digit ('0'-'9') of a digit string; 0 for a non-digit.
char VerhoeffCheckDigit(const char* digits, size_t length);

}  // namespace chip
