// The Matter development identity of a freshly made simulated device, derived from its seed:
// a test-vendor (0xFFF1) chain PAA -> PAI -> DAC, the SPAKE2+ salt and verifier for a passcode,
// a discriminator and the device information, as key-store records of the main partition.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct SimMatterIdentity {
    uint32_t passcode = 0;
    uint16_t discriminator = 0;
    uint32_t iterations = 1000;
    std::vector<uint8_t> salt;
    std::vector<uint8_t> verifier;  // w0 (32) || L (65)
    std::vector<uint8_t> paa_der, pai_der, dac_der;
    std::vector<uint8_t> dac_private_key;  // 32 bytes
    uint16_t vendor_id = 0xFFF1;
    uint16_t product_id = 0x8000;
};

// Deterministic in seed. False (with *error) only when the crypto library fails.
bool sim_matter_identity_make(uint64_t seed, SimMatterIdentity* out, std::string* error);
// The key-store slots holding it, from the main partition's first byte on.
std::vector<uint8_t> sim_matter_identity_slots(const SimMatterIdentity& identity);
// SPAKE2+ verifier (w0 || L) for a passcode, salt and iteration count.
bool sim_matter_spake2p_verifier(uint32_t passcode, const std::vector<uint8_t>& salt, uint32_t iterations,
                                 std::vector<uint8_t>* out);
