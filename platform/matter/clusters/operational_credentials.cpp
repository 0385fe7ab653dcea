/*
 * Serves the Operational Credentials cluster: attestation and certificate-chain requests, the
 * commissioning steps CSRRequest, AddTrustedRootCertificate and AddNOC (or CSRRequest then
 * UpdateNOC), fabric labels, fabric removal, and reads of the fabric list attributes. Init stores
 * the fabric table, access control, fail-safe and session manager, and registers as a delegate of
 * the table and the fail-safe; those callbacks mark attributes dirty and queue session eviction.
 * Each command records its step in the fail-safe context, and the handlers check those flags, so
 * the steps only go in the allowed order; fail-safe expiry reverts the pending data. Sessions of
 * removed fabrics are ended later through NextTimerDeadline and HandleTimers. m_scratch is shared
 * by attribute encoding and several commands, and m_elements holds elements to be signed.
 */
#include <matter/clusters/operational_credentials.h>

#include <string.h>

#include <matter/clusters/command_fields.h>
#include <matter/im/data_model.h>

namespace chip {
namespace app {
namespace Clusters {

using namespace OperationalCredentials;
using TLV::ContextTag;

namespace {

// An IPK must be exactly this long: ReadNocFields caps the field at this size, and AddNOC checks
// for equality.
constexpr size_t kIPKLength = 16;

// Maps a fabric table error to a NOC status. An existing fabric gives FabricConflict, no memory
// gives TableFull, a bad public key gives InvalidPublicKey, and anything else gives InvalidNOC.
NodeOperationalCertStatusEnum StatusForFabricError(CHIP_ERROR err) {
    if (err == CHIP_ERROR_FABRIC_EXISTS) return NodeOperationalCertStatusEnum::kFabricConflict;
    if (err == CHIP_ERROR_NO_MEMORY) return NodeOperationalCertStatusEnum::kTableFull;
    if (err == CHIP_ERROR_INVALID_PUBLIC_KEY) return NodeOperationalCertStatusEnum::kInvalidPublicKey;
    return NodeOperationalCertStatusEnum::kInvalidNOC;
}

// The node id a NOC carries must be an operational one.
bool NocHasOperationalNodeId(const uint8_t* noc, size_t length) {
    // Being static, the certificate buffer is shared by every call. A NOC that decodes but carries
    // no node id returns false.
    static Credentials::ChipCertificateData cert;  // off the thread's stack
    if (Credentials::DecodeChipCert(noc, length, cert) != CHIP_NO_ERROR) return true;  // the chain check refuses it
    return cert.hasNodeId && Access::IsOperationalNodeId(cert.nodeId);
}

// The command fields that AddNOC and UpdateNOC read, with found recording which tags were present.
struct NocFields {
    const uint8_t* noc = nullptr;
    size_t nocLength = 0;
    const uint8_t* icac = nullptr;
    size_t icacLength = 0;
    const uint8_t* ipk = nullptr;
    size_t ipkLength = 0;
    uint64_t adminSubject = 0;
    uint16_t adminVendorId = 0;
    uint8_t found = 0;  // bit n: field n
};

// Tags above 4 are skipped. The found bit is set before the value is read, so a field that fails
// to read still counts as present, and its error is returned from the callback. Tag 4, the admin
// vendor id, goes through the default case.
CHIP_ERROR ReadNocFields(TLV::TLVReader& fields, NocFields& out, size_t maxCert) {
    return ForEachCommandField(fields, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        if (tag > 4) return CHIP_NO_ERROR;
        out.found |= static_cast<uint8_t>(1u << tag);
        switch (tag) {
            case 0:
                return GetFieldBytes(r, out.noc, out.nocLength, maxCert);
            case 1:
                return GetFieldBytes(r, out.icac, out.icacLength, maxCert);
            case 2:
                return GetFieldBytes(r, out.ipk, out.ipkLength, kIPKLength);
            case 3:
                return r.Get(out.adminSubject);
            default:
                return r.Get(out.adminVendorId);
        }
    });
}

}  // namespace

// dac may be null, since Provider() then falls back to the global provider. The other four must be
// set. The eviction slots start empty. If AddFabricDelegate fails, the pointers are already stored
// but the fail-safe delegate is not added.
CHIP_ERROR OperationalCredentialsServer::Init(FabricTable* fabrics, Access::AccessControl* accessControl,
                                              FailSafeContext* failSafe, SessionManager* sessions,
                                              Credentials::DeviceAttestationCredentialsProvider* dac) {
    if (fabrics == nullptr || accessControl == nullptr || failSafe == nullptr || sessions == nullptr)
        return CHIP_ERROR_INVALID_ARGUMENT;
    m_fabrics = fabrics;
    m_accessControl = accessControl;
    m_failSafe = failSafe;
    m_sessions = sessions;
    m_dac = dac;
    memset(m_evict, 0, sizeof m_evict);
    ReturnErrorOnFailure(m_fabrics->AddFabricDelegate(this));
    m_failSafe->AddDelegate(this);
    return CHIP_NO_ERROR;
}

// Only the table and fail-safe pointers are cleared. With m_fabrics null, Read writes nothing and
// every command is answered with Failure.
void OperationalCredentialsServer::Shutdown() {
    if (m_fabrics != nullptr) m_fabrics->RemoveFabricDelegate(this);
    if (m_failSafe != nullptr) m_failSafe->RemoveDelegate(this);
    m_fabrics = nullptr;
    m_failSafe = nullptr;
}

// Uses the provider given to Init, or else the global one; the result can still be null, which
// each caller checks.
Credentials::DeviceAttestationCredentialsProvider* OperationalCredentialsServer::Provider() const {
    return m_dac != nullptr ? m_dac : Credentials::GetDeviceAttestationCredentialsProvider();
}

// The fail-safe must be armed by the accessing fabric on this same session. Without a session, id
// 0 is checked. Needs Init to have run, since m_failSafe is used without a null check.
bool OperationalCredentialsServer::ArmedFor(const CommandHandler& handler) const {
    const SessionHandle session = handler.GetSession();
    return m_failSafe->IsArmedBy(handler.GetAccessingFabricIndex(), session != nullptr ? session->GetLocalSessionId() : 0);
}

// ---- sessions of removed fabrics

void OperationalCredentialsServer::EvictSessionsLater(FabricIndex index) {
    // The undefined index and an index already queued are ignored; otherwise the first free slot
    // takes it.
    if (index == kUndefinedFabricIndex) return;
    for (FabricIndex& slot : m_evict)
        if (slot == index) return;
    for (FabricIndex& slot : m_evict) {
        if (slot == kUndefinedFabricIndex) {
            slot = index;
            return;
        }
    }
    // Every slot taken (cannot happen with one entry per fabric and a spare): end them now.
    m_sessions->ExpireAllSessionsForFabric(index);
}

// 0 means due at once: while any slot is queued, the next timer pass calls HandleTimers.
uint64_t OperationalCredentialsServer::NextTimerDeadline() const {
    for (FabricIndex slot : m_evict)
        if (slot != kUndefinedFabricIndex) return 0;
    return UINT64_MAX;
}

void OperationalCredentialsServer::HandleTimers() {
    // Each slot is emptied before its sessions are expired, so the slot is free again whatever the
    // expiry does.
    for (FabricIndex& slot : m_evict) {
        if (slot == kUndefinedFabricIndex) continue;
        const FabricIndex index = slot;
        slot = kUndefinedFabricIndex;
        // The index may be in use again by then only for a fabric added after it went;
        // sessions of that fabric cannot be older than its addition, so only the old ones go.
        if (m_fabrics == nullptr || m_fabrics->FindFabricWithIndex(index) == nullptr)
            m_sessions->ExpireAllSessionsForFabric(index);
    }
}

// ---- attributes

void OperationalCredentialsServer::MarkFabricsDirty() {
    // These four attributes change with the fabric table. SupportedFabrics is fixed and
    // CurrentFabricIndex depends on the reader, so neither is marked.
    static constexpr AttributeId kChanged[] = {Attributes::NOCs, Attributes::Fabrics, Attributes::CommissionedFabrics,
                                               Attributes::TrustedRootCertificates};
    for (AttributeId id : kChanged) DataModel::MarkDirty(ConcreteAttributePath(GetEndpointId(), Id, id));
}

// The lists walk the table slots from 0 to MaxFabrics, skipping empty ones. A fabric-filtered read
// gives only the accessing fabric's entry.
CHIP_ERROR OperationalCredentialsServer::Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) {
    if (m_fabrics == nullptr) return CHIP_NO_ERROR;
    const FabricIndex accessing = encoder.AccessingFabricIndex();
    const bool filtered = encoder.IsFabricFiltered();
    switch (path.mAttributeId) {
        case Attributes::NOCs:
            return encoder.EncodeList([&](AttributeValueEncoder::ListEncoder& list) -> CHIP_ERROR {
                for (size_t slot = 0; slot < FabricTable::MaxFabrics(); ++slot) {
                    const FabricInfo* info = m_fabrics->FabricAt(slot);
                    if (info == nullptr) continue;
                    const FabricIndex index = info->GetFabricIndex();
                    if (filtered && index != accessing) continue;
                    // In an unfiltered read, the entries of other fabrics carry only their fabric
                    // index.
                    const bool sensitive = index == accessing;  // certificates only to their fabric
                    ReturnErrorOnFailure(list.Encode([&](TLV::TLVWriter& w, TLV::Tag tag) -> CHIP_ERROR {
                        TLV::TLVType outer;
                        ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
                        if (sensitive) {
                            // length is in and out: the capacity goes in and the certificate size
                            // comes out. It is reset before the ICAC fetch because the NOC fetch
                            // shrank it. An ICAC length of 0 is written as null.
                            size_t length = kMaxCertLength;
                            ReturnErrorOnFailure(m_fabrics->FetchNOCCert(index, m_scratch, length));
                            ReturnErrorOnFailure(w.PutBytes(ContextTag(1), m_scratch, static_cast<uint32_t>(length)));
                            length = kMaxCertLength;
                            ReturnErrorOnFailure(m_fabrics->FetchICACert(index, m_scratch, length));
                            if (length == 0)
                                ReturnErrorOnFailure(w.PutNull(ContextTag(2)));
                            else
                                ReturnErrorOnFailure(w.PutBytes(ContextTag(2), m_scratch, static_cast<uint32_t>(length)));
                        }
                        ReturnErrorOnFailure(w.Put(ContextTag(kFabricIndexTag), index));
                        return w.EndContainer(outer);
                    }));
                }
                return CHIP_NO_ERROR;
            });
        case Attributes::Fabrics:
            return encoder.EncodeList([&](AttributeValueEncoder::ListEncoder& list) -> CHIP_ERROR {
                for (size_t slot = 0; slot < FabricTable::MaxFabrics(); ++slot) {
                    const FabricInfo* info = m_fabrics->FabricAt(slot);
                    if (info == nullptr) continue;
                    if (filtered && info->GetFabricIndex() != accessing) continue;
                    ReturnErrorOnFailure(list.Encode([&](TLV::TLVWriter& w, TLV::Tag tag) -> CHIP_ERROR {
                        TLV::TLVType outer;
                        ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
                        ReturnErrorOnFailure(
                            w.PutBytes(ContextTag(1), info->GetRootPubkey(), Crypto::kP256_PublicKey_Length));
                        ReturnErrorOnFailure(w.Put(ContextTag(2), info->GetVendorId()));
                        ReturnErrorOnFailure(w.Put(ContextTag(3), info->GetFabricId()));
                        ReturnErrorOnFailure(w.Put(ContextTag(4), info->GetNodeId()));
                        ReturnErrorOnFailure(w.PutString(ContextTag(5), info->GetFabricLabel()));
                        ReturnErrorOnFailure(w.Put(ContextTag(kFabricIndexTag), info->GetFabricIndex()));
                        return w.EndContainer(outer);
                    }));
                }
                return CHIP_NO_ERROR;
            });
        case Attributes::SupportedFabrics:
            // SupportedFabrics is the table capacity; CommissionedFabrics is the current count.
            return encoder.Encode(FabricTable::MaxFabrics());
        case Attributes::CommissionedFabrics:
            return encoder.Encode(m_fabrics->FabricCount());
        case Attributes::TrustedRootCertificates:
            // Not fabric-filtered: every fabric's root goes out, in slot order.
            return encoder.EncodeList([&](AttributeValueEncoder::ListEncoder& list) -> CHIP_ERROR {
                for (size_t slot = 0; slot < FabricTable::MaxFabrics(); ++slot) {
                    const FabricInfo* info = m_fabrics->FabricAt(slot);
                    if (info == nullptr) continue;
                    ReturnErrorOnFailure(list.Encode([&](TLV::TLVWriter& w, TLV::Tag tag) -> CHIP_ERROR {
                        size_t length = kMaxCertLength;
                        ReturnErrorOnFailure(m_fabrics->FetchRootCert(info->GetFabricIndex(), m_scratch, length));
                        return w.PutBytes(tag, m_scratch, static_cast<uint32_t>(length));
                    }));
                }
                return CHIP_NO_ERROR;
            });
        case Attributes::CurrentFabricIndex:
            return encoder.Encode(accessing);
        default:
            return CHIP_NO_ERROR;  // FeatureMap and ClusterRevision come from the tables
    }
}

// ---- commands

void OperationalCredentialsServer::InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) {
    // Before Init or after Shutdown every command gets Failure.
    if (m_fabrics == nullptr) {
        handler.AddStatus(Status::Failure);
        return;
    }
    switch (handler.GetPath().mCommandId) {
        case Commands::AttestationRequest:
            return HandleAttestationRequest(handler, fields);
        case Commands::CertificateChainRequest:
            return HandleCertificateChainRequest(handler, fields);
        case Commands::CSRRequest:
            return HandleCSRRequest(handler, fields);
        case Commands::AddTrustedRootCertificate:
            return HandleAddTrustedRootCertificate(handler, fields);
        case Commands::AddNOC:
            return HandleAddNOC(handler, fields);
        case Commands::UpdateNOC:
            return HandleUpdateNOC(handler, fields);
        case Commands::UpdateFabricLabel:
            return HandleUpdateFabricLabel(handler, fields);
        case Commands::RemoveFabric:
            return HandleRemoveFabric(handler, fields);
        default:
            handler.AddStatus(Status::UnsupportedCommand);
    }
}

