// How a cluster plugs into the Interaction Model: a ClusterServer serves the attributes its
// code holds (reads and writes) and the commands of its cluster, on one endpoint or on every
// endpoint that has the cluster. The engine has already checked the path against the data
// model and the requester's privilege; the server checks values and answers with a status.
// Everything runs on the Matter thread (the stack lock held).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include <matter/im/im_types.h>
#include <matter/messaging/session_manager.h>
#include <matter/tlv/tlv.h>

namespace chip {
namespace app {

// Writes one attribute's value into a report. A value that does not fit the message is
// carried on in the next chunk: scalars move whole, lists item by item (the first items in
// one report, the rest appended in later ones), so a server only encodes from the start.
class AttributeValueEncoder {
public:
    // Writes one element with the tag it is given; returns the writer's error.
    using ElementWriter = CHIP_ERROR (*)(void* context, TLV::TLVWriter& writer, TLV::Tag tag);

    class ListEncoder {
    public:
        // One list item: write(TLV::TLVWriter&, TLV::Tag) writes it with the tag given.
        template <typename F>
        CHIP_ERROR Encode(F&& write) {
            return m_owner->EncodeListItem(&Call<F>, &write);
        }
        CHIP_ERROR EncodeUnsigned(uint64_t value);

    private:
        friend class AttributeValueEncoder;
        explicit ListEncoder(AttributeValueEncoder* owner) : m_owner(owner) {}
        AttributeValueEncoder* m_owner;
    };

    CHIP_ERROR Encode(uint64_t value);
    CHIP_ERROR Encode(uint32_t value) { return Encode(static_cast<uint64_t>(value)); }
    CHIP_ERROR Encode(uint16_t value) { return Encode(static_cast<uint64_t>(value)); }
    CHIP_ERROR Encode(uint8_t value) { return Encode(static_cast<uint64_t>(value)); }
    CHIP_ERROR EncodeSigned(int64_t value);
    CHIP_ERROR EncodeBool(bool value);
    CHIP_ERROR EncodeNull();
    CHIP_ERROR EncodeString(const char* text, size_t length);
    CHIP_ERROR EncodeString(const char* text);
    CHIP_ERROR EncodeBytes(const uint8_t* data, size_t length);
    // Any single element (a structure, say): write(TLV::TLVWriter&, TLV::Tag).
    template <typename F>
    CHIP_ERROR EncodeValue(F&& write) {
        return EncodeElement(&Call<F>, &write);
    }
    // A list: items(ListEncoder&) calls Encode once per item, from the first, every time.
    template <typename F>
    CHIP_ERROR EncodeList(F&& items) {
        for (;;) {
            CHIP_ERROR err = BeginList();
            if (!err.IsSuccess()) return err;
            ListEncoder list(this);
            bool retry = false;
            err = EndList(items(list), retry);
            if (!retry) return err;
        }
    }
    // An empty list.
    CHIP_ERROR EncodeEmptyList();

    // Who reads. Fabric-filtered reads of fabric-scoped lists carry only the entries of the
    // accessing fabric; unfiltered ones carry every entry, the fabric-sensitive fields of
    // other fabrics' entries left out.
    const Access::SubjectDescriptor& GetSubjectDescriptor() const { return *m_subject; }
    FabricIndex AccessingFabricIndex() const { return m_accessingFabric; }
    bool IsFabricFiltered() const { return m_fabricFiltered; }
    const ConcreteReadAttributePath& GetPath() const { return m_path; }
    // Whether the server encoded anything (a server that encodes nothing leaves the value to
    // the attribute store).
    bool Encoded() const { return m_encoded; }

