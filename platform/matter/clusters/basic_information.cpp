// The Basic Information cluster server.
#include <matter/clusters/basic_information.h>

#include <stdio.h>
#include <string.h>

#include <matter/core/persistent_storage_delegate.h>
#include <matter/crypto/crypto.h>
#include <matter/im/data_model.h>
#include <matter/im/interaction_model_engine.h>

namespace chip {
namespace DeviceLayer {
namespace {
// Process-wide provider pointer, null until SetDeviceInstanceInfoProvider is called; while it is
// null every provider-backed attribute reads as an empty text or zero.
DeviceInstanceInfoProvider* g_provider = nullptr;
}  // namespace
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider) { g_provider = provider; }
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() { return g_provider; }
}  // namespace DeviceLayer

using namespace app;

namespace {

// Storage keys for Location, kept as 2 bytes with no terminator, and for the generated UniqueID,
// kept as 32 hex characters with no terminator.
constexpr const char* kLocationKey = "g/bi/loc";
constexpr const char* kUniqueIdKey = "g/bi/uid";

// A provider text, empty when there is none or it fails (or does not fit the attribute).
template <typename Getter>
CHIP_ERROR EncodeText(AttributeValueEncoder& encoder, size_t maxLength, Getter get) {
    // 260 bytes hold the longest text used here, 256 characters, plus its terminator.
    char text[260] = {};
    DeviceLayer::DeviceInstanceInfoProvider* p = DeviceLayer::GetDeviceInstanceInfoProvider();
    // room is maxLength + 1, capped at the buffer size: for maxLength 32 the getter gets 33 bytes,
    // and for 256 it gets 257.
    const size_t room = maxLength + 1 < sizeof(text) ? maxLength + 1 : sizeof(text);
    if (p == nullptr || !get(p, text, room).IsSuccess()) text[0] = 0;
    // A terminator is forced at the last byte the getter could write, so a getter that filled all
    // 33 bytes without one still yields 32 characters. strnlen then caps the encoded length at
    // maxLength.
    text[room - 1] = 0;
    return encoder.EncodeString(text, strnlen(text, maxLength));
}

}  // namespace

// Function-local static built on first call; Init and the engine registration both use this one
// object.
BasicInformationServer& BasicInformationServer::Instance() {
    static BasicInformationServer instance;
    return instance;
}

void BasicInformationServer::Init() {
    // Without storage, Location keeps its "XX" default and a new UniqueID is generated on each
    // Init and never kept.
    PersistentStorageDelegate* storage = DataModel::GetStorage();
    if (storage != nullptr) {
        char loc[2];
        uint16_t size = sizeof(loc);
        // Only a stored value of exactly 2 bytes is taken; any other size leaves the default.
        if (storage->SyncGetKeyValue(kLocationKey, loc, size).IsSuccess() && size == 2) {
            m_location[0] = loc[0];
            m_location[1] = loc[1];
        }
        char id[32];
        size = sizeof(id);
        // A stored id of 1 to 32 bytes is copied and terminated; m_uniqueId has 33 bytes, so a
        // 32-byte id still fits its terminator. Returning here skips generation, so the id
        // survives restarts.
        if (storage->SyncGetKeyValue(kUniqueIdKey, id, size).IsSuccess() && size > 0 && size <= 32) {
            memcpy(m_uniqueId, id, size);
            m_uniqueId[size] = 0;
            return;
        }
    }
    // Random and kept: the id must not change for the node's life, nor reveal anything.
    uint8_t random[16];
    // If the random source fails, m_uniqueId keeps what it held (empty on first use) and nothing
    // is stored, so the next Init tries again.
    if (!Crypto::DRBG_get_bytes(random, sizeof(random)).IsSuccess()) return;
    // Each byte becomes two uppercase hex digits at offset 2*i. Each snprintf terminator is
    // overwritten by the next pair, and the last one, at index 32, ends the 32-character string.
    for (size_t i = 0; i < sizeof(random); ++i) snprintf(&m_uniqueId[2 * i], 3, "%02X", random[i]);
    // Stored as 32 bytes without a terminator, the size read back above. A failed store is
    // ignored, and the id then lasts only until the next Init.
    if (storage != nullptr) (void)storage->SyncSetKeyValue(kUniqueIdKey, m_uniqueId, 32);
}

