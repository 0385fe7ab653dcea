// PASE as the responder: a commissioner that knows the passcode proves it with SPAKE2+
// against the verifier (w0, L) the device holds, and both sides get a secure session.
// Every step from the network is checked; a bad one is answered with a failure status report
// and the attempt ends, reported once to the delegate; the device then waits for a new one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/crypto/crypto.h>
#include <matter/messaging/exchange_manager.h>

namespace chip {

class SessionEstablishmentDelegate {
public:
    virtual void OnSessionEstablishmentError(CHIP_ERROR error) = 0;
    virtual void OnSessionEstablished(SessionHandle session) = 0;

protected:
    ~SessionEstablishmentDelegate() = default;
};

constexpr size_t kPBKDFMinSaltLength = 16;
constexpr size_t kPBKDFMaxSaltLength = 32;
constexpr uint32_t kPBKDFMinIterations = 1000;
constexpr uint32_t kPBKDFMaxIterations = 100000;
constexpr uint32_t kPASEStepTimeoutMs = 30000;

class PASESession : public Messaging::ExchangeDelegate, public Messaging::UnsolicitedMessageHandler {
public:
    // Waits for a commissioner's PBKDFParamRequest (takes the secure channel's unsolicited
    // messages on the exchange manager). Salt of 16 to 32 bytes, 1000 to 100000 iterations.
    CHIP_ERROR WaitForPairing(Messaging::ExchangeManager* exchanges, const Crypto::Spake2pVerifier& verifier,
                              uint32_t iterations, const uint8_t* salt, size_t saltLength,
                              SessionEstablishmentDelegate* delegate);
    // Stops waiting; an attempt under way ends without a report.
    void Clear();
    bool IsWaiting() const { return m_state == State::kWaitingForRequest; }
    bool IsPairing() const { return m_state == State::kWaitingForPake1 || m_state == State::kWaitingForPake3; }

    // UnsolicitedMessageHandler: takes a PBKDFParamRequest on an unsecured session while
    // waiting; nothing else.
    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader, SessionHandle session,
                                            Messaging::ExchangeDelegate*& newDelegate) override;
    // ExchangeDelegate
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                 const uint8_t* payload, size_t length) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

private:
    enum class State : uint8_t { kIdle, kWaitingForRequest, kWaitingForPake1, kWaitingForPake3 };
    static constexpr size_t kMaxContextLength = 512;

    CHIP_ERROR HandlePBKDFParamRequest(const uint8_t* payload, size_t length);
    CHIP_ERROR HandlePake1(const uint8_t* payload, size_t length);
    CHIP_ERROR HandlePake3(const uint8_t* payload, size_t length);
    // Ends the attempt: a failure status report to the peer (when send), one report to the
    // delegate, and back to waiting.
    void Fail(CHIP_ERROR error, bool send);
    void ResetAttempt();
    CHIP_ERROR AppendContext(const uint8_t* data, size_t length);

    Messaging::ExchangeManager* m_exchanges = nullptr;
    SessionEstablishmentDelegate* m_delegate = nullptr;
    Messaging::ExchangeContext* m_exchange = nullptr;
    State m_state = State::kIdle;
    Crypto::Spake2pVerifier m_verifier = {};
    uint32_t m_iterations = 0;
    uint8_t m_salt[kPBKDFMaxSaltLength] = {};
    size_t m_saltLength = 0;
    uint16_t m_localSessionId = 0;
    uint16_t m_peerSessionId = 0;
    ReliableMessageProtocolConfig m_peerMrp;
    // "CHIP PAKE V1 Commissioning" || PBKDFParamRequest || PBKDFParamResponse, then its hash.
    uint8_t m_context[kMaxContextLength] = {};
    size_t m_contextLength = 0;
    uint8_t m_cA[Crypto::kSHA256_Hash_Length] = {};
    uint8_t m_Ke[16] = {};
};

}  // namespace chip
