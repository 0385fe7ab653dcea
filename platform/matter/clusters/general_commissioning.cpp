/*
 * Serves the General Commissioning cluster on top of a FailSafeContext owned elsewhere. Init keeps
 * the fail-safe, fabric table, session manager and application delegate, and registers as a
 * fail-safe delegate; after Shutdown every command fails. Each command parses its fields with
 * ForEachCommandField, checks the caller's session against the fail-safe, and answers with a
 * response carrying an error code and debug text. ArmFailSafe arms or expires the fail-safe, and
 * CommissioningComplete commits pending fabric data and disarms it. The breadcrumb is set by
 * commands and writes and cleared on completion or expiry.
 */
#include <matter/clusters/general_commissioning.h>

#include <string.h>

#include <matter/clusters/command_fields.h>
#include <matter/im/data_model.h>

namespace chip {
namespace app {
namespace Clusters {

using namespace GeneralCommissioning;
using TLV::ContextTag;

namespace {
constexpr size_t kCountryCodeLength = 2;

// A null or non-secure session counts as not CASE.
bool IsCASE(SessionHandle session) {
    return session != nullptr && session->IsSecure() && session->GetSecureType() == Session::SecureType::kCASE;
}
}  // namespace

void GeneralCommissioningServer::Init(FailSafeContext* failSafe, FabricTable* fabrics, SessionManager* sessions,
                                      Delegate* delegate, RegulatoryLocationTypeEnum locationCapability) {
    m_failSafe = failSafe;
    m_fabrics = fabrics;
    m_sessions = sessions;
    m_delegate = delegate;
    m_locationCapability = locationCapability;
    // A device that can be both indoor and outdoor starts as indoor; only an outdoor-only device
    // starts as outdoor.
    m_regulatoryConfig = locationCapability == RegulatoryLocationTypeEnum::kOutdoor ? RegulatoryLocationTypeEnum::kOutdoor
                                                                                     : RegulatoryLocationTypeEnum::kIndoor;
    m_breadcrumb = 0;
    // Registering lets every fail-safe expiry clear the breadcrumb through OnFailSafeExpired.
    if (m_failSafe != nullptr) m_failSafe->AddDelegate(this);
}

void GeneralCommissioningServer::Shutdown() {
    // With m_failSafe null, InvokeCommand answers Failure to every command.
    if (m_failSafe != nullptr) m_failSafe->RemoveDelegate(this);
    m_failSafe = nullptr;
}

void GeneralCommissioningServer::SetBreadcrumb(uint64_t value) {
    // The attribute is marked dirty only on a real change, so rewriting the same value reports
    // nothing.
    if (value == m_breadcrumb) return;
    m_breadcrumb = value;
    DataModel::MarkDirty(ConcreteAttributePath(GetEndpointId(), Id, Attributes::Breadcrumb));
}

CHIP_ERROR GeneralCommissioningServer::Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) {
    switch (path.mAttributeId) {
        case Attributes::Breadcrumb:
            return encoder.Encode(m_breadcrumb);
        case Attributes::BasicCommissioningInfo:
            return encoder.EncodeValue([](TLV::TLVWriter& w, TLV::Tag tag) {
                TLV::TLVType outer;
                ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
                // Tag 0 is the advised arming length (60 s); tag 1 is the cumulative cap (900 s).
                ReturnErrorOnFailure(w.Put(ContextTag(0), FailSafeContext::kFailSafeExpiryLengthSeconds));
                ReturnErrorOnFailure(w.Put(ContextTag(1), FailSafeContext::kMaxCumulativeFailsafeSeconds));
                return w.EndContainer(outer);
            });
        case Attributes::RegulatoryConfig:
            return encoder.Encode(static_cast<uint8_t>(m_regulatoryConfig));
        case Attributes::LocationCapability:
            return encoder.Encode(static_cast<uint8_t>(m_locationCapability));
        case Attributes::SupportsConcurrentConnection:
            return encoder.EncodeBool(true);
        default:
            return CHIP_NO_ERROR;  // FeatureMap and ClusterRevision come from the tables
    }
}

CHIP_ERROR GeneralCommissioningServer::Write(const ConcreteDataAttributePath& path, AttributeValueDecoder& decoder) {
    // Only Breadcrumb is writable here, and any uint64 value is accepted.
    if (path.mAttributeId != Attributes::Breadcrumb) return CHIP_ERROR_NOT_IMPLEMENTED;
    uint64_t value = 0;
    ReturnErrorOnFailure(decoder.Decode(value));
    SetBreadcrumb(value);
    return CHIP_NO_ERROR;
}

void GeneralCommissioningServer::Respond(CommandHandler& handler, CommandId response, CommissioningErrorEnum error,
                                         const char* debugText) {
    const CHIP_ERROR err = handler.AddResponse(response, [&](TLV::TLVWriter& w) {
        ReturnErrorOnFailure(w.Put(ContextTag(0), static_cast<uint8_t>(error)));
        return w.PutString(ContextTag(1), debugText);
    });
    // If the response cannot be built, the command is still answered, with a Failure status.
    if (err != CHIP_NO_ERROR) handler.AddStatus(Status::Failure);
}

void GeneralCommissioningServer::InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) {
    if (m_failSafe == nullptr) {
        handler.AddStatus(Status::Failure);
        return;
    }
    switch (handler.GetPath().mCommandId) {
        case Commands::ArmFailSafe:
            return HandleArmFailSafe(handler, fields);
        case Commands::SetRegulatoryConfig:
            return HandleSetRegulatoryConfig(handler, fields);
        case Commands::CommissioningComplete:
            return HandleCommissioningComplete(handler, fields);
        default:
            handler.AddStatus(Status::UnsupportedCommand);
    }
}

void GeneralCommissioningServer::HandleArmFailSafe(CommandHandler& handler, TLV::TLVReader& fields) {
    uint16_t expiry = 0;
    uint64_t breadcrumb = 0;
    // found gets one bit per required field, 1 for expiry and 2 for breadcrumb, so only 3 means
    // both arrived. Repeated tags make ForEachCommandField fail, and unknown tags are skipped.
    uint8_t found = 0;
    const CHIP_ERROR err = ForEachCommandField(fields, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        if (tag == 0) {
            found |= 1;
            return r.Get(expiry);
        }
        if (tag == 1) {
            found |= 2;
            return r.Get(breadcrumb);
        }
        return CHIP_NO_ERROR;
    });
    if (err != CHIP_NO_ERROR || found != 3) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    const SessionHandle session = handler.GetSession();
    const FabricIndex fabric = handler.GetAccessingFabricIndex();
    // Without a session the id is 0, and IsArmedBy compares that with the recorded arming session.
    const uint16_t sessionId = session != nullptr ? session->GetLocalSessionId() : 0;