// Attributes not handled here return success without encoding anything and are left to the
// attribute store. A provider failure never fails the read: it yields zero or an empty string.
CHIP_ERROR BasicInformationServer::Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) {
    using P = DeviceLayer::DeviceInstanceInfoProvider;
    DeviceLayer::DeviceInstanceInfoProvider* p = DeviceLayer::GetDeviceInstanceInfoProvider();
    switch (path.mAttributeId) {
        case 0x0000: return encoder.Encode(kDataModelRevision);
        case 0x0001: return EncodeText(encoder, 32, [](P* q, char* b, size_t n) { return q->GetVendorName(b, n); });
        case 0x0002: {
            uint16_t v = 0;
            if (p == nullptr || !p->GetVendorId(v).IsSuccess()) v = 0;
            return encoder.Encode(v);
        }
        case 0x0003: return EncodeText(encoder, 32, [](P* q, char* b, size_t n) { return q->GetProductName(b, n); });
        case 0x0004: {
            uint16_t v = 0;
            if (p == nullptr || !p->GetProductId(v).IsSuccess()) v = 0;
            return encoder.Encode(v);
        }
        // Location is always exactly two characters: the "XX" default, the stored value or the
        // last accepted write.
        case 0x0006: return encoder.EncodeString(m_location, 2);
        case 0x0007: {
            uint16_t v = 0;
            if (p == nullptr || !p->GetHardwareVersion(v).IsSuccess()) v = 0;
            return encoder.Encode(v);
        }
        case 0x0008:
            return EncodeText(encoder, 64, [](P* q, char* b, size_t n) { return q->GetHardwareVersionString(b, n); });
        case 0x0009: {
            uint32_t v = 0;
            if (p == nullptr || !p->GetSoftwareVersion(v).IsSuccess()) v = 0;
            return encoder.Encode(v);
        }
        case 0x000A:
            return EncodeText(encoder, 64, [](P* q, char* b, size_t n) { return q->GetSoftwareVersionString(b, n); });
        case 0x000B: {
            uint16_t year = 0;
            uint8_t month = 0, day = 0;
            char text[9] = {};
            // If the provider cannot give a date, or the date falls outside year 0..9999, month
            // 1..12 or day 1..31, an empty string is sent. Otherwise the date is sent as eight
            // zero-padded digits, year then month then day.
            if (p != nullptr && p->GetManufacturingDate(year, month, day).IsSuccess() && year <= 9999 && month >= 1 &&
                month <= 12 && day >= 1 && day <= 31)
                snprintf(text, sizeof(text), "%04u%02u%02u", year, month, day);
            return encoder.EncodeString(text);
        }
        case 0x000C: return EncodeText(encoder, 32, [](P* q, char* b, size_t n) { return q->GetPartNumber(b, n); });
        case 0x000D: return EncodeText(encoder, 256, [](P* q, char* b, size_t n) { return q->GetProductURL(b, n); });
        case 0x000E: return EncodeText(encoder, 64, [](P* q, char* b, size_t n) { return q->GetProductLabel(b, n); });
        case 0x000F: return EncodeText(encoder, 32, [](P* q, char* b, size_t n) { return q->GetSerialNumber(b, n); });
        case 0x0012: {
            char id[33] = {};
            // A non-empty id from the provider wins, cut to 32 characters. Otherwise the id from
            // Init is sent, which is empty if generation failed.
            if (p != nullptr && p->GetUniqueId(id, sizeof(id)).IsSuccess() && id[0] != 0)
                return encoder.EncodeString(id, strnlen(id, 32));
            return encoder.EncodeString(m_uniqueId);
        }
        case 0x0013:  // CapabilityMinima
            return encoder.EncodeValue([](TLV::TLVWriter& w, TLV::Tag tag) {
                TLV::TLVType outer;
                ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
                // CapabilityMinima is a structure with context tags 0 and 1, each the fixed value
                // 3.
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), static_cast<uint16_t>(3)));  // CASE sessions per fabric
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(1), static_cast<uint16_t>(3)));  // subscriptions per fabric
                return w.EndContainer(outer);
            });
        case 0x0015: return encoder.Encode(kSpecificationVersion);
        case 0x0016: return encoder.Encode(kMaxPathsPerInvoke);
        default: return CHIP_NO_ERROR;  // the attribute store's
    }
}

CHIP_ERROR BasicInformationServer::Write(const ConcreteDataAttributePath& path, AttributeValueDecoder& decoder) {
    // Only Location is writable here; every other id returns NOT_IMPLEMENTED.
    if (path.mAttributeId != 0x0006) return CHIP_ERROR_NOT_IMPLEMENTED;
    char text[3];
    size_t length = 0;
    // The 3-byte buffer holds two characters plus a terminator. A longer string, such as "USA",
    // gives BUFFER_TOO_SMALL; it and a shorter one, such as "U", are both reported as a constraint
    // error.
    const CHIP_ERROR err = decoder.DecodeString(text, sizeof(text), length);
    if (err == CHIP_ERROR_BUFFER_TOO_SMALL || (err.IsSuccess() && length != 2))
        return StatusToError(Status::ConstraintError);
    // Other decode failures, such as a wrong TLV type, are passed up unchanged.
    ReturnErrorOnFailure(err);
    // Writing the current value stores nothing and reports no change.
    if (memcmp(text, m_location, 2) == 0) return CHIP_NO_ERROR;
    PersistentStorageDelegate* storage = DataModel::GetStorage();
    // The value is stored before memory is updated. If storing fails, the error is returned and
    // the old value stays in both places.
    if (storage != nullptr) ReturnErrorOnFailure(storage->SyncSetKeyValue(kLocationKey, text, 2));
    m_location[0] = text[0];
    m_location[1] = text[1];
    // The change is reported on endpoint 0, the endpoint the server is constructed with.
    MatterReportingAttributeChangeCallback(0, kClusterId, 0x0006);
    return CHIP_NO_ERROR;
}

}  // namespace chip

void MatterBasicInformationPluginServerInitCallback() {
    // Init runs before registration, so the first read already sees the loaded Location and
    // UniqueID.
    chip::BasicInformationServer::Instance().Init();
    chip::app::InteractionModelEngine::GetInstance()->RegisterClusterServer(&chip::BasicInformationServer::Instance());
}
