// ATT server of the simulated BLE controller.
#include "sim_ble_att.h"

#include <string.h>

#include <algorithm>

namespace simble {
namespace {

// ATT opcodes. Each request's response is the next value, and Write Command is Write Request with
// the 0x40 command bit set.
enum : uint8_t {
    kErrorRsp = 0x01,
    kMtuReq = 0x02,
    kMtuRsp = 0x03,
    kFindInfoReq = 0x04,
    kFindInfoRsp = 0x05,
    kFindByTypeReq = 0x06,
    kFindByTypeRsp = 0x07,
    kReadByTypeReq = 0x08,
    kReadByTypeRsp = 0x09,
    kReadReq = 0x0A,
    kReadRsp = 0x0B,
    kReadBlobReq = 0x0C,
    kReadBlobRsp = 0x0D,
    kReadByGroupReq = 0x10,
    kReadByGroupRsp = 0x11,
    kWriteReq = 0x12,
    kWriteRsp = 0x13,
    kPrepareReq = 0x16,
    kPrepareRsp = 0x17,
    kExecuteReq = 0x18,
    kExecuteRsp = 0x19,
    kNotify = 0x1B,
    kIndicate = 0x1D,
    kConfirm = 0x1E,
    kWriteCmd = 0x52,
};

// Limits of the prepared-write queue: at most 16 parts and 1024 data octets across them, counted
// until Execute Write empties the queue.
constexpr size_t kMaxPrepared = 16;
constexpr size_t kMaxPreparedBytes = 1024;

// ATT fields are little-endian: the bytes 0x34 0x12 read as 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Only a 16-bit or 128-bit UUID is accepted; any other length makes the request an invalid PDU.
bool read_uuid(const uint8_t* p, size_t n, Uuid* u) {
    if (n != 2 && n != 16) return false;
    u->size = static_cast<uint8_t>(n);
    memcpy(u->bytes, p, n);
    return true;
}

// The 0x40 bit marks a command, which is never answered.
bool is_command(uint8_t op) { return (op & 0x40) != 0; }

}  // namespace

// An Error Response holds its opcode, the opcode of the failed request, the handle concerned (0
// when none applies) and the error code.
void AttServer::error(uint8_t op, uint16_t handle, uint8_t code) {
    std::vector<uint8_t> pdu{kErrorRsp, op};
    put16(pdu, handle);
    pdu.push_back(code);
    send(pdu);
}

// CCCD values are kept per characteristic value handle. One never written reads as 0: no
// notifications and no indications.
uint16_t AttServer::cccd(uint16_t value_handle) const {
    auto it = cccds_.find(value_handle);
    return it == cccds_.end() ? 0 : it->second;
}

// Permission is checked before encryption, so an unreadable attribute reports read-not-permitted
// even on an unencrypted link.
uint8_t AttServer::check_read(const Attribute& a) const {
    if ((a.properties & kPropRead) == 0) return kAttReadNotPermitted;
    if (a.encryption_required && !encrypted_) return kAttInsufficientEncryption;
    return 0;
}

// A Write Command needs the write-without-response property; a Write Request or a Prepare Write
// needs the write property.
uint8_t AttServer::check_write(const Attribute& a, bool command) const {
    uint8_t allowed = command ? kPropWriteNoResponse : kPropWrite;
    if ((a.properties & allowed) == 0) return kAttWriteNotPermitted;
    if (a.encryption_required && !encrypted_) return kAttInsufficientEncryption;
    return 0;
}

// A CCCD's value is not its stored bytes but the state in cccds_ for the value handle it belongs
// to, as two little-endian octets.
std::vector<uint8_t> AttServer::value_of(const Attribute& a) const {
    if (a.type.is16(kUuidCccd)) {
        uint16_t v = cccd(table_.value_of_cccd(a.handle));
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    }
    return a.value;
}

void AttServer::receive(const uint8_t* pdu, size_t n) {
    if (n == 0) return;
    uint8_t op = pdu[0];
    // A confirmation counts only as a bare opcode; with extra bytes it is dropped.
    if (op == kConfirm) {
        if (n == 1) confirmation();
        return;
    }
    if (is_command(op)) {
        if (op == kWriteCmd) write(op, pdu + 1, n - 1);
        return;  // other commands (signed writes) are not served and never answered
    }
    // A central must wait for each answer; a request on top of an open one is dropped.
    if (pending_.op != 0 || !executing_.empty()) return;
    // A request longer than the MTU is answered with invalid PDU and handle 0, and no handler
    // runs.
    if (n > mtu_) return error(op, 0, kAttInvalidPdu);
    const uint8_t* p = pdu + 1;
    size_t len = n - 1;
    switch (op) {
        case kMtuReq: return exchange_mtu(p, len);
        case kFindInfoReq: return find_information(p, len);
        case kFindByTypeReq: return find_by_type_value(p, len);
        case kReadByTypeReq: return read_by_type(p, len);
        case kReadReq:
        case kReadBlobReq: return read(op, p, len);
        case kReadByGroupReq: return read_by_group_type(p, len);
        case kWriteReq: return write(op, p, len);
        case kPrepareReq: return prepare_write(p, len);
        case kExecuteReq: return execute_write(p, len);
        default: return error(op, 0, kAttRequestNotSupported);
    }
}

void AttServer::exchange_mtu(const uint8_t* p, size_t n) {
    if (n != 2) return error(kMtuReq, 0, kAttInvalidPdu);
    // A client MTU below the default is raised to it. The response carries the server's MTU and
    // goes out before mtu_ changes; after that, every PDU uses the smaller of the two.
    uint16_t client = std::max<uint16_t>(get16(p), kAttDefaultMtu);
    std::vector<uint8_t> rsp{kMtuRsp};
    put16(rsp, kAttServerMtu);
    send(rsp);
    mtu_ = std::min(client, kAttServerMtu);
    if (hooks_.mtu_exchanged) hooks_.mtu_exchanged(mtu_);
}

// Find Information lists handle and type pairs, all with one UUID size. The list ends at the first
// attribute of the other size, or at the MTU. With MTU 23 and 16-bit types, 5 entries fit (2 + 5 x
// 4 = 22).
void AttServer::find_information(const uint8_t* p, size_t n) {
    if (n != 4) return error(kFindInfoReq, 0, kAttInvalidPdu);
    uint16_t start = get16(p), end = get16(p + 2);
    if (start == 0 || start > end) return error(kFindInfoReq, start, kAttInvalidHandle);
    std::vector<uint8_t> rsp{kFindInfoRsp, 0};
    uint8_t size = 0;
    for (const Attribute& a : table_.all()) {
        if (a.handle < start || a.handle > end) continue;
        if (size == 0) size = a.type.size;
        if (a.type.size != size || rsp.size() + 2 + size > mtu_) break;
        put16(rsp, a.handle);
        rsp.insert(rsp.end(), a.type.bytes, a.type.bytes + size);
    }
    // size stays 0 only when no attribute lies in the range.
    if (size == 0) return error(kFindInfoReq, start, kAttAttributeNotFound);
    // Format 1 marks 16-bit UUIDs; format 2 marks 128-bit UUIDs.
    rsp[1] = size == 2 ? 1 : 2;
    send(rsp);
}

// The type is always a 16-bit UUID, and the stored value is compared with the request's remaining
// octets. Each hit is a pair: for a primary service, its handle and the service's last handle;
// otherwise, the handle twice.
void AttServer::find_by_type_value(const uint8_t* p, size_t n) {
    if (n < 6) return error(kFindByTypeReq, 0, kAttInvalidPdu);
    uint16_t start = get16(p), end = get16(p + 2);
    if (start == 0 || start > end) return error(kFindByTypeReq, start, kAttInvalidHandle);
    Uuid type = Uuid::u16(get16(p + 4));
    std::vector<uint8_t> rsp{kFindByTypeRsp};
    for (const Attribute& a : table_.all()) {
        if (a.handle < start || a.handle > end || !(a.type == type)) continue;
        if ((a.config & kConfigHostValue) != 0) continue;  // values in the host are not compared
        std::vector<uint8_t> v = value_of(a);
        if (v.size() != n - 6 || memcmp(v.data(), p + 6, v.size()) != 0) continue;
        // Each pair takes 4 octets, so with MTU 23, 5 pairs fit after the opcode.
        if (rsp.size() + 4 > mtu_) break;
        put16(rsp, a.handle);
        put16(rsp, a.type.is16(kUuidPrimaryService) ? table_.service_end(a.handle) : a.handle);
    }
    if (rsp.size() == 1) return error(kFindByTypeReq, start, kAttAttributeNotFound);
    send(rsp);
}

// The first matching attribute fixes the entry length. The list stops at the first entry of
// another length, at one that is refused or host-owned, or at the MTU.
void AttServer::read_by_type(const uint8_t* p, size_t n) {
    Uuid type;
    if (n < 4 || !read_uuid(p + 4, n - 4, &type)) return error(kReadByTypeReq, 0, kAttInvalidPdu);
    uint16_t start = get16(p), end = get16(p + 2);
    if (start == 0 || start > end) return error(kReadByTypeReq, start, kAttInvalidHandle);
    std::vector<uint8_t> rsp{kReadByTypeRsp, 0};
    size_t entry = 0;
    for (const Attribute& a : table_.all()) {
        if (a.handle < start || a.handle > end || !(a.type == type)) continue;
        uint8_t refused = check_read(a);
        bool host = (a.config & kConfigHostValue) != 0 && !a.type.is16(kUuidCccd);
        // Only a first match can be refused with an error or deferred to the host. A deferred read
        // is answered through read_response with that single entry.
        if (entry == 0) {
            if (refused != 0) return error(kReadByTypeReq, a.handle, refused);
            if (host) {
                pending_ = {kReadByTypeReq, a.handle, 0};
                hooks_.read(a.handle, 0);
                return;
            }
        } else if (refused != 0 || host) {
            break;
        }
        std::vector<uint8_t> v = value_of(a);
        // The length octet holds 2 + vlen, so a value is cut to 253 octets, and to MTU - 4 so that
        // one entry fits after the opcode and length. With MTU 23, a value is cut to 19 octets and
        // one entry of 21 fills the PDU.
        size_t vlen = std::min<size_t>({v.size(), static_cast<size_t>(mtu_ - 4), 253});
        if (entry == 0) entry = 2 + vlen;
        if (2 + vlen != entry || rsp.size() + entry > mtu_) break;
        put16(rsp, a.handle);
        rsp.insert(rsp.end(), v.begin(), v.begin() + static_cast<long>(vlen));
    }
    if (entry == 0) return error(kReadByTypeReq, start, kAttAttributeNotFound);
    rsp[1] = static_cast<uint8_t>(entry);
    send(rsp);
}

void AttServer::read(uint8_t op, const uint8_t* p, size_t n) {
    // A Read Request carries only the handle; a Read Blob Request carries the handle and an
    // offset.
    if (n != (op == kReadReq ? 2u : 4u)) return error(op, 0, kAttInvalidPdu);
    uint16_t handle = get16(p);
    uint16_t offset = op == kReadBlobReq ? get16(p + 2) : 0;
    const Attribute* a = table_.find(handle);
    if (a == nullptr) return error(op, handle, kAttInvalidHandle);
    if (uint8_t refused = check_read(*a)) return error(op, handle, refused);
    // A host-owned value other than a CCCD is fetched through the read hook, with the offset. The
    // answer comes later through read_response or error_response.
    if ((a->config & kConfigHostValue) != 0 && !a->type.is16(kUuidCccd)) {
        pending_ = {op, handle, offset};
        hooks_.read(handle, offset);
        return;
    }
    std::vector<uint8_t> v = value_of(*a);
    // An offset equal to the length answers with no data; an offset past it is an error. With a
    // 30-octet value and MTU 23, a read returns octets 0..21 and a blob read at 22 returns the
    // last 8.
    if (offset > v.size()) return error(op, handle, kAttInvalidOffset);
    std::vector<uint8_t> rsp{op == kReadReq ? kReadRsp : kReadBlobRsp};
    size_t take = std::min<size_t>(v.size() - offset, mtu_ - 1u);
    rsp.insert(rsp.end(), v.begin() + offset, v.begin() + static_cast<long>(offset + take));
    send(rsp);
}

// Only primary service groups are served. Each entry holds the service handle, its last handle and
// the service UUID from the stored value, so services with 16-bit and 128-bit UUIDs go in separate
// responses.
void AttServer::read_by_group_type(const uint8_t* p, size_t n) {
    Uuid type;
    if (n < 4 || !read_uuid(p + 4, n - 4, &type)) return error(kReadByGroupReq, 0, kAttInvalidPdu);
    uint16_t start = get16(p), end = get16(p + 2);
    if (start == 0 || start > end) return error(kReadByGroupReq, start, kAttInvalidHandle);
    if (!(type == Uuid::u16(kUuidPrimaryService))) return error(kReadByGroupReq, start, kAttUnsupportedGroupType);
    std::vector<uint8_t> rsp{kReadByGroupRsp, 0};
    size_t entry = 0;
    for (const Attribute& a : table_.all()) {
        if (a.handle < start || a.handle > end || !(a.type == type)) continue;
        size_t e = 4 + a.value.size();
        if (entry == 0) entry = e;
        if (e != entry || rsp.size() + e > mtu_) break;
        put16(rsp, a.handle);
        put16(rsp, table_.service_end(a.handle));
        rsp.insert(rsp.end(), a.value.begin(), a.value.end());
    }
    if (entry == 0) return error(kReadByGroupReq, start, kAttAttributeNotFound);
    rsp[1] = static_cast<uint8_t>(entry);
    send(rsp);
}

// Accepts only two octets whose bits the characteristic allows: 1 with the notify property, 2 with
// indicate, none if the value handle is missing. Example: writing 0x0003 to a notify-only
// characteristic is improperly configured. A failing command is dropped silently, and false tells
// write to stop.
bool AttServer::write_cccd(const Attribute& a, const uint8_t* data, size_t length, bool command) {
    uint16_t value_handle = table_.value_of_cccd(a.handle);
    const Attribute* value = table_.find(value_handle);
    uint16_t v = length == 2 ? get16(data) : 0;
    uint16_t allowed = value == nullptr ? 0
                                        : static_cast<uint16_t>(((value->properties & kPropNotify) ? 1 : 0) |
                                                                ((value->properties & kPropIndicate) ? 2 : 0));
    if (length != 2 || (v & ~allowed) != 0) {
        if (!command) error(kWriteReq, a.handle, length != 2 ? kAttInvalidValueLength : kAttCccdImproperlyConfigured);
        return false;
    }
    cccds_[value_handle] = v;
    return true;
}

void AttServer::write(uint8_t op, const uint8_t* p, size_t n) {
    bool command = op == kWriteCmd;
    if (n < 2) {
        if (!command) error(op, 0, kAttInvalidPdu);
        return;
    }
    uint16_t handle = get16(p);
    const uint8_t* data = p + 2;
    size_t length = n - 2;
    Attribute* a = table_.find(handle);
    // Refusals are checked in order: unknown handle, then permission or encryption, then a length
    // above kMaxAttributeValue.
    uint8_t refused = a == nullptr ? uint8_t{kAttInvalidHandle} : check_write(*a, command);
    if (refused == 0 && length > kMaxAttributeValue) refused = kAttInvalidValueLength;
    if (refused != 0) {
        if (!command) error(op, handle, refused);
        return;
    }
    // write_cccd stores a CCCD's state, and the CCCD's own value bytes are never overwritten
    // below.
    if (a->type.is16(kUuidCccd) && !write_cccd(*a, data, length, command)) return;
    // A host-owned value goes to the write hook. Only a request waits for write_response, through
    // pending_. The last argument tells the host whether a response is expected.
    if ((a->config & kConfigHostValue) != 0) {
        if (!command) pending_ = {op, handle, 0};
        hooks_.write(handle, data, length, !command);
        return;
    }
    if (!a->type.is16(kUuidCccd)) a->value.assign(data, data + length);
    if (!command) send({kWriteRsp});
}

// Permission is checked for each part as for a Write Request; lengths and offsets wait until
// Execute Write. The response echoes the handle, offset and data.
void AttServer::prepare_write(const uint8_t* p, size_t n) {
    if (n < 4) return error(kPrepareReq, 0, kAttInvalidPdu);
    uint16_t handle = get16(p), offset = get16(p + 2);
    const Attribute* a = table_.find(handle);
    uint8_t refused = a == nullptr ? uint8_t{kAttInvalidHandle} : check_write(*a, false);
    if (refused != 0) return error(kPrepareReq, handle, refused);
    if (prepared_.size() >= kMaxPrepared || prepared_bytes_ + (n - 4) > kMaxPreparedBytes)
        return error(kPrepareReq, handle, kAttPrepareQueueFull);
    prepared_.push_back({handle, offset, std::vector<uint8_t>(p + 4, p + n)});
    prepared_bytes_ += n - 4;
    std::vector<uint8_t> rsp{kPrepareRsp};
    rsp.insert(rsp.end(), p, p + n);
    send(rsp);
}

void AttServer::execute_write(const uint8_t* p, size_t n) {
    // Flags must be 0 (cancel) or 1 (write). The queue is emptied first, so after a cancel, an
    // error or a success it is empty again.
    if (n != 1 || p[0] > 1) return error(kExecuteReq, 0, kAttInvalidPdu);
    std::vector<Prepared> queue;
    queue.swap(prepared_);
    prepared_bytes_ = 0;
    if (p[0] == 0 || queue.empty()) return send({kExecuteRsp});
    // One value per handle, its parts in order and without gaps (the host takes whole values).
    std::vector<Prepared> values;
    // Parts are merged per handle, in the order the handles first appear, and each offset must
    // equal the octets gathered so far. Example: parts at 0 (10 octets) and at 10 (5 octets) give
    // a 15-octet value. A part at 12 after the first fails with invalid offset, and nothing is
    // written.
    for (const Prepared& part : queue) {
        auto it = std::find_if(values.begin(), values.end(), [&](const Prepared& v) { return v.handle == part.handle; });
        if (it == values.end()) {
            values.push_back({part.handle, 0, {}});
            it = values.end() - 1;
        }
        if (part.offset != it->data.size()) return error(kExecuteReq, part.handle, kAttInvalidOffset);
        it->data.insert(it->data.end(), part.data.begin(), part.data.end());
        if (it->data.size() > kMaxAttributeValue) return error(kExecuteReq, part.handle, kAttInvalidValueLength);
    }
    // A CCCD cannot be set this way. Every value is checked before any is written.
    for (const Prepared& v : values) {
        const Attribute* a = table_.find(v.handle);
        if (a->type.is16(kUuidCccd)) return error(kExecuteReq, v.handle, kAttWriteNotPermitted);
    }
    executing_ = std::move(values);
    next_executed_write();
}

// Local values are written at once. At a host-owned value the loop stops, and write_response
// resumes it once the host answers. The Execute Response goes out after every value is written.
void AttServer::next_executed_write() {
    while (!executing_.empty()) {
        Prepared& v = executing_.front();
        Attribute* a = table_.find(v.handle);
        if ((a->config & kConfigHostValue) != 0) {
            pending_ = {kExecuteReq, v.handle, 0};
            hooks_.write(v.handle, v.data.data(), v.data.size(), true);
            return;
        }
        a->value = v.data;
        executing_.erase(executing_.begin());
    }
    send({kExecuteRsp});
}

// Matches only a pending read of the same handle; anything else returns false and changes nothing.
bool AttServer::read_response(uint16_t handle, const uint8_t* data, size_t length) {
    uint8_t op = pending_.op;
    if ((op != kReadReq && op != kReadBlobReq && op != kReadByTypeReq) || pending_.handle != handle) return false;
    pending_ = {};
    if (op == kReadByTypeReq) {
        // The same caps as in read_by_type: 253 octets and MTU - 4.
        size_t vlen = std::min<size_t>({length, static_cast<size_t>(mtu_ - 4), 253});
        std::vector<uint8_t> rsp{kReadByTypeRsp, static_cast<uint8_t>(2 + vlen)};
        put16(rsp, handle);
        rsp.insert(rsp.end(), data, data + vlen);
        send(rsp);
        return true;
    }
    std::vector<uint8_t> rsp{op == kReadReq ? kReadRsp : kReadBlobRsp};
    // The host's data is cut to MTU - 1 octets.
    rsp.insert(rsp.end(), data, data + std::min<size_t>(length, mtu_ - 1u));
    send(rsp);
    return true;
}

// A host answer ends either a Write Request, with a Write Response, or the current value of an
// Execute Write, which then moves on to the next value.
bool AttServer::write_response(uint16_t handle) {
    if (pending_.handle != handle) return false;
    if (pending_.op == kWriteReq) {
        pending_ = {};
        send({kWriteRsp});
        return true;
    }
    if (pending_.op == kExecuteReq && !executing_.empty()) {
        pending_ = {};
        executing_.erase(executing_.begin());
        next_executed_write();
        return true;
    }
    return false;
}

// Code 0 is no error and is refused. Failing a pending request abandons the rest of an Execute
// Write and sends the error with the original opcode.
bool AttServer::error_response(uint16_t handle, uint8_t code) {
    if (pending_.op == 0 || pending_.handle != handle || code == 0) return false;
    uint8_t op = pending_.op;
    pending_ = {};
    executing_.clear();
    error(op, handle, code);
    return true;
}

// Sent only when the client enabled notifications (bit 1) for this handle. The opcode and handle
// take 3 octets, so MTU 23 allows 20 octets of data.
AttSend AttServer::notify(uint16_t handle, const uint8_t* data, size_t length) {
    if (table_.find(handle) == nullptr) return AttSend::NoSuchHandle;
    if ((cccd(handle) & 1) == 0) return AttSend::NotSubscribed;
    if (length > mtu_ - 3u) return AttSend::TooLong;
    std::vector<uint8_t> pdu{kNotify};
    put16(pdu, handle);
    pdu.insert(pdu.end(), data, data + length);
    send(pdu);
    return AttSend::Sent;
}

AttSend AttServer::indicate(uint16_t handle, const uint8_t* data, size_t length) {
    if (table_.find(handle) == nullptr) return AttSend::NoSuchHandle;
    if ((cccd(handle) & 2) == 0) return AttSend::NotSubscribed;
    if (length > mtu_ - 3u) return AttSend::TooLong;
    // One indication at a time: indicating_ holds its handle until the client confirms.
    if (indicating_ != 0) return AttSend::Busy;
    std::vector<uint8_t> pdu{kIndicate};
    put16(pdu, handle);
    pdu.insert(pdu.end(), data, data + length);
    indicating_ = handle;
    send(pdu);
    return AttSend::Sent;
}

void AttServer::confirmation() {
    if (indicating_ == 0) return;  // a confirmation of nothing confirms nothing
    uint16_t handle = indicating_;
    indicating_ = 0;
    // indicating_ is cleared before the hook runs, so the hook may send the next indication.
    if (hooks_.indication_confirmed) hooks_.indication_confirmed(handle);
}

}  // namespace simble
