/*
 * Runs the device side of PASE. WaitForPairing stores the verifier, salt and iterations and
 * registers for unsolicited secure-channel messages. A PBKDFParamRequest on an unsecured session
 * claims the single exchange, and OnMessageReceived then steps through PBKDFParamRequest, Pake1
 * and Pake3 by m_state, with each handler sending its reply before advancing. The request and
 * response bytes build the transcript in m_context that Pake1 hashes. Success creates the secure
 * session and goes idle; a refused step, a commissioner's status report, a timeout or a lost
 * exchange resets to waiting with one delegate error.
 */
#include "matter/secure_channel/pase_session.h"

#include <string.h>

#include <matter/secure_channel/status_report.h>
#include <matter/tlv/tlv.h>
#include <vemo/core/log.h>

namespace chip {
namespace {

constexpr const char* TAG = "Matter";
// Hashed without its terminating NUL (sizeof - 1 at the append).
constexpr char kContextPrefix[] = "CHIP PAKE V1 Commissioning";
constexpr size_t kRandomLength = 32;
// The largest PBKDFParamResponse this code will encode; a salt too long to fit makes the writer
// fail and ends the attempt.
constexpr size_t kMaxResponseLength = 200;

using namespace TLV;

// Reads the members of a session-parameter structure the reader has just reached.
CHIP_ERROR ReadSessionParameters(TLVReader& reader, ReliableMessageProtocolConfig& mrp) {
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (!IsContextTag(reader.GetTag())) continue;
        switch (TagNumFromTag(reader.GetTag())) {
        case 1: ReturnErrorOnFailure(reader.Get(mrp.idleRetransTimeoutMs)); break;
        case 2: ReturnErrorOnFailure(reader.Get(mrp.activeRetransTimeoutMs)); break;
        case 3: {
            uint16_t threshold = 0;
            ReturnErrorOnFailure(reader.Get(threshold));
            mrp.activeThresholdMs = threshold;
            break;
        }
        default: break;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    return reader.ExitContainer(outer);
}

// Opens the anonymous structure a secure channel payload is, and positions on its members.
CHIP_ERROR EnterPayload(TLVReader& reader, const uint8_t* payload, size_t length, TLVType& outer) {
    reader.Init(payload, length);
    ReturnErrorOnFailure(reader.Next(kTLVType_Structure, AnonymousTag()));
    return reader.EnterContainer(outer);
}

// A byte string of exactly `length` bytes.
CHIP_ERROR GetFixedBytes(const TLVReader& reader, uint8_t* out, size_t length) {
    if (reader.GetType() != kTLVType_ByteString) return CHIP_ERROR_WRONG_TLV_TYPE;
    if (reader.GetLength() != length) return CHIP_ERROR_INVALID_PASE_PARAMETER;
    return reader.GetBytes(out, static_cast<uint32_t>(length));
}

}  // namespace

CHIP_ERROR PASESession::WaitForPairing(Messaging::ExchangeManager* exchanges, const Crypto::Spake2pVerifier& verifier,
                                       uint32_t iterations, const uint8_t* salt, size_t saltLength,
                                       SessionEstablishmentDelegate* delegate) {
    // Checked before Clear, so a rejected call leaves the current registration and attempt
    // untouched.
    if (exchanges == nullptr || delegate == nullptr || salt == nullptr || saltLength < kPBKDFMinSaltLength ||
        saltLength > kPBKDFMaxSaltLength || iterations < kPBKDFMinIterations || iterations > kPBKDFMaxIterations)
        return CHIP_ERROR_INVALID_ARGUMENT;
    Clear();
    // If registration fails, Clear has already set the state to idle, so no request is ever
    // accepted.
    ReturnErrorOnFailure(exchanges->RegisterUnsolicitedMessageHandlerForProtocol(Protocols::kSecureChannel, this));
    m_exchanges = exchanges;
    m_delegate = delegate;
    m_verifier = verifier;
    m_iterations = iterations;
    // The length was already bounded by kPBKDFMaxSaltLength above.
    memcpy(m_salt, salt, saltLength);
    m_saltLength = saltLength;
    m_state = State::kWaitingForRequest;
    return CHIP_NO_ERROR;
}

void PASESession::Clear() {
    // m_exchange is detached before Close, so OnExchangeClosing sees a different exchange and
    // reports nothing.
    if (m_exchange != nullptr) {
        Messaging::ExchangeContext* ec = m_exchange;
        m_exchange = nullptr;
        ec->Close();
    }
    // Runs while the state is still non-idle and so briefly sets waiting; the idle assignment
    // below overrides it.
    ResetAttempt();
    if (m_exchanges != nullptr) (void)m_exchanges->UnregisterUnsolicitedMessageHandler(Protocols::kSecureChannel, this);
    m_exchanges = nullptr;
    Crypto::ClearSecretData(&m_verifier, sizeof m_verifier);
    m_state = State::kIdle;
}

// Wipes only per-attempt secrets, ids and the peer MRP configuration. Registration, verifier and
// delegate survive, and an idle session stays idle.
void PASESession::ResetAttempt() {
    Crypto::ClearSecretData(m_cA, sizeof m_cA);
    Crypto::ClearSecretData(m_Ke, sizeof m_Ke);
    m_contextLength = 0;
    m_localSessionId = 0;
    m_peerSessionId = 0;
    m_peerMrp = ReliableMessageProtocolConfig();
    if (m_state != State::kIdle) m_state = State::kWaitingForRequest;
}

CHIP_ERROR PASESession::OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader, SessionHandle session,
                                                     Messaging::ExchangeDelegate*& newDelegate) {
    // Only this type may open an exchange; a Pake1 arriving first gets no delegate, so it draws no
    // reply and no reported error.
    if (!payloadHeader.HasMessageType(Protocols::kSecureChannel, SecureChannel::kPBKDFParamRequest))
        return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    if (session == nullptr || session->IsSecure()) return CHIP_ERROR_INCORRECT_STATE;
    // One attempt at a time: while an exchange is held, another commissioner is refused.
    if (m_state != State::kWaitingForRequest || m_exchange != nullptr) {
        VEMO_LOG_W(TAG, "PASE: a pairing is already under way or the window is closed");
        return CHIP_ERROR_INCORRECT_STATE;
    }
    newDelegate = this;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                          const uint8_t* payload, size_t length) {
    // The first message adopts its exchange. After that, a message on any other exchange closes
    // that exchange and leaves the attempt alone.
    if (m_exchange == nullptr && m_state == State::kWaitingForRequest) m_exchange = ec;
    if (ec != m_exchange) {
        ec->Close();
        return CHIP_ERROR_INCORRECT_STATE;
    }
    // Accepted in any state. The attempt ends without a reply and is reported as
    // INVALID_PASE_PARAMETER, whatever code the report carried.
    if (payloadHeader.HasMessageType(Protocols::kSecureChannel, SecureChannel::kStatusReport)) {
        SecureChannel::StatusReport report;
        (void)report.Decode(payload, length);
        VEMO_LOG_W(TAG, "PASE: the commissioner ended the pairing (status %u)", report.protocolCode);
        Fail(CHIP_ERROR_INVALID_PASE_PARAMETER, false);
        return CHIP_NO_ERROR;
    }
    uint8_t expected = 0;
    switch (m_state) {
    case State::kWaitingForRequest: expected = SecureChannel::kPBKDFParamRequest; break;
    case State::kWaitingForPake1: expected = SecureChannel::kPASE_Pake1; break;
    case State::kWaitingForPake3: expected = SecureChannel::kPASE_Pake3; break;
    case State::kIdle: return CHIP_ERROR_INCORRECT_STATE;
    }
    // A message type that does not match the state keeps this error; for example, Pake3 while
    // waiting for Pake1 gets a failure report.
    CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
    if (payloadHeader.HasMessageType(Protocols::kSecureChannel, expected)) {
        if (expected == SecureChannel::kPBKDFParamRequest)
            err = HandlePBKDFParamRequest(payload, length);
        else if (expected == SecureChannel::kPASE_Pake1)
            err = HandlePake1(payload, length);
        else
            err = HandlePake3(payload, length);
    }
    if (err != CHIP_NO_ERROR) {
        VEMO_LOG_W(TAG, "PASE: step 0x%x refused (0x%lx)", payloadHeader.messageType,
                   static_cast<unsigned long>(err.AsInteger()));
        // Every refused step ends in one Fail with a report, which also clears values a handler
        // stored before failing, such as m_peerSessionId.
        Fail(err, true);
    }
    return err;
}

CHIP_ERROR PASESession::AppendContext(const uint8_t* data, size_t length) {
    // Subtracting from the buffer size avoids overflow, given that m_contextLength never exceeds
    // sizeof m_context.
    if (length > sizeof m_context - m_contextLength) return CHIP_ERROR_MESSAGE_TOO_LONG;
    memcpy(m_context + m_contextLength, data, length);
    m_contextLength += length;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandlePBKDFParamRequest(const uint8_t* payload, size_t length) {
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(EnterPayload(reader, payload, length, outer));
    uint8_t initiator_random[kRandomLength];
    bool have_random = false, have_session = false, have_passcode_id = false, have_flag = false;
    uint16_t passcode_id = 0;
    bool has_pbkdf_parameters = false;
    ReliableMessageProtocolConfig mrp;
    CHIP_ERROR err;
    // Members may come in any order. Unknown tags are ignored, and a repeated tag overwrites the
    // earlier value.
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (!IsContextTag(reader.GetTag())) continue;
        switch (TagNumFromTag(reader.GetTag())) {
        case 1:
            ReturnErrorOnFailure(GetFixedBytes(reader, initiator_random, sizeof initiator_random));
            have_random = true;
            break;
        case 2:
            ReturnErrorOnFailure(reader.Get(m_peerSessionId));
            have_session = true;
            break;
        case 3:
            ReturnErrorOnFailure(reader.Get(passcode_id));
            have_passcode_id = true;
            break;
        case 4:
            ReturnErrorOnFailure(reader.Get(has_pbkdf_parameters));
            have_flag = true;
            break;
        case 5:
            if (reader.GetType() != kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
            ReturnErrorOnFailure(ReadSessionParameters(reader, mrp));
            break;
        default: break;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    // Tags 1 to 4 are required; tag 5 is optional, and without it the default MRP configuration is
    // kept.
    if (!have_random || !have_session || !have_passcode_id || !have_flag) return CHIP_ERROR_INVALID_PASE_PARAMETER;
    // Only the default passcode exists on this device.
    if (passcode_id != 0) return CHIP_ERROR_INVALID_PASE_PARAMETER;
    m_peerMrp = mrp;

    // The transcript restarts here as the prefix, the request as received and then the response;
    // the commissioner must hash the identical bytes.
    m_contextLength = 0;
    ReturnErrorOnFailure(AppendContext(reinterpret_cast<const uint8_t*>(kContextPrefix), sizeof kContextPrefix - 1));
    ReturnErrorOnFailure(AppendContext(payload, length));
    ReturnErrorOnFailure(m_exchanges->GetSessionManager()->AllocateSessionId(m_localSessionId));

    uint8_t responder_random[kRandomLength];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(responder_random, sizeof responder_random));
    uint8_t response[kMaxResponseLength];
    TLVWriter writer;
    writer.Init(response, sizeof response);
    TLVType container, inner;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, container));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(1), initiator_random, sizeof initiator_random));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(2), responder_random, sizeof responder_random));
    ReturnErrorOnFailure(writer.Put(ContextTag(3), m_localSessionId));
    // Iterations and salt are sent only when the request says the commissioner lacks them.
    if (!has_pbkdf_parameters) {
        ReturnErrorOnFailure(writer.StartContainer(ContextTag(4), kTLVType_Structure, inner));
        ReturnErrorOnFailure(writer.Put(ContextTag(1), m_iterations));
        ReturnErrorOnFailure(writer.PutBytes(ContextTag(2), m_salt, static_cast<uint32_t>(m_saltLength)));
        ReturnErrorOnFailure(writer.EndContainer(inner));
    }
    // The threshold is narrowed to 16 bits, the width ReadSessionParameters reads.
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(5), kTLVType_Structure, inner));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), Config::kMrpIdleIntervalMs));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), Config::kMrpActiveIntervalMs));
    ReturnErrorOnFailure(writer.Put(ContextTag(3), static_cast<uint16_t>(Config::kMrpActiveThresholdMs)));
    ReturnErrorOnFailure(writer.EndContainer(inner));
    ReturnErrorOnFailure(writer.EndContainer(container));
    ReturnErrorOnFailure(writer.Finalize());
    // The finalized response is appended as it will be sent, so both transcripts match.
    ReturnErrorOnFailure(AppendContext(response, writer.GetLengthWritten()));

    // The commissioner's intervals govern retransmission on this unsecured session. The armed
    // timeout turns a silent commissioner into OnResponseTimeout.
    m_exchange->GetSessionHandle()->SetRemoteMRPConfig(m_peerMrp);
    m_exchange->SetResponseTimeout(kPASEStepTimeoutMs);
    ReturnErrorOnFailure(m_exchange->SendMessage(Protocols::kSecureChannel, SecureChannel::kPBKDFParamResponse,
                                                 response, writer.GetLengthWritten(), Messaging::kExpectResponse));
    // The state advances only after the send succeeds; a failed send goes through Fail and back to
    // waiting.
    m_state = State::kWaitingForPake1;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandlePake1(const uint8_t* payload, size_t length) {
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(EnterPayload(reader, payload, length, outer));
    uint8_t X[Crypto::kP256_PublicKey_Length];
    ReturnErrorOnFailure(reader.Next(kTLVType_ByteString, ContextTag(1)));
    // A share of the wrong length, such as 64 bytes, is refused here before any curve arithmetic.
    ReturnErrorOnFailure(GetFixedBytes(reader, X, sizeof X));
    ReturnErrorOnFailure(reader.ExitContainer(outer));

    uint8_t context_hash[Crypto::kSHA256_Hash_Length];
    ReturnErrorOnFailure(Crypto::Hash_SHA256(m_context, m_contextLength, context_hash));
    // y below the group order: its first byte under 0xFF is enough; never zero.
    uint8_t y[Crypto::kP256_PrivateKey_Length];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(y, sizeof y));
    // Clearing the top bit keeps the first byte at or below 0x7F, and setting the lowest bit of
    // the last byte rules out zero.
    y[0] &= 0x7F;
    y[sizeof y - 1] |= 0x01;
    Crypto::Spake2pRound round;
    // An INVALID_ARGUMENT from the round, such as an unusable X, is turned into
    // INVALID_PASE_PARAMETER so it is reported as an invalid parameter.
    const CHIP_ERROR err = Crypto::Spake2pVerifierRound(m_verifier, context_hash, X, y, round);
    // The ephemeral scalar is wiped on both the success and the failure path.
    Crypto::ClearSecretData(y, sizeof y);
    if (err != CHIP_NO_ERROR) {
        Crypto::ClearSecretData(&round, sizeof round);
        return err == CHIP_ERROR_INVALID_ARGUMENT ? CHIP_ERROR_INVALID_PASE_PARAMETER : err;
    }
    // cA is kept for the Pake3 comparison and Ke for the session.
    memcpy(m_cA, round.cA, sizeof m_cA);
    memcpy(m_Ke, round.Ke, sizeof m_Ke);

    // Room for Y and cB plus 16 bytes of TLV framing.
    uint8_t message[Crypto::kP256_PublicKey_Length + Crypto::kSHA256_Hash_Length + 16];
    TLVWriter writer;
    writer.Init(message, sizeof message);
    TLVType container;
    // Writer errors are chained rather than returned early, so the round's secrets are wiped on
    // every path before leaving.
    CHIP_ERROR werr = writer.StartContainer(AnonymousTag(), kTLVType_Structure, container);
    if (werr == CHIP_NO_ERROR) werr = writer.PutBytes(ContextTag(1), round.Y, sizeof round.Y);
    if (werr == CHIP_NO_ERROR) werr = writer.PutBytes(ContextTag(2), round.cB, sizeof round.cB);
    if (werr == CHIP_NO_ERROR) werr = writer.EndContainer(container);
    Crypto::ClearSecretData(&round, sizeof round);
    ReturnErrorOnFailure(werr);
    ReturnErrorOnFailure(m_exchange->SendMessage(Protocols::kSecureChannel, SecureChannel::kPASE_Pake2, message,
                                                 writer.GetLengthWritten(), Messaging::kExpectResponse));
    m_state = State::kWaitingForPake3;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandlePake3(const uint8_t* payload, size_t length) {
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(EnterPayload(reader, payload, length, outer));
    uint8_t cA[Crypto::kSHA256_Hash_Length];
    ReturnErrorOnFailure(reader.Next(kTLVType_ByteString, ContextTag(1)));
    ReturnErrorOnFailure(GetFixedBytes(reader, cA, sizeof cA));
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    // A wrong passcode ends here.
    if (!Crypto::IsBufferContentEqualConstantTime(cA, m_cA, sizeof cA)) return CHIP_ERROR_INVALID_PASE_PARAMETER;

    SessionHandle session = nullptr;
    // The session uses Ke with the ids and peer MRP from the PBKDF step, on the same peer address
    // as the unsecured exchange.
    ReturnErrorOnFailure(m_exchanges->GetSessionManager()->NewPairing(
        Session::SecureType::kPASE, m_exchange->GetSessionHandle()->GetPeerAddress(), m_localSessionId,
        m_peerSessionId, m_Ke, sizeof m_Ke, nullptr, 0, kUndefinedNodeId, kUndefinedNodeId, 0, m_peerMrp, session));
    SecureChannel::StatusReport report;
    uint8_t encoded[SecureChannel::StatusReport::kEncodedLength];
    // The default report goes out as the success status; the test reads it as general success with
    // protocol code 0.
    report.Encode(encoded);
    const CHIP_ERROR err =
        m_exchange->SendMessage(Protocols::kSecureChannel, SecureChannel::kStatusReport, encoded, sizeof encoded);
    if (err != CHIP_NO_ERROR) {
        // If the success report cannot be sent, the new session is dropped and the error leads to
        // Fail.
        m_exchanges->GetSessionManager()->ExpireSession(session);
        return err;
    }
    // The exchange is detached before Close so no closing callback reports an error. Reset wipes
    // cA and Ke, and the state goes idle so no commissioner is taken until WaitForPairing is
    // called again. The delegate is told last.
    Messaging::ExchangeContext* ec = m_exchange;
    m_exchange = nullptr;
    ec->Close();
    ResetAttempt();
    m_state = State::kIdle;
    m_delegate->OnSessionEstablished(session);
    return CHIP_NO_ERROR;
}

