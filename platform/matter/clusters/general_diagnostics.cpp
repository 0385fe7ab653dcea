// The General Diagnostics cluster server.
#include <matter/clusters/general_diagnostics.h>

#include <string.h>

#include <matter/im/interaction_model_engine.h>

namespace chip {
namespace DeviceLayer {
namespace {
// Null until SetDiagnosticDataProvider stores a pointer. Read fetches it again on each call and
// treats null as having no data.
DiagnosticDataProvider* g_provider = nullptr;
}  // namespace
void SetDiagnosticDataProvider(DiagnosticDataProvider* provider) { g_provider = provider; }
DiagnosticDataProvider* GetDiagnosticDataProvider() { return g_provider; }
}  // namespace DeviceLayer

using namespace app;
using DeviceLayer::NetworkInterface;

namespace {

// Writes one NetworkInterface as a TLV structure under the given tag. The fields are the name (0),
// the operational flag (1), two nulls (2, 3), the hardware address (4), an always-empty array (5),
// the IPv6 addresses (6) and the interface type narrowed to one byte (7). The first writer failure
// stops the write and is returned.
CHIP_ERROR PutInterface(TLV::TLVWriter& w, TLV::Tag tag, const NetworkInterface& n) {
    TLV::TLVType outer, list;
    ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
    // The name runs up to its first NUL or kMaxNameLength bytes, whichever comes first. A name
    // that fills the buffer with no terminator is still bounded.
    ReturnErrorOnFailure(w.PutString(TLV::ContextTag(0), n.name, static_cast<uint32_t>(strnlen(n.name, NetworkInterface::kMaxNameLength))));
    ReturnErrorOnFailure(w.PutBoolean(TLV::ContextTag(1), n.isOperational));
    ReturnErrorOnFailure(w.PutNull(TLV::ContextTag(2)));  // off-premise services: unknown
    ReturnErrorOnFailure(w.PutNull(TLV::ContextTag(3)));
    // A length beyond the buffer writes an empty byte string instead of reading past
    // hardwareAddress. For example, with a maximum of 8, a claimed length of 9 encodes zero bytes.
    const uint8_t hw = n.hardwareAddressLength <= NetworkInterface::kMaxHardwareAddressLength ? n.hardwareAddressLength : 0;
    ReturnErrorOnFailure(w.PutBytes(TLV::ContextTag(4), n.hardwareAddress, hw));
    ReturnErrorOnFailure(w.StartContainer(TLV::ContextTag(5), TLV::kTLVType_Array, list));
    ReturnErrorOnFailure(w.EndContainer(list));
    ReturnErrorOnFailure(w.StartContainer(TLV::ContextTag(6), TLV::kTLVType_Array, list));
    // The address list has the same guard: an over-large count yields an empty list. Otherwise
    // each address is written as 16 raw bytes.
    const uint8_t count = n.ipv6AddressCount <= NetworkInterface::kMaxIPv6Addresses ? n.ipv6AddressCount : 0;
    for (uint8_t i = 0; i < count; ++i) ReturnErrorOnFailure(w.PutBytes(TLV::AnonymousTag(), n.ipv6Addresses[i], 16));
    ReturnErrorOnFailure(w.EndContainer(list));
    ReturnErrorOnFailure(w.Put(TLV::ContextTag(7), static_cast<uint8_t>(n.type)));
    return w.EndContainer(outer);
}

}  // namespace

GeneralDiagnosticsServer& GeneralDiagnosticsServer::Instance() {
    static GeneralDiagnosticsServer instance;
    return instance;
}

CHIP_ERROR GeneralDiagnosticsServer::Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) {
    DeviceLayer::DiagnosticDataProvider* p = DeviceLayer::GetDiagnosticDataProvider();
    switch (path.mAttributeId) {
        case 0x0000: {  // NetworkInterfaces
            // Static so the list lambdas below can name it without a capture, and so it stays off
            // the stack. Each read of this attribute refills it.
            static NetworkInterface interfaces[DeviceLayer::DiagnosticDataProvider::kMaxNetworkInterfaces];
            size_t count = 0;
            // A missing provider and a failed query both encode an empty list rather than an
            // error.
            if (p == nullptr || !p->GetNetworkInterfaces(interfaces, DeviceLayer::DiagnosticDataProvider::kMaxNetworkInterfaces, count).IsSuccess())
                count = 0;
            // Clamps a count the provider reports beyond the array, so the loop never indexes past
            // interfaces.
            if (count > DeviceLayer::DiagnosticDataProvider::kMaxNetworkInterfaces)
                count = DeviceLayer::DiagnosticDataProvider::kMaxNetworkInterfaces;
            return encoder.EncodeList([count](AttributeValueEncoder::ListEncoder& list) {
                for (size_t i = 0; i < count; ++i)
                    ReturnErrorOnFailure(list.Encode(
                        [i](TLV::TLVWriter& w, TLV::Tag tag) { return PutInterface(w, tag, interfaces[i]); }));
                return CHIP_NO_ERROR;
            });
        }
        case 0x0001: {
            // With no provider set, the read fails. Errors from the provider are passed back
            // unchanged.
            if (p == nullptr) return StatusToError(Status::Failure);
            uint16_t count = 0;
            ReturnErrorOnFailure(p->GetRebootCount(count));
            return encoder.Encode(count);
        }
        case 0x0002: {
            if (p == nullptr) return StatusToError(Status::Failure);
            uint64_t up = 0;
            ReturnErrorOnFailure(p->GetUpTime(up));
            return encoder.Encode(up);
        }
        case 0x0008: return encoder.EncodeBool(false);  // no test event triggers
        // Any other attribute id returns success without encoding a value.
        default: return CHIP_NO_ERROR;
    }
}

