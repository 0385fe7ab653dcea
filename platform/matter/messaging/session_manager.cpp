/*
 * Keeps fixed pools of secure and unsecured sessions, routes each received datagram to one of
 * them, and builds outgoing messages. Input goes from OnMessageReceived to ReceiveSecure (decrypt,
 * payload header, counter check) or ReceiveUnsecured (payload header, session lookup, counter
 * check), and reaches the delegate with a duplicate flag. Sending takes two calls: PrepareMessage
 * consumes a counter and writes the message, encrypting it for secure sessions, then
 * SendPreparedMessage sends it. Init must run first, since it sets the endpoint and clock the
 * other methods use.
 */
#include "matter/messaging/session_manager.h"

#include <string.h>

#include <vemo/core/log.h>

namespace chip {
namespace {

constexpr const char* TAG = "Matter";
constexpr char kSessionKeysInfo[] = "SessionKeys";
constexpr char kSessionResumptionKeysInfo[] = "SessionResumptionKeys";

}  // namespace

bool Transport::PeerAddress::operator==(const PeerAddress& o) const {
    // The whole ip array is compared byte for byte, so two addresses are equal only when ip, port
    // and interface all match.
    return memcmp(ip, o.ip, sizeof ip) == 0 && port == o.port && interfaceId == o.interfaceId;
}

CHIP_ERROR SessionManager::Init(Transport::UDPEndpoint* endpoint, ClockFunction clock) {
    if (endpoint == nullptr || clock == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    m_endpoint = endpoint;
    m_clock = clock;
    // Slots in use are reported to the delegate, if one is set, before they are cleared.
    for (Session& s : m_secure) Release(s);
    for (Session& s : m_unsecured) Release(s);
    ReturnErrorOnFailure(m_unsecuredCounter.Init());
    uint16_t r = 0;
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r));
    // Session id 0 marks unsecured messages, so a random 0 becomes 1.
    m_nextSessionId = r == 0 ? 1 : r;
    return CHIP_NO_ERROR;
}

void SessionManager::Release(Session& session) {
    const bool was_used = session.m_type != Session::Type::kFree;
    // The delegate runs before the wipe, so it still sees the session's fields.
    if (was_used && m_delegate != nullptr) m_delegate->OnSessionReleased(&session);
    // Wiping the raw bytes removes the keys. The assignment then restores the defaults, including
    // a peer counter that is not yet synced.
    Crypto::ClearSecretData(&session, sizeof session);
    session = Session();
}

void SessionManager::OnMessageReceived(const Transport::PeerAddress& peer, uint8_t* data, size_t length) {
    if (data == nullptr || length > Config::kMaxMessageSize) {
        VEMO_LOG_W(TAG, "Dropped a message of %u bytes: too long", static_cast<unsigned>(length));
        return;
    }
    PacketHeader header;
    size_t header_length = 0;
    const CHIP_ERROR err = header.Decode(data, length, header_length);
    if (err != CHIP_NO_ERROR) {
        VEMO_LOG_W(TAG, "Dropped a message: bad header (0x%lx)", static_cast<unsigned long>(err.AsInteger()));
        return;
    }
    // A session id of 0 means an unsecured message. The secure path gets the whole buffer because
    // the packet header bytes are authenticated along with the payload; the unsecured path gets
    // only what follows the header.
    if (header.IsEncrypted())
        ReceiveSecure(header, peer, data, header_length, length);
    else
        ReceiveUnsecured(header, peer, data + header_length, length - header_length);
}

SessionHandle SessionManager::CreateUnsecuredSession(const Transport::PeerAddress& peer, NodeId ephemeralNodeId) {
    return FindOrCreateUnsecured(peer, ephemeralNodeId, true);
}

SessionHandle SessionManager::FindOrCreateUnsecured(const Transport::PeerAddress& peer, NodeId ephemeralNodeId,
                                                    bool initiator) {
    Session* free_slot = nullptr;
    Session* oldest = nullptr;
    for (Session& s : m_unsecured) {
        if (s.m_type == Session::Type::kFree) {
            if (free_slot == nullptr) free_slot = &s;
            continue;
        }
        // A match needs the same role, address and ephemeral id. The id is ours when we initiated
        // and the peer's otherwise.
        if (s.m_initiator == initiator && s.m_peer == peer &&
            (initiator ? s.m_localNodeId : s.m_peerNodeId) == ephemeralNodeId)
            return &s;
        if (oldest == nullptr || s.m_lastUseMs < oldest->m_lastUseMs) oldest = &s;
    }
    // All taken: the least recently used one makes room (unsecured sessions carry nothing
    // that a peer cannot start again).
    Session* slot = free_slot != nullptr ? free_slot : oldest;
    if (slot == nullptr) return nullptr;
    // slot equals oldest only when no slot was free. So only a slot in use is released, and that
    // happens before it is reused.
    if (slot == oldest) Release(*slot);
    slot->m_type = Session::Type::kUnsecured;
    slot->m_peer = peer;
    slot->m_initiator = initiator;
    (initiator ? slot->m_localNodeId : slot->m_peerNodeId) = ephemeralNodeId;
    slot->m_lastUseMs = m_clock();
    return slot;
}