// Needs a provider and a secure session, because the signature covers the elements together with
// the session's attestation challenge. The response carries the elements in tag 0 and the raw
// signature in tag 1. If they do not fit in the response, ResourceExhausted is sent instead.
void OperationalCredentialsServer::RespondSigned(CommandHandler& handler, CommandId response, const uint8_t* elements,
                                                 size_t length) {
    Credentials::DeviceAttestationCredentialsProvider* dac = Provider();
    const SessionHandle session = handler.GetSession();
    if (dac == nullptr || session == nullptr || !session->IsSecure()) {
        handler.AddStatus(Status::Failure);
        return;
    }
    uint8_t signature[Crypto::kP256_ECDSA_Signature_Length_Raw];
    MutableByteSpan signatureSpan(signature);
    const ByteSpan challenge(session->GetAttestationChallenge(), Credentials::kAttestationChallengeSize);
    if (Credentials::SignAttestationElements(*dac, ByteSpan(elements, length), challenge, signatureSpan) !=
        CHIP_NO_ERROR) {
        handler.AddStatus(Status::Failure);
        return;
    }
    const CHIP_ERROR err = handler.AddResponse(response, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
        ReturnErrorOnFailure(w.PutBytes(ContextTag(0), elements, static_cast<uint32_t>(length)));
        return w.PutBytes(ContextTag(1), signature, sizeof signature);
    });
    if (err != CHIP_NO_ERROR) handler.AddStatus(Status::ResourceExhausted);
}

