// The Group Key Management cluster server.
#include <matter/clusters/group_key_management.h>

#include <matter/im/interaction_model_engine.h>

namespace chip {

using namespace app;

namespace {

// Context tag that Matter's fabric-scoped structs use for their FabricIndex field.
constexpr uint8_t kFabricIndexTag = 0xFE;
// Byte length an epoch key must have when it is not null. KeySetWrite checks the length but never
// stores the key.
constexpr size_t kEpochKeyLength = 16;

// Encodes a key set as the read response struct: id at tag 0, policy at tag 1. For each of three
// epochs there is a null key at tag 2+2i and the start time at tag 3+2i, null past numKeys. With
// numKeys 2, tags 3 and 5 carry times and tag 7 is null.
CHIP_ERROR PutKeySet(TLV::TLVWriter& w, TLV::Tag tag, const GroupDataProvider::KeySet& k) {
    TLV::TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), k.keysetId));
    ReturnErrorOnFailure(w.Put(TLV::ContextTag(1), k.policy));
    for (uint8_t i = 0; i < 3; ++i) {
        // Keys are never read back; start times are, for the keys the set has.
        ReturnErrorOnFailure(w.PutNull(TLV::ContextTag(static_cast<uint8_t>(2 + 2 * i))));
        if (i < k.numKeys) ReturnErrorOnFailure(w.Put(TLV::ContextTag(static_cast<uint8_t>(3 + 2 * i)), k.startTimes[i]));
        else ReturnErrorOnFailure(w.PutNull(TLV::ContextTag(static_cast<uint8_t>(3 + 2 * i))));
    }
    return w.EndContainer(outer);
}

}  // namespace

GroupKeyManagementServer& GroupKeyManagementServer::Instance() {
    static GroupKeyManagementServer instance;
    return instance;
}

CHIP_ERROR GroupKeyManagementServer::Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) {
    GroupDataProvider& data = GroupDataProvider::Instance();
    // Both come from the encoder. A fabric-filtered read lists only the accessing fabric's
    // entries; otherwise the entries of every fabric are listed.
    const FabricIndex accessing = encoder.AccessingFabricIndex();
    const bool filtered = encoder.IsFabricFiltered();
    using List = AttributeValueEncoder::ListEncoder;
    switch (path.mAttributeId) {
        case 0x0000:  // GroupKeyMap
            return encoder.EncodeList([&](List& list) {
                // Walks fabric slots in order. Each element is a struct with the group id at tag
                // 1, the key set id at tag 2 and the owning fabric at 0xFE.
                for (size_t s = 0; s < Config::kMaxFabrics; ++s) {
                    const GroupDataProvider::FabricData* f = data.FabricDataAt(s);
                    if (f == nullptr || (filtered && f->fabric != accessing)) continue;
                    for (uint8_t i = 0; i < f->mapCount; ++i) {
                        const GroupDataProvider::KeyMapEntry e = f->map[i];
                        const FabricIndex fabric = f->fabric;
                        ReturnErrorOnFailure(list.Encode([e, fabric](TLV::TLVWriter& w, TLV::Tag tag) {
                            TLV::TLVType outer;
                            ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
                            ReturnErrorOnFailure(w.Put(TLV::ContextTag(1), e.groupId));
                            ReturnErrorOnFailure(w.Put(TLV::ContextTag(2), e.keysetId));
                            ReturnErrorOnFailure(w.Put(TLV::ContextTag(kFabricIndexTag), fabric));
                            return w.EndContainer(outer);
                        }));
                    }
                }
                return CHIP_NO_ERROR;
            });
        case 0x0001:  // GroupTable
            return encoder.EncodeList([&](List& list) {
                for (size_t s = 0; s < Config::kMaxFabrics; ++s) {
                    const GroupDataProvider::FabricData* f = data.FabricDataAt(s);
                    if (f == nullptr || (filtered && f->fabric != accessing)) continue;
                    for (uint8_t i = 0; i < f->groupCount; ++i) {
                        const GroupDataProvider::GroupInfo& g = f->groups[i];
                        const FabricIndex fabric = f->fabric;
                        // Captures the group by reference. Tag 2 lists only the first
                        // endpointCount endpoint slots.
                        ReturnErrorOnFailure(list.Encode([&g, fabric](TLV::TLVWriter& w, TLV::Tag tag) {
                            TLV::TLVType outer, eps;
                            ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
                            ReturnErrorOnFailure(w.Put(TLV::ContextTag(1), g.groupId));
                            ReturnErrorOnFailure(w.StartContainer(TLV::ContextTag(2), TLV::kTLVType_Array, eps));
                            for (uint8_t e = 0; e < g.endpointCount; ++e)
                                ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), g.endpoints[e]));
                            ReturnErrorOnFailure(w.EndContainer(eps));
                            ReturnErrorOnFailure(w.Put(TLV::ContextTag(kFabricIndexTag), fabric));
                            return w.EndContainer(outer);
                        }));
                    }
                }
                return CHIP_NO_ERROR;
            });
        // Capacities come from the build configuration. MaxGroupKeysPerFabric also counts the IPK,
        // so it is one more than the number of key sets SetKeySet will hold.
        case 0x0002: return encoder.Encode(static_cast<uint16_t>(Config::kMaxGroupsPerFabric));
        case 0x0003: return encoder.Encode(static_cast<uint16_t>(Config::kMaxGroupKeysPerFabric));
        default: return CHIP_NO_ERROR;
    }
}