void SessionManager::ReceiveUnsecured(const PacketHeader& header, const Transport::PeerAddress& peer,
                                      uint8_t* payload, size_t length) {
    // From an initiator: its ephemeral id as the source. To one: ours as the destination.
    if (header.hasSourceNodeId == header.hasDestNodeId) {
        VEMO_LOG_W(TAG, "Dropped an unsecured message without exactly one node id");
        return;
    }
    PayloadHeader payload_header;
    size_t payload_header_length = 0;
    if (payload_header.Decode(payload, length, payload_header_length) != CHIP_NO_ERROR) {
        VEMO_LOG_W(TAG, "Dropped an unsecured message: bad payload header");
        return;
    }
    // Only session establishment travels unsecured.
    if (payload_header.vendorId != 0 || payload_header.protocolId != Protocols::kSecureChannel) {
        VEMO_LOG_W(TAG, "Dropped an unsecured message of protocol 0x%x", payload_header.protocolId);
        return;
    }
    SessionHandle session = nullptr;
    // A source id means the peer is initiating, so we take the responder role and may create a
    // session. A destination id must match a session we initiated with that peer, and no session
    // is created for it.
    if (header.hasSourceNodeId) {
        session = FindOrCreateUnsecured(peer, header.sourceNodeId, false);
    } else {
        for (Session& s : m_unsecured)
            if (s.m_type == Session::Type::kUnsecured && s.m_initiator && s.m_localNodeId == header.destNodeId &&
                s.m_peer == peer)
                session = &s;
    }
    if (session == nullptr) {
        VEMO_LOG_W(TAG, "Dropped an unsecured message for no session");
        return;
    }
    // Duplicates still reach the delegate, with the flag set, but are never committed. A counter
    // far behind the window passes VerifyUnencrypted, and Commit then resets the window to it.
    const bool duplicate = session->m_peerCounter.VerifyUnencrypted(header.messageCounter) != CHIP_NO_ERROR;
    if (!duplicate) session->m_peerCounter.Commit(header.messageCounter);
    session->m_lastUseMs = session->m_lastPeerActivityMs = m_clock();
    if (m_delegate != nullptr)
        m_delegate->OnMessageReceived(header, payload_header, session, payload + payload_header_length,
                                      length - payload_header_length, duplicate);
}

void SessionManager::ReceiveSecure(const PacketHeader& header, const Transport::PeerAddress& peer, uint8_t* data,
                                   size_t header_length, size_t length) {
    SessionHandle session = FindSecureSession(header.sessionId);
    if (session == nullptr) {
        VEMO_LOG_W(TAG, "Dropped a message for unknown session %u", header.sessionId);
        return;
    }
    // The encrypted part must hold at least the 16-byte tag and a 6-byte minimal payload header.
    // Decode never returns a header_length above length, so the subtraction does not wrap.
    if (length - header_length < kMessageMicLength + 6) {
        VEMO_LOG_W(TAG, "Dropped a secure message: too short");
        return;
    }
    const size_t cipher_length = length - header_length - kMessageMicLength;
    uint8_t* cipher = data + header_length;
    uint8_t nonce[kMessageNonceLength];
    // The nonce uses the peer's node id, matching the sender, which builds it in PrepareMessage
    // from its own local id.
    BuildMessageNonce(header.securityFlags, header.messageCounter, session->m_peerNodeId, nonce);
    // Decrypts in place. The ciphertext follows the header and the tag is its last 16 bytes. The
    // packet header bytes are the additional data, so any change to the header fails
    // authentication.
    if (Crypto::AES_CCM_decrypt(cipher, cipher_length, data, header_length, cipher + cipher_length,
                                kMessageMicLength, session->m_decryptKey, nonce, sizeof nonce,
                                cipher) != CHIP_NO_ERROR) {
        VEMO_LOG_W(TAG, "Dropped a message for session %u: authentication failed", header.sessionId);
        return;
    }
    PayloadHeader payload_header;
    size_t payload_header_length = 0;
    if (payload_header.Decode(cipher, cipher_length, payload_header_length) != CHIP_NO_ERROR) {
        VEMO_LOG_W(TAG, "Dropped a secure message: bad payload header");
        return;
    }
    // The counter is checked only after authentication, so a forged message cannot move the
    // window.
    const bool duplicate = session->m_peerCounter.VerifyEncryptedUnicast(header.messageCounter) != CHIP_NO_ERROR;
    if (!duplicate) {
        session->m_peerCounter.Commit(header.messageCounter);
        // An authenticated message tells where the peer is now.
        session->m_peer = peer;
    }
    session->m_lastUseMs = session->m_lastPeerActivityMs = m_clock();
    if (m_delegate != nullptr)
        m_delegate->OnMessageReceived(header, payload_header, session, cipher + payload_header_length,
                                      cipher_length - payload_header_length, duplicate);
}

