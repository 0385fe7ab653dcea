/*
 * The responder side of CASE: once listening, it accepts a Sigma1 over an unsecured session and
 * then runs either a full establishment (Sigma2, signed with the fabric's operational key and
 * encrypted under a key derived from ECDH, answered by a Sigma3 that is checked against the
 * fabric's root) or a resumption from a stored record (Sigma2_Resume, answered by the initiator's
 * status report). The exchange callbacks dispatch on m_state, which the handlers advance only
 * after a send succeeds. A running transcript of Sigma1, Sigma2 and Sigma3 feeds the
 * key-derivation salts, so the messages must be added in exactly that order. Failures go through
 * Fail, OnResponseTimeout or OnExchangeClosing, each of which ends in ResetAttempt and a delegate
 * error; success goes through Finish. Resumption records are kept per peer and fabric and are
 * wiped when their fabric is removed.
 */
#include "matter/secure_channel/case_session.h"

#include <string.h>

#include <matter/secure_channel/chip_cert.h>
#include <matter/secure_channel/status_report.h>
#include <matter/tlv/tlv.h>
#include <vemo/core/log.h>

namespace chip {
namespace {

constexpr const char* TAG = "Matter";
constexpr size_t kRandomLength = kSigmaParamRandomNumberSize;
constexpr size_t kSignatureLength = Crypto::kP256_ECDSA_Signature_Length_Raw;
constexpr size_t kTagLength = Crypto::kAES_CCM128_Tag_Length;
constexpr size_t kKeyLength = Crypto::kAES_CCM128_Key_Length;
// Bounds each certificate taken from a Sigma3 as well as the scratch buffers that certificates are
// fetched into.
constexpr size_t kMaxCertLength = Credentials::kMaxCHIPCertLength;

constexpr char kSigma2Info[] = "Sigma2";
constexpr char kSigma3Info[] = "Sigma3";
constexpr char kSigma1ResumeInfo[] = "Sigma1_Resume";
constexpr char kSigma2ResumeInfo[] = "Sigma2_Resume";
// The nonces are string literals, so sizeof counts the terminating zero; the static_assert
// subtracts one, and only the characters themselves are passed with kNonceLength.
constexpr uint8_t kTBEData2Nonce[] = "NCASE_Sigma2N";
constexpr uint8_t kTBEData3Nonce[] = "NCASE_Sigma3N";
constexpr uint8_t kResume1MicNonce[] = "NCASE_SigmaS1";
constexpr uint8_t kResume2MicNonce[] = "NCASE_SigmaS2";
constexpr size_t kNonceLength = Crypto::kAES_CCM128_Nonce_Length;
static_assert(sizeof kTBEData2Nonce - 1 == kNonceLength && sizeof kResume1MicNonce - 1 == kNonceLength,
              "CASE nonces are 13 bytes");

// Room for the certificates and the messages they travel in; the Matter thread's alone.
struct Scratch {
    uint8_t noc[kMaxCertLength];  // ours (Sigma2), or the fabric's root (Sigma3)
    uint8_t icac[kMaxCertLength];
    // Reused in turn: TBS data, then TBE data, then the whole Sigma2 message in SendSigma2; the
    // decrypted TBE data in HandleSigma3.
    uint8_t plain[Config::kMaxMessageSize];   // TBS / TBE data
    // SendSigma2 puts the TBE ciphertext here with its tag right behind it; HandleSigma3 rebuilds
    // the initiator's TBS data here.
    uint8_t message[Config::kMaxMessageSize];  // the encrypted blob and the message around it
    Credentials::ChipCertificateData cert;
};
// One instance shared by SendSigma2 and HandleSigma3, so nothing written here is expected to
// survive from one message to the next.
Scratch g_scratch;

using namespace TLV;

// The reader must sit on a structure element. Tags 1 to 3 overwrite the matching fields of mrp,
// unknown tags are skipped, and a field that is absent keeps whatever value mrp already held.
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
            // Tag 3 is read as 16 bits and widened into the 32-bit field, mirroring the narrowing
            // in PutSessionParameters.
            ReturnErrorOnFailure(reader.Get(threshold));
            mrp.activeThresholdMs = threshold;
            break;
        }
        default: break;
        }
    }
    // END_OF_TLV is the normal way out of the loop; any other error from Next is a malformed
    // element and is returned as it is.
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    return reader.ExitContainer(outer);
}

// Writes this node's own configured intervals, not the peer's, under the same tag numbers that
// ReadSessionParameters reads.
CHIP_ERROR PutSessionParameters(TLVWriter& writer, Tag tag) {
    TLVType inner;
    ReturnErrorOnFailure(writer.StartContainer(tag, kTLVType_Structure, inner));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), Config::kMrpIdleIntervalMs));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), Config::kMrpActiveIntervalMs));
    ReturnErrorOnFailure(writer.Put(ContextTag(3), static_cast<uint16_t>(Config::kMrpActiveThresholdMs)));
    return writer.EndContainer(inner);
}

// Requires the top-level element to be an anonymous structure and leaves the reader inside it;
// outer is what the caller later passes to ExitContainer.
CHIP_ERROR EnterPayload(TLVReader& reader, const uint8_t* payload, size_t length, TLVType& outer) {
    reader.Init(payload, length);
    ReturnErrorOnFailure(reader.Next(kTLVType_Structure, AnonymousTag()));
    return reader.EnterContainer(outer);
}