// Starts a GroupKeyMap list write with an empty staging list that no fabric owns yet. Writes to
// other attributes leave staging alone.
void GroupKeyManagementServer::OnListWriteBegin(const ConcreteAttributePath& path) {
    if (path.mAttributeId != 0x0000) return;
    m_stagingFabric = kUndefinedFabricIndex;
    m_stagingOk = true;
    m_stagedCount = 0;
}

// Parses one key map struct into the staging list, skipping tags other than 1 and 2. It rejects a
// missing field, a group or key set id of 0, a pair already staged and a full list. For example,
// staging (1, 2) twice fails, while staging (1, 3) after it succeeds.
CHIP_ERROR GroupKeyManagementServer::StageEntry(TLV::TLVReader& r, FabricIndex fabric) {
    if (r.GetType() != TLV::kTLVType_Structure) return StatusToError(Status::InvalidDataType);
    TLV::TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));
    GroupDataProvider::KeyMapEntry e;
    bool haveGroup = false, haveKeyset = false;
    CHIP_ERROR err;
    while ((err = r.Next()).IsSuccess()) {
        if (r.GetTag() == TLV::ContextTag(1)) {
            ReturnErrorOnFailure(r.Get(e.groupId));
            haveGroup = true;
        } else if (r.GetTag() == TLV::ContextTag(2)) {
            ReturnErrorOnFailure(r.Get(e.keysetId));
            haveKeyset = true;
        }
    }
    // Any reader error other than reaching the end of the struct is returned as is.
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(r.ExitContainer(outer));
    // Key set 0 is the IPK: it maps no group.
    if (!haveGroup || !haveKeyset || e.groupId == 0 || e.keysetId == 0) return StatusToError(Status::ConstraintError);
    for (size_t i = 0; i < m_stagedCount; ++i)
        if (m_staged[i].groupId == e.groupId && m_staged[i].keysetId == e.keysetId)
            return StatusToError(Status::ConstraintError);
    if (m_stagedCount >= GroupDataProvider::kMaxKeyMapEntries) return StatusToError(Status::ResourceExhausted);
    (void)fabric;
    m_staged[m_stagedCount++] = e;
    return CHIP_NO_ERROR;
}

// Only GroupKeyMap is writable, and only by a writer with a fabric. A ReplaceAll claims staging
// for the writer's fabric and stages each array element. Later append items must come from that
// same fabric, so an append with no ReplaceAll before it (staging fabric undefined) gives
// InvalidAction.
CHIP_ERROR GroupKeyManagementServer::Write(const ConcreteDataAttributePath& path, AttributeValueDecoder& decoder) {
    if (path.mAttributeId != 0x0000) return StatusToError(Status::UnsupportedWrite);
    const FabricIndex fabric = decoder.AccessingFabricIndex();
    if (fabric == kUndefinedFabricIndex) return StatusToError(Status::UnsupportedAccess);
    CHIP_ERROR err = CHIP_NO_ERROR;
    if (path.mListOp == ConcreteDataAttributePath::ListOperation::ReplaceAll) {
        m_stagingFabric = fabric;
        m_stagedCount = 0;
        TLV::TLVReader& r = decoder.GetReader();
        if (r.GetType() != TLV::kTLVType_Array) {
            err = StatusToError(Status::InvalidDataType);
        } else {
            TLV::TLVType outer;
            err = r.EnterContainer(outer);
            while (err.IsSuccess() && (err = r.Next()).IsSuccess()) err = StageEntry(r, fabric);
            if (err == CHIP_ERROR_END_OF_TLV) err = r.ExitContainer(outer);
        }
    } else if (m_stagingFabric != fabric) {
        err = StatusToError(Status::InvalidAction);
    } else {
        err = StageEntry(decoder.GetReader(), fabric);
    }
    // One failed element spoils the whole list write, and OnListWriteEnd then commits nothing.
    if (!err.IsSuccess()) m_stagingOk = false;
    return err;
}

