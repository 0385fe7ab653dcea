// Multicast DNS responder for the node's DNS-SD records (see the header).
#include "dnssd.h"

#include <stdio.h>
#include <string.h>

namespace chip {
namespace Dnssd {

namespace {

// kTypeANY is a question type only. OnMessage accepts it alongside the types this responder
// writes.
constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeAAAA = 28, kTypeSRV = 33, kTypeANY = 255;
// The same top bit of the class field means cache-flush in a record this responder writes, and a
// request for a unicast reply in a question it reads.
constexpr uint16_t kClassIN = 1, kCacheFlush = 0x8000, kUnicastResponse = 0x8000;
// kMaxName bounds both the names read from questions and the service names built with snprintf.
constexpr size_t kMaxName = 128;
constexpr size_t kMaxQuestions = 16;

// Prints the value as two 32-bit halves so that each half fits an unsigned long even where that
// type is 32 bits. The result is always 16 upper-case hex digits plus a terminator, so out needs
// 17 bytes. For example, 0x0102030405060708 becomes "0102030405060708".
void Hex64(uint64_t value, char out[17]) {
    snprintf(out, 17, "%08lX%08lX", (unsigned long)(value >> 32), (unsigned long)(value & 0xFFFFFFFFu));
}

// Appends to a bounded buffer; any overflow marks the whole message failed.
struct Writer {
    uint8_t* out;
    size_t size;
    size_t used = 0;
    bool ok = true;

