// Where the node's commissioning secrets come from: the SPAKE2+ verifier, salt and iteration
// count PASE needs, the discriminator it is found by and the passcode its codes carry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/core/span.h>

namespace chip {
namespace DeviceLayer {

class CommissionableDataProvider {
public:
    virtual ~CommissionableDataProvider() = default;
    virtual CHIP_ERROR GetSetupDiscriminator(uint16_t& discriminator) = 0;
    virtual CHIP_ERROR SetSetupDiscriminator(uint16_t discriminator) = 0;
    virtual CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) = 0;
    // Copy into the span and shrink it to the length.
    virtual CHIP_ERROR GetSpake2pSalt(MutableByteSpan& salt) = 0;
    virtual CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifier, size_t& verifierLength) = 0;
    virtual CHIP_ERROR GetSetupPasscode(uint32_t& passcode) = 0;
    virtual CHIP_ERROR SetSetupPasscode(uint32_t passcode) = 0;
};

}  // namespace DeviceLayer
}  // namespace chip