    // Engine side: the report's writer (positioned inside AttributeReportIBs), the path, the
    // data version, who reads and from which list item a chunked list resumes.
    AttributeValueEncoder(TLV::TLVWriter& writer, const ConcreteReadAttributePath& path, DataVersion version,
                          const Access::SubjectDescriptor& subject, FabricIndex accessingFabric, bool fabricFiltered,
                          uint16_t resumeItem);
    // Whether a list that does not fit what is left of the message may be split (only when
    // it is the first thing in the message; otherwise it moves whole to the next one).
    void SetSplitAllowed(bool allowed) { m_splitAllowed = allowed; }
    // Where a list that ran out of room resumes in the next chunk: 0 from the start, n > 0
    // after the empty list and its first n - 1 items. Unchanged from resumeItem when this
    // call made no progress.
    uint16_t ResumeItem() const { return m_resumeAt; }

private:
    template <typename F>
    static CHIP_ERROR Call(void* context, TLV::TLVWriter& writer, TLV::Tag tag) {
        return (*static_cast<std::remove_reference_t<F>*>(context))(writer, tag);
    }
    CHIP_ERROR EncodeElement(ElementWriter write, void* context);
    CHIP_ERROR BeginList();
    CHIP_ERROR EncodeListItem(ElementWriter write, void* context);
    CHIP_ERROR EndList(CHIP_ERROR itemsResult, bool& retry);
    CHIP_ERROR OpenReport(TLV::TLVType& outerIB, TLV::TLVType& outerData, bool appendItem);
    CHIP_ERROR CloseReport(TLV::TLVType outerIB, TLV::TLVType outerData);

    TLV::TLVWriter& m_writer;
    TLV::TLVWriter m_checkpoint;
    ConcreteReadAttributePath m_path;
    DataVersion m_version;
    const Access::SubjectDescriptor* m_subject;
    FabricIndex m_accessingFabric;
    bool m_fabricFiltered;
    bool m_encoded = false;
    bool m_splitAllowed = true;
    bool m_itemMode = false;         // items go out one report each (the list did not fit)
    uint16_t m_resumeFrom;           // see ResumeItem
    uint16_t m_itemIndex = 0;        // index of the next item the server encodes
    uint16_t m_resumeAt = 0;
    TLV::TLVType m_listOuterIB = TLV::kTLVType_NotSpecified;
    TLV::TLVType m_listOuterData = TLV::kTLVType_NotSpecified;
    TLV::TLVType m_listOuterArray = TLV::kTLVType_NotSpecified;
};

// A written value: the reader stands on the value element (for an appended list item, on the
// item).
class AttributeValueDecoder {
public:
    AttributeValueDecoder(TLV::TLVReader& reader, const Access::SubjectDescriptor& subject,
                          FabricIndex accessingFabric)
        : m_reader(reader), m_subject(&subject), m_accessingFabric(accessingFabric) {}

    TLV::TLVReader& GetReader() { return m_reader; }
    bool IsNull() const { return m_reader.GetType() == TLV::kTLVType_Null; }
    // Typed reads; a value of another TLV type, or out of the type's range, fails with
    // CHIP_ERROR_WRONG_TLV_TYPE or CHIP_ERROR_INVALID_INTEGER_VALUE.
    CHIP_ERROR Decode(uint64_t& value);
    CHIP_ERROR Decode(uint32_t& value);
    CHIP_ERROR Decode(uint16_t& value);
    CHIP_ERROR Decode(uint8_t& value);
    CHIP_ERROR Decode(bool& value);
    // A UTF-8 string into text (size bytes, terminated); longer strings fail with
    // CHIP_ERROR_BUFFER_TOO_SMALL (a constraint error for the requester).
    CHIP_ERROR DecodeString(char* text, size_t size, size_t& length);

    const Access::SubjectDescriptor& GetSubjectDescriptor() const { return *m_subject; }
    FabricIndex AccessingFabricIndex() const { return m_accessingFabric; }

private:
    TLV::TLVReader& m_reader;
    const Access::SubjectDescriptor* m_subject;
    FabricIndex m_accessingFabric;
};

// One command being handled: its path, who sent it, and the answer (a status, or a response
// command with data). A command answered with nothing gets Success.
class CommandHandler {
public:
    const ConcreteCommandPath& GetPath() const { return m_path; }
    const Access::SubjectDescriptor& GetSubjectDescriptor() const { return *m_subject; }
    FabricIndex GetAccessingFabricIndex() const { return m_accessingFabric; }
    // The secure session the command came on (PASE or CASE).
    SessionHandle GetSession() const { return m_session; }
    bool IsTimedInvoke() const { return m_timed; }

