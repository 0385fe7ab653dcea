// DNS-SD over multicast DNS for the node: while a commissioning window is open it offers
// "_matterc._udp" (subtypes _L<discriminator>, _S<short discriminator>, _CM; TXT D, CM, VP,
// ...), and for each fabric "_matter._tcp" as <compressed fabric id>-<node id>. It answers
// questions about any of its names with all its records and announces changes. Queries are
// untrusted input: parsed within bounds, anything malformed is ignored.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/messaging/session_manager.h>

namespace chip {
namespace Dnssd {

constexpr uint16_t kMdnsPort = 5353;
constexpr size_t kMaxOperationalRecords = 5;  // one per fabric
constexpr size_t kMaxHostAddresses = 4;
constexpr size_t kMaxMessageSize = 1232;
constexpr uint32_t kTtlSeconds = 120;

struct CommissionableNodeParams {
    uint16_t longDiscriminator = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t commissioningMode = 1;  // 1 basic window, 2 enhanced
    uint16_t port = 5540;
    uint32_t sessionIdleIntervalMs = 500;
    uint32_t sessionActiveIntervalMs = 300;
};

struct OperationalNodeParams {
    uint64_t compressedFabricId = 0;
    uint64_t nodeId = 0;
    uint16_t port = 5540;
};

// Where the responder's messages go: the mDNS group (ff02::fb port 5353) or one peer.
class MdnsTransport {
public:
    virtual CHIP_ERROR SendMulticast(const uint8_t* data, size_t length) = 0;
    virtual CHIP_ERROR SendUnicast(const Transport::PeerAddress& peer, const uint8_t* data, size_t length) = 0;
    // The node's IPv6 addresses for its AAAA records (count in: room, out: used).
    virtual void GetHostAddresses(uint8_t (*addresses)[16], size_t& count) = 0;

protected:
    ~MdnsTransport() = default;
};

class Advertiser {
public:
    // hostId: 8 bytes naming the host (the MAC, or random); instanceRandom: the commissionable
    // instance name's 8 bytes.
    void Init(MdnsTransport* transport, const uint8_t hostId[8], const uint8_t instanceRandom[8]);
    void SetCommissionable(const CommissionableNodeParams& params);
    void ClearCommissionable();
    bool IsCommissionable() const { return m_commissionable; }
    CHIP_ERROR AddOperational(const OperationalNodeParams& params);
    void ClearOperational();
    size_t OperationalCount() const { return m_operationalCount; }
    // Sends all records once (after a change or a connectivity change).
    void Announce();
    // A message on port 5353: questions about our names get the records.
    void OnMessage(const Transport::PeerAddress& peer, const uint8_t* data, size_t length);

    // The response that answers everything (for tests and announcements); 0 on no room.
    size_t BuildResponse(uint8_t* out, size_t size) const;
    // "<16 hex>" commissionable instance, "<16 hex>-<16 hex>" operational, "<16 hex>" host.
    const char* CommissionableInstanceName() const { return m_instance; }
    const char* HostName() const { return m_host; }

private:
    bool QuestionIsOurs(const char* name) const;

    MdnsTransport* m_transport = nullptr;
    char m_host[17] = {};
    char m_instance[17] = {};
    bool m_commissionable = false;
    CommissionableNodeParams m_commissionableParams;
    OperationalNodeParams m_operational[kMaxOperationalRecords];
    size_t m_operationalCount = 0;
};

// Reads a (possibly compressed) name at offset into out as dotted text ("a.b.local"), lower
// case; next receives the offset after the name. False for a malformed or too long name.
bool ReadName(const uint8_t* message, size_t length, size_t offset, char* out, size_t outSize, size_t& next);

}  // namespace Dnssd
}  // namespace chip
