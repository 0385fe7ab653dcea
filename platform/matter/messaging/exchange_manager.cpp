/*
 * Runs message exchanges over sessions from three fixed pools: exchange contexts, retransmission
 * slots and unsolicited-message handlers. ExchangeContext::SendMessage goes through Send, which
 * builds the payload header, adds any pending acknowledgement, and has the SessionManager encode
 * the message, into a retransmission slot's buffer when reliable and into the shared scratch
 * buffer otherwise. Init makes this object the session manager's message delegate, so incoming
 * traffic enters at OnMessageReceived. There it is matched to an exchange, clears retransmissions
 * it acknowledges, or is offered to handlers that may open a responder exchange. HandleTimers must
 * be called as time passes (NextTimerDeadline says when) to flush delayed acknowledgements,
 * retransmit with backoff, give up, and time out responses.
 */
#include "matter/messaging/exchange_manager.h"

#include <vemo/core/log.h>

namespace chip {
namespace Messaging {
namespace {

constexpr const char* TAG = "Matter";

}  // namespace

CHIP_ERROR ExchangeContext::SendMessage(uint16_t protocolId, uint8_t messageType, const uint8_t* payload,
                                        size_t length, uint8_t flags) {
    if (m_manager == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    return m_manager->Send(this, protocolId, messageType, payload, length, flags);
}

// Close only marks the exchange closing; the context is freed here only if no reliable message
// still awaits its acknowledgement, otherwise later by OnMessageReceived once it is acknowledged
// or by GiveUp once retries run out. Calling it again, or on an unused context, does nothing.
void ExchangeContext::Close() {
    if (!m_inUse || m_closing) return;
    // The pending acknowledgement must go out now: Send refuses a closing exchange, so no later
    // message could carry it, and Release wipes the context. Clearing the flag first keeps
    // HandleTimers from sending it a second time.
    if (m_ackPending) {
        m_ackPending = false;
        m_manager->SendStandaloneAck(m_session, m_exchangeId, m_initiator, m_pendingAckCounter);
    }
    m_closing = true;
    // Without a response deadline HandleTimers cannot call GiveUp on this exchange, so it stays
    // alive until its last reliable message is acknowledged or retransmissions run out.
    m_responseDeadline = 0;
    m_manager->ReleaseIfDone(this);
}

bool ExchangeContext::IsAwaitingAck() const { return m_manager != nullptr && m_manager->FindRetransmission(this); }

CHIP_ERROR ExchangeManager::Init(SessionManager* sessions) {
    if (sessions == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    m_sessions = sessions;
    sessions->SetMessageDelegate(this);
    for (ExchangeContext& ec : m_exchanges) ec = ExchangeContext();
    for (Retransmission& r : m_retransmissions) r.exchange = nullptr;
    for (Handler& h : m_handlers) h = Handler();
    // The pools are reset and the delegate set before this, so a failure to seed the exchange id
    // counter is reported with the manager otherwise ready.
    return Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&m_nextExchangeId), sizeof m_nextExchangeId);
}

// Registering the same handler for the same protocol twice succeeds without taking a second slot,
// so Register never creates duplicate pairs. Several handlers may share one protocol. When every
// slot is taken, the call fails with CHIP_ERROR_NO_MEMORY.
CHIP_ERROR ExchangeManager::RegisterUnsolicitedMessageHandlerForProtocol(uint16_t protocolId,
                                                                         UnsolicitedMessageHandler* handler) {
    if (handler == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    Handler* free_slot = nullptr;
    for (Handler& h : m_handlers) {
        if (h.handler == handler && h.protocolId == protocolId) return CHIP_NO_ERROR;
        if (h.handler == nullptr && free_slot == nullptr) free_slot = &h;
    }
    if (free_slot == nullptr) return CHIP_ERROR_NO_MEMORY;
    free_slot->protocolId = protocolId;
    free_slot->handler = handler;
    return CHIP_NO_ERROR;
}

// Clears every handler registered for the protocol, and fails only when there was none.
CHIP_ERROR ExchangeManager::UnregisterUnsolicitedMessageHandlerForProtocol(uint16_t protocolId) {
    bool found = false;
    for (Handler& h : m_handlers)
        if (h.handler != nullptr && h.protocolId == protocolId) {
            h = Handler();
            found = true;
        }
    return found ? CHIP_NO_ERROR : CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER;
}

CHIP_ERROR ExchangeManager::UnregisterUnsolicitedMessageHandler(uint16_t protocolId, UnsolicitedMessageHandler* handler) {
    for (Handler& h : m_handlers)
        if (h.handler == handler && h.protocolId == protocolId) {
            h = Handler();
            return CHIP_NO_ERROR;
        }
    return CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER;
}

// Takes the first unused context and resets it before filling it in. Returns nullptr when the pool
// is full. The exchange id is not checked against contexts already in use.
ExchangeContext* ExchangeManager::Allocate(SessionHandle session, uint16_t exchangeId, bool initiator,
                                           ExchangeDelegate* delegate) {
    for (ExchangeContext& ec : m_exchanges) {
        if (ec.m_inUse) continue;
        ec = ExchangeContext();
        ec.m_manager = this;
        ec.m_delegate = delegate;
        ec.m_session = session;
        ec.m_exchangeId = exchangeId;
        ec.m_initiator = initiator;
        ec.m_inUse = true;
        return &ec;
    }
    return nullptr;
}

ExchangeContext* ExchangeManager::NewContext(SessionHandle session, ExchangeDelegate* delegate) {
    if (session == nullptr || delegate == nullptr) return nullptr;
    // New exchanges take the next value from the counter that Init seeded with random bytes, and
    // this side is the initiator.
    return Allocate(session, m_nextExchangeId++, true, delegate);
}

// Slots are detached first so HandleTimers never resends for a freed context. m_inUse is cleared
// before OnExchangeClosing, so if the callback calls Close or Release on it, that call returns at
// once. The context is wiped only after the callback.
void ExchangeManager::Release(ExchangeContext* ec) {
    if (ec == nullptr || !ec->m_inUse) return;
    for (Retransmission& r : m_retransmissions)
        if (r.exchange == ec) r.exchange = nullptr;
    ExchangeDelegate* delegate = ec->m_delegate;
    ec->m_inUse = false;
    if (delegate != nullptr) delegate->OnExchangeClosing(ec);
    *ec = ExchangeContext();
}

void ExchangeManager::ReleaseIfDone(ExchangeContext* ec) {
    if (ec->m_inUse && ec->m_closing && FindRetransmission(ec) == nullptr) Release(ec);
}

ExchangeManager::Retransmission* ExchangeManager::FindRetransmission(const ExchangeContext* ec) {
    for (Retransmission& r : m_retransmissions)
        if (r.exchange == ec) return &r;
    return nullptr;
}

// Worked example: base 300 ms gives 330. For transmission 0 or 1 the loop does not run; for 3 it
// gives 528, then 844. With the largest jitter of 65535, 844*65535/4/65536 truncates to 210, so
// the result lies between 844 and 1054. Each step truncates.
uint64_t ExchangeManager::Backoff(SessionHandle session, uint8_t transmission) {
    const ReliableMessageProtocolConfig& mrp = session->GetRemoteMRPConfig();
    const uint64_t now = m_sessions->Now();
    // Active: heard from lately (a peer never heard from counts as idle).
    const bool active =
        session->GetLastPeerActivityMs() != 0 && now - session->GetLastPeerActivityMs() < mrp.activeThresholdMs;
    // base * 1.1 * 1.6^(n-1) * (1 + up to 0.25 at random)
    uint64_t interval = static_cast<uint64_t>(active ? mrp.activeRetransTimeoutMs : mrp.idleRetransTimeoutMs) * 11 / 10;
    for (uint8_t i = 1; i < transmission; ++i) interval = interval * 16 / 10;
    uint16_t jitter = 0;
    // A failed random draw falls back to no jitter rather than failing the send.
    if (Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&jitter), sizeof jitter) != CHIP_NO_ERROR) jitter = 0;
    return interval + interval * jitter / 4 / 65536;
}

CHIP_ERROR ExchangeManager::Send(ExchangeContext* ec, uint16_t protocolId, uint8_t messageType,
                                 const uint8_t* payload, size_t length, uint8_t flags) {
    if (!ec->m_inUse || ec->m_closing || ec->m_session == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    // Sends are reliable unless kNoAutoRequestAck is set. A reliable send needs a free slot and no
    // other unacknowledged message on this exchange.
    const bool reliable = (flags & kNoAutoRequestAck) == 0;
    Retransmission* slot = nullptr;
    if (reliable) {
        // One message at a time waits for its acknowledgement on an exchange.
        if (FindRetransmission(ec) != nullptr) return CHIP_ERROR_INCORRECT_STATE;
        for (Retransmission& r : m_retransmissions)
            if (r.exchange == nullptr) {
                slot = &r;
                break;
            }
        if (slot == nullptr) return CHIP_ERROR_NO_MEMORY;
    }
    PayloadHeader header;
    header.exchangeFlags = static_cast<uint8_t>((ec->m_initiator ? PayloadHeader::kInitiator : 0) |
                                                (reliable ? PayloadHeader::kNeedsAck : 0));
    header.messageType = messageType;
    header.exchangeId = ec->m_exchangeId;
    header.protocolId = protocolId;
    if (ec->m_ackPending) {
        header.exchangeFlags |= PayloadHeader::kAck;
        header.ackMessageCounter = ec->m_pendingAckCounter;
    }
    // Reliable messages are encoded straight into the slot so a retransmission resends the same
    // bytes with the same counter. m_scratch is shared and overwritten by the next unreliable send
    // or standalone ack.
    uint8_t* buffer = slot != nullptr ? slot->data : m_scratch;
    size_t written = 0;
    uint32_t counter = 0;
    // If encoding fails the slot stays free and the pending acknowledgement stays pending for a
    // later message or HandleTimers.
    ReturnErrorOnFailure(m_sessions->PrepareMessage(ec->m_session, header, payload, length, buffer,
                                                    Config::kMaxMessageSize, written, counter));
    ec->m_ackPending = false;  // carried by this message
    const CHIP_ERROR sent = m_sessions->SendPreparedMessage(ec->m_session, buffer, written);
    if (sent != CHIP_NO_ERROR) VEMO_LOG_W(TAG, "Send failed (0x%lx)", static_cast<unsigned long>(sent.AsInteger()));
    const uint64_t now = m_sessions->Now();
    if (slot != nullptr) {
        // Kept for retransmission even when this send failed.
        slot->exchange = ec;
        slot->counter = counter;
        slot->length = written;
        slot->sendCount = 1;
        // The first wait uses Backoff with transmission 0, and sendCount 1 counts this send.
        slot->deadline = now + Backoff(ec->m_session, 0);
    }
    // A zero deadline means none, since HandleTimers and NextTimerDeadline skip zero.
    if ((flags & kExpectResponse) && ec->m_responseTimeoutMs != 0)
        ec->m_responseDeadline = now + ec->m_responseTimeoutMs;
    // A reliable send reports success even if the transport failed, because retransmission will
    // retry. An unreliable send reports the transport's result.
    return slot != nullptr ? CHIP_NO_ERROR : sent;
}

// Best effort: encoding or send errors are dropped. The message carries no kNeedsAck, so it is
// never retransmitted.
void ExchangeManager::SendStandaloneAck(SessionHandle session, uint16_t exchangeId, bool initiator,
                                        uint32_t counter) {
    PayloadHeader header;
    header.exchangeFlags = static_cast<uint8_t>((initiator ? PayloadHeader::kInitiator : 0) | PayloadHeader::kAck);
    header.messageType = SecureChannel::kStandaloneAck;
    header.exchangeId = exchangeId;
    header.protocolId = Protocols::kSecureChannel;
    header.ackMessageCounter = counter;
    size_t written = 0;
    uint32_t used = 0;
    if (m_sessions->PrepareMessage(session, header, nullptr, 0, m_scratch, sizeof m_scratch, written, used) ==
        CHIP_NO_ERROR)
        (void)m_sessions->SendPreparedMessage(session, m_scratch, written);
}

void ExchangeManager::OnMessageReceived(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader,
                                        SessionHandle session, const uint8_t* payload, size_t length,
                                        bool isDuplicate) {
    // The peer initiated the exchange when its initiator flag is set: ours is then clear.
    const bool our_role_initiator = !payloadHeader.IsInitiator();
    ExchangeContext* ec = nullptr;
    // Matching on role as well keeps apart an exchange we opened and one the peer opened with the
    // same id on the same session.
    for (ExchangeContext& candidate : m_exchanges)
        if (candidate.m_inUse && candidate.m_session == session && candidate.m_exchangeId == payloadHeader.exchangeId &&
            candidate.m_initiator == our_role_initiator) {
            ec = &candidate;
            break;
        }
    // Acknowledges at once on paths where the message is not handed to an exchange, so the peer
    // stops retransmitting it.
    const auto ack_now = [&] {
        if (payloadHeader.NeedsAck())
            SendStandaloneAck(session, payloadHeader.exchangeId, our_role_initiator, packetHeader.messageCounter);
    };

    // This runs before the duplicate check, so an acknowledgement carried by a duplicate still
    // frees the slot. Only the counter of the message awaiting acknowledgement clears it; a stale
    // counter is ignored.
    if (ec != nullptr && payloadHeader.IsAckMsg()) {
        Retransmission* r = FindRetransmission(ec);
        if (r != nullptr && r->counter == payloadHeader.ackMessageCounter) r->exchange = nullptr;
    }
    if (isDuplicate) {
        ack_now();
        return;
    }
    if (payloadHeader.HasMessageType(Protocols::kSecureChannel, SecureChannel::kStandaloneAck)) {
        if (ec != nullptr) ReleaseIfDone(ec);
        return;
    }
    if (ec == nullptr) {
        ExchangeDelegate* delegate = nullptr;
        // Only messages that start a new exchange with vendorId 0 are offered. A handler accepts
        // by succeeding and setting delegate. Otherwise delegate is reset so a rejected value is
        // never used.
        if (payloadHeader.IsInitiator() && payloadHeader.vendorId == 0)
            // Every handler of the protocol in turn, until one takes the exchange.
            for (Handler& h : m_handlers)
                if (h.handler != nullptr && h.protocolId == payloadHeader.protocolId) {
                    if (h.handler->OnUnsolicitedMessageReceived(payloadHeader, session, delegate) == CHIP_NO_ERROR &&
                        delegate != nullptr)
                        break;
                    delegate = nullptr;
                }
        // Allocation can fail when the pool is full; the message is then dropped and acknowledged
        // like one no handler took.
        if (delegate != nullptr) ec = Allocate(session, payloadHeader.exchangeId, false, delegate);
        if (ec == nullptr) {
            VEMO_LOG_W(TAG, "Dropped a message of protocol 0x%x type 0x%x: no exchange takes it",
                       payloadHeader.protocolId, payloadHeader.messageType);
            ack_now();
            return;
        }
    }
    // A closing exchange takes no more messages but still acknowledges them.
    if (ec->m_closing) {
        ack_now();
        ReleaseIfDone(ec);
        return;
    }
    // The acknowledgement is held for up to kMrpStandaloneAckTimeoutMs so a reply sent from the
    // delegate can carry it. Only one counter can be held per exchange.
    if (payloadHeader.NeedsAck()) {
        // An older acknowledgement still waiting goes out on its own first.
        if (ec->m_ackPending) SendStandaloneAck(session, ec->m_exchangeId, ec->m_initiator, ec->m_pendingAckCounter);
        ec->m_ackPending = true;
        ec->m_pendingAckCounter = packetHeader.messageCounter;
        ec->m_ackDeadline = m_sessions->Now() + Config::kMrpStandaloneAckTimeoutMs;
    }
    // Any message on the exchange counts as the response. Clearing the deadline before the
    // callback lets the delegate set a new one by sending with kExpectResponse.
    ec->m_responseDeadline = 0;
    if (ec->m_delegate != nullptr) (void)ec->m_delegate->OnMessageReceived(ec, payloadHeader, payload, length);
    // The delegate may have closed or released the exchange during the callback.
    if (ec->m_inUse) ReleaseIfDone(ec);
}

// All exchanges on the session are released, each delegate getting OnExchangeClosing, and then
// each handler slot is notified. A handler registered for several protocols is notified once per
// slot.
void ExchangeManager::OnSessionReleased(SessionHandle session) {
    for (ExchangeContext& ec : m_exchanges)
        if (ec.m_inUse && ec.m_session == session) Release(&ec);
    for (Handler& h : m_handlers)
        if (h.handler != nullptr) h.handler->OnSessionReleased(session);
}

void ExchangeManager::GiveUp(ExchangeContext* ec) {
    for (Retransmission& r : m_retransmissions)
        if (r.exchange == ec) r.exchange = nullptr;
    // A closing exchange is released without OnResponseTimeout, since its owner already closed it.
    if (!ec->m_closing && ec->m_delegate != nullptr) ec->m_delegate->OnResponseTimeout(ec);
    Release(ec);
}

// Order per call: due acknowledgements, then retransmissions, then response timeouts. A context
// released by GiveUp in the retransmission pass fails the m_inUse check in the last pass.
void ExchangeManager::HandleTimers() {
    const uint64_t now = m_sessions->Now();
    for (ExchangeContext& ec : m_exchanges)
        if (ec.m_inUse && ec.m_ackPending && ec.m_ackDeadline <= now) {
            ec.m_ackPending = false;
            SendStandaloneAck(ec.m_session, ec.m_exchangeId, ec.m_initiator, ec.m_pendingAckCounter);
        }
    for (Retransmission& r : m_retransmissions) {
        if (r.exchange == nullptr || r.deadline > now) continue;
        ExchangeContext* ec = r.exchange;
        // The first send sets sendCount to 1 and each resend raises it, so the message is sent
        // kMrpMaxTransmissions times in all before giving up.
        if (r.sendCount >= Config::kMrpMaxTransmissions) {
            VEMO_LOG_W(TAG, "Exchange %u: no acknowledgement after %u sends", ec->m_exchangeId, r.sendCount);
            GiveUp(ec);
            continue;
        }
        (void)m_sessions->SendPreparedMessage(ec->m_session, r.data, r.length);
        // Backoff gets the count before the increment, so the second wait (transmission 1) has no
        // growth, like the first, and the third wait grows by 1.6.
        r.deadline = now + Backoff(ec->m_session, r.sendCount);
        ++r.sendCount;
    }
    for (ExchangeContext& ec : m_exchanges)
        if (ec.m_inUse && ec.m_responseDeadline != 0 && ec.m_responseDeadline <= now) {
            ec.m_responseDeadline = 0;
            GiveUp(&ec);
        }
}

// Returns the earliest acknowledgement, response or retransmission deadline, possibly already
// past, or UINT64_MAX when nothing is pending. HandleTimers should run no later than this.
uint64_t ExchangeManager::NextTimerDeadline() const {
    uint64_t next = UINT64_MAX;
    for (const ExchangeContext& ec : m_exchanges) {
        if (!ec.m_inUse) continue;
        if (ec.m_ackPending && ec.m_ackDeadline < next) next = ec.m_ackDeadline;
        if (ec.m_responseDeadline != 0 && ec.m_responseDeadline < next) next = ec.m_responseDeadline;
    }
    for (const Retransmission& r : m_retransmissions)
        if (r.exchange != nullptr && r.deadline < next) next = r.deadline;
    return next;
}

}  // namespace Messaging
}  // namespace chip