void GeneralDiagnosticsServer::InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) {
    switch (handler.GetPath().mCommandId) {
        // Field 0 must be a byte string and field 1 an unsigned integer. A bad container,
        // malformed TLV or missing field gives InvalidCommand, while a well-formed request always
        // gets ConstraintError. When a tag is repeated, its last occurrence decides the flag.
        case 0x00: {  // TestEventTrigger: no enable key is set, so no key matches
            TLV::TLVType outer;
            bool haveKey = false, haveTrigger = false;
            CHIP_ERROR err = fields.EnterContainer(outer);
            while (err.IsSuccess() && (err = fields.Next()).IsSuccess()) {
                if (fields.GetTag() == TLV::ContextTag(0)) haveKey = fields.GetType() == TLV::kTLVType_ByteString;
                if (fields.GetTag() == TLV::ContextTag(1)) haveTrigger = fields.GetType() == TLV::kTLVType_UnsignedInteger;
            }
            if (err != CHIP_ERROR_END_OF_TLV || !haveKey || !haveTrigger) return handler.AddStatus(Status::InvalidCommand);
            return handler.AddStatus(Status::ConstraintError);
        }
        case 0x01: {  // TimeSnapshot: the node's clock; no real time here
            const uint64_t now = InteractionModelEngine::GetInstance()->Now();
            // Replies with response command 0x02: field 0 carries the engine's Now() value and
            // field 1 is null. If the response cannot be added, a Failure status is sent instead.
            const CHIP_ERROR err = handler.AddResponse(0x02, [now](TLV::TLVWriter& w) {
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), now));
                return w.PutNull(TLV::ContextTag(1));
            });
            if (!err.IsSuccess()) handler.AddStatus(Status::Failure);
            return;
        }
        default: handler.AddStatus(Status::UnsupportedCommand); return;
    }
}

}  // namespace chip

// Reads and commands for this cluster reach the singleton server only after it is registered with
// the interaction model engine here.
void MatterGeneralDiagnosticsPluginServerInitCallback() {
    chip::app::InteractionModelEngine::GetInstance()->RegisterClusterServer(&chip::GeneralDiagnosticsServer::Instance());
}