// Tag 0 carries the status; tag 1 carries the fabric index only when one is defined. If encoding
// fails, a Failure status is sent instead.
void OperationalCredentialsServer::RespondNOC(CommandHandler& handler, NodeOperationalCertStatusEnum status,
                                              FabricIndex index) {
    const CHIP_ERROR err = handler.AddResponse(Commands::NOCResponse, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
        ReturnErrorOnFailure(w.Put(ContextTag(0), static_cast<uint8_t>(status)));
        if (index != kUndefinedFabricIndex) ReturnErrorOnFailure(w.Put(ContextTag(1), index));
        return CHIP_NO_ERROR;
    });
    if (err != CHIP_NO_ERROR) handler.AddStatus(Status::Failure);
}

// The nonce is read with its cap equal to the expected size, and then must match it exactly, so a
// shorter nonce is refused too. The certification declaration is required. The firmware
// information is optional: on error an empty span is used.
void OperationalCredentialsServer::HandleAttestationRequest(CommandHandler& handler, TLV::TLVReader& fields) {
    const uint8_t* nonce = nullptr;
    size_t nonceLength = 0;
    bool found = false;
    const CHIP_ERROR err = ForEachCommandField(fields, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        if (tag != 0) return CHIP_NO_ERROR;
        found = true;
        return GetFieldBytes(r, nonce, nonceLength, Credentials::kExpectedAttestationNonceSize);
    });
    if (err != CHIP_NO_ERROR || !found || nonceLength != Credentials::kExpectedAttestationNonceSize) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    Credentials::DeviceAttestationCredentialsProvider* dac = Provider();
    if (dac == nullptr) {
        handler.AddStatus(Status::Failure);
        return;
    }
    // The declaration and the firmware information share m_scratch; the elements go to m_elements.
    MutableByteSpan cd(m_scratch, Credentials::kMaxCertificationDeclarationLength);
    if (dac->GetCertificationDeclaration(cd) != CHIP_NO_ERROR || cd.empty()) {
        handler.AddStatus(Status::Failure);
        return;
    }
    uint8_t firmware[Credentials::kMaxFirmwareInformationLength];
    MutableByteSpan firmwareSpan(firmware);
    if (dac->GetFirmwareInformation(firmwareSpan) != CHIP_NO_ERROR) firmwareSpan = MutableByteSpan();
    MutableByteSpan elements(m_elements);
    if (Credentials::ConstructAttestationElements(cd, ByteSpan(nonce, nonceLength), 0, firmwareSpan, elements) !=
        CHIP_NO_ERROR) {
        handler.AddStatus(Status::Failure);
        return;
    }
    RespondSigned(handler, Commands::AttestationResponse, elements.data(), elements.size());
}