void GroupKeyManagementServer::OnListWriteEnd(const ConcreteAttributePath& path, bool writeWasSuccessful) {
    if (path.mAttributeId != 0x0000) return;
    // Commits the staged entries in one ReplaceKeyMap call, but only when the engine reports
    // success, no element failed and a ReplaceAll set the fabric. Its status goes nowhere. Staging
    // is cleared in every case.
    if (writeWasSuccessful && m_stagingOk && m_stagingFabric != kUndefinedFabricIndex)
        (void)GroupDataProvider::Instance().ReplaceKeyMap(m_stagingFabric, m_staged, m_stagedCount);
    m_stagingFabric = kUndefinedFabricIndex;
    m_stagedCount = 0;
}

// Reads the key set struct at tag 0 and skips fields outside it. Tags 0 and 1 give id and policy.
// Tags 2 to 7 form three key and start-time pairs with index (tag - 2) / 2: even tags are keys and
// odd tags are times, so tag 5 is the time of epoch 1.
void GroupKeyManagementServer::KeySetWrite(CommandHandler& handler, TLV::TLVReader& fields) {
    TLV::TLVType outer, set;
    GroupDataProvider::KeySet k;
    bool haveSet = false, haveId = false, havePolicy = false;
    // The null flags start true so an absent field counts as null. Presence is tracked separately,
    // because every pair must be sent even when it is null.
    bool keyPresent[3] = {}, timePresent[3] = {}, keyNull[3] = {true, true, true}, timeNull[3] = {true, true, true};
    CHIP_ERROR err = fields.EnterContainer(outer);
    while (err.IsSuccess() && (err = fields.Next()).IsSuccess()) {
        if (fields.GetTag() != TLV::ContextTag(0) || fields.GetType() != TLV::kTLVType_Structure) continue;
        haveSet = true;
        err = fields.EnterContainer(set);
        while (err.IsSuccess() && (err = fields.Next()).IsSuccess()) {
            if (!TLV::IsContextTag(fields.GetTag())) continue;
            const uint32_t tag = fields.GetTag().number;
            if (tag == 0) haveId = fields.Get(k.keysetId).IsSuccess();
            else if (tag == 1) havePolicy = fields.Get(k.policy).IsSuccess();
            else if (tag >= 2 && tag <= 7) {
                const size_t i = (tag - 2) / 2;
                const bool isNull = fields.GetType() == TLV::kTLVType_Null;
                if (tag % 2 == 0) {
                    keyPresent[i] = true;
                    keyNull[i] = isNull;
                    // A non-null key must be a byte string of exactly kEpochKeyLength bytes. It is
                    // checked and then dropped.
                    if (!isNull && (fields.GetType() != TLV::kTLVType_ByteString || fields.GetLength() != kEpochKeyLength))
                        return handler.AddStatus(Status::ConstraintError);
                } else {
                    timePresent[i] = true;
                    timeNull[i] = isNull;
                    if (!isNull && !fields.Get(k.startTimes[i]).IsSuccess()) return handler.AddStatus(Status::InvalidCommand);
                }
            }
        }
        if (err == CHIP_ERROR_END_OF_TLV) err = fields.ExitContainer(set);
    }
    // A malformed TLV, or a missing struct, id or policy, ends the command with InvalidCommand.
    if (err != CHIP_ERROR_END_OF_TLV || !haveSet || !haveId || !havePolicy) return handler.AddStatus(Status::InvalidCommand);
    for (size_t i = 0; i < 3; ++i)
        if (!keyPresent[i] || !timePresent[i]) return handler.AddStatus(Status::InvalidCommand);
    // Key set 0 belongs to the IPK; the first epoch key is required; a later key needs the
    // ones before it, each key its start time, and start times rise.
    if (k.keysetId == 0 || keyNull[0] || timeNull[0]) return handler.AddStatus(Status::InvalidCommand);
    if (k.policy > 1) return handler.AddStatus(Status::ConstraintError);
    if (k.policy == 1) return handler.AddStatus(Status::ConstraintError);  // cache-and-sync: feature not offered
    // numKeys counts the leading non-null epochs. A key and its time must be null together, no key
    // may follow a null one, and times must strictly rise. Times 100, 200, null give 2 keys, while
    // 100, 100 fails.
    k.numKeys = 1;
    for (size_t i = 1; i < 3; ++i) {
        if (keyNull[i] != timeNull[i]) return handler.AddStatus(Status::InvalidCommand);
        if (keyNull[i]) {
            for (size_t j = i + 1; j < 3; ++j)
                if (!keyNull[j]) return handler.AddStatus(Status::InvalidCommand);
            break;
        }
        if (k.startTimes[i] <= k.startTimes[i - 1]) return handler.AddStatus(Status::InvalidCommand);
        k.numKeys = static_cast<uint8_t>(i + 1);
    }
    // The provider's status is sent as the command's status. It is ResourceExhausted when the
    // fabric has no free slot or no free key set entry.
    handler.AddStatus(GroupDataProvider::Instance().SetKeySet(handler.GetAccessingFabricIndex(), k));
}

