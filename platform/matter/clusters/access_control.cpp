/*
 * Serves the Access Control cluster from Access::GetAccessControl(). Reads encode the ACL across
 * fabrics plus three fixed limits. ACL writes go into the single instance's staging members:
 * OnListWriteBegin resets them, a ReplaceAll Write binds them to the writer's fabric and subject
 * and decodes the whole array, and AppendItem chunks from that same fabric add entries.
 * OnListWriteEnd commits through ReplaceEntries only if nothing failed, then clears the staging.
 */
#include "matter/clusters/access_control.h"

#include <matter/im/data_model.h>
#include <matter/im/interaction_model_engine.h>

namespace chip {

using app::AttributeValueDecoder;
using app::AttributeValueEncoder;
using app::ConcreteAttributePath;
using app::ConcreteDataAttributePath;
using app::ConcreteReadAttributePath;
using app::Status;
using app::StatusToError;
using Entry = Access::AccessControl::Entry;

namespace {

// Attribute 0x0001 is not listed, so a read of it falls to the default case.
enum : AttributeId {
    kAcl = 0x0000,
    kSubjectsPerAccessControlEntry = 0x0002,
    kTargetsPerAccessControlEntry = 0x0003,
    kAccessControlEntriesPerFabric = 0x0004,
};

}  // namespace

AccessControlServer& AccessControlServer::Instance() {
    static AccessControlServer instance;
    return instance;
}

CHIP_ERROR AccessControlServer::Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) {
    Access::AccessControl& acl = Access::GetAccessControl();
    switch (path.mAttributeId) {
    case kAcl: {
        // When the read is fabric-filtered, only the accessing fabric's entries are listed.
        const FabricIndex accessing = encoder.AccessingFabricIndex();
        const bool filtered = encoder.IsFabricFiltered();
        return encoder.EncodeList([&](AttributeValueEncoder::ListEncoder& list) {
            // Entries come out in fabric order, then index order. A fabric whose entry count
            // cannot be read is skipped rather than failing the read.
            for (FabricIndex fabric = kMinValidFabricIndex; fabric <= kMaxValidFabricIndex; ++fabric) {
                if (filtered && fabric != accessing) continue;
                size_t count = 0;
                if (acl.GetEntryCount(fabric, count) != CHIP_NO_ERROR) continue;
                for (size_t i = 0; i < count; ++i) {
                    Entry entry;
                    // A failed entry read aborts the whole list, not just this fabric.
                    ReturnErrorOnFailure(acl.ReadEntry(fabric, i, entry));
                    // Another fabric's entry shows only whose it is.
                    const bool own = fabric == accessing;
                    ReturnErrorOnFailure(list.Encode([&entry, own](TLV::TLVWriter& w, TLV::Tag tag) {
                        // The accessing fabric's own entries are encoded in full. Any other
                        // fabric's entry becomes a structure that holds only its fabric index.
                        if (own) return Access::EncodeEntry(w, tag, entry, true);
                        TLV::TLVType outer;
                        ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
                        ReturnErrorOnFailure(w.Put(TLV::ContextTag(Access::kEntryFabricIndexTag), entry.fabricIndex));
                        return w.EndContainer(outer);
                    }));
                }
            }
            return CHIP_NO_ERROR;
        });
    }
    case kSubjectsPerAccessControlEntry:
        return encoder.Encode(static_cast<uint16_t>(Config::kSubjectsPerAccessControlEntry));
    case kTargetsPerAccessControlEntry:
        return encoder.Encode(static_cast<uint16_t>(Config::kTargetsPerAccessControlEntry));
    case kAccessControlEntriesPerFabric:
        return encoder.Encode(static_cast<uint16_t>(Config::kAccessControlEntriesPerFabric));
    // Any other attribute encodes nothing and reports success.
    default: return CHIP_NO_ERROR;
    }
}

void AccessControlServer::OnListWriteBegin(const ConcreteAttributePath& path) {
    if (path.mAttributeId != kAcl) return;
    // Clearing the fabric makes Write refuse an AppendItem until a ReplaceAll binds a fabric
    // again.
    m_stagingFabric = kUndefinedFabricIndex;
    m_stagingOk = true;
    m_stagedCount = 0;
}