// Only the DAC and PAI types are valid. A missing provider ends as Failure through
// INCORRECT_STATE, the same status a failed fetch gets.
void OperationalCredentialsServer::HandleCertificateChainRequest(CommandHandler& handler, TLV::TLVReader& fields) {
    uint8_t type = 0;
    bool found = false;
    const CHIP_ERROR err = ForEachCommandField(fields, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        if (tag != 0) return CHIP_NO_ERROR;
        found = true;
        return r.Get(type);
    });
    if (err != CHIP_NO_ERROR || !found || (type != static_cast<uint8_t>(CertificateChainTypeEnum::kDACCertificate) &&
                                           type != static_cast<uint8_t>(CertificateChainTypeEnum::kPAICertificate))) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    Credentials::DeviceAttestationCredentialsProvider* dac = Provider();
    MutableByteSpan cert(m_scratch);
    const CHIP_ERROR got = dac == nullptr ? CHIP_ERROR_INCORRECT_STATE
                           : type == static_cast<uint8_t>(CertificateChainTypeEnum::kDACCertificate)
                               ? dac->GetDeviceAttestationCert(cert)
                               : dac->GetProductAttestationIntermediateCert(cert);
    if (got != CHIP_NO_ERROR) {
        handler.AddStatus(Status::Failure);
        return;
    }
    const CHIP_ERROR sent = handler.AddResponse(Commands::CertificateChainResponse, [&](TLV::TLVWriter& w) {
        return w.PutBytes(ContextTag(0), cert.data(), static_cast<uint32_t>(cert.size()));
    });
    if (sent != CHIP_NO_ERROR) handler.AddStatus(Status::ResourceExhausted);
}