    // A status answer; clusterStatus is sent when hasClusterStatus.
    void AddStatus(Status status);
    void AddClusterSpecificSuccess(uint8_t clusterStatus);
    void AddClusterSpecificFailure(uint8_t clusterStatus);
    // A response command: fields(TLV::TLVWriter&) writes the members of its fields
    // structure (context tags). Fails when the response does not fit the message.
    template <typename F>
    CHIP_ERROR AddResponse(CommandId responseCommand, F&& fields) {
        return AddResponseData(responseCommand, &CallFields<F>, &fields);
    }

    // Engine side.
    using FieldsWriter = CHIP_ERROR (*)(void* context, TLV::TLVWriter& writer);
    CommandHandler(TLV::TLVWriter& writer, const ConcreteCommandPath& path, const Access::SubjectDescriptor& subject,
                   FabricIndex accessingFabric, SessionHandle session, bool timed, bool hasRef, uint16_t ref)
        : m_writer(writer), m_path(path), m_subject(&subject), m_accessingFabric(accessingFabric), m_session(session),
          m_timed(timed), m_hasRef(hasRef), m_ref(ref) {}
    bool Answered() const { return m_answered; }
    CHIP_ERROR WriteError() const { return m_writeError; }

private:
    template <typename F>
    static CHIP_ERROR CallFields(void* context, TLV::TLVWriter& writer) {
        return (*static_cast<std::remove_reference_t<F>*>(context))(writer);
    }
    CHIP_ERROR AddResponseData(CommandId responseCommand, FieldsWriter fields, void* context);
    void AddStatusInternal(Status status, bool hasClusterStatus, uint8_t clusterStatus);

    TLV::TLVWriter& m_writer;
    ConcreteCommandPath m_path;
    const Access::SubjectDescriptor* m_subject;
    FabricIndex m_accessingFabric;
    SessionHandle m_session;
    bool m_timed;
    bool m_hasRef;
    uint16_t m_ref;
    bool m_answered = false;
    CHIP_ERROR m_writeError = CHIP_NO_ERROR;
};

// A cluster's server. Register it with the engine (InteractionModelEngine::
// RegisterClusterServer) for one endpoint, or kInvalidEndpointId for every endpoint whose
// composition has the cluster. Attributes the server does not encode, and writes it leaves
// with CHIP_ERROR_NOT_IMPLEMENTED, go to the attribute store of the data model.
class ClusterServer {
public:
    ClusterServer(EndpointId endpoint, ClusterId cluster) : m_endpoint(endpoint), m_cluster(cluster) {}
    virtual ~ClusterServer() = default;

    EndpointId GetEndpointId() const { return m_endpoint; }
    ClusterId GetClusterId() const { return m_cluster; }

    // A read of one attribute of the cluster (never a global list attribute: the engine
    // answers AttributeList, AcceptedCommandList and GeneratedCommandList from the tables).
    virtual CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) {
        (void)path, (void)encoder;
        return CHIP_NO_ERROR;
    }
    // A write of a writable attribute. A list attribute comes whole (ReplaceAll) or item by
    // item (AppendItem) between OnListWriteBegin and OnListWriteEnd (a long list arrives in
    // several messages; apply it at the end, and only when every part succeeded).
    virtual CHIP_ERROR Write(const ConcreteDataAttributePath& path, AttributeValueDecoder& decoder) {
        (void)path, (void)decoder;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    virtual void OnListWriteBegin(const ConcreteAttributePath& path) { (void)path; }
    virtual void OnListWriteEnd(const ConcreteAttributePath& path, bool writeWasSuccessful) {
        (void)path, (void)writeWasSuccessful;
    }
    // A command the cluster accepts; fields stands on the request's fields structure (or is
    // empty when the request had none). Answer through the handler.
    virtual void InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) {
        (void)fields;
        handler.AddStatus(Status::UnsupportedCommand);
    }
    // Timed work of the cluster (a countdown, say): the engine runs HandleTimers from its
    // own once NextTimerDeadline (milliseconds of the stack's clock) has come.
    virtual uint64_t NextTimerDeadline() const { return UINT64_MAX; }
    virtual void HandleTimers(uint64_t nowMs) { (void)nowMs; }

private:
    friend class InteractionModelEngine;
    EndpointId m_endpoint;
    ClusterId m_cluster;
    ClusterServer* m_next = nullptr;
};

}  // namespace app
}  // namespace chip
