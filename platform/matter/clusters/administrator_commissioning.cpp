// Administrator Commissioning cluster server (see the header).
#include "administrator_commissioning.h"

#include <string.h>

#include <matter/clusters/fail_safe_context.h>
#include <matter/server/server.h>

namespace chip {
namespace app {
namespace Clusters {

using namespace AdministratorCommissioning;

// Any of the three may be null. The readers and commands test the pointers, and a null vendor
// lookup yields vendor 0.
void AdministratorCommissioningServer::Init(CommissioningWindowManager* window, FailSafeContext* failSafe,
                                            uint16_t (*vendorOfFabric)(FabricIndex)) {
    m_window = window;
    m_failSafe = failSafe;
    m_vendorOfFabric = vendorOfFabric;
}

CHIP_ERROR AdministratorCommissioningServer::Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) {
    bool open = m_window != nullptr && m_window->IsCommissioningWindowOpen();
    // Opener is 0 when the window is closed or was opened with no opener fabric. That 0 makes the
    // status basic rather than enhanced and makes both admin attributes read null.
    FabricIndex opener = open ? m_window->GetOpenerFabricIndex() : 0;
    switch (path.mAttributeId) {
    case Attributes::WindowStatus: {
        CommissioningWindowStatusEnum status = !open             ? CommissioningWindowStatusEnum::kWindowNotOpen
                                               : opener != 0     ? CommissioningWindowStatusEnum::kEnhancedWindowOpen
                                                                 : CommissioningWindowStatusEnum::kBasicWindowOpen;
        return encoder.Encode(static_cast<uint8_t>(status));
    }
    case Attributes::AdminFabricIndex:
        return opener != 0 ? encoder.Encode(opener) : encoder.EncodeNull();
    case Attributes::AdminVendorId:
        return opener != 0 ? encoder.Encode(m_window->GetOpenerVendorId()) : encoder.EncodeNull();
    default:
        return CHIP_NO_ERROR;  // the tables answer the rest
    }
}

void AdministratorCommissioningServer::InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) {
    switch (handler.GetPath().mCommandId) {
    case Commands::OpenCommissioningWindow:
        return OpenCommissioningWindow(handler, fields);
    case Commands::RevokeCommissioning:
        return RevokeCommissioning(handler);
    default:
        handler.AddStatus(Status::UnsupportedCommand);
    }
}

void AdministratorCommissioningServer::OpenCommissioningWindow(CommandHandler& handler, TLV::TLVReader& fields) {
    // Both commands require a timed invoke before anything else is looked at.
    if (!handler.IsTimedInvoke()) return handler.AddStatus(Status::NeedsTimedInteraction);
    uint64_t timeout = 0, discriminator = 0, iterations = 0;
    uint8_t verifier[kVerifierLength] = {}, salt[kMaxSaltLength] = {};
    uint32_t verifierLength = 0, saltLength = 0;
    // Slots match context tags 0 to 4. Unknown tags are skipped, and a field that fails to decode
    // counts as missing and yields InvalidCommand.
    bool have[5] = {};
    TLV::TLVType outer;
    CHIP_ERROR err = fields.EnterContainer(outer);
    while (err.IsSuccess() && (err = fields.Next()).IsSuccess()) {
        const TLV::Tag tag = fields.GetTag();
        if (tag == TLV::ContextTag(0)) {
            have[0] = fields.Get(timeout).IsSuccess();
        } else if (tag == TLV::ContextTag(1)) {
            // A verifier of another length is judged below, as a PAKE parameter error.
            verifierLength = fields.GetLength();
            // A verifier of the wrong length is marked present without being read, so it reaches
            // the PAKE check instead of failing as missing.
            have[1] = verifierLength != kVerifierLength || fields.GetBytes(verifier, sizeof(verifier)).IsSuccess();
        } else if (tag == TLV::ContextTag(2)) {
            have[2] = fields.Get(discriminator).IsSuccess();
        } else if (tag == TLV::ContextTag(3)) {
            have[3] = fields.Get(iterations).IsSuccess();
        } else if (tag == TLV::ContextTag(4)) {
            saltLength = fields.GetLength();
            // A salt longer than the buffer is likewise marked present unread and is rejected at
            // the PAKE check. A salt shorter than 16 bytes is read, then rejected there too.
            have[4] = saltLength > kMaxSaltLength || fields.GetBytes(salt, sizeof(salt)).IsSuccess();
        }
    }
    // Only reaching the end of the structure counts as a clean parse.
    if (err != CHIP_ERROR_END_OF_TLV) return handler.AddStatus(Status::InvalidCommand);
    for (bool present : have) {
        if (!present) return handler.AddStatus(Status::InvalidCommand);
    }
    // Timeout must fit in 16 bits and the discriminator in 12 bits (at most 0xFFF = 4095).
    // Otherwise the narrowing casts below would drop bits.
    if (timeout > 0xFFFF || discriminator > 0xFFF) return handler.AddStatus(Status::ConstraintError);
    if (m_window == nullptr) return handler.AddStatus(Status::Failure);
    // A busy window or an armed fail-safe outranks bad PAKE parameters, and those outrank an
    // out-of-range timeout.
    if (m_window->IsCommissioningWindowOpen() || (m_failSafe != nullptr && m_failSafe->IsFailSafeArmed())) {
        return handler.AddClusterSpecificFailure(kBusy);
    }
    if (verifierLength != kVerifierLength || iterations < kMinIterations || iterations > kMaxIterations ||
        saltLength < kMinSaltLength || saltLength > kMaxSaltLength) {
        return handler.AddClusterSpecificFailure(kPAKEParameterError);
    }
    if (timeout < CommissioningWindowManager::kMinCommissioningTimeoutSeconds ||
        timeout > CommissioningWindowManager::kMaxCommissioningTimeoutSeconds) {
        return handler.AddStatus(Status::InvalidCommand);
    }
    Crypto::Spake2pVerifier parsed;
    memcpy(parsed.w0, verifier, sizeof(parsed.w0));
    // The 97-byte verifier is split: the first sizeof(w0) bytes go to w0 and the next sizeof(L)
    // bytes to L.
    memcpy(parsed.L, verifier + sizeof(parsed.w0), sizeof(parsed.L));
    FabricIndex fabric = handler.GetAccessingFabricIndex();
    uint16_t vendor = m_vendorOfFabric != nullptr ? m_vendorOfFabric(fabric) : 0;
    err = m_window->OpenEnhancedCommissioningWindow(uint32_t(timeout), uint16_t(discriminator), parsed,
                                                    uint32_t(iterations), salt, saltLength, fabric, vendor);
    // Only CHIP_ERROR_INVALID_ARGUMENT from the manager maps to a PAKE error. Every other failure
    // becomes a plain Failure.
    if (err == CHIP_ERROR_INVALID_ARGUMENT) return handler.AddClusterSpecificFailure(kPAKEParameterError);
    handler.AddStatus(err.IsSuccess() ? Status::Success : Status::Failure);
}

void AdministratorCommissioningServer::RevokeCommissioning(CommandHandler& handler) {
    if (!handler.IsTimedInvoke()) return handler.AddStatus(Status::NeedsTimedInteraction);
    if (m_window == nullptr || !m_window->IsCommissioningWindowOpen()) {
        return handler.AddClusterSpecificFailure(kWindowNotOpen);
    }
    // An armed fail-safe is expired before the window is closed.
    if (m_failSafe != nullptr && m_failSafe->IsFailSafeArmed()) m_failSafe->ForceFailSafeTimerExpiry();
    m_window->CloseCommissioningWindow();
    handler.AddStatus(Status::Success);
}

}  // namespace Clusters
}  // namespace app
}  // namespace chip