    void Bytes(const void* data, size_t length) {
        // Comparing against size - used instead of used + length avoids overflow, because used
        // never exceeds size. Once ok is false, every later write is dropped, so a failed message
        // is never partly written past the point of failure.
        if (!ok || length > size - used) {
            ok = false;
            return;
        }
        memcpy(out + used, data, length);
        used += length;
    }
    void U8(uint8_t v) { Bytes(&v, 1); }
    void U16(uint16_t v) {
        uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        Bytes(b, 2);
    }
    void U32(uint32_t v) {
        uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        Bytes(b, 4);
    }
    // A dotted name as labels (no compression).
    void Name(const char* dotted) {
        const char* label = dotted;
        while (*label != '\0') {
            const char* dot = strchr(label, '.');
            size_t length = dot != nullptr ? size_t(dot - label) : strlen(label);
            // A zero-length label comes from a leading dot or from two dots in a row. A label
            // longer than 63 cannot fit a DNS length byte with the top two bits clear. Either case
            // fails the whole message. An empty string writes only the terminating zero byte.
            if (length == 0 || length > 63) {
                ok = false;
                return;
            }
            U8(uint8_t(length));
            Bytes(label, length);
            label += length;
            if (*label == '.') label++;
        }
        U8(0);
    }
    // Record header; returns the offset of the length field to patch.
    size_t Record(const char* name, uint16_t type, bool unique, uint32_t ttl) {
        Name(name);
        U16(type);
        U16(uint16_t(kClassIN | (unique ? kCacheFlush : 0)));
        U32(ttl);
        size_t at = used;
        U16(0);
        return at;
    }
    void Patch(size_t at) {
        if (!ok) return;
        // The rdlength counts everything written after its own 2 bytes. For example, an AAAA
        // record patched after 16 address bytes gets 16. Patch is skipped after an overflow,
        // because used may then no longer lie past at.
        size_t length = used - at - 2;
        out[at] = uint8_t(length >> 8);
        out[at + 1] = uint8_t(length);
    }
};

// PTR records are written without cache-flush (unique is false), since other hosts may answer the
// same service name.
void Ptr(Writer& w, const char* name, const char* target, uint16_t& count) {
    size_t at = w.Record(name, kTypePTR, false, kTtlSeconds);
    w.Name(target);
    w.Patch(at);
    count++;
}

void Srv(Writer& w, const char* name, const char* host, uint16_t port, uint16_t& count) {
    size_t at = w.Record(name, kTypeSRV, true, kTtlSeconds);
    // The two zero fields are the SRV priority and weight, followed by the port and the target
    // host name.
    w.U16(0);
    w.U16(0);
    w.U16(port);
    w.Name(host);
    w.Patch(at);
    count++;
}

// Each TXT entry is written as a length byte followed by its text, with no separator and no
// terminator.
void Txt(Writer& w, const char* name, const char* const* entries, size_t n, uint16_t& count) {
    size_t at = w.Record(name, kTypeTXT, true, kTtlSeconds);
    for (size_t i = 0; i < n; i++) {
        size_t length = strlen(entries[i]);
        w.U8(uint8_t(length));
        w.Bytes(entries[i], length);
    }
    w.Patch(at);
    count++;
}

// Folds only ASCII A to Z. It returns true only when both strings end at the same place, so a
// prefix never matches.
bool EqualsIgnoreCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        char x = (*a >= 'A' && *a <= 'Z') ? char(*a + 32) : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? char(*b + 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

}  // namespace

// The output is always NUL-terminated on success. The 128-step cap bounds the work even for a
// message full of short labels.
bool ReadName(const uint8_t* message, size_t length, size_t offset, char* out, size_t outSize, size_t& next) {
    size_t used = 0;
    bool jumped = false;
    // Each pointer must go backwards, so a loop of pointers ends.
    size_t limit = offset;
    for (size_t steps = 0; steps < 128; steps++) {
        if (offset >= length) return false;
        uint8_t label = message[offset];
        if (label == 0) {
            // next is fixed at the first pointer or at the terminating byte. After a jump, the
            // question continues after the 2-byte pointer, not after the pointed-to name.
            if (!jumped) next = offset + 1;
            if (used == 0) {
                if (outSize == 0) return false;
                out[0] = '\0';
            } else {
                // At this point used is at least 2, so the trailing dot of the last label is
                // replaced with the terminator.
                out[used - 1] = '\0';  // the last dot
            }
            return true;
        }
        if ((label & 0xC0) == 0xC0) {
            if (offset + 1 >= length) return false;
            // A pointer is the low 6 bits of this byte and the whole next byte, a 14-bit offset
            // into the message.
            size_t target = size_t((label & 0x3F) << 8) | message[offset + 1];
            // The target must be below the previous limit, which at first is the name's own start.
            // For example, a pointer at offset 12 to offset 12 is rejected, and so is any forward
            // pointer. Offsets therefore strictly decrease and cannot loop.
            if (target >= limit) return false;
            if (!jumped) next = offset + 2;
            jumped = true;
            limit = target;
            offset = target;
            continue;
        }
        // Labels with only one of the top two bits set are neither lengths nor pointers, so they
        // are refused.
        if ((label & 0xC0) != 0) return false;
        // The check keeps room for the label, its dot and the final terminator, which later
        // overwrites the last dot.
        if (offset + 1 + label > length || used + label + 1 >= outSize) return false;
        for (size_t i = 0; i < label; i++) {
            char c = char(message[offset + 1 + i]);
            out[used++] = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        }
        out[used++] = '.';
        offset += 1 + label;
    }
    return false;
}

// The 8 bytes are read big-endian, so byte 0 gives the first two hex digits. For example,
// {1,2,...,8} becomes the host name "0102030405060708".
void Advertiser::Init(MdnsTransport* transport, const uint8_t hostId[8], const uint8_t instanceRandom[8]) {
    m_transport = transport;
    uint64_t host = 0, instance = 0;
    for (size_t i = 0; i < 8; i++) {
        host = (host << 8) | hostId[i];
        instance = (instance << 8) | instanceRandom[i];
    }
    Hex64(host, m_host);
    Hex64(instance, m_instance);
    m_commissionable = false;
    m_operationalCount = 0;
}

void Advertiser::SetCommissionable(const CommissionableNodeParams& params) {
    m_commissionableParams = params;
    m_commissionable = true;
}

void Advertiser::ClearCommissionable() { m_commissionable = false; }

// A matching compressed fabric id and node id replaces the stored entry in place, even when the
// table is full. Only a new pair needs a free slot; otherwise CHIP_ERROR_NO_MEMORY is returned.
CHIP_ERROR Advertiser::AddOperational(const OperationalNodeParams& params) {
    for (size_t i = 0; i < m_operationalCount; i++) {
        if (m_operational[i].compressedFabricId == params.compressedFabricId && m_operational[i].nodeId == params.nodeId) {
            m_operational[i] = params;
            return CHIP_NO_ERROR;
        }
    }
    if (m_operationalCount == kMaxOperationalRecords) return CHIP_ERROR_NO_MEMORY;
    m_operational[m_operationalCount++] = params;
    return CHIP_NO_ERROR;
}

void Advertiser::ClearOperational() { m_operationalCount = 0; }

size_t Advertiser::BuildResponse(uint8_t* out, size_t size) const {
    Writer w{out, size};
    // Header: id 0, response + authoritative, counts patched below.
    const uint8_t header[12] = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The header's answer count starts at zero and is written into bytes 6 and 7 only after every
    // record has been written.
    w.Bytes(header, sizeof(header));
    uint16_t answers = 0;
    char host[64], name[kMaxName], target[kMaxName];
    snprintf(host, sizeof(host), "%s.local", m_host);

    if (m_commissionable) {
        const CommissionableNodeParams& p = m_commissionableParams;
        snprintf(target, sizeof(target), "%s._matterc._udp.local", m_instance);
        Ptr(w, "_matterc._udp.local", target, answers);
        Ptr(w, "_services._dns-sd._udp.local", "_matterc._udp.local", answers);
        const char* kSubtypes[] = {"_L%u", "_S%u", "_V%u", "_CM"};
        // The _S subtype takes the discriminator's top bits: 3840 >> 8 is 15, giving "_S15". _CM
        // has no number, so its value is not printed.
        unsigned values[] = {p.longDiscriminator, unsigned(p.longDiscriminator >> 8), p.vendorId, 0};
        for (size_t i = 0; i < 4; i++) {
            char sub[16];
            snprintf(sub, sizeof(sub), kSubtypes[i], values[i]);
            snprintf(name, sizeof(name), "%s._sub._matterc._udp.local", sub);
            Ptr(w, name, target, answers);
        }
        Srv(w, target, host, p.port, answers);
        char d[16], cm[8], vp[24], sii[24], sai[24];
        snprintf(d, sizeof(d), "D=%u", p.longDiscriminator);
        snprintf(cm, sizeof(cm), "CM=%u", p.commissioningMode);
        snprintf(vp, sizeof(vp), "VP=%u+%u", p.vendorId, p.productId);
        snprintf(sii, sizeof(sii), "SII=%lu", (unsigned long)p.sessionIdleIntervalMs);
        snprintf(sai, sizeof(sai), "SAI=%lu", (unsigned long)p.sessionActiveIntervalMs);
        const char* entries[] = {d, cm, vp, sii, sai, "T=0", "PH=33"};
        Txt(w, target, entries, 7, answers);
    }
    for (size_t i = 0; i < m_operationalCount; i++) {
        const OperationalNodeParams& p = m_operational[i];
        char fabric[17], node[17];
        Hex64(p.compressedFabricId, fabric);
        Hex64(p.nodeId, node);
        snprintf(target, sizeof(target), "%s-%s._matter._tcp.local", fabric, node);
        Ptr(w, "_matter._tcp.local", target, answers);
        // The service-enumeration PTR for _matter._tcp is written once, with the first fabric,
        // however many fabrics there are.
        if (i == 0) Ptr(w, "_services._dns-sd._udp.local", "_matter._tcp.local", answers);
        snprintf(name, sizeof(name), "_I%s._sub._matter._tcp.local", fabric);
        Ptr(w, name, target, answers);
        Srv(w, target, host, p.port, answers);
        const char* entries[] = {"SII=500", "SAI=300", "T=0"};
        Txt(w, target, entries, 3, answers);
    }
    // With nothing to advertise, no message is produced, so the AAAA records are never sent on
    // their own.
    if (answers == 0) return 0;
    if (m_transport != nullptr) {
        uint8_t addresses[kMaxHostAddresses][16];
        // count goes in as the room available and comes back as the number filled. The loop also
        // stops at kMaxHostAddresses whatever count says.
        size_t count = kMaxHostAddresses;
        m_transport->GetHostAddresses(addresses, count);
        for (size_t i = 0; i < count && i < kMaxHostAddresses; i++) {
            size_t at = w.Record(host, kTypeAAAA, true, kTtlSeconds);
            w.Bytes(addresses[i], 16);
            w.Patch(at);
            answers++;
        }
    }
    // Any overflow drops the whole response rather than sending a truncated one.
    if (!w.ok) return 0;
    out[6] = uint8_t(answers >> 8);
    out[7] = uint8_t(answers);
    return w.used;
}

// Sends one multicast copy of the full response, or nothing when BuildResponse returns 0.
void Advertiser::Announce() {
    if (m_transport == nullptr) return;
    uint8_t message[kMaxMessageSize];
    size_t length = BuildResponse(message, sizeof(message));
    if (length > 0) m_transport->SendMulticast(message, length);
}

bool Advertiser::QuestionIsOurs(const char* name) const {
    static const char* const kServices[] = {"_services._dns-sd._udp.local"};
    // The service enumeration and the host name are answered only while at least one service is
    // advertised.
    if (EqualsIgnoreCase(name, kServices[0])) return m_commissionable || m_operationalCount > 0;
    char host[32];
    snprintf(host, sizeof(host), "%s.local", m_host);
    if (EqualsIgnoreCase(name, host)) return m_commissionable || m_operationalCount > 0;
    size_t length = strlen(name);
    auto endsWith = [&](const char* suffix) {
        size_t n = strlen(suffix);
        return length >= n && EqualsIgnoreCase(name + length - n, suffix);
    };
    // Any name under our service types: a subtype or instance we do not have still gets our
    // records; the asker filters them.
    if (m_commissionable && endsWith("_matterc._udp.local")) return true;
    if (m_operationalCount > 0 && endsWith("_matter._tcp.local")) return true;
    return false;
}

void Advertiser::OnMessage(const Transport::PeerAddress& peer, const uint8_t* data, size_t length) {
    if (m_transport == nullptr || length < 12) return;
    // Bit 15 of the flags is the QR bit, set in responses.
    uint16_t flags = uint16_t((data[2] << 8) | data[3]);
    if ((flags & 0x8000) != 0) return;  // a response, not a question
    size_t questions = size_t((data[4] << 8) | data[5]);
    if (questions == 0 || questions > kMaxQuestions) return;
    size_t offset = 12;
    // A querier whose source port is not 5353 is a one-shot querier and always gets a unicast
    // reply. A question with the unicast bit set also switches the reply to unicast.
    bool ours = false, unicast = peer.port != kMdnsPort;
    for (size_t i = 0; i < questions; i++) {
        char name[kMaxName];
        size_t next = 0;
        if (!ReadName(data, length, offset, name, sizeof(name), next)) return;
        // The 4 bytes after the name are the type and class. A message cut short before them is
        // dropped, even if an earlier question matched.
        if (next + 4 > length) return;
        uint16_t type = uint16_t((data[next] << 8) | data[next + 1]);
        uint16_t klass = uint16_t((data[next + 2] << 8) | data[next + 3]);
        offset = next + 4;
        bool wanted = type == kTypePTR || type == kTypeSRV || type == kTypeTXT || type == kTypeAAAA ||
                      type == kTypeANY || type == kTypeA;
        // A single matching question is enough. The reply is always the full record set, not only
        // the records that were asked about.
        if (wanted && QuestionIsOurs(name)) {
            ours = true;
            if ((klass & kUnicastResponse) != 0) unicast = true;
        }
    }
    if (!ours) return;
    uint8_t message[kMaxMessageSize];
    size_t size = BuildResponse(message, sizeof(message));
    if (size == 0) return;
    if (unicast) {
        // A one-shot querier gets its question's id back.
        message[0] = data[0];
        message[1] = data[1];
        m_transport->SendUnicast(peer, message, size);
    } else {
        m_transport->SendMulticast(message, size);
    }
}

}  // namespace Dnssd
}  // namespace chip
