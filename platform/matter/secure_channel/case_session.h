// CASE as the responder: a node of one of our fabrics proves its operational certificate
// (chained to the fabric's root) and both sides get a secure session on that fabric.
// Sigma1 names the fabric by a destination id only the fabric's members can compute;
// Sigma2 and Sigma3 carry each side's certificates encrypted and signed over both
// ephemeral keys. A peer that established a session before may resume it (Sigma2Resume)
// from a record kept in RAM; an unknown or bad resumption gets a full Sigma2.
// Every step is checked; a bad one gets a failure status report and the attempt ends,
// reported once to the delegate.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/matter_config.h>
#include <matter/crypto/crypto.h>
#include <matter/fabric/fabric_table.h>
#include <matter/messaging/exchange_manager.h>
#include <matter/secure_channel/pase_session.h>

namespace chip {

constexpr uint32_t kCASEStepTimeoutMs = 30000;
constexpr size_t kCASEResumptionIdSize = 16;

class CASESession : public Messaging::ExchangeDelegate, public Messaging::UnsolicitedMessageHandler {
public:
    // Takes Sigma1 on the secure channel (alongside PASE) for the fabrics of the table.
    CHIP_ERROR ListenForSessionEstablishment(Messaging::ExchangeManager* exchanges, FabricTable* fabrics,
                                             SessionEstablishmentDelegate* delegate);
    // Stops listening; an attempt under way ends without a report. Resumption records go.
    void Clear();
    bool IsListening() const { return m_state != State::kIdle; }
    bool IsPairing() const { return m_state == State::kWaitingForSigma3 || m_state == State::kWaitingForResumeStatus; }

    // Forgets the resumption records of a fabric (it was removed); the fabric table's delegate
    // below calls it.
    void ForgetResumptionForFabric(FabricIndex index);
    FabricTable::Delegate* GetFabricDelegate() { return &m_fabricDelegate; }

    // UnsolicitedMessageHandler: a Sigma1 on an unsecured session while listening.
    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader, SessionHandle session,
                                            Messaging::ExchangeDelegate*& newDelegate) override;
    // A resumed session dropped before the peer confirmed it is no longer ours to drop.
    void OnSessionReleased(SessionHandle session) override;
    // ExchangeDelegate
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                 const uint8_t* payload, size_t length) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

private:
    enum class State : uint8_t { kIdle, kWaitingForSigma1, kWaitingForSigma3, kWaitingForResumeStatus };

    struct ResumptionRecord {
        bool inUse = false;
        uint8_t resumptionId[kCASEResumptionIdSize] = {};
        uint8_t sharedSecret[Crypto::kP256_ECDH_Secret_Length] = {};
        NodeId peerNodeId = kUndefinedNodeId;
        FabricIndex fabricIndex = kUndefinedFabricIndex;
        uint32_t cats[Session::kMaxCATs] = {};
        uint32_t lastUse = 0;  // larger: more recent
    };
    struct FabricDelegate : FabricTable::Delegate {
        CASESession* owner = nullptr;
        void OnFabricRemoved(const FabricTable& table, FabricIndex index) override;
    };

    CHIP_ERROR HandleSigma1(const uint8_t* payload, size_t length);
    CHIP_ERROR SendSigma2(const uint8_t* initiatorRandom, const uint8_t* destinationId);
    CHIP_ERROR SendSigma2Resume(ResumptionRecord& record, const uint8_t* initiatorRandom);
    CHIP_ERROR HandleSigma3(const uint8_t* payload, size_t length);
    CHIP_ERROR HandleResumeStatus(const uint8_t* payload, size_t length);
    CHIP_ERROR SendSuccess();
    ResumptionRecord* FindResumption(const uint8_t* resumptionId);
    void SaveResumption(const uint8_t* resumptionId, const uint8_t* sharedSecret, NodeId peer, FabricIndex fabric,
                        const uint32_t* cats);
    void Fail(CHIP_ERROR error, uint16_t protocolCode, bool send);
    void ResetAttempt();
    void Finish(SessionHandle session);

    Messaging::ExchangeManager* m_exchanges = nullptr;
    FabricTable* m_fabrics = nullptr;
    SessionEstablishmentDelegate* m_delegate = nullptr;
    Messaging::ExchangeContext* m_exchange = nullptr;
    State m_state = State::kIdle;
    FabricDelegate m_fabricDelegate;

    // The attempt under way.
    FabricIndex m_fabricIndex = kUndefinedFabricIndex;
    uint16_t m_localSessionId = 0;
    uint16_t m_peerSessionId = 0;
    ReliableMessageProtocolConfig m_peerMrp;
    uint8_t m_initiatorEphPub[Crypto::kP256_PublicKey_Length] = {};
    uint8_t m_responderEphPub[Crypto::kP256_PublicKey_Length] = {};
    uint8_t m_sharedSecret[Crypto::kP256_ECDH_Secret_Length] = {};
    uint8_t m_ipk[kIPKSize] = {};
    uint8_t m_newResumptionId[kCASEResumptionIdSize] = {};
    Crypto::Hash_SHA256_stream m_transcript;  // Sigma1, Sigma2, Sigma3 as they went
    SessionHandle m_resumedSession = nullptr;  // made when Sigma2Resume went out

    ResumptionRecord m_resumption[Config::kMaxCASEResumptionRecords];
    uint32_t m_useCounter = 0;
};

}  // namespace chip