// The steps go in this order: nonce, armed fail-safe, no NOC yet in this fail-safe, then a fabric
// if the CSR is for an update. A CSR for an update ties the pending key to the accessing fabric;
// otherwise the key is for a new fabric. NO_MEMORY maps to ResourceExhausted.
void OperationalCredentialsServer::HandleCSRRequest(CommandHandler& handler, TLV::TLVReader& fields) {
    const uint8_t* nonce = nullptr;
    size_t nonceLength = 0;
    bool forUpdate = false;
    bool found = false;
    const CHIP_ERROR err = ForEachCommandField(fields, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        if (tag == 0) {
            found = true;
            return GetFieldBytes(r, nonce, nonceLength, Credentials::kExpectedCSRNonceSize);
        }
        if (tag == 1) return r.Get(forUpdate);
        return CHIP_NO_ERROR;
    });
    if (err != CHIP_NO_ERROR || !found || nonceLength != Credentials::kExpectedCSRNonceSize) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    if (!ArmedFor(handler)) {
        handler.AddStatus(Status::FailsafeRequired);
        return;
    }
    // After AddNOC or UpdateNOC the key is in use: a new one would not match the NOC.
    if (m_failSafe->NocCommandHasBeenInvoked()) {
        handler.AddStatus(Status::ConstraintError);
        return;
    }
    const FabricIndex fabric = handler.GetAccessingFabricIndex();
    if (forUpdate && fabric == kUndefinedFabricIndex) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    uint8_t publicKey[Crypto::kP256_PublicKey_Length];
    const CHIP_ERROR allocated =
        m_fabrics->AllocatePendingOperationalKey(forUpdate ? fabric : kUndefinedFabricIndex, publicKey);
    const Crypto::P256Keypair* key = m_fabrics->GetPendingOperationalKey();
    if (allocated != CHIP_NO_ERROR || key == nullptr) {
        handler.AddStatus(allocated == CHIP_ERROR_NO_MEMORY ? Status::ResourceExhausted : Status::Failure);
        return;
    }
    // Recording whether the CSR is for an update lets AddNOC refuse an update CSR and UpdateNOC
    // refuse a new-fabric one.
    m_failSafe->SetCsrRequestForUpdateNoc(forUpdate);
    uint8_t csr[Credentials::kMaxCSRLength];
    MutableByteSpan csrSpan(csr);
    MutableByteSpan elements(m_elements);
    if (Credentials::GenerateCertificateSigningRequest(*key, csrSpan) != CHIP_NO_ERROR ||
        Credentials::ConstructNOCSRElements(csrSpan, ByteSpan(nonce, nonceLength), elements) != CHIP_NO_ERROR) {
        handler.AddStatus(Status::Failure);
        return;
    }
    RespondSigned(handler, Commands::CSRResponse, elements.data(), elements.size());
}