CHIP_ERROR GetFixedBytes(const TLVReader& reader, uint8_t* out, size_t length) {
    if (reader.GetType() != kTLVType_ByteString) return CHIP_ERROR_WRONG_TLV_TYPE;
    // An exact length is required, so a byte string one byte short or long is refused as a
    // parameter error rather than partly copied.
    if (reader.GetLength() != length) return CHIP_ERROR_INVALID_CASE_PARAMETER;
    return reader.GetBytes(out, static_cast<uint32_t>(length));
}

// A byte string of 1 to `room` bytes, pointed to in place.
CHIP_ERROR GetBoundedBytes(const TLVReader& reader, size_t room, const uint8_t*& data, size_t& length) {
    if (reader.GetType() != kTLVType_ByteString) return CHIP_ERROR_WRONG_TLV_TYPE;
    // Zero length is refused, so callers can use a null data pointer to mean the element was
    // absent. The pointer refers into the reader's buffer and is only valid while that buffer
    // holds its contents.
    if (reader.GetLength() == 0 || reader.GetLength() > room) return CHIP_ERROR_INVALID_CASE_PARAMETER;
    length = reader.GetLength();
    return reader.GetDataPtr(data);
}

// A key from the shared secret: HKDF with the salt and info given.
CHIP_ERROR DeriveKey(const uint8_t* secret, const uint8_t* salt, size_t saltLength, const char* info,
                     uint8_t out[kKeyLength]) {
    // The secret length is always the ECDH secret size; strlen leaves the terminating zero of info
    // out of the HKDF info.
    return Crypto::HKDF_SHA256(secret, Crypto::kP256_ECDH_Secret_Length, salt, saltLength,
                               reinterpret_cast<const uint8_t*>(info), strlen(info), out, kKeyLength);
}

// The data each side signs: { 1 NOC, 2 ICAC (when there is one), 3 signer's ephemeral key,
// 4 the other side's }.
CHIP_ERROR EncodeTBSData(const uint8_t* noc, size_t nocLength, const uint8_t* icac, size_t icacLength,
                         const uint8_t* ownKey, const uint8_t* peerKey, uint8_t* out, size_t room, size_t& length) {
    // Used both to build our Sigma2 signature input (responder key as ownKey) and to rebuild the
    // initiator's Sigma3 input (initiator key as ownKey), so swapping the two keys makes the
    // signature fail to match.
    TLVWriter writer;
    writer.Init(out, room);
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(1), noc, static_cast<uint32_t>(nocLength)));
    // An icacLength of 0 leaves tag 2 out entirely rather than writing an empty byte string.
    if (icacLength != 0) ReturnErrorOnFailure(writer.PutBytes(ContextTag(2), icac, static_cast<uint32_t>(icacLength)));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(3), ownKey, Crypto::kP256_PublicKey_Length));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(4), peerKey, Crypto::kP256_PublicKey_Length));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    // Finalize must come before GetLengthWritten so the reported length covers everything flushed
    // to out.
    ReturnErrorOnFailure(writer.Finalize());
    length = writer.GetLengthWritten();
    return CHIP_NO_ERROR;
}

// The CASE authenticated tags in a certificate's subject (at most three).
void ReadCATs(const Credentials::ChipCertificateData& cert, uint32_t (&cats)[Session::kMaxCATs]) {
    // Zeroed first, so after a parse failure or with fewer than three tags present the remaining
    // entries stay 0, which Session treats as none.
    for (uint32_t& c : cats) c = 0;
    TLVReader reader;
    reader.Init(cert.subject, cert.subjectLength);
    TLVType outer;
    // A subject that does not open as a container yields all zeros rather than an error.
    if (reader.Next() != CHIP_NO_ERROR || reader.EnterContainer(outer) != CHIP_NO_ERROR) return;
    size_t n = 0;
    // Stops after three values; any further matching elements are ignored.
    while (n < Session::kMaxCATs && reader.Next() == CHIP_NO_ERROR) {
        uint32_t v = 0;
        // Only elements with tag number 22 that also read as a 32-bit unsigned value are taken;
        // every other element is skipped.
        if (TagNumFromTag(reader.GetTag()) == 22 && reader.Get(v) == CHIP_NO_ERROR) cats[n++] = v;
    }
}

}  // namespace

