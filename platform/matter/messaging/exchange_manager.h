// Exchanges (a request and its responses between two nodes) and reliable messaging over UDP:
// acknowledgements, piggybacked or standalone, and retransmission with back-off until the
// peer acknowledges or the tries run out. Time is read through the session manager's clock
// and timers run from HandleTimers (called by the owner at NextTimerDeadline or later).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/messaging/session_manager.h>

namespace chip {
namespace Messaging {

class ExchangeContext;

class ExchangeDelegate {
public:
    virtual CHIP_ERROR OnMessageReceived(ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                         const uint8_t* payload, size_t length) = 0;
    // No response in time, or the peer never acknowledged: the exchange closes after this.
    virtual void OnResponseTimeout(ExchangeContext* ec) = 0;
    // The exchange is being freed; the delegate must forget it.
    virtual void OnExchangeClosing(ExchangeContext* ec) { (void)ec; }

protected:
    ~ExchangeDelegate() = default;
};

// Gives the delegate for a new exchange a peer opens on a protocol.
class UnsolicitedMessageHandler {
public:
    virtual CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader, SessionHandle session,
                                                    ExchangeDelegate*& newDelegate) = 0;
    // A session is going away (after its exchanges were closed): forget everything tied to it.
    virtual void OnSessionReleased(SessionHandle session) { (void)session; }

protected:
    ~UnsolicitedMessageHandler() = default;
};

enum SendMessageFlags : uint8_t {
    kNone = 0,
    kExpectResponse = 0x01,  // the response timeout runs until the next message on the exchange
    kNoAutoRequestAck = 0x02,
};

class ExchangeManager;

class ExchangeContext {
public:
    CHIP_ERROR SendMessage(uint16_t protocolId, uint8_t messageType, const uint8_t* payload, size_t length,
                           uint8_t flags = kNone);
    // Closes once the last reliable message was acknowledged (or given up); a pending
    // acknowledgement is sent now.
    void Close();
    void SetDelegate(ExchangeDelegate* delegate) { m_delegate = delegate; }
    ExchangeDelegate* GetDelegate() const { return m_delegate; }
    void SetResponseTimeout(uint32_t ms) { m_responseTimeoutMs = ms; }
    SessionHandle GetSessionHandle() const { return m_session; }
    uint16_t GetExchangeId() const { return m_exchangeId; }
    bool IsInitiator() const { return m_initiator; }
    bool IsAwaitingAck() const;

private:
    friend class ExchangeManager;

    ExchangeManager* m_manager = nullptr;
    ExchangeDelegate* m_delegate = nullptr;
    SessionHandle m_session = nullptr;
    uint16_t m_exchangeId = 0;
    bool m_inUse = false;
    bool m_initiator = false;
    bool m_closing = false;
    bool m_ackPending = false;
    uint32_t m_pendingAckCounter = 0;
    uint64_t m_ackDeadline = 0;
    uint32_t m_responseTimeoutMs = 0;
    uint64_t m_responseDeadline = 0;  // 0: no response awaited
};

class ExchangeManager : public SessionMessageDelegate {
public:
    CHIP_ERROR Init(SessionManager* sessions);
    // Several handlers may share a protocol (PASE and CASE on the secure channel): a new
    // exchange goes to the first that takes it.
    CHIP_ERROR RegisterUnsolicitedMessageHandlerForProtocol(uint16_t protocolId, UnsolicitedMessageHandler* handler);
    // Removes every handler of the protocol, or just the one given.
    CHIP_ERROR UnregisterUnsolicitedMessageHandlerForProtocol(uint16_t protocolId);
    CHIP_ERROR UnregisterUnsolicitedMessageHandler(uint16_t protocolId, UnsolicitedMessageHandler* handler);
    // An exchange this node initiates.
    ExchangeContext* NewContext(SessionHandle session, ExchangeDelegate* delegate);

    // Runs the timers that are due; NextTimerDeadline is the earliest one (UINT64_MAX: none).
    void HandleTimers();
    uint64_t NextTimerDeadline() const;
    SessionManager* GetSessionManager() const { return m_sessions; }

    // SessionMessageDelegate
    void OnMessageReceived(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader, SessionHandle session,
                           const uint8_t* payload, size_t length, bool isDuplicate) override;
    void OnSessionReleased(SessionHandle session) override;

private:
    friend class ExchangeContext;

    struct Retransmission {
        ExchangeContext* exchange = nullptr;  // null: free
        uint32_t counter = 0;
        uint8_t sendCount = 0;
        uint64_t deadline = 0;
        size_t length = 0;
        uint8_t data[Config::kMaxMessageSize];
    };

    CHIP_ERROR Send(ExchangeContext* ec, uint16_t protocolId, uint8_t messageType, const uint8_t* payload,
                    size_t length, uint8_t flags);
    void SendStandaloneAck(SessionHandle session, uint16_t exchangeId, bool initiator, uint32_t counter);
    ExchangeContext* Allocate(SessionHandle session, uint16_t exchangeId, bool initiator, ExchangeDelegate* delegate);
    void Release(ExchangeContext* ec);
    void ReleaseIfDone(ExchangeContext* ec);
    void GiveUp(ExchangeContext* ec);
    Retransmission* FindRetransmission(const ExchangeContext* ec);
    uint64_t Backoff(SessionHandle session, uint8_t sendCount);

    SessionManager* m_sessions = nullptr;
    uint16_t m_nextExchangeId = 0;
    struct Handler {
        uint16_t protocolId = 0;
        UnsolicitedMessageHandler* handler = nullptr;
    } m_handlers[Config::kMaxUnsolicitedHandlers];
    ExchangeContext m_exchanges[Config::kMaxExchanges];
    Retransmission m_retransmissions[Config::kMaxRetransmissions];
    uint8_t m_scratch[Config::kMaxMessageSize];
};

}  // namespace Messaging
}  // namespace chip