// An INVALID_ARGUMENT from reading the field is reported as ConstraintError; any other read error,
// or a missing field, is InvalidCommand.
void OperationalCredentialsServer::HandleAddTrustedRootCertificate(CommandHandler& handler, TLV::TLVReader& fields) {
    const uint8_t* root = nullptr;
    size_t rootLength = 0;
    bool found = false;
    const CHIP_ERROR err = ForEachCommandField(fields, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        if (tag != 0) return CHIP_NO_ERROR;
        found = true;
        return GetFieldBytes(r, root, rootLength, kMaxCertLength);
    });
    if (err != CHIP_NO_ERROR || !found) {
        handler.AddStatus(err == CHIP_ERROR_INVALID_ARGUMENT ? Status::ConstraintError : Status::InvalidCommand);
        return;
    }
    if (!ArmedFor(handler)) {
        handler.AddStatus(Status::FailsafeRequired);
        return;
    }
    // One root per fail-safe, and none once a NOC was added or updated.
    if (m_failSafe->AddTrustedRootCertHasBeenInvoked() || m_failSafe->NocCommandHasBeenInvoked()) {
        handler.AddStatus(Status::ConstraintError);
        return;
    }
    // The invoked flag is set only on success, so a root that the table rejects can be tried again
    // in the same fail-safe.
    if (m_fabrics->AddNewPendingTrustedRootCert(root, rootLength) != CHIP_NO_ERROR) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    m_failSafe->SetAddTrustedRootCertInvoked();
    handler.AddStatus(Status::Success);
}

void OperationalCredentialsServer::HandleAddNOC(CommandHandler& handler, TLV::TLVReader& fields) {
    NocFields in;
    const CHIP_ERROR err = ReadNocFields(fields, in, kMaxCertLength);
    // 0x1D covers bits 0, 2, 3 and 4, so NOC, IPK, admin subject and admin vendor id are required;
    // the ICAC (bit 1) is optional.
    if (err != CHIP_NO_ERROR || (in.found & 0x1D) != 0x1D || in.ipkLength != kIPKLength) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    if (!ArmedFor(handler)) {
        handler.AddStatus(Status::FailsafeRequired);
        return;
    }
    if (m_failSafe->NocCommandHasBeenInvoked()) {
        handler.AddStatus(Status::ConstraintError);
        return;
    }
    // From here on, refusals are sent as a NOCResponse status instead of a plain status.
    if (!m_failSafe->AddTrustedRootCertHasBeenInvoked()) {
        RespondNOC(handler, NodeOperationalCertStatusEnum::kInvalidNOC, kUndefinedFabricIndex);
        return;
    }
    if (!m_fabrics->HasPendingOperationalKey() || m_failSafe->IsCsrRequestForUpdateNoc()) {
        RespondNOC(handler, NodeOperationalCertStatusEnum::kMissingCsr, kUndefinedFabricIndex);
        return;
    }
    if (!Access::IsOperationalNodeId(in.adminSubject) && !Access::IsCASEAuthTagNodeId(in.adminSubject)) {
        RespondNOC(handler, NodeOperationalCertStatusEnum::kInvalidAdminSubject, kUndefinedFabricIndex);
        return;
    }
    // Table space is checked before anything becomes pending.
    if (m_fabrics->FabricCount() >= FabricTable::MaxFabrics()) {
        RespondNOC(handler, NodeOperationalCertStatusEnum::kTableFull, kUndefinedFabricIndex);
        return;
    }
    if (!NocHasOperationalNodeId(in.noc, in.nocLength)) {
        RespondNOC(handler, NodeOperationalCertStatusEnum::kInvalidNodeOpId, kUndefinedFabricIndex);
        return;
    }
    FabricIndex index = kUndefinedFabricIndex;
    const CHIP_ERROR added = m_fabrics->AddNewPendingFabricWithOperationalKeystore(
        in.noc, in.nocLength, in.icac, in.icacLength, in.adminVendorId, in.ipk, &index);
    if (added != CHIP_NO_ERROR) {
        RespondNOC(handler, StatusForFabricError(added), kUndefinedFabricIndex);
        return;
    }
    // The commissioner administers the new fabric.
    Access::AccessControl::Entry entry;
    // The new fabric's admin subject gets Administer over CASE. If that entry cannot be created,
    // the pending fabric is reverted, so no fabric is left pending, and kInvalidAdminSubject is
    // returned.
    entry.fabricIndex = index;
    entry.privilege = Access::Privilege::kAdminister;
    entry.authMode = Access::AuthMode::kCase;
    entry.subjectCount = 1;
    entry.subjects[0] = in.adminSubject;
    const Access::SubjectDescriptor subject = handler.GetSubjectDescriptor();
    if (m_accessControl->CreateEntry(&subject, index, entry, nullptr) != CHIP_NO_ERROR) {
        m_fabrics->RevertPendingFabricData();
        RespondNOC(handler, NodeOperationalCertStatusEnum::kInvalidAdminSubject, kUndefinedFabricIndex);
        return;
    }
    // Records the new fabric's index in the fail-safe, so that expiry can remove its access
    // entries and sessions; it also blocks a further CSR, root or NOC in this fail-safe.
    m_failSafe->SetAddNocCommandInvoked(index);
    // The commissioning session now speaks for the new fabric (re-arming, CSR for update...).
    if (handler.GetSession() != nullptr) handler.GetSession()->NewFabric(index);
    MarkFabricsDirty();
    RespondNOC(handler, NodeOperationalCertStatusEnum::kOk, index);
}