CHIP_ERROR SessionManager::PrepareMessage(SessionHandle session, const PayloadHeader& payloadHeader,
                                          const uint8_t* payload, size_t length, uint8_t* out, size_t size,
                                          size_t& written, uint32_t& counter) {
    if (session == nullptr || session->m_type == Session::Type::kFree || out == nullptr ||
        (payload == nullptr && length != 0))
        return CHIP_ERROR_INVALID_ARGUMENT;
    PacketHeader header;
    if (session->IsSecure()) {
        // Secure sessions use their own counter and put the peer's session id in the header, which
        // the receiver looks up as its local id. Unsecured sessions share one counter and name the
        // ephemeral id by role. The counter is consumed before the size check, so a message that
        // does not fit still uses one up.
        ReturnErrorOnFailure(session->m_localCounter.AdvanceAndConsume(header.messageCounter));
        header.sessionId = session->m_peerSessionId;
    } else {
        ReturnErrorOnFailure(m_unsecuredCounter.AdvanceAndConsume(header.messageCounter));
        if (session->m_initiator) {
            header.hasSourceNodeId = true;
            header.sourceNodeId = session->m_localNodeId;
        } else {
            header.hasDestNodeId = true;
            header.destNodeId = session->m_peerNodeId;
        }
    }
    const size_t header_length = header.EncodeSizeBytes();
    const size_t payload_header_length = payloadHeader.EncodeSizeBytes();
    const size_t mic = session->IsSecure() ? kMessageMicLength : 0;
    const size_t total = header_length + payload_header_length + length + mic;
    // total covers the packet header, the payload header, the payload and, for secure sessions,
    // the 16-byte tag.
    if (total > size || total > Config::kMaxMessageSize) return CHIP_ERROR_MESSAGE_TOO_LONG;
    size_t n = 0;
    ReturnErrorOnFailure(header.Encode(out, size, n));
    ReturnErrorOnFailure(payloadHeader.Encode(out + n, size - n, n));
    // The payload offset comes from the computed lengths, not from n, which the payload header
    // Encode overwrote.
    if (length != 0) memcpy(out + header_length + payload_header_length, payload, length);
    if (session->IsSecure()) {
        uint8_t nonce[kMessageNonceLength];
        BuildMessageNonce(header.securityFlags, header.messageCounter, session->m_localNodeId, nonce);
        uint8_t* plain = out + header_length;
        // The payload header and payload are encrypted in place, with the packet header as
        // additional data, and the tag goes right after them, ending at total.
        const size_t plain_length = payload_header_length + length;
        ReturnErrorOnFailure(Crypto::AES_CCM_encrypt(plain, plain_length, out, header_length, session->m_encryptKey,
                                                     nonce, sizeof nonce, plain, plain + plain_length,
                                                     kMessageMicLength));
    }
    session->m_lastUseMs = m_clock();
    written = total;
    counter = header.messageCounter;
    return CHIP_NO_ERROR;
}

CHIP_ERROR SessionManager::SendPreparedMessage(SessionHandle session, const uint8_t* data, size_t length) {
    if (session == nullptr || session->m_type == Session::Type::kFree) return CHIP_ERROR_INCORRECT_STATE;
    // Sends to the address last set by an authenticated, non-duplicate message, which may differ
    // from the one given at pairing.
    return m_endpoint->SendTo(session->m_peer, data, length);
}

SessionHandle SessionManager::FindSecureSession(uint16_t localSessionId) {
    // Secure session ids are never 0, so 0 matches nothing.
    if (localSessionId == 0) return nullptr;
    for (Session& s : m_secure)
        if (s.m_type == Session::Type::kSecure && s.m_localSessionId == localSessionId) return &s;
    return nullptr;
}

