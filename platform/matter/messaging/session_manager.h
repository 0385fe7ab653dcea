// Sessions and the way in and out of the node: a UDP end point carries messages; unsecured
// sessions (one per peer setting up a session) and secure sessions (PASE, CASE) number,
// encrypt and authenticate them. A message that fails any check is dropped with a log line
// and changes nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/core/matter_config.h>
#include <matter/crypto/crypto.h>
#include <matter/messaging/message_counter.h>
#include <matter/messaging/message_header.h>

namespace chip {
namespace Transport {

struct PeerAddress {
    uint8_t ip[16] = {};  // IPv6
    uint16_t port = 0;
    uint32_t interfaceId = 0;
    bool operator==(const PeerAddress& o) const;
    bool operator!=(const PeerAddress& o) const { return !(*this == o); }
};

// Sends UDP datagrams; lwIP's UDP on the boards, a loopback pair in tests.
class UDPEndpoint {
public:
    virtual CHIP_ERROR SendTo(const PeerAddress& peer, const uint8_t* data, size_t length) = 0;

protected:
    ~UDPEndpoint() = default;
};

}  // namespace Transport

// Monotonic milliseconds; the stack reads time only through this.
using ClockFunction = uint64_t (*)();

struct ReliableMessageProtocolConfig {
    uint32_t idleRetransTimeoutMs = Config::kMrpIdleIntervalMs;
    uint32_t activeRetransTimeoutMs = Config::kMrpActiveIntervalMs;
    uint32_t activeThresholdMs = Config::kMrpActiveThresholdMs;
};

class Session {
public:
    enum class Type : uint8_t { kFree, kUnsecured, kSecure };
    enum class SecureType : uint8_t { kPASE, kCASE };

    Type GetType() const { return m_type; }
    bool IsSecure() const { return m_type == Type::kSecure; }
    const Transport::PeerAddress& GetPeerAddress() const { return m_peer; }
    SecureType GetSecureType() const { return m_secureType; }
    uint16_t GetLocalSessionId() const { return m_localSessionId; }
    uint16_t GetPeerSessionId() const { return m_peerSessionId; }
    NodeId GetPeerNodeId() const { return m_peerNodeId; }
    NodeId GetEphemeralInitiatorNodeId() const { return m_peerNodeId; }
    uint8_t GetFabricIndex() const { return m_fabricIndex; }
    const uint8_t* GetAttestationChallenge() const { return m_attestationChallenge; }
    const ReliableMessageProtocolConfig& GetRemoteMRPConfig() const { return m_peerMrp; }
    void SetRemoteMRPConfig(const ReliableMessageProtocolConfig& config) { m_peerMrp = config; }
    uint64_t GetLastPeerActivityMs() const { return m_lastPeerActivityMs; }
    // A PASE session takes the fabric its commissioner has just added (AddNOC on it).
    void NewFabric(uint8_t fabricIndex) {
        if (m_type == Type::kSecure && m_secureType == SecureType::kPASE && m_fabricIndex == 0)
            m_fabricIndex = fabricIndex;
    }
    // CASE: the CASE authenticated tags of the peer's NOC (0: none).
    static constexpr size_t kMaxCATs = 3;
    const uint32_t* GetCASEAuthTags() const { return m_cats; }
    void SetCASEAuthTags(const uint32_t cats[kMaxCATs]) {
        for (size_t i = 0; i < kMaxCATs; ++i) m_cats[i] = cats[i];
    }

private:
    friend class SessionManager;