// Only the NOC is required; IPK and admin fields are read but not used. The NOC applies to the
// accessing fabric, and needs a CSR made for an update, with no root or NOC earlier in this
// fail-safe.
void OperationalCredentialsServer::HandleUpdateNOC(CommandHandler& handler, TLV::TLVReader& fields) {
    NocFields in;
    const CHIP_ERROR err = ReadNocFields(fields, in, kMaxCertLength);
    if (err != CHIP_NO_ERROR || (in.found & 0x01) == 0) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    const FabricIndex fabric = handler.GetAccessingFabricIndex();
    if (fabric == kUndefinedFabricIndex) {
        handler.AddStatus(Status::UnsupportedAccess);
        return;
    }
    if (!ArmedFor(handler)) {
        handler.AddStatus(Status::FailsafeRequired);
        return;
    }
    if (m_failSafe->NocCommandHasBeenInvoked() || m_failSafe->AddTrustedRootCertHasBeenInvoked()) {
        handler.AddStatus(Status::ConstraintError);
        return;
    }
    if (!m_fabrics->HasPendingOperationalKey() || !m_failSafe->IsCsrRequestForUpdateNoc()) {
        RespondNOC(handler, NodeOperationalCertStatusEnum::kMissingCsr, kUndefinedFabricIndex);
        return;
    }
    if (!NocHasOperationalNodeId(in.noc, in.nocLength)) {
        RespondNOC(handler, NodeOperationalCertStatusEnum::kInvalidNodeOpId, kUndefinedFabricIndex);
        return;
    }
    const CHIP_ERROR updated =
        m_fabrics->UpdatePendingFabricWithOperationalKeystore(fabric, in.noc, in.nocLength, in.icac, in.icacLength);
    if (updated != CHIP_NO_ERROR) {
        RespondNOC(handler, StatusForFabricError(updated), kUndefinedFabricIndex);
        return;
    }
    // Setting this flag makes a second UpdateNOC, or an AddNOC, in this fail-safe a constraint
    // error.
    m_failSafe->SetUpdateNocCommandInvoked();
    MarkFabricsDirty();
    RespondNOC(handler, NodeOperationalCertStatusEnum::kOk, fabric);
}

// The buffer is one byte longer than the longest label and zero-filled, so the copied label stays
// terminated. A label of length 4 such as "ab", a zero byte, then "c" has strlen 2 and is refused.
// A wrong type gives WRONG_TLV_TYPE, which becomes InvalidCommand.
void OperationalCredentialsServer::HandleUpdateFabricLabel(CommandHandler& handler, TLV::TLVReader& fields) {
    char label[kFabricLabelMaxLength + 1] = {};
    bool found = false;
    bool tooLong = false;
    const CHIP_ERROR err = ForEachCommandField(fields, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        if (tag != 0) return CHIP_NO_ERROR;
        found = true;
        if (r.GetType() != TLV::kTLVType_UTF8String) return CHIP_ERROR_WRONG_TLV_TYPE;
        if (r.GetLength() > kFabricLabelMaxLength) {
            tooLong = true;
            return CHIP_NO_ERROR;
        }
        const uint8_t* data = nullptr;
        ReturnErrorOnFailure(r.GetDataPtr(data));
        if (r.GetLength() > 0) memcpy(label, data, r.GetLength());
        // A zero byte inside would cut the label short: refuse it.
        return strlen(label) == r.GetLength() ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
    });
    if (err != CHIP_NO_ERROR || !found) {
        handler.AddStatus(err == CHIP_ERROR_INVALID_ARGUMENT ? Status::ConstraintError : Status::InvalidCommand);
        return;
    }
    // Checked only after the whole walk, so a malformed later field still wins as InvalidCommand.
    if (tooLong) {
        handler.AddStatus(Status::ConstraintError);
        return;
    }
    const FabricIndex fabric = handler.GetAccessingFabricIndex();
    if (fabric == kUndefinedFabricIndex || m_fabrics->FindFabricWithIndex(fabric) == nullptr) {
        handler.AddStatus(Status::UnsupportedAccess);
        return;
    }
    // An empty label skips the conflict check, so any number of fabrics may have one. A fabric
    // setting its own current label again is not a conflict.
    if (label[0] != 0) {
        for (size_t slot = 0; slot < FabricTable::MaxFabrics(); ++slot) {
            const FabricInfo* other = m_fabrics->FabricAt(slot);
            if (other != nullptr && other->GetFabricIndex() != fabric && strcmp(other->GetFabricLabel(), label) == 0) {
                RespondNOC(handler, NodeOperationalCertStatusEnum::kLabelConflict, kUndefinedFabricIndex);
                return;
            }
        }
    }
    if (m_fabrics->SetFabricLabel(fabric, label) != CHIP_NO_ERROR) {
        handler.AddStatus(Status::Failure);
        return;
    }
    // Only the Fabrics attribute carries labels, so only it is marked.
    DataModel::MarkDirty(ConcreteAttributePath(GetEndpointId(), Id, Attributes::Fabrics));
    RespondNOC(handler, NodeOperationalCertStatusEnum::kOk, fabric);
}