    // While armed, any session that IsArmedBy rejects is busy. While disarmed, a CASE session is
    // busy only if the delegate reports an open commissioning window; PASE sessions, or any
    // session when there is no delegate, may arm.
    if (m_failSafe->IsFailSafeArmed() ? !m_failSafe->IsArmedBy(fabric, sessionId)
                                      : IsCASE(session) && m_delegate != nullptr && m_delegate->IsCommissioningWindowOpen()) {
        Respond(handler, Commands::ArmFailSafeResponse, CommissioningErrorEnum::kBusyWithOtherAdmin,
                "Busy with another commissioner");
        return;
    }
    if (expiry == 0) {
        // Expiring reverts and resets the breadcrumb: it is not set.
        m_failSafe->ForceFailSafeTimerExpiry();
        Respond(handler, Commands::ArmFailSafeResponse, CommissioningErrorEnum::kOk, "");
        return;
    }
    // Fails if the fail-safe has no clock or is in the middle of expiring, and the breadcrumb is
    // then left unchanged. If already armed, the fabric and session from the first arming are kept
    // and only the deadline moves.
    if (m_failSafe->ArmFailSafe(fabric, sessionId, expiry) != CHIP_NO_ERROR) {
        handler.AddStatus(Status::Failure);
        return;
    }
    // The breadcrumb is set only once arming has succeeded.
    SetBreadcrumb(breadcrumb);
    Respond(handler, Commands::ArmFailSafeResponse, CommissioningErrorEnum::kOk, "");
}

