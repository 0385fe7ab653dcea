// Encoding of attribute reports and command responses for the cluster servers, and the
// typed reads of written values.
#include <matter/im/cluster_server.h>

#include <string.h>

namespace chip {
namespace app {

using namespace TLV;

namespace {
// AttributeReportIB, AttributeDataIB, AttributePathIB, CommandDataIB, CommandStatusIB tags.
constexpr uint8_t kReportData = 1;
// Tags inside an AttributeDataIB. OpenReport writes them in this order: version, then path; the
// caller then adds the data under kDataData.
constexpr uint8_t kDataVersion = 0, kDataPath = 1, kDataData = 2;
// Tags of the AttributePathIB. kPathListIndex is only written as a null, which marks the element
// as an item appended to the list named by the path.
constexpr uint8_t kPathEndpoint = 2, kPathCluster = 3, kPathAttribute = 4, kPathListIndex = 5;
// The two choices of an InvokeResponseIB. A response command goes under kInvokeCommand and a
// status answer under kInvokeStatus.
constexpr uint8_t kInvokeCommand = 0, kInvokeStatus = 1;
// Members of a CommandDataIB. The ref member is written only when the request carried a command
// ref (m_hasRef).
constexpr uint8_t kCommandPath = 0, kCommandFields = 1, kCommandRef = 2;
// Members of a CommandStatusIB. As with responses, the ref is written only when the request had
// one.
constexpr uint8_t kCommandStatusPath = 0, kCommandStatusStatus = 1, kCommandStatusRef = 2;
// Tags of the CommandPathIB list that PutCommandPath writes.
constexpr uint8_t kCmdPathEndpoint = 0, kCmdPathCluster = 1, kCmdPathCommand = 2;

// These are the two errors taken to mean the message is full. Only they let EndList fall back to
// sending a list item by item.
bool IsOutOfRoom(CHIP_ERROR err) { return err == CHIP_ERROR_BUFFER_TOO_SMALL || err == CHIP_ERROR_NO_MEMORY; }
}  // namespace

// Maps a CHIP_ERROR from a cluster server to the Interaction Model status sent back. Specific
// codes are checked first, then the remaining errors by category, and anything unrecognised
// becomes Failure.
Status ErrorToStatus(CHIP_ERROR error) {
    const uint32_t v = error.AsInteger();
    if (v == 0) return Status::Success;
    // Errors in the status range carry the status as an offset from kIMStatusErrorBase: base + n
    // gives status n, for 1 ≤ n ≤ 255. The base itself is not matched here.
    if (v > kIMStatusErrorBase && v <= kIMStatusErrorBase + 0xFF) return static_cast<Status>(v - kIMStatusErrorBase);
    if (error == CHIP_ERROR_ACCESS_DENIED) return Status::UnsupportedAccess;
    // Every TLV parse or shape error of a written value is reported as a wrong data type.
    if (error == CHIP_ERROR_WRONG_TLV_TYPE || error == CHIP_ERROR_INVALID_TLV_ELEMENT ||
        error == CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG || error == CHIP_ERROR_INVALID_TLV_TAG ||
        error == CHIP_ERROR_TLV_UNDERRUN || error == CHIP_ERROR_END_OF_TLV)
        return Status::InvalidDataType;
    // BUFFER_TOO_SMALL lands here, so a string too long for DecodeString reaches the requester as
    // ConstraintError, not ResourceExhausted.
    if (error == CHIP_ERROR_INVALID_ARGUMENT || error == CHIP_ERROR_INVALID_INTEGER_VALUE ||
        error == CHIP_ERROR_BUFFER_TOO_SMALL || error == CHIP_ERROR_INVALID_STRING_LENGTH)
        return Status::ConstraintError;
    if (error == CHIP_ERROR_NO_MEMORY) return Status::ResourceExhausted;
    if (error == CHIP_ERROR_INCORRECT_STATE) return Status::InvalidInState;
    if (error == CHIP_ERROR_NOT_FOUND || error == CHIP_ERROR_KEY_NOT_FOUND) return Status::NotFound;
    // Every error not matched above.
    return Status::Failure;
}

// ---- AttributeValueEncoder

AttributeValueEncoder::AttributeValueEncoder(TLVWriter& writer, const ConcreteReadAttributePath& path,
                                             DataVersion version, const Access::SubjectDescriptor& subject,
                                             FabricIndex accessingFabric, bool fabricFiltered, uint16_t resumeItem)
    : m_writer(writer), m_checkpoint(writer), m_path(path), m_version(version), m_subject(&subject),
      m_accessingFabric(accessingFabric), m_fabricFiltered(fabricFiltered), m_resumeFrom(resumeItem), m_resumeAt(resumeItem) {}

// Opens an AttributeReportIB and its AttributeDataIB, writes the data version and the full path,
// and closes only the path. The two outer types come back to the caller, who writes the data and
// must hand them to CloseReport.
CHIP_ERROR AttributeValueEncoder::OpenReport(TLVType& outerIB, TLVType& outerData, bool appendItem) {
    TLVType outerPath;
    ReturnErrorOnFailure(m_writer.StartContainer(AnonymousTag(), kTLVType_Structure, outerIB));
    ReturnErrorOnFailure(m_writer.StartContainer(ContextTag(kReportData), kTLVType_Structure, outerData));
    ReturnErrorOnFailure(m_writer.Put(ContextTag(kDataVersion), m_version));
    ReturnErrorOnFailure(m_writer.StartContainer(ContextTag(kDataPath), kTLVType_List, outerPath));
    ReturnErrorOnFailure(m_writer.Put(ContextTag(kPathEndpoint), m_path.mEndpointId));
    ReturnErrorOnFailure(m_writer.Put(ContextTag(kPathCluster), m_path.mClusterId));
    ReturnErrorOnFailure(m_writer.Put(ContextTag(kPathAttribute), m_path.mAttributeId));
    // Set only for an item sent on its own in item mode.
    if (appendItem) ReturnErrorOnFailure(m_writer.PutNull(ContextTag(kPathListIndex)));
    return m_writer.EndContainer(outerPath);
}

// Closes in the reverse of the opening order: data IB first, then the report IB.
CHIP_ERROR AttributeValueEncoder::CloseReport(TLVType outerIB, TLVType outerData) {
    ReturnErrorOnFailure(m_writer.EndContainer(outerData));
    return m_writer.EndContainer(outerIB);
}

// Writes one complete report for a single value. It is all or nothing: on any failure the writer
// goes back to the checkpoint, so no partial report is left in the message.
CHIP_ERROR AttributeValueEncoder::EncodeElement(ElementWriter write, void* context) {
    TLVType outerIB, outerData;
    // Saves the writer state. Restoring it on failure abandons whatever the writer put after this
    // point.
    m_checkpoint = m_writer;
    CHIP_ERROR err = OpenReport(outerIB, outerData, false);
    if (err.IsSuccess()) err = write(context, m_writer, ContextTag(kDataData));
    if (err.IsSuccess()) err = CloseReport(outerIB, outerData);
    if (!err.IsSuccess()) {
        m_writer = m_checkpoint;
        return err;
    }
    // Set only after a whole report was written, so Encoded() never reflects a rolled-back
    // attempt.
    m_encoded = true;
    return CHIP_NO_ERROR;
}

// The lambda is passed by address through Call<F>; it lives on this frame only for the synchronous
// EncodeElement call.
CHIP_ERROR AttributeValueEncoder::Encode(uint64_t value) {
    return EncodeValue([value](TLVWriter& w, Tag tag) { return w.Put(tag, value); });
}
CHIP_ERROR AttributeValueEncoder::EncodeSigned(int64_t value) {
    return EncodeValue([value](TLVWriter& w, Tag tag) { return w.Put(tag, value); });
}
CHIP_ERROR AttributeValueEncoder::EncodeBool(bool value) {
    return EncodeValue([value](TLVWriter& w, Tag tag) { return w.PutBoolean(tag, value); });
}
CHIP_ERROR AttributeValueEncoder::EncodeNull() {
    return EncodeValue([](TLVWriter& w, Tag tag) { return w.PutNull(tag); });
}
// length is narrowed to uint32_t for the TLV writer.
CHIP_ERROR AttributeValueEncoder::EncodeString(const char* text, size_t length) {
    return EncodeValue(
        [text, length](TLVWriter& w, Tag tag) { return w.PutString(tag, text, static_cast<uint32_t>(length)); });
}
// text must be NUL-terminated, since its length comes from strlen.
CHIP_ERROR AttributeValueEncoder::EncodeString(const char* text) { return EncodeString(text, strlen(text)); }
CHIP_ERROR AttributeValueEncoder::EncodeBytes(const uint8_t* data, size_t length) {
    return EncodeValue(
        [data, length](TLVWriter& w, Tag tag) { return w.PutBytes(tag, data, static_cast<uint32_t>(length)); });
}
// Goes through EncodeList so an empty list follows the same whole-or-item-mode rules as any other
// list.
CHIP_ERROR AttributeValueEncoder::EncodeEmptyList() {
    return EncodeList([](ListEncoder&) { return CHIP_NO_ERROR; });
}

// One unsigned item of the list, written with the tag that EncodeListItem chooses.
CHIP_ERROR AttributeValueEncoder::ListEncoder::EncodeUnsigned(uint64_t value) {
    return Encode([value](TLVWriter& w, Tag tag) { return w.Put(tag, value); });
}

// Starts one pass over a list. There are three cases. When resuming (m_resumeFrom > 0), the empty
// list already went out in an earlier chunk, so it writes nothing and switches to item mode. In
// item mode after a retry, it writes a report holding an empty array and the items follow as
// appends. Otherwise it opens a report and an array that EndList closes.
CHIP_ERROR AttributeValueEncoder::BeginList() {
    // Reset on every pass because EncodeList can call BeginList a second time after a retry, and
    // the server re-encodes from the first item.
    m_itemIndex = 0;
    m_resumeAt = m_resumeFrom;
    m_checkpoint = m_writer;
    if (m_resumeFrom > 0) {
        m_itemMode = true;
        return CHIP_NO_ERROR;
    }
    TLVType outerIB, outerData, outerArray;
    if (m_itemMode) {
        // The list starts empty; its items follow as appends.
        CHIP_ERROR err = OpenReport(outerIB, outerData, false);
        if (err.IsSuccess()) err = m_writer.StartContainer(ContextTag(kDataData), kTLVType_Array, outerArray);
        if (err.IsSuccess()) err = m_writer.EndContainer(outerArray);
        if (err.IsSuccess()) err = CloseReport(outerIB, outerData);
        if (!err.IsSuccess()) {
            m_writer = m_checkpoint;
            return err;
        }
        m_encoded = true;
        // A resume point of 1 means the empty list went out but no item yet.
        m_resumeAt = 1;
        return CHIP_NO_ERROR;
    }
    // The outer container types are kept in members because EndList, not this call, closes the
    // array and the report.
    CHIP_ERROR err = OpenReport(m_listOuterIB, m_listOuterData, false);
    if (err.IsSuccess()) err = m_writer.StartContainer(ContextTag(kDataData), kTLVType_Array, m_listOuterArray);
    // On failure nothing of this list stays in the message.
    if (!err.IsSuccess()) m_writer = m_checkpoint;
    return err;
}

// Writes one item. In whole-list mode it goes straight into the open array. In item mode it
// becomes its own report with a null list index, and items already sent in earlier chunks are
// skipped.
CHIP_ERROR AttributeValueEncoder::EncodeListItem(ElementWriter write, void* context) {
    const uint16_t index = m_itemIndex;
    // Stops while index + 2, the resume point stored below, still fits in uint16_t.
    if (index >= UINT16_MAX - 1) return CHIP_ERROR_NO_MEMORY;
    ++m_itemIndex;
    // In whole-list mode an error goes back to the server and reaches EndList through its result.
    if (!m_itemMode) return write(context, m_writer, AnonymousTag());
    // A resume point n means the empty list and items 0..n-2 went out before. For example, with
    // m_resumeFrom 3, items 0 and 1 are skipped, write is not called for them, and item 2 is
    // encoded.
    if (index + 1 < m_resumeFrom) return CHIP_NO_ERROR;  // went out in an earlier chunk
    // Only this item is rolled back on failure. Items already written in this chunk stay, and
    // m_resumeAt still points just past them.
    const TLVWriter before = m_writer;
    TLVType outerIB, outerData;
    CHIP_ERROR err = OpenReport(outerIB, outerData, true);
    if (err.IsSuccess()) err = write(context, m_writer, ContextTag(kDataData));
    if (err.IsSuccess()) err = CloseReport(outerIB, outerData);
    if (!err.IsSuccess()) {
        m_writer = before;
        return err;
    }
    m_encoded = true;
    // After item i, the empty list and i + 1 items are out, so the resume point is i + 2. For
    // example, after item 2 it is 4.
    m_resumeAt = static_cast<uint16_t>(index + 2);
    return CHIP_NO_ERROR;
}

// Finishes a pass. In item mode the server's result passes through. In whole-list mode it closes
// the array and report, rolls the list back on any failure, and sets retry when the list ran out
// of room and may be split, so EncodeList reruns the items in item mode.
CHIP_ERROR AttributeValueEncoder::EndList(CHIP_ERROR itemsResult, bool& retry) {
    retry = false;
    if (m_itemMode) {
        // Only a fully sent list resets the resume point. On failure the engine resumes after the
        // last item that fit.
        if (itemsResult.IsSuccess()) m_resumeAt = 0;
        return itemsResult;
    }
    CHIP_ERROR err = itemsResult;
    if (err.IsSuccess()) err = m_writer.EndContainer(m_listOuterArray);
    if (err.IsSuccess()) err = CloseReport(m_listOuterIB, m_listOuterData);
    if (err.IsSuccess()) {
        m_encoded = true;
        m_resumeAt = 0;
        return CHIP_NO_ERROR;
    }
    // Failure of the items or of the closing steps removes the whole list.
    m_writer = m_checkpoint;
    // Errors other than running out of room, or a list that may not be split, end here without a
    // retry.
    if (!IsOutOfRoom(err) || !m_splitAllowed) return err;
    // Too long for a message of its own: item by item instead.
    m_itemMode = true;
    retry = true;
    return err;
}

// ---- AttributeValueDecoder

CHIP_ERROR AttributeValueDecoder::Decode(uint64_t& value) {
    // Only an unsigned TLV integer is accepted; a signed one fails even when its value is
    // non-negative.
    if (m_reader.GetType() != kTLVType_UnsignedInteger) return CHIP_ERROR_WRONG_TLV_TYPE;
    return m_reader.Get(value);
}

namespace {
// Reads the value as 64 bits, then checks it against the largest value of the narrower unsigned T.
// For uint8_t the limit is 255, so 300 fails with INVALID_INTEGER_VALUE and 255 is accepted.
template <typename T>
CHIP_ERROR DecodeNarrow(AttributeValueDecoder& d, T& value) {
    uint64_t v = 0;
    ReturnErrorOnFailure(d.Decode(v));
    if (v > static_cast<T>(~T(0))) return CHIP_ERROR_INVALID_INTEGER_VALUE;
    value = static_cast<T>(v);
    return CHIP_NO_ERROR;
}
}  // namespace

CHIP_ERROR AttributeValueDecoder::Decode(uint32_t& value) { return DecodeNarrow(*this, value); }
CHIP_ERROR AttributeValueDecoder::Decode(uint16_t& value) { return DecodeNarrow(*this, value); }
CHIP_ERROR AttributeValueDecoder::Decode(uint8_t& value) { return DecodeNarrow(*this, value); }

// Only a TLV boolean is accepted.
CHIP_ERROR AttributeValueDecoder::Decode(bool& value) {
    if (m_reader.GetType() != kTLVType_Boolean) return CHIP_ERROR_WRONG_TLV_TYPE;
    return m_reader.Get(value);
}

// size counts the terminator, so at most size - 1 bytes fit. The size == 0 test comes first so
// size - 1 cannot wrap. For example, size 33 takes strings up to 32 bytes, and length excludes the
// terminator.
CHIP_ERROR AttributeValueDecoder::DecodeString(char* text, size_t size, size_t& length) {
    if (m_reader.GetType() != kTLVType_UTF8String) return CHIP_ERROR_WRONG_TLV_TYPE;
    const uint32_t n = m_reader.GetLength();
    if (size == 0 || n > size - 1) return CHIP_ERROR_BUFFER_TOO_SMALL;
    const uint8_t* data = nullptr;
    ReturnErrorOnFailure(m_reader.GetDataPtr(data));
    // An empty string copies nothing and is only terminated.
    if (n > 0) memcpy(text, data, n);
    text[n] = 0;
    length = n;
    return CHIP_NO_ERROR;
}

// ---- CommandHandler

namespace {
// Writes a CommandPathIB as a TLV list holding endpoint, cluster and command under the given
// context tag.
CHIP_ERROR PutCommandPath(TLVWriter& w, uint8_t tag, const ConcreteCommandPath& path) {
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(ContextTag(tag), kTLVType_List, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(kCmdPathEndpoint), path.mEndpointId));
    ReturnErrorOnFailure(w.Put(ContextTag(kCmdPathCluster), path.mClusterId));
    ReturnErrorOnFailure(w.Put(ContextTag(kCmdPathCommand), path.mCommandId));
    return w.EndContainer(outer);
}
}  // namespace

// A plain status with no cluster-specific status.
void CommandHandler::AddStatus(Status status) { AddStatusInternal(status, false, 0); }
// Sends Success together with the cluster's own status byte.
void CommandHandler::AddClusterSpecificSuccess(uint8_t clusterStatus) {
    AddStatusInternal(Status::Success, true, clusterStatus);
}
// Sends Failure together with the cluster's own status byte.
void CommandHandler::AddClusterSpecificFailure(uint8_t clusterStatus) {
    AddStatusInternal(Status::Failure, true, clusterStatus);
}

// The first answer wins: once answered, later status calls are ignored. It writes an
// InvokeResponseIB holding a CommandStatusIB with the path, a StatusIB and the optional ref.
void CommandHandler::AddStatusInternal(Status status, bool hasClusterStatus, uint8_t clusterStatus) {
    if (m_answered) return;
    const TLVWriter before = m_writer;
    TLVType outerIB, outerStatusIB, outerStatus;
    CHIP_ERROR err = m_writer.StartContainer(AnonymousTag(), kTLVType_Structure, outerIB);
    if (err.IsSuccess()) err = m_writer.StartContainer(ContextTag(kInvokeStatus), kTLVType_Structure, outerStatusIB);
    if (err.IsSuccess()) err = PutCommandPath(m_writer, kCommandStatusPath, m_path);
    if (err.IsSuccess())
        err = m_writer.StartContainer(ContextTag(kCommandStatusStatus), kTLVType_Structure, outerStatus);
    // Inside the StatusIB, tag 0 carries the status and tag 1 the optional cluster status.
    if (err.IsSuccess()) err = m_writer.Put(ContextTag(0), static_cast<uint8_t>(status));
    if (err.IsSuccess() && hasClusterStatus) err = m_writer.Put(ContextTag(1), clusterStatus);
    if (err.IsSuccess()) err = m_writer.EndContainer(outerStatus);
    if (err.IsSuccess() && m_hasRef) err = m_writer.Put(ContextTag(kCommandStatusRef), m_ref);
    if (err.IsSuccess()) err = m_writer.EndContainer(outerStatusIB);
    if (err.IsSuccess()) err = m_writer.EndContainer(outerIB);
    // On failure the partial answer is removed. The error is kept for the engine (WriteError), and
    // the command still counts as answered.
    if (!err.IsSuccess()) m_writer = before;
    m_writeError = err;
    m_answered = true;
}

// Refused once the command is answered. On failure the answer is rolled back and m_answered stays
// false, so the server can still answer with a status.
CHIP_ERROR CommandHandler::AddResponseData(CommandId responseCommand, FieldsWriter fields, void* context) {
    if (m_answered) return CHIP_ERROR_INCORRECT_STATE;
    const TLVWriter before = m_writer;
    TLVType outerIB, outerData, outerFields;
    // The response path keeps the request's endpoint and cluster and carries the response command
    // id.
    const ConcreteCommandPath path(m_path.mEndpointId, m_path.mClusterId, responseCommand);
    CHIP_ERROR err = m_writer.StartContainer(AnonymousTag(), kTLVType_Structure, outerIB);
    if (err.IsSuccess()) err = m_writer.StartContainer(ContextTag(kInvokeCommand), kTLVType_Structure, outerData);
    if (err.IsSuccess()) err = PutCommandPath(m_writer, kCommandPath, path);
    if (err.IsSuccess()) err = m_writer.StartContainer(ContextTag(kCommandFields), kTLVType_Structure, outerFields);
    // The server's callback writes the members of the fields structure, which is already open.
    if (err.IsSuccess()) err = fields(context, m_writer);
    if (err.IsSuccess()) err = m_writer.EndContainer(outerFields);
    if (err.IsSuccess() && m_hasRef) err = m_writer.Put(ContextTag(kCommandRef), m_ref);
    if (err.IsSuccess()) err = m_writer.EndContainer(outerData);
    if (err.IsSuccess()) err = m_writer.EndContainer(outerIB);
    if (!err.IsSuccess()) {
        m_writer = before;
        return err;
    }
    m_answered = true;
    return CHIP_NO_ERROR;
}

}  // namespace app
}  // namespace chip