void OperationalCredentialsServer::HandleRemoveFabric(CommandHandler& handler, TLV::TLVReader& fields) {
    uint8_t index = 0;
    bool found = false;
    const CHIP_ERROR err = ForEachCommandField(fields, [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        if (tag != 0) return CHIP_NO_ERROR;
        found = true;
        return r.Get(index);
    });
    // An index that is not a valid fabric index, or one with no fabric, gets kInvalidFabricIndex.
    if (err != CHIP_NO_ERROR || !found) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    if (!IsValidFabricIndex(index) || m_fabrics->FindFabricWithIndex(index) == nullptr) {
        RespondNOC(handler, NodeOperationalCertStatusEnum::kInvalidFabricIndex, kUndefinedFabricIndex);
        return;
    }
    // Work pending on that fabric under the fail-safe goes first (a fabric only added under it
    // goes with it).
    if (m_failSafe->MatchesFabricIndex(index)) m_failSafe->ForceFailSafeTimerExpiry();
    // Looked up again because the forced expiry may have removed the fabric already; in that case
    // the steps below still run and the response is kOk.
    if (m_fabrics->FindFabricWithIndex(index) != nullptr && m_fabrics->Delete(index) != CHIP_NO_ERROR) {
        handler.AddStatus(Status::Failure);
        return;
    }
    // Sessions are only queued here, and they end on a later HandleTimers. Queueing the same index
    // again from OnFabricRemoved is ignored by the duplicate check.
    m_accessControl->DeleteAllEntriesForFabric(index);
    EvictSessionsLater(index);
    MarkFabricsDirty();
    RespondNOC(handler, NodeOperationalCertStatusEnum::kOk, index);
}

// ---- fabric table and fail-safe

void OperationalCredentialsServer::OnFabricRemoved(const FabricTable&, FabricIndex index) {
    // A removal made through any path queues its sessions and refreshes the list attributes.
    EvictSessionsLater(index);
    MarkFabricsDirty();
}
void OperationalCredentialsServer::OnFabricCommitted(const FabricTable&, FabricIndex) { MarkFabricsDirty(); }
void OperationalCredentialsServer::OnFabricUpdated(const FabricTable&, FabricIndex) { MarkFabricsDirty(); }
// Only the count attribute changes with the number of fabrics.
void OperationalCredentialsServer::OnFabricCountChanged(const FabricTable&, uint8_t) {
    DataModel::MarkDirty(ConcreteAttributePath(GetEndpointId(), Id, Attributes::CommissionedFabrics));
}

// Access entries and sessions go only when AddNOC ran, since that fabric was new under this
// fail-safe. A fabric updated through UpdateNOC keeps its entries and sessions.
void OperationalCredentialsServer::OnFailSafeExpired(const FailSafeContext::ExpiryInfo& info) {
    if (m_fabrics == nullptr) return;
    // Drops the pending root, key, NOC and a fabric added under the fail-safe.
    m_fabrics->RevertPendingFabricData();
    if (info.addNocCommandInvoked) {
        m_accessControl->DeleteAllEntriesForFabric(info.fabricIndex);
        EvictSessionsLater(info.fabricIndex);
    }
    MarkFabricsDirty();
}

}  // namespace Clusters
}  // namespace app
}  // namespace chip