CHIP_ERROR AccessControlServer::StageEntry(TLV::TLVReader& reader) {
    if (reader.GetType() != TLV::kTLVType_Structure) return StatusToError(Status::InvalidDataType);
    // The cap is checked before decoding. With a limit of N, entry N+1 gets ResourceExhausted and
    // poisons the whole write.
    if (m_stagedCount >= Config::kAccessControlEntriesPerFabric) return StatusToError(Status::ResourceExhausted);
    Entry entry;
    const CHIP_ERROR err = Access::DecodeEntry(reader, entry);
    if (err == CHIP_ERROR_NO_MEMORY) return StatusToError(Status::ResourceExhausted);  // too many subjects or targets
    if (err != CHIP_NO_ERROR) return StatusToError(Status::ConstraintError);
    // The entry belongs to the writer's fabric, whatever index it carries.
    entry.fabricIndex = m_stagingFabric;
    // Validity is judged only after the fabric index is overwritten, so the check sees the
    // writer's fabric.
    if (!entry.IsValid()) return StatusToError(Status::ConstraintError);
    m_staged[m_stagedCount++] = entry;
    return CHIP_NO_ERROR;
}

CHIP_ERROR AccessControlServer::Write(const ConcreteDataAttributePath& path, AttributeValueDecoder& decoder) {
    if (path.mAttributeId != kAcl) return StatusToError(Status::UnsupportedWrite);
    const FabricIndex fabric = decoder.AccessingFabricIndex();
    // A write with no accessing fabric is refused before any staging changes.
    if (fabric == kUndefinedFabricIndex) return StatusToError(Status::UnsupportedAccess);
    CHIP_ERROR err = CHIP_NO_ERROR;
    if (path.mListOp == ConcreteDataAttributePath::ListOperation::ReplaceAll) {
        m_stagingFabric = fabric;
        m_stagingSubject = decoder.GetSubjectDescriptor();
        // ReplaceAll restarts staging. The subject is kept so that ReplaceEntries at the end is
        // attributed to this writer.
        m_stagedCount = 0;
        TLV::TLVReader& r = decoder.GetReader();
        if (r.GetType() != TLV::kTLVType_Array) {
            err = StatusToError(Status::InvalidDataType);
        } else {
            TLV::TLVType outer;
            err = r.EnterContainer(outer);
            while (err.IsSuccess() && (err = r.Next()).IsSuccess()) err = StageEntry(r);
            if (err == CHIP_ERROR_END_OF_TLV) err = r.ExitContainer(outer);
        }
    } else if (path.mListOp == ConcreteDataAttributePath::ListOperation::AppendItem && m_stagingFabric == fabric) {
        err = StageEntry(decoder.GetReader());
    } else {
        err = StatusToError(Status::InvalidAction);
    }
    // One failed chunk spoils the whole list write. m_stagingOk stays false until the next
    // OnListWriteBegin.
    if (!err.IsSuccess()) m_stagingOk = false;
    return err;
}

void AccessControlServer::OnListWriteEnd(const ConcreteAttributePath& path, bool writeWasSuccessful) {
    if (path.mAttributeId != kAcl) return;
    // The change is reported only when ReplaceEntries itself succeeds.
    if (writeWasSuccessful && m_stagingOk && m_stagingFabric != kUndefinedFabricIndex &&
        Access::GetAccessControl().ReplaceEntries(&m_stagingSubject, m_stagingFabric, m_staged, m_stagedCount) ==
            CHIP_NO_ERROR)
        MatterReportingAttributeChangeCallback(0, kClusterId, kAcl);
    // Staging is cleared whatever the outcome, so later appends are refused.
    m_stagingFabric = kUndefinedFabricIndex;
    m_stagedCount = 0;
}

}  // namespace chip

void MatterAccessControlPluginServerInitCallback() {
    // Registers the singleton, which creates it on first use.
    chip::app::InteractionModelEngine::GetInstance()->RegisterClusterServer(&chip::AccessControlServer::Instance());
}