void GroupKeyManagementServer::InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) {
    const FabricIndex fabric = handler.GetAccessingFabricIndex();
    GroupDataProvider& data = GroupDataProvider::Instance();
    const CommandId command = handler.GetPath().mCommandId;
    if (command == 0x00) return KeySetWrite(handler, fields);
    // Replies with response 0x05 listing 0 for the IPK first, then each stored key set id. A
    // fabric with no data gets just [0].
    if (command == 0x04) {  // KeySetReadAllIndices
        const GroupDataProvider::FabricData* f = data.GetFabricData(fabric);
        const CHIP_ERROR err = handler.AddResponse(0x05, [f](TLV::TLVWriter& w) {
            TLV::TLVType arr;
            ReturnErrorOnFailure(w.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Array, arr));
            ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), static_cast<uint16_t>(0)));  // the IPK's
            for (uint8_t i = 0; f != nullptr && i < f->keySetCount; ++i)
                ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), f->keySets[i].keysetId));
            return w.EndContainer(arr);
        });
        if (!err.IsSuccess()) handler.AddStatus(Status::Failure);
        return;
    }
    // Only KeySetRead (0x01) and KeySetRemove (0x03) are left, and both need the id at tag 0.
    if (command != 0x01 && command != 0x03) return handler.AddStatus(Status::UnsupportedCommand);
    TLV::TLVType outer;
    uint16_t id = 0;
    bool haveId = false;
    CHIP_ERROR err = fields.EnterContainer(outer);
    while (err.IsSuccess() && (err = fields.Next()).IsSuccess())
        if (fields.GetTag() == TLV::ContextTag(0)) haveId = fields.Get(id).IsSuccess();
    if (err != CHIP_ERROR_END_OF_TLV || !haveId) return handler.AddStatus(Status::InvalidCommand);
    if (command == 0x03) {  // KeySetRemove
        // Key set 0 is the IPK and cannot be removed here.
        if (id == 0) return handler.AddStatus(Status::InvalidCommand);
        return handler.AddStatus(data.RemoveKeySet(fabric, id));
    }
    const GroupDataProvider::KeySet* k = data.GetKeySet(fabric, id);  // KeySetRead
    if (k == nullptr) return handler.AddStatus(Status::NotFound);
    // Copied so the response lambda holds its own values rather than a pointer into the provider's
    // slot.
    const GroupDataProvider::KeySet copy = *k;
    err = handler.AddResponse(0x02, [copy](TLV::TLVWriter& w) { return PutKeySet(w, TLV::ContextTag(0), copy); });
    if (!err.IsSuccess()) handler.AddStatus(Status::Failure);
}

}  // namespace chip

// Registers the singleton server with the interaction model engine, so reads, list writes and
// commands for this cluster reach it.
void MatterGroupKeyManagementPluginServerInitCallback() {
    chip::app::InteractionModelEngine::GetInstance()->RegisterClusterServer(&chip::GroupKeyManagementServer::Instance());
}