CHIP_ERROR CASESession::ListenForSessionEstablishment(Messaging::ExchangeManager* exchanges, FabricTable* fabrics,
                                                      SessionEstablishmentDelegate* delegate) {
    // Clear runs first, so a second call drops any earlier registration, fabric delegate and
    // resumption records before registering again.
    if (exchanges == nullptr || fabrics == nullptr || delegate == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    Clear();
    // If registration fails the members stay null and the state stays idle, as Clear left them.
    ReturnErrorOnFailure(exchanges->RegisterUnsolicitedMessageHandlerForProtocol(Protocols::kSecureChannel, this));
    m_exchanges = exchanges;
    m_fabrics = fabrics;
    m_delegate = delegate;
    m_fabricDelegate.owner = this;
    (void)fabrics->AddFabricDelegate(&m_fabricDelegate);
    // Leaving kIdle is what lets ResetAttempt return to kWaitingForSigma1 after each attempt.
    m_state = State::kWaitingForSigma1;
    return CHIP_NO_ERROR;
}

void CASESession::Clear() {
    if (m_exchange != nullptr) {
        // The member is nulled before Close so a callback raised by Close finds ec no longer equal
        // to m_exchange and returns early.
        Messaging::ExchangeContext* ec = m_exchange;
        m_exchange = nullptr;
        ec->Close();
    }
    // Runs while m_exchanges is still set, so a resumed session awaiting confirmation can still be
    // expired; it sets kWaitingForSigma1, which the last line overrides with kIdle.
    ResetAttempt();
    if (m_exchanges != nullptr) (void)m_exchanges->UnregisterUnsolicitedMessageHandler(Protocols::kSecureChannel, this);
    if (m_fabrics != nullptr) m_fabrics->RemoveFabricDelegate(&m_fabricDelegate);
    m_exchanges = nullptr;
    m_fabrics = nullptr;
    for (ResumptionRecord& r : m_resumption) {
        // Wiped byte by byte before being reset so no shared secret remains in memory.
        Crypto::ClearSecretData(&r, sizeof r);
        r = ResumptionRecord();
    }
    m_state = State::kIdle;
}

void CASESession::ResetAttempt() {
    // A resumed session exists before the peer confirms it; if the attempt ends any other way than
    // through HandleResumeStatus, it is expired here.
    if (m_resumedSession != nullptr && m_exchanges != nullptr)
        m_exchanges->GetSessionManager()->ExpireSession(m_resumedSession);
    m_resumedSession = nullptr;
    Crypto::ClearSecretData(m_sharedSecret, sizeof m_sharedSecret);
    Crypto::ClearSecretData(m_ipk, sizeof m_ipk);
    m_transcript.Clear();
    m_fabricIndex = kUndefinedFabricIndex;
    m_localSessionId = 0;
    m_peerSessionId = 0;
    m_peerMrp = ReliableMessageProtocolConfig();
    // kIdle stays kIdle; every other state returns to kWaitingForSigma1 so the next Sigma1 is
    // accepted.
    if (m_state != State::kIdle) m_state = State::kWaitingForSigma1;
}

CHIP_ERROR CASESession::OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader, SessionHandle session,
                                                     Messaging::ExchangeDelegate*& newDelegate) {
    // Only a Sigma1 may open a new exchange with this handler.
    if (!payloadHeader.HasMessageType(Protocols::kSecureChannel, SecureChannel::kCASE_Sigma1))
        return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    // Sigma1 must arrive over an unsecured session; a secure session or none is refused.
    if (session == nullptr || session->IsSecure()) return CHIP_ERROR_INCORRECT_STATE;
    if (m_state == State::kIdle) return CHIP_ERROR_INCORRECT_STATE;
    // One establishment at a time. If a Sigma1 comes from the same peer address as the running
    // attempt, that attempt is failed quietly (no status sent) and the new exchange is taken; any
    // other peer is refused until the current attempt ends.
    if (m_exchange != nullptr) {
        // The same peer starting over has given up its earlier attempt; anyone else waits.
        if (m_exchange->GetSessionHandle() == nullptr ||
            m_exchange->GetSessionHandle()->GetPeerAddress() != session->GetPeerAddress()) {
            VEMO_LOG_W(TAG, "CASE: an establishment is already under way");
            return CHIP_ERROR_INCORRECT_STATE;
        }
        VEMO_LOG_W(TAG, "CASE: the peer started over");
        Fail(CHIP_ERROR_INCORRECT_STATE, 0, false);
    }
    // OnMessageReceived then adopts this exchange as m_exchange when the Sigma1 itself is
    // delivered.
    newDelegate = this;
    return CHIP_NO_ERROR;
}

void CASESession::OnSessionReleased(SessionHandle session) {
    if (session != nullptr && session == m_resumedSession) m_resumedSession = nullptr;
}

CHIP_ERROR CASESession::OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                          const uint8_t* payload, size_t length) {
    // The first message of a fresh exchange while waiting for Sigma1 makes that exchange current;
    // any other exchange is closed and refused.
    if (m_exchange == nullptr && m_state == State::kWaitingForSigma1) m_exchange = ec;
    if (ec != m_exchange) {
        ec->Close();
        return CHIP_ERROR_INCORRECT_STATE;
    }
    if (payloadHeader.HasMessageType(Protocols::kSecureChannel, SecureChannel::kStatusReport)) {
        // While waiting for the resumption confirmation a status report is the expected answer; a
        // refusal fails without sending anything back.
        if (m_state == State::kWaitingForResumeStatus) {
            const CHIP_ERROR err = HandleResumeStatus(payload, length);
            if (err != CHIP_NO_ERROR) Fail(err, 0, false);
            return err;
        }
        SecureChannel::StatusReport report;
        (void)report.Decode(payload, length);
        VEMO_LOG_W(TAG, "CASE: the peer ended the establishment (status %u)", report.protocolCode);
        // In any other state a status report means the peer gave up, so the attempt is failed
        // without answering it, and the call itself reports success.
        Fail(CHIP_ERROR_INVALID_CASE_PARAMETER, 0, false);
        return CHIP_NO_ERROR;
    }
    // A message whose type does not match the state stays at INVALID_MESSAGE_TYPE and is failed
    // below with an invalid-parameter status sent to the peer.
    CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
    if (m_state == State::kWaitingForSigma1 &&
        payloadHeader.HasMessageType(Protocols::kSecureChannel, SecureChannel::kCASE_Sigma1))
        err = HandleSigma1(payload, length);
    else if (m_state == State::kWaitingForSigma3 &&
             payloadHeader.HasMessageType(Protocols::kSecureChannel, SecureChannel::kCASE_Sigma3))
        err = HandleSigma3(payload, length);
    if (err != CHIP_NO_ERROR) {
        VEMO_LOG_W(TAG, "CASE: step 0x%x refused (0x%lx)", payloadHeader.messageType,
                   static_cast<unsigned long>(err.AsInteger()));
        // KEY_NOT_FOUND comes from SendSigma2 when no fabric matches the destination id and is
        // reported as no shared root; every other error as an invalid parameter.
        const uint16_t code = err == CHIP_ERROR_KEY_NOT_FOUND ? SecureChannel::kProtocolCodeNoSharedRoot
                                                               : SecureChannel::kProtocolCodeInvalidParam;
        Fail(err, code, true);
    }
    return err;
}