    Type m_type = Type::kFree;
    SecureType m_secureType = SecureType::kPASE;
    Transport::PeerAddress m_peer;
    ReliableMessageProtocolConfig m_peerMrp;
    uint64_t m_lastPeerActivityMs = 0;
    uint64_t m_lastUseMs = 0;
    PeerMessageCounter m_peerCounter;
    MessageCounter m_localCounter;  // secure sessions
    uint16_t m_localSessionId = 0;
    uint16_t m_peerSessionId = 0;
    NodeId m_peerNodeId = kUndefinedNodeId;  // unsecured: the initiator's ephemeral id
    NodeId m_localNodeId = kUndefinedNodeId;  // unsecured initiator: our ephemeral id
    bool m_initiator = false;
    uint8_t m_fabricIndex = 0;
    uint8_t m_encryptKey[Crypto::kAES_CCM128_Key_Length] = {};
    uint8_t m_decryptKey[Crypto::kAES_CCM128_Key_Length] = {};
    uint8_t m_attestationChallenge[16] = {};
    uint32_t m_cats[kMaxCATs] = {};
};

using SessionHandle = Session*;

// Receives every message that passed the session's checks. A duplicate (already seen
// counter) is still handed on, flagged, so that its sender gets its acknowledgement.
class SessionMessageDelegate {
public:
    virtual void OnMessageReceived(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader,
                                   SessionHandle session, const uint8_t* payload, size_t length,
                                   bool isDuplicate) = 0;
    // The session is going away: nothing may refer to it afterwards.
    virtual void OnSessionReleased(SessionHandle session) { (void)session; }

protected:
    ~SessionMessageDelegate() = default;
};

class SessionManager {
public:
    CHIP_ERROR Init(Transport::UDPEndpoint* endpoint, ClockFunction clock);
    void SetMessageDelegate(SessionMessageDelegate* delegate) { m_delegate = delegate; }

    // A datagram from the network; data is decrypted in place.
    void OnMessageReceived(const Transport::PeerAddress& peer, uint8_t* data, size_t length);

    // Encodes a message for the session into out (size bytes): headers, counter, and for a
    // secure session the encryption. counter receives the message counter used.
    CHIP_ERROR PrepareMessage(SessionHandle session, const PayloadHeader& payloadHeader, const uint8_t* payload,
                              size_t length, uint8_t* out, size_t size, size_t& written, uint32_t& counter);
    CHIP_ERROR SendPreparedMessage(SessionHandle session, const uint8_t* data, size_t length);

    // A free local session id (never 0, not in use).
    CHIP_ERROR AllocateSessionId(uint16_t& id);
    // A secure session from an established PASE or CASE: the session keys from sharedSecret
    // (HKDF with salt and "SessionKeys"), the responder's direction.
    CHIP_ERROR NewPairing(Session::SecureType type, const Transport::PeerAddress& peer, uint16_t localSessionId,
                          uint16_t peerSessionId, const uint8_t* sharedSecret, size_t secretLength,
                          const uint8_t* salt, size_t saltLength, NodeId peerNodeId, NodeId localNodeId,
                          uint8_t fabricIndex, const ReliableMessageProtocolConfig& peerMrp, SessionHandle& out);
    // The initiator's side (tests, and a node that opens sessions): an unsecured session to a
    // peer under our ephemeral node id, and a secure session's keys in the initiator's direction.
    // resumption: a resumed CASE session (HKDF with "SessionResumptionKeys").
    SessionHandle CreateUnsecuredSession(const Transport::PeerAddress& peer, NodeId ephemeralNodeId);
    CHIP_ERROR NewPairing(Session::SecureType type, bool initiator, const Transport::PeerAddress& peer,
                          uint16_t localSessionId, uint16_t peerSessionId, const uint8_t* sharedSecret,
                          size_t secretLength, const uint8_t* salt, size_t saltLength, NodeId peerNodeId,
                          NodeId localNodeId, uint8_t fabricIndex, const ReliableMessageProtocolConfig& peerMrp,
                          SessionHandle& out, bool resumption = false);
    void ExpireSession(SessionHandle session);
    void ExpireAllPASESessions();
    // Every secure session (PASE or CASE) on the fabric, but except.
    void ExpireAllSessionsForFabric(uint8_t fabricIndex, SessionHandle except = nullptr);
    SessionHandle FindSecureSession(uint16_t localSessionId);
    uint64_t Now() const { return m_clock(); }

private:
    SessionHandle FindOrCreateUnsecured(const Transport::PeerAddress& peer, NodeId ephemeralNodeId, bool initiator);
    void ReceiveUnsecured(const PacketHeader& header, const Transport::PeerAddress& peer, uint8_t* payload,
                          size_t length);
    void ReceiveSecure(const PacketHeader& header, const Transport::PeerAddress& peer, uint8_t* data,
                       size_t headerLength, size_t length);
    void Release(Session& session);

    Transport::UDPEndpoint* m_endpoint = nullptr;
    SessionMessageDelegate* m_delegate = nullptr;
    ClockFunction m_clock = nullptr;
    MessageCounter m_unsecuredCounter;
    uint16_t m_nextSessionId = 1;
    Session m_secure[Config::kMaxSecureSessions];
    Session m_unsecured[Config::kMaxUnsecuredSessions];
};

}  // namespace chip