// Detaches the exchange, optionally sends a failure report, closes the exchange and resets. The
// delegate hears exactly one error, and the state returns to waiting unless it was idle.
void PASESession::Fail(CHIP_ERROR error, bool send) {
    Messaging::ExchangeContext* ec = m_exchange;
    m_exchange = nullptr;
    if (ec != nullptr) {
        if (send) {
            SecureChannel::StatusReport report;
            report.generalCode = SecureChannel::GeneralStatusCode::kFailure;
            report.protocolId = Protocols::kSecureChannel;
            report.protocolCode = SecureChannel::kProtocolCodeInvalidParam;
            uint8_t encoded[SecureChannel::StatusReport::kEncodedLength];
            report.Encode(encoded);
            // With a message still unacknowledged the report cannot go out reliably: unreliably then.
            const uint8_t flags = ec->IsAwaitingAck() ? Messaging::kNoAutoRequestAck : Messaging::kNone;
            (void)ec->SendMessage(Protocols::kSecureChannel, SecureChannel::kStatusReport, encoded, sizeof encoded,
                                  flags);
        }
        ec->Close();
    }
    ResetAttempt();
    if (m_delegate != nullptr) m_delegate->OnSessionEstablishmentError(error);
}

void PASESession::OnResponseTimeout(Messaging::ExchangeContext* ec) {
    if (ec != m_exchange) return;
    // Only the current attempt's timeout counts; timeouts of exchanges already let go are ignored.
    m_exchange = nullptr;  // released by the exchange manager
    VEMO_LOG_W(TAG, "PASE: the commissioner went silent");
    ResetAttempt();
    if (m_delegate != nullptr) m_delegate->OnSessionEstablishmentError(CHIP_ERROR_TIMEOUT);
}

void PASESession::OnExchangeClosing(Messaging::ExchangeContext* ec) {
    // The exchange went away under the attempt (its session was dropped).
    if (ec != m_exchange) return;
    // Detached first, so the attempt can be reset and reported once.
    m_exchange = nullptr;
    ResetAttempt();
    if (m_delegate != nullptr) m_delegate->OnSessionEstablishmentError(CHIP_ERROR_INCORRECT_STATE);
}

}  // namespace chip