void GeneralCommissioningServer::HandleSetRegulatoryConfig(CommandHandler& handler, TLV::TLVReader& fields) {
    uint8_t config = 0;
    uint64_t breadcrumb = 0;
    const uint8_t* country = nullptr;
    uint32_t countryLength = 0;
    uint8_t found = 0;
    const CHIP_ERROR err = ForEachCommandField(fields, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        switch (tag) {
            case 0:
                found |= 1;
                return r.Get(config);
            case 1:
                found |= 2;
                if (r.GetType() != TLV::kTLVType_UTF8String) return CHIP_ERROR_WRONG_TLV_TYPE;
                // The country code is taken as raw string bytes pointing into the message; only
                // its length is checked below.
                countryLength = r.GetLength();
                return r.GetDataPtr(country);
            case 2:
                found |= 4;
                return r.Get(breadcrumb);
            default:
                return CHIP_NO_ERROR;
        }
    });
    if (err != CHIP_NO_ERROR || found != 7) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    // It must be exactly two bytes, so "U" or "USA" get a ConstraintError status instead of a
    // response.
    if (countryLength != kCountryCodeLength) {
        handler.AddStatus(Status::ConstraintError);
        return;
    }
    // Values 0 to 2 are the known location types; 3 to 255 get ValueOutsideRange in the response.
    if (config > static_cast<uint8_t>(RegulatoryLocationTypeEnum::kIndoorOutdoor)) {
        Respond(handler, Commands::SetRegulatoryConfigResponse, CommissioningErrorEnum::kValueOutsideRange,
                "Unknown location type");
        return;
    }
    // With capability kIndoor, a request for 1 (outdoor) is refused; capability kIndoorOutdoor
    // accepts 0, 1 or 2.
    const auto wanted = static_cast<RegulatoryLocationTypeEnum>(config);
    // A device that is only indoor (or only outdoor) takes only that.
    if (m_locationCapability != RegulatoryLocationTypeEnum::kIndoorOutdoor && wanted != m_locationCapability) {
        Respond(handler, Commands::SetRegulatoryConfigResponse, CommissioningErrorEnum::kValueOutsideRange,
                "Location not supported");
        return;
    }
    // The attribute is marked dirty only when the location type changes; the breadcrumb is still
    // set either way.
    if (wanted != m_regulatoryConfig) {
        m_regulatoryConfig = wanted;
        DataModel::MarkDirty(ConcreteAttributePath(GetEndpointId(), Id, Attributes::RegulatoryConfig));
    }
    SetBreadcrumb(breadcrumb);
    Respond(handler, Commands::SetRegulatoryConfigResponse, CommissioningErrorEnum::kOk, "");
}

void GeneralCommissioningServer::HandleCommissioningComplete(CommandHandler& handler, TLV::TLVReader& fields) {
    // CommissioningComplete has no fields; they are walked only so that a malformed structure is
    // refused.
    const CHIP_ERROR err = ForEachCommandField(fields, [](uint8_t, TLV::TLVReader&) { return CHIP_NO_ERROR; });
    if (err != CHIP_NO_ERROR) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    if (!m_failSafe->IsFailSafeArmed()) {
        Respond(handler, Commands::CommissioningCompleteResponse, CommissioningErrorEnum::kNoFailSafe,
                "Fail-safe not armed");
        return;
    }
    const FabricIndex fabric = handler.GetAccessingFabricIndex();
    // Only a CASE session with a defined fabric equal to the one recorded under the fail-safe may
    // complete. PASE sessions, or CASE sessions of another fabric, get InvalidAuthentication.
    if (!IsCASE(handler.GetSession()) || fabric == kUndefinedFabricIndex || !m_failSafe->MatchesFabricIndex(fabric)) {
        Respond(handler, Commands::CommissioningCompleteResponse, CommissioningErrorEnum::kInvalidAuthentication,
                "Not a CASE session of the commissioned fabric");
        return;
    }
    // Commits only if AddNOC or UpdateNOC ran; otherwise it just disarms. With no fabric table the
    // commit step is skipped.
    if (m_failSafe->NocCommandHasBeenInvoked() && m_fabrics != nullptr) {
        if (m_fabrics->CommitPendingFabricData() != CHIP_NO_ERROR) {
            // Left armed: its expiry reverts what could not be committed.
            handler.AddStatus(Status::Failure);
            return;
        }
    }
    // Disarming is a plain reset that runs no delegate, so nothing is reverted and the breadcrumb
    // is cleared just below instead.
    m_failSafe->DisarmFailSafe();
    // PASE sessions are ended once commissioning has completed over CASE.
    if (m_sessions != nullptr) m_sessions->ExpireAllPASESessions();
    SetBreadcrumb(0);
    Respond(handler, Commands::CommissioningCompleteResponse, CommissioningErrorEnum::kOk, "");
    // The application is told with the completing fabric, after the response has been added.
    if (m_delegate != nullptr) m_delegate->OnCommissioningComplete(fabric);
}

void GeneralCommissioningServer::OnFailSafeExpired(const FailSafeContext::ExpiryInfo& info) {
    (void)info;
    // Any expiry, timer or forced, clears the breadcrumb; info is not used here.
    SetBreadcrumb(0);
}

}  // namespace Clusters
}  // namespace app
}  // namespace chip