CHIP_ERROR CASESession::HandleSigma1(const uint8_t* payload, size_t length) {
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(EnterPayload(reader, payload, length, outer));
    uint8_t initiatorRandom[kRandomLength];
    uint8_t destinationId[Crypto::kSHA256_Hash_Length];
    uint8_t resumptionId[kCASEResumptionIdSize];
    uint8_t resumeMic[kTagLength];
    // Tags 1 to 4 are required; tags 5 to 7 are optional.
    bool haveRandom = false, haveSession = false, haveDestination = false, haveKey = false;
    bool haveResumptionId = false, haveResumeMic = false;
    ReliableMessageProtocolConfig mrp;
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (!IsContextTag(reader.GetTag())) continue;
        switch (TagNumFromTag(reader.GetTag())) {
        case 1:
            ReturnErrorOnFailure(GetFixedBytes(reader, initiatorRandom, sizeof initiatorRandom));
            haveRandom = true;
            break;
        case 2:
            // Read straight into the member: it is used when Sigma2 or Sigma2_Resume is built and
            // when the session is created, and ResetAttempt zeroes it.
            ReturnErrorOnFailure(reader.Get(m_peerSessionId));
            haveSession = true;
            break;
        case 3:
            ReturnErrorOnFailure(GetFixedBytes(reader, destinationId, sizeof destinationId));
            haveDestination = true;
            break;
        case 4:
            // Kept for the ECDH in SendSigma2 and for rebuilding the initiator's signed data in
            // HandleSigma3.
            ReturnErrorOnFailure(GetFixedBytes(reader, m_initiatorEphPub, sizeof m_initiatorEphPub));
            haveKey = true;
            break;
        case 5:
            // Parameters that are absent keep the Config defaults of the freshly constructed mrp.
            if (reader.GetType() != kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
            ReturnErrorOnFailure(ReadSessionParameters(reader, mrp));
            break;
        case 6:
            ReturnErrorOnFailure(GetFixedBytes(reader, resumptionId, sizeof resumptionId));
            haveResumptionId = true;
            break;
        case 7:
            ReturnErrorOnFailure(GetFixedBytes(reader, resumeMic, sizeof resumeMic));
            haveResumeMic = true;
            break;
        default: break;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    if (!haveRandom || !haveSession || !haveDestination || !haveKey) return CHIP_ERROR_INVALID_CASE_PARAMETER;
    // The resumption id and its MIC come together or not at all.
    if (haveResumptionId != haveResumeMic) return CHIP_ERROR_INVALID_CASE_PARAMETER;
    m_peerMrp = mrp;
    // Applied to the unsecured session at once, so the retransmission of Sigma2 already follows
    // the peer's intervals.
    m_exchange->GetSessionHandle()->SetRemoteMRPConfig(m_peerMrp);

    // The transcript starts over with Sigma1 exactly as received, byte for byte; a later Sigma1 on
    // a restarted attempt begins a new one.
    ReturnErrorOnFailure(m_transcript.Begin());
    ReturnErrorOnFailure(m_transcript.AddData(payload, length));

    // The MIC is recomputed from the stored secret: key = HKDF(secret, initiator random ||
    // resumption id, "Sigma1_Resume"), then AES-CCM over empty data and empty AAD, whose tag alone
    // is the MIC.
    if (haveResumptionId) {
        ResumptionRecord* record = FindResumption(resumptionId);
        if (record != nullptr) {
            uint8_t salt[kRandomLength + kCASEResumptionIdSize];
            memcpy(salt, initiatorRandom, kRandomLength);
            memcpy(salt + kRandomLength, resumptionId, kCASEResumptionIdSize);
            uint8_t key[kKeyLength];
            uint8_t expected[kTagLength];
            err = DeriveKey(record->sharedSecret, salt, sizeof salt, kSigma1ResumeInfo, key);
            if (err == CHIP_NO_ERROR)
                err = Crypto::AES_CCM_encrypt(nullptr, 0, nullptr, 0, key, kResume1MicNonce, kNonceLength, nullptr,
                                              expected, sizeof expected);
            Crypto::ClearSecretData(key, sizeof key);
            ReturnErrorOnFailure(err);
            // A record that is missing, a MIC that does not match, or a fabric that is gone all
            // fall through to a full establishment instead of an error; only crypto failures above
            // abort.
            if (Crypto::IsBufferContentEqualConstantTime(expected, resumeMic, sizeof expected) &&
                m_fabrics->FindFabricWithIndex(record->fabricIndex) != nullptr)
                return SendSigma2Resume(*record, initiatorRandom);
        }
        VEMO_LOG_I(TAG, "CASE: no session to resume, full establishment");
    }
    return SendSigma2(initiatorRandom, destinationId);
}

CHIP_ERROR CASESession::SendSigma2(const uint8_t* initiatorRandom, const uint8_t* destinationId) {
    // The destination id is matched together with the initiator random, so the same fabric yields
    // a different id for each Sigma1.
    const FabricInfo* fabric = m_fabrics->FindFabricByDestinationId(destinationId, initiatorRandom);
    if (fabric == nullptr) {
        VEMO_LOG_W(TAG, "CASE: the destination is none of our fabrics");
        return CHIP_ERROR_KEY_NOT_FOUND;
    }
    m_fabricIndex = fabric->GetFabricIndex();
    // The IPK is kept for the S2K and S3K salts and for the session-key salt.
    memcpy(m_ipk, fabric->GetIPK(), kIPKSize);

    // The ephemeral key pair is a local: only its public key and the shared secret outlive this
    // call.
    Crypto::P256Keypair ephemeral;
    ReturnErrorOnFailure(ephemeral.Initialize());
    memcpy(m_responderEphPub, ephemeral.Pubkey(), sizeof m_responderEphPub);
    if (ephemeral.ECDH_derive_secret(m_initiatorEphPub, m_sharedSecret) != CHIP_NO_ERROR)
        return CHIP_ERROR_INVALID_CASE_PARAMETER;  // not a point of the curve

    Scratch& s = g_scratch;
    // Both lengths start as the buffer sizes and are replaced with the actual lengths; an
    // icacLength of 0 is treated downstream as no ICAC.
    size_t nocLength = sizeof s.noc, icacLength = sizeof s.icac;
    ReturnErrorOnFailure(m_fabrics->FetchNOCCert(m_fabricIndex, s.noc, nocLength));
    ReturnErrorOnFailure(m_fabrics->FetchICACert(m_fabricIndex, s.icac, icacLength));

    // Signed: our NOC and ICAC and both ephemeral keys.
    size_t tbsLength = 0;
    ReturnErrorOnFailure(EncodeTBSData(s.noc, nocLength, s.icac, icacLength, m_responderEphPub, m_initiatorEphPub,
                                       s.plain, sizeof s.plain, tbsLength));
    uint8_t signature[kSignatureLength];
    // The signature is computed before s.plain is rewritten with the TBE data below.
    ReturnErrorOnFailure(m_fabrics->SignWithOpKeypair(m_fabricIndex, s.plain, tbsLength, signature));

    // Encrypted: the same certificates, the signature, and the id to resume with later.
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(m_newResumptionId, sizeof m_newResumptionId));
    TLVWriter writer;
    writer.Init(s.plain, sizeof s.plain);
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(1), s.noc, static_cast<uint32_t>(nocLength)));
    if (icacLength != 0) ReturnErrorOnFailure(writer.PutBytes(ContextTag(2), s.icac, static_cast<uint32_t>(icacLength)));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(3), signature, sizeof signature));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(4), m_newResumptionId, sizeof m_newResumptionId));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    const size_t tbeLength = writer.GetLengthWritten();

    uint8_t responderRandom[kRandomLength];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(responderRandom, sizeof responderRandom));
    // S2K: HKDF(shared secret, IPK || responder random || responder key || hash(Sigma1), "Sigma2").
    uint8_t salt[kIPKSize + kRandomLength + Crypto::kP256_PublicKey_Length + Crypto::kSHA256_Hash_Length];
    memcpy(salt, m_ipk, kIPKSize);
    memcpy(salt + kIPKSize, responderRandom, kRandomLength);
    memcpy(salt + kIPKSize + kRandomLength, m_responderEphPub, Crypto::kP256_PublicKey_Length);
    // At this point the transcript holds Sigma1 only. The salt is IPK at offset 0, random after
    // kIPKSize, key after kIPKSize + kRandomLength, digest last.
    ReturnErrorOnFailure(m_transcript.GetDigest(salt + kIPKSize + kRandomLength + Crypto::kP256_PublicKey_Length));
    uint8_t key[kKeyLength];
    ReturnErrorOnFailure(DeriveKey(m_sharedSecret, salt, sizeof salt, kSigma2Info, key));
    // CCM ciphertext is as long as the plaintext, and the tag is written right behind it, so both
    // must fit in s.message.
    if (tbeLength + kTagLength > sizeof s.message) return CHIP_ERROR_MESSAGE_TOO_LONG;
    CHIP_ERROR err = Crypto::AES_CCM_encrypt(s.plain, tbeLength, nullptr, 0, key, kTBEData2Nonce, kNonceLength,
                                             s.message, s.message + tbeLength, kTagLength);
    Crypto::ClearSecretData(key, sizeof key);
    ReturnErrorOnFailure(err);

    // The local session id is allocated just before Sigma2 carries it to the peer.
    ReturnErrorOnFailure(m_exchanges->GetSessionManager()->AllocateSessionId(m_localSessionId));
    // s.plain is reused a third time for the outer Sigma2; the TBE data is no longer needed
    // because its ciphertext sits in s.message.
    writer.Init(s.plain, sizeof s.plain);
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(1), responderRandom, sizeof responderRandom));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), m_localSessionId));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(3), m_responderEphPub, sizeof m_responderEphPub));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(4), s.message, static_cast<uint32_t>(tbeLength + kTagLength)));
    ReturnErrorOnFailure(PutSessionParameters(writer, ContextTag(5)));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    // Sigma2 is added exactly as sent, so the S3K digest covers Sigma1 and Sigma2.
    ReturnErrorOnFailure(m_transcript.AddData(s.plain, writer.GetLengthWritten()));

    m_exchange->SetResponseTimeout(kCASEStepTimeoutMs);
    ReturnErrorOnFailure(m_exchange->SendMessage(Protocols::kSecureChannel, SecureChannel::kCASE_Sigma2, s.plain,
                                                 writer.GetLengthWritten(), Messaging::kExpectResponse));
    // The state advances only after the send succeeded; any earlier error returns to
    // OnMessageReceived, which fails the attempt.
    m_state = State::kWaitingForSigma3;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::SendSigma2Resume(ResumptionRecord& record, const uint8_t* initiatorRandom) {
    const FabricInfo* fabric = m_fabrics->FindFabricWithIndex(record.fabricIndex);
    if (fabric == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    m_fabricIndex = record.fabricIndex;
    // Restores the stored secret into the member; ResetAttempt wipes the member again when the
    // attempt ends.
    memcpy(m_sharedSecret, record.sharedSecret, sizeof m_sharedSecret);

    // The MIC below is salted with this new id, while the session keys are salted with the id the
    // peer sent.
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(m_newResumptionId, sizeof m_newResumptionId));
    uint8_t salt[kRandomLength + kCASEResumptionIdSize];
    memcpy(salt, initiatorRandom, kRandomLength);
    memcpy(salt + kRandomLength, m_newResumptionId, kCASEResumptionIdSize);
    uint8_t key[kKeyLength];
    uint8_t mic[kTagLength];
    CHIP_ERROR err = DeriveKey(m_sharedSecret, salt, sizeof salt, kSigma2ResumeInfo, key);
    if (err == CHIP_NO_ERROR)
        err = Crypto::AES_CCM_encrypt(nullptr, 0, nullptr, 0, key, kResume2MicNonce, kNonceLength, nullptr, mic,
                                      sizeof mic);
    Crypto::ClearSecretData(key, sizeof key);
    ReturnErrorOnFailure(err);

    // The resumed session's keys: salt initiator random || the resumption id the peer sent.
    memcpy(salt + kRandomLength, record.resumptionId, kCASEResumptionIdSize);
    ReturnErrorOnFailure(m_exchanges->GetSessionManager()->AllocateSessionId(m_localSessionId));
    SessionManager* sessions = m_exchanges->GetSessionManager();
    // The session is created before the peer confirms it, in the responder's direction, with
    // resumption keys. It is held in m_resumedSession until HandleResumeStatus hands it over or
    // ResetAttempt expires it.
    ReturnErrorOnFailure(sessions->NewPairing(Session::SecureType::kCASE, false,
                                              m_exchange->GetSessionHandle()->GetPeerAddress(), m_localSessionId,
                                              m_peerSessionId, m_sharedSecret, sizeof m_sharedSecret, salt,
                                              sizeof salt, record.peerNodeId, fabric->GetNodeId(), m_fabricIndex,
                                              m_peerMrp, m_resumedSession, true));
    m_resumedSession->SetCASEAuthTags(record.cats);
    // The old id is spent: the record answers to the new one from now on.
    memcpy(record.resumptionId, m_newResumptionId, kCASEResumptionIdSize);

    // Room for the id, the MIC, the session id and the parameters; the writer returns an error
    // rather than writing past the end.
    uint8_t message[96];
    TLVWriter writer;
    writer.Init(message, sizeof message);
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(1), m_newResumptionId, sizeof m_newResumptionId));
    ReturnErrorOnFailure(writer.PutBytes(ContextTag(2), mic, sizeof mic));
    ReturnErrorOnFailure(writer.Put(ContextTag(3), m_localSessionId));
    ReturnErrorOnFailure(PutSessionParameters(writer, ContextTag(4)));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    m_exchange->SetResponseTimeout(kCASEStepTimeoutMs);
    ReturnErrorOnFailure(m_exchange->SendMessage(Protocols::kSecureChannel, SecureChannel::kCASE_Sigma2Resume, message,
                                                 writer.GetLengthWritten(), Messaging::kExpectResponse));
    m_state = State::kWaitingForResumeStatus;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::HandleResumeStatus(const uint8_t* payload, size_t length) {
    SecureChannel::StatusReport report;
    ReturnErrorOnFailure(report.Decode(payload, length));
    // Success requires the general code, the protocol id and the protocol code all to agree;
    // anything else fails the attempt, and ResetAttempt expires the resumed session.
    if (report.generalCode != SecureChannel::GeneralStatusCode::kSuccess ||
        report.protocolId != Protocols::kSecureChannel ||
        report.protocolCode != SecureChannel::kProtocolCodeSuccess) {
        VEMO_LOG_W(TAG, "CASE: the peer refused the resumption (status %u)", report.protocolCode);
        return CHIP_ERROR_INVALID_CASE_PARAMETER;
    }
    SessionHandle session = m_resumedSession;
    // OnSessionReleased nulls the member if the session manager released the session while
    // waiting.
    if (session == nullptr) return CHIP_ERROR_INCORRECT_STATE;  // dropped meanwhile
    // Cleared before Finish so that the ResetAttempt inside Finish does not expire the session
    // being handed to the delegate.
    m_resumedSession = nullptr;
    Finish(session);
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::HandleSigma3(const uint8_t* payload, size_t length) {
    Scratch& s = g_scratch;
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(EnterPayload(reader, payload, length, outer));
    // The encrypted blob must be the first element, under tag 1.
    ReturnErrorOnFailure(reader.Next(kTLVType_ByteString, ContextTag(1)));
    const uint8_t* encrypted = nullptr;
    size_t encryptedLength = 0;
    // The bound makes the plaintext, once the tag is removed, fit in s.plain.
    ReturnErrorOnFailure(GetBoundedBytes(reader, sizeof s.plain + kTagLength, encrypted, encryptedLength));
    // ExitContainer skips any further elements of Sigma3.
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    if (encryptedLength <= kTagLength) return CHIP_ERROR_INVALID_CASE_PARAMETER;
    const size_t tbeLength = encryptedLength - kTagLength;

    // S3K: HKDF(shared secret, IPK || hash(Sigma1 || Sigma2), "Sigma3").
    uint8_t salt[kIPKSize + Crypto::kSHA256_Hash_Length];
    memcpy(salt, m_ipk, kIPKSize);
    // The transcript still ends at Sigma2 here, because Sigma3 is only added after its signature
    // checks out.
    ReturnErrorOnFailure(m_transcript.GetDigest(salt + kIPKSize));
    uint8_t key[kKeyLength];
    ReturnErrorOnFailure(DeriveKey(m_sharedSecret, salt, sizeof salt, kSigma3Info, key));
    CHIP_ERROR err = Crypto::AES_CCM_decrypt(encrypted, tbeLength, nullptr, 0, encrypted + tbeLength, kTagLength, key,
                                             kTBEData3Nonce, kNonceLength, s.plain);
    Crypto::ClearSecretData(key, sizeof key);
    // Any decryption failure, including a tag mismatch, becomes a parameter error.
    if (err != CHIP_NO_ERROR) return CHIP_ERROR_INVALID_CASE_PARAMETER;

    // { 1 NOC, 2 ICAC (optional), 3 signature }
    const uint8_t* noc = nullptr;
    const uint8_t* icac = nullptr;
    size_t nocLength = 0, icacLength = 0;
    uint8_t signature[kSignatureLength];
    bool haveSignature = false;
    reader.Init(s.plain, tbeLength);
    ReturnErrorOnFailure(reader.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (!IsContextTag(reader.GetTag())) continue;
        switch (TagNumFromTag(reader.GetTag())) {
        case 1: ReturnErrorOnFailure(GetBoundedBytes(reader, kMaxCertLength, noc, nocLength)); break;
        case 2: ReturnErrorOnFailure(GetBoundedBytes(reader, kMaxCertLength, icac, icacLength)); break;
        case 3:
            ReturnErrorOnFailure(GetFixedBytes(reader, signature, sizeof signature));
            haveSignature = true;
            break;
        default: break;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    // The ICAC is optional; the NOC and the signature are not.
    if (noc == nullptr || !haveSignature) return CHIP_ERROR_INVALID_CASE_PARAMETER;

    // The initiator's chain must lead to this fabric's root, on this fabric.
    const FabricInfo* fabric = m_fabrics->FindFabricWithIndex(m_fabricIndex);
    if (fabric == nullptr) return CHIP_ERROR_INCORRECT_STATE;  // removed meanwhile
    // The root is fetched into s.noc, which is free at this point in Sigma3.
    uint8_t* root = s.noc;
    size_t rootLength = sizeof s.noc;
    ReturnErrorOnFailure(m_fabrics->FetchRootCert(m_fabricIndex, root, rootLength));
    NodeId peerNodeId = 0;
    uint64_t peerFabricId = 0;
    // Validation against our root yields the peer's node id and fabric id, using the fabric
    // table's last known good time.
    err = Credentials::ValidateNOCChain(root, rootLength, icac, icacLength, noc, nocLength,
                                        m_fabrics->GetLastKnownGoodChipEpochTime(), peerNodeId, peerFabricId);
    if (err != CHIP_NO_ERROR) {
        VEMO_LOG_W(TAG, "CASE: the peer's certificates do not validate (0x%lx)",
                   static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    // A chain that validates but names another fabric id is still refused.
    if (peerFabricId != fabric->GetFabricId()) return CHIP_ERROR_INVALID_CASE_PARAMETER;
    // Decoded to reach the NOC's public key and subject.
    ReturnErrorOnFailure(Credentials::DecodeChipCert(noc, nocLength, s.cert));
    uint32_t cats[Session::kMaxCATs];
    ReadCATs(s.cert, cats);

    // The signature over its certificates and both ephemeral keys (its own first).
    size_t tbsLength = 0;
    // Rebuilt with the initiator's key first, the mirror image of our Sigma2 input, into
    // s.message, which is free after decryption.
    ReturnErrorOnFailure(EncodeTBSData(noc, nocLength, icac, icacLength, m_initiatorEphPub, m_responderEphPub,
                                       s.message, sizeof s.message, tbsLength));
    if (Crypto::ECDSA_validate_msg_signature(s.cert.publicKey, s.message, tbsLength, signature) != CHIP_NO_ERROR)
        return CHIP_ERROR_INVALID_SIGNATURE;

    // Session keys: HKDF(shared secret, IPK || hash(Sigma1 || Sigma2 || Sigma3), "SessionKeys").
    ReturnErrorOnFailure(m_transcript.AddData(payload, length));
    // Overwrites the Sigma2-level digest in salt; the IPK prefix stays in place.
    ReturnErrorOnFailure(m_transcript.GetDigest(salt + kIPKSize));
    SessionHandle session = nullptr;
    ReturnErrorOnFailure(m_exchanges->GetSessionManager()->NewPairing(
        Session::SecureType::kCASE, m_exchange->GetSessionHandle()->GetPeerAddress(), m_localSessionId,
        m_peerSessionId, m_sharedSecret, sizeof m_sharedSecret, salt, sizeof salt, peerNodeId, fabric->GetNodeId(),
        m_fabricIndex, m_peerMrp, session));
    // The CATs read from the peer's NOC travel with the session.
    session->SetCASEAuthTags(cats);
    // The success report goes out on the establishment exchange; if it cannot be sent, the new
    // session is expired and the error leads OnMessageReceived to fail the attempt.
    err = SendSuccess();
    if (err != CHIP_NO_ERROR) {
        m_exchanges->GetSessionManager()->ExpireSession(session);
        return err;
    }
    // The record is stored only after the success report went out, under the id that Sigma2 gave
    // the peer.
    SaveResumption(m_newResumptionId, m_sharedSecret, peerNodeId, m_fabricIndex, cats);
    Finish(session);
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::SendSuccess() {
    SecureChannel::StatusReport report;
    report.protocolId = Protocols::kSecureChannel;
    uint8_t encoded[SecureChannel::StatusReport::kEncodedLength];
    // Only protocolId is set; the report's other fields keep StatusReport's defaults.
    report.Encode(encoded);
    return m_exchange->SendMessage(Protocols::kSecureChannel, SecureChannel::kStatusReport, encoded, sizeof encoded);
}

void CASESession::Finish(SessionHandle session) {
    Messaging::ExchangeContext* ec = m_exchange;
    // Nulled before Close, as in Clear, so OnExchangeClosing ignores this exchange.
    m_exchange = nullptr;
    ec->Close();
    // Wipes the secrets and the transcript; m_resumedSession must already be null here or the
    // session would be expired.
    ResetAttempt();
    VEMO_LOG_I(TAG, "CASE: session %u established on fabric %u", session->GetLocalSessionId(),
               session->GetFabricIndex());
    // The delegate is told last, after the attempt's state is reset.
    if (m_delegate != nullptr) m_delegate->OnSessionEstablished(session);
}

CASESession::ResumptionRecord* CASESession::FindResumption(const uint8_t* resumptionId) {
    for (ResumptionRecord& r : m_resumption)
        if (r.inUse && Crypto::IsBufferContentEqualConstantTime(r.resumptionId, resumptionId, kCASEResumptionIdSize))
            return &r;
    return nullptr;
}

void CASESession::SaveResumption(const uint8_t* resumptionId, const uint8_t* sharedSecret, NodeId peer,
                                 FabricIndex fabric, const uint32_t* cats) {
    // One record per peer: a new session replaces the older record; else the least recent goes.
    ResumptionRecord* slot = nullptr;
    // A record for the same peer and fabric is reused first (the last such match wins), then the
    // first free record, then the record with the lowest lastUse. Example: three full records with
    // lastUse 4, 7 and 5 and no match: the one at 4 is replaced.
    for (ResumptionRecord& r : m_resumption)
        if (r.inUse && r.peerNodeId == peer && r.fabricIndex == fabric) slot = &r;
    for (ResumptionRecord& r : m_resumption)
        if (slot == nullptr && !r.inUse) slot = &r;
    if (slot == nullptr) {
        slot = &m_resumption[0];
        for (ResumptionRecord& r : m_resumption)
            if (r.lastUse < slot->lastUse) slot = &r;
    }
    slot->inUse = true;
    memcpy(slot->resumptionId, resumptionId, kCASEResumptionIdSize);
    memcpy(slot->sharedSecret, sharedSecret, sizeof slot->sharedSecret);
    slot->peerNodeId = peer;
    slot->fabricIndex = fabric;
    for (size_t i = 0; i < Session::kMaxCATs; ++i) slot->cats[i] = cats[i];
    // The counter only grows, so the record saved most recently holds the highest value.
    slot->lastUse = ++m_useCounter;
}

void CASESession::ForgetResumptionForFabric(FabricIndex index) {
    for (ResumptionRecord& r : m_resumption) {
        // Records of a removed fabric are wiped so they can no longer resume a session on it.
        if (r.inUse && r.fabricIndex == index) {
            Crypto::ClearSecretData(&r, sizeof r);
            r = ResumptionRecord();
        }
    }
}

void CASESession::FabricDelegate::OnFabricRemoved(const FabricTable& table, FabricIndex index) {
    (void)table;
    // owner is set in ListenForSessionEstablishment before this delegate is registered.
    if (owner != nullptr) owner->ForgetResumptionForFabric(index);
}

void CASESession::Fail(CHIP_ERROR error, uint16_t protocolCode, bool send) {
    Messaging::ExchangeContext* ec = m_exchange;
    // Detached before Close, as in Finish, so OnExchangeClosing ignores this exchange.
    m_exchange = nullptr;
    if (ec != nullptr) {
        if (send) {
            SecureChannel::StatusReport report;
            report.generalCode = SecureChannel::GeneralStatusCode::kFailure;
            report.protocolId = Protocols::kSecureChannel;
            report.protocolCode = protocolCode;
            uint8_t encoded[SecureChannel::StatusReport::kEncodedLength];
            report.Encode(encoded);
            const uint8_t flags = ec->IsAwaitingAck() ? Messaging::kNoAutoRequestAck : Messaging::kNone;
            (void)ec->SendMessage(Protocols::kSecureChannel, SecureChannel::kStatusReport, encoded, sizeof encoded,
                                  flags);
        }
        ec->Close();
    }
    ResetAttempt();
    // The error that caused the failure, not the status code sent, is what the delegate receives.
    if (m_delegate != nullptr) m_delegate->OnSessionEstablishmentError(error);
}

void CASESession::OnResponseTimeout(Messaging::ExchangeContext* ec) {
    // Timeouts of exchanges other than the current one are ignored.
    if (ec != m_exchange) return;
    m_exchange = nullptr;  // released by the exchange manager
    VEMO_LOG_W(TAG, "CASE: the peer went silent");
    ResetAttempt();
    if (m_delegate != nullptr) m_delegate->OnSessionEstablishmentError(CHIP_ERROR_TIMEOUT);
}

void CASESession::OnExchangeClosing(Messaging::ExchangeContext* ec) {
    // Fail, Finish and Clear null m_exchange before closing, so this path runs only for an
    // exchange closed from elsewhere, which is then reported as an incorrect state.
    if (ec != m_exchange) return;
    m_exchange = nullptr;
    ResetAttempt();
    if (m_delegate != nullptr) m_delegate->OnSessionEstablishmentError(CHIP_ERROR_INCORRECT_STATE);
}

}  // namespace chip