CHIP_ERROR SessionManager::AllocateSessionId(uint16_t& id) {
    // Each try takes the next id, wrapping from 65535 to 1, and returns it only if no secure
    // session uses it.
    for (size_t tries = 0; tries < Config::kMaxSecureSessions + 1; ++tries) {
        const uint16_t candidate = m_nextSessionId;
        m_nextSessionId = static_cast<uint16_t>(m_nextSessionId + 1);
        if (m_nextSessionId == 0) m_nextSessionId = 1;
        if (candidate != 0 && FindSecureSession(candidate) == nullptr) {
            id = candidate;
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_MEMORY;
}

CHIP_ERROR SessionManager::NewPairing(Session::SecureType type, const Transport::PeerAddress& peer,
                                      uint16_t localSessionId, uint16_t peerSessionId, const uint8_t* sharedSecret,
                                      size_t secretLength, const uint8_t* salt, size_t saltLength, NodeId peerNodeId,
                                      NodeId localNodeId, uint8_t fabricIndex,
                                      const ReliableMessageProtocolConfig& peerMrp, SessionHandle& out) {
    // Creates the session in the responder role.
    return NewPairing(type, false, peer, localSessionId, peerSessionId, sharedSecret, secretLength, salt, saltLength,
                      peerNodeId, localNodeId, fabricIndex, peerMrp, out);
}

CHIP_ERROR SessionManager::NewPairing(Session::SecureType type, bool initiator, const Transport::PeerAddress& peer,
                                      uint16_t localSessionId, uint16_t peerSessionId, const uint8_t* sharedSecret,
                                      size_t secretLength, const uint8_t* salt, size_t saltLength, NodeId peerNodeId,
                                      NodeId localNodeId, uint8_t fabricIndex,
                                      const ReliableMessageProtocolConfig& peerMrp, SessionHandle& out,
                                      bool resumption) {
    // Refuses 0 and any id already in use, so local session ids stay unique.
    if (localSessionId == 0 || FindSecureSession(localSessionId) != nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    Session* slot = nullptr;
    for (Session& s : m_secure)
        if (s.m_type == Session::Type::kFree) {
            slot = &s;
            break;
        }
    if (slot == nullptr) return CHIP_ERROR_NO_MEMORY;
    uint8_t keys[48];
    const char* info = resumption ? kSessionResumptionKeysInfo : kSessionKeysInfo;
    // Derives 48 bytes: the initiator-to-responder key, the responder-to-initiator key and the
    // attestation challenge, 16 bytes each. A resumed session uses its own info string, so its
    // keys differ.
    ReturnErrorOnFailure(Crypto::HKDF_SHA256(sharedSecret, secretLength, salt, saltLength,
                                             reinterpret_cast<const uint8_t*>(info), strlen(info), keys, sizeof keys));
    const CHIP_ERROR err = slot->m_localCounter.Init();
    // The slot is not yet marked secure, so on failure it stays free.
    if (err != CHIP_NO_ERROR) {
        Crypto::ClearSecretData(keys, sizeof keys);
        return err;
    }
    // Initiator-to-responder key first, then responder-to-initiator.
    memcpy(initiator ? slot->m_encryptKey : slot->m_decryptKey, keys, 16);
    memcpy(initiator ? slot->m_decryptKey : slot->m_encryptKey, keys + 16, 16);
    memcpy(slot->m_attestationChallenge, keys + 32, 16);
    Crypto::ClearSecretData(keys, sizeof keys);
    slot->m_type = Session::Type::kSecure;
    slot->m_secureType = type;
    slot->m_initiator = initiator;
    slot->m_peer = peer;
    slot->m_peerMrp = peerMrp;
    slot->m_localSessionId = localSessionId;
    slot->m_peerSessionId = peerSessionId;
    slot->m_peerNodeId = peerNodeId;
    slot->m_localNodeId = localNodeId;
    slot->m_fabricIndex = fabricIndex;
    slot->m_lastUseMs = slot->m_lastPeerActivityMs = m_clock();
    out = slot;
    return CHIP_NO_ERROR;
}

void SessionManager::ExpireSession(SessionHandle session) {
    if (session != nullptr) Release(*session);
}

void SessionManager::ExpireAllPASESessions() {
    for (Session& s : m_secure)
        if (s.m_type == Session::Type::kSecure && s.m_secureType == Session::SecureType::kPASE) Release(s);
}

void SessionManager::ExpireAllSessionsForFabric(uint8_t fabricIndex, SessionHandle except) {
    // Index 0 matches no fabric here, so the call returns at once.
    if (fabricIndex == 0) return;
    // except is kept even when it belongs to the fabric.
    for (Session& s : m_secure)
        if (s.m_type == Session::Type::kSecure && s.m_fabricIndex == fabricIndex && &s != except) Release(s);
}

}  // namespace chip
