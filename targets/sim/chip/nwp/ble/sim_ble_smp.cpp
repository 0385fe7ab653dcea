// SMP responder of the simulated BLE controller.
#include "sim_ble_smp.h"

#include <string.h>

#include "sim_ble_crypto.h"

namespace simble {
namespace {

// SMP opcodes, the first octet of each PDU.
enum : uint8_t {
    kPairingRequest = 0x01,
    kPairingResponse = 0x02,
    kPairingConfirm = 0x03,
    kPairingRandom = 0x04,
    kPairingFailed = 0x05,
    kEncryptionInformation = 0x06,
    kCentralIdentification = 0x07,
    kIdentityInformation = 0x08,
    kIdentityAddressInformation = 0x09,
    kSecurityRequest = 0x0B,
    kPublicKey = 0x0C,
    kDhKeyCheck = 0x0D,
};

// Key distribution bits: the encryption key (LTK with EDIV and Rand) and the identity key (IRK
// with identity address).
constexpr uint8_t kKeyEnc = 0x01;
constexpr uint8_t kKeyId = 0x02;
// AuthReq bits: bonding, MITM protection and Secure Connections.
constexpr uint8_t kAuthBonding = 0x01;
constexpr uint8_t kAuthMitm = 0x04;
constexpr uint8_t kAuthSc = 0x08;

// The opcode is followed by n parameter octets. data is read only when n is non-zero.
std::vector<uint8_t> pdu(uint8_t op, const uint8_t* data, size_t n) {
    std::vector<uint8_t> v(n + 1);
    v[0] = op;
    if (n != 0) memcpy(v.data() + 1, data, n);
    return v;
}

}  // namespace

SmpResponder::SmpResponder(const SmpAddress& local, const SmpAddress& peer, const uint8_t local_irk[16], Hooks hooks)
    : local_(local), peer_(peer), hooks_(std::move(hooks)) {
    memcpy(local_irk_, local_irk, 16);
}

void SmpResponder::fail(uint8_t reason) {
    // Pairing Failed goes out before the state drops to Idle, and the hook reports the reason as
    // this side's.
    send({kPairingFailed, reason});
    state_ = State::Idle;
    if (hooks_.failed) hooks_.failed(reason, false);
}

void SmpResponder::send(std::vector<uint8_t> pdu) {
    // Each PDU sent restarts the 30 s timer, stamped with the time of the last tick. After a
    // timeout nothing is sent.
    if (state_ == State::TimedOut) return;
    last_activity_ns_ = now_ns_;
    hooks_.send(pdu);
}

void SmpResponder::tick(uint64_t now_ns) {
    now_ns_ = now_ns;
    // Only a pairing in progress can time out. With the last PDU at 5 s, a tick at 35 s ends it
    // and one at 34.9 s does not. No Pairing Failed is sent.
    if (!pairing() || now_ns - last_activity_ns_ < kTimeoutNs) return;
    state_ = State::TimedOut;
    if (hooks_.timed_out) hooks_.timed_out();
}

void SmpResponder::receive(const uint8_t* p, size_t n) {
    if (n == 0 || state_ == State::TimedOut) return;
    // Any non-empty PDU restarts the timer, even one that is then rejected.
    last_activity_ns_ = now_ns_;
    const uint8_t* d = p + 1;
    size_t len = n - 1;
    switch (p[0]) {
        case kPairingRequest: return pairing_request(d, len);
        case kPublicKey: return public_key(d, len);
        case kPairingConfirm: return confirm(d, len);
        case kPairingRandom: return random_value(d, len);
        case kDhKeyCheck: return dhkey_check(d, len);
        case kEncryptionInformation:
        case kCentralIdentification:
        case kIdentityInformation:
        case kIdentityAddressInformation: return key_pdu(p[0], d, len);
        case kPairingFailed:
            // The central's Pairing Failed counts only with exactly its reason octet and only
            // during a pairing. Otherwise it is ignored without a reply.
            if (len == 1 && pairing()) {
                state_ = State::Idle;
                if (hooks_.failed) hooks_.failed(d[0], true);
            }
            return;
        // Any other opcode, including a Security Request from the central, gets Command Not
        // Supported.
        default: return fail(kSmpCommandNotSupported);
    }
}

void SmpResponder::pairing_request(const uint8_t* p, size_t n) {
    // A pairing may start from Idle or after a completed one. A request arriving mid-pairing ends
    // the pairing.
    if (state_ != State::Idle && state_ != State::Done) return fail(kSmpUnspecified);
    // Checks IO capability 0..4, the OOB flag 0..1, and the maximum key size of 7..16 octets.
    if (n != 6 || p[0] > 4 || p[1] > 1 || p[3] < 7 || p[3] > 16) return fail(kSmpInvalidParameters);
    // The request is kept whole, opcode first, because the legacy confirm and the DHKey checks are
    // computed over it.
    preq_[0] = kPairingRequest;
    memcpy(preq_ + 1, p, 6);
    state_ = State::WaitFirmware;
    if (hooks_.pairing_requested) hooks_.pairing_requested(p[0], p[2]);
}

bool SmpResponder::respond(uint8_t io_capability, bool mitm) {
    if (state_ != State::WaitFirmware) return false;
    // preq_ holds, in order: opcode, IO capability, OOB flag, AuthReq, maximum key size, initiator
    // distribution, responder distribution.
    uint8_t req_auth = preq_[3];
    sc_ = (req_auth & kAuthSc) != 0;
    // The response offers 16, so the key size is the central's maximum. A central offering 10 gets
    // keys with octets 10..15 zeroed.
    key_size_ = preq_[4];
    uint8_t supported = kKeyEnc | kKeyId;
    // Only the encryption and identity bits survive; other requested bits are dropped.
    init_keys_ = preq_[5] & supported;
    resp_keys_ = preq_[6] & supported;
    // Under Secure Connections the LTK comes from the pairing itself, so neither side sends an
    // encryption key.
    if (sc_) {
        init_keys_ &= static_cast<uint8_t>(~kKeyEnc);
        resp_keys_ &= static_cast<uint8_t>(~kKeyEnc);
    }
    // The bonding bit echoes the central's, and the Secure Connections bit is always set. Secure
    // Connections is therefore used exactly when the central asked for it.
    uint8_t auth = static_cast<uint8_t>((req_auth & kAuthBonding) | (mitm ? kAuthMitm : 0) | kAuthSc);
    const uint8_t rsp[6] = {io_capability, 0, auth, 16, init_keys_, resp_keys_};
    pres_[0] = kPairingResponse;
    memcpy(pres_ + 1, rsp, 6);
    // Keys of any earlier pairing on this link are discarded here.
    keys_ = SmpKeys{};
    keys_.secure_connections = sc_;
    keys_.key_size = key_size_;
    memcpy(keys_.local_irk, local_irk_, 16);
    keys_seen_ = 0;
    send(pdu(kPairingResponse, rsp, 6));
    // Secure Connections next waits for the central's public key; legacy waits for its confirm
    // value.
    state_ = sc_ ? State::WaitPublicKey : State::WaitConfirm;
    return true;
}

void SmpResponder::request_security(bool mitm) {
    // Sent in any state; only a timed-out link suppresses it.
    send({kSecurityRequest, static_cast<uint8_t>(kAuthBonding | (mitm ? kAuthMitm : 0) | kAuthSc)});
}

void SmpResponder::public_key(const uint8_t* p, size_t n) {
    if (state_ != State::WaitPublicKey) return fail(kSmpUnspecified);
    if (n != 64) return fail(kSmpInvalidParameters);
    memcpy(peer_public_, p, 64);
    // A fresh key pair is made for each pairing, retrying until the random scalar gives a valid
    // public key.
    do hooks_.random(private_, 32);
    while (!ble_p256_public(private_, public_));
    // A peer that reflects our own key, or a point off the curve, gets no DH key.
    if (memcmp(peer_public_, public_, 64) == 0 || !ble_p256_dhkey(private_, peer_public_, dhkey_))
        return fail(kSmpDhKeyCheckFailed);
    // Our public key goes out only once the DH key is known, so a rejected key is answered by
    // Pairing Failed alone.
    send(pdu(kPublicKey, public_, 64));
    // Just Works: the responder commits to its nonce at once.
    hooks_.random(local_random_, 16);
    uint8_t cb[16];
    // The confirm is f4 over our public key, the central's, our nonce and a zero octet.
    ble_f4(public_, peer_public_, local_random_, 0, cb);
    send(pdu(kPairingConfirm, cb, 16));
    state_ = State::WaitRandom;
}

void SmpResponder::legacy_confirm(const uint8_t r[16], uint8_t out[16]) const {
    const uint8_t tk[16] = {};  // Just Works
    ble_c1(tk, r, preq_, pres_, peer_.type, peer_.addr, local_.type, local_.addr, out);
}

void SmpResponder::mask_key(uint8_t key[16]) const {
    // Zeroes every octet from index key_size_ up; e.g. key size 7 clears octets 7..15.
    for (int i = key_size_; i < 16; ++i) key[i] = 0;
}

void SmpResponder::confirm(const uint8_t* p, size_t n) {
    // Only legacy pairing takes a Pairing Confirm from the central here.
    if (state_ != State::WaitConfirm || sc_) return fail(kSmpUnspecified);
    if (n != 16) return fail(kSmpInvalidParameters);
    memcpy(peer_confirm_, p, 16);
    // Our random is drawn only after the central has committed to its confirm value.
    hooks_.random(local_random_, 16);
    uint8_t sconfirm[16];
    legacy_confirm(local_random_, sconfirm);
    send(pdu(kPairingConfirm, sconfirm, 16));
    state_ = State::WaitRandom;
}

void SmpResponder::random_value(const uint8_t* p, size_t n) {
    if (state_ != State::WaitRandom) return fail(kSmpUnspecified);
    if (n != 16) return fail(kSmpInvalidParameters);
    memcpy(peer_random_, p, 16);
    if (!sc_) {
        uint8_t expected[16];
        // The central's confirm is recomputed from its revealed random. A mismatch ends the
        // pairing before our random is sent.
        legacy_confirm(peer_random_, expected);
        if (memcmp(expected, peer_confirm_, 16) != 0) return fail(kSmpConfirmValueFailed);
        send(pdu(kPairingRandom, local_random_, 16));
        const uint8_t tk[16] = {};
        // The STK comes from the zero TK and both randoms and is shortened to the negotiated size.
        // This is the key pairing_key hands out.
        ble_s1(tk, local_random_, peer_random_, key_);
        mask_key(key_);
        // The key this side gives out for later encryptions.
        hooks_.random(keys_.ltk, 16);
        mask_key(keys_.ltk);
        uint8_t ediv[2];
        hooks_.random(ediv, 2);
        keys_.ediv = static_cast<uint16_t>(ediv[0] | ediv[1] << 8);
        hooks_.random(keys_.rand, 8);
        state_ = State::WaitEncryption;
        return;
    }
    // The central's nonce is not checked here. The responder reveals its own nonce and waits for
    // the DHKey check.
    send(pdu(kPairingRandom, local_random_, 16));
    state_ = State::WaitDhCheck;
}

void SmpResponder::dhkey_check(const uint8_t* p, size_t n) {
    if (state_ != State::WaitDhCheck) return fail(kSmpUnspecified);
    if (n != 16) return fail(kSmpInvalidParameters);
    // f5 turns the DH key, both nonces and both addresses into the MacKey and the LTK, which is
    // written to key_.
    ble_f5(dhkey_, peer_random_, local_random_, peer_.type, peer_.addr, local_.type, local_.addr, mac_key_, key_);
    const uint8_t zero[16] = {};
    // Each IOcap is the IO capability, OOB flag and AuthReq octets of that side's stored PDU.
    const uint8_t iocap_a[3] = {preq_[1], preq_[2], preq_[3]};
    const uint8_t iocap_b[3] = {pres_[1], pres_[2], pres_[3]};
    uint8_t ea[16], eb[16];
    // The central's check value is computed with the central as the first party. Ours is sent only
    // when it matches.
    ble_f6(mac_key_, peer_random_, local_random_, zero, iocap_a, peer_.type, peer_.addr, local_.type, local_.addr, ea);
    if (memcmp(ea, p, 16) != 0) return fail(kSmpDhKeyCheckFailed);
    ble_f6(mac_key_, local_random_, peer_random_, zero, iocap_b, local_.type, local_.addr, peer_.type, peer_.addr, eb);
    send(pdu(kDhKeyCheck, eb, 16));
    // The LTK is shortened to the negotiated size and becomes the key reported to the firmware.
    mask_key(key_);
    memcpy(keys_.ltk, key_, 16);
    state_ = State::WaitEncryption;
}

bool SmpResponder::pairing_key(uint16_t ediv, const uint8_t rand[8], uint8_t key[16]) const {
    static const uint8_t kZero[8] = {};
    // The pairing's own key is given only while waiting for encryption, and only for EDIV 0 and
    // Rand 0.
    if (state_ != State::WaitEncryption || ediv != 0 || memcmp(rand, kZero, 8) != 0) return false;
    memcpy(key, key_, 16);
    return true;
}

void SmpResponder::encryption_started() {
    if (state_ != State::WaitEncryption) return;
    // The firmware hears of encryption before any key is distributed, with ltk, ediv and rand
    // already filled in.
    if (hooks_.encrypted) hooks_.encrypted(keys_);
    // Legacy only: sends our LTK, then the EDIV, low octet first, and Rand that identify it.
    if (!sc_ && (resp_keys_ & kKeyEnc) != 0) {
        send(pdu(kEncryptionInformation, keys_.ltk, 16));
        uint8_t id[10] = {static_cast<uint8_t>(keys_.ediv), static_cast<uint8_t>(keys_.ediv >> 8)};
        memcpy(id + 2, keys_.rand, 8);
        send(pdu(kCentralIdentification, id, 10));
    }
    if ((resp_keys_ & kKeyId) != 0) {
        send(pdu(kIdentityInformation, local_irk_, 16));
        // The address PDU is the address type followed by the six address octets.
        uint8_t addr[7] = {local_.type};
        memcpy(addr + 1, local_.addr, 6);
        send(pdu(kIdentityAddressInformation, addr, 7));
    }
    state_ = State::WaitKeys;
    // The check runs at once, so when the central distributes nothing the pairing completes here.
    check_keys_done();
}

void SmpResponder::key_pdu(uint8_t op, const uint8_t* p, size_t n) {
    if (state_ != State::WaitKeys) return fail(kSmpUnspecified);
    // keys_seen_ bits: 1 Encryption Information, 2 Central Identification, 4 Identity Information,
    // 8 Identity Address Information. Each PDU must follow the ones due before it.
    bool expect_enc = !sc_ && (init_keys_ & kKeyEnc) != 0;
    bool expect_id = (init_keys_ & kKeyId) != 0;
    switch (op) {
        case kEncryptionInformation:
            if (!expect_enc || keys_seen_ != 0 || n != 16) return fail(kSmpUnspecified);
            memcpy(keys_.remote_ltk, p, 16);
            keys_seen_ |= 1;
            break;
        case kCentralIdentification:
            // Accepted only directly after Encryption Information.
            if (keys_seen_ != 1 || n != 10) return fail(kSmpUnspecified);
            keys_.remote_ediv = static_cast<uint16_t>(p[0] | p[1] << 8);
            memcpy(keys_.remote_rand, p + 2, 8);
            keys_.remote_ltk_given = true;
            keys_seen_ |= 2;
            break;
        case kIdentityInformation:
            // The identity key must be expected and not yet received. It must also follow both
            // legacy encryption PDUs when those are due.
            if (!expect_id || (keys_seen_ & 4) != 0 || (expect_enc && keys_seen_ != 3) || n != 16)
                return fail(kSmpUnspecified);
            memcpy(keys_.remote_irk, p, 16);
            keys_seen_ |= 4;
            break;
        case kIdentityAddressInformation:
            if ((keys_seen_ & 4) == 0 || (keys_seen_ & 8) != 0 || n != 7) return fail(kSmpUnspecified);
            // An identity is public or static random (top bits 11).
            if (p[0] > 1 || (p[0] == 1 && (p[6] & 0xC0) != 0xC0)) return fail(kSmpInvalidParameters);
            keys_.remote_identity.type = p[0];
            memcpy(keys_.remote_identity.addr, p + 1, 6);
            keys_.remote_identity_given = true;
            keys_seen_ |= 8;
            break;
    }
    check_keys_done();
}

void SmpResponder::check_keys_done() {
    // These are the bits the central owes: 3 for legacy encryption keys and 12 for identity keys.
    // Legacy with both gives 15, Secure Connections with identity gives 12, and nothing gives 0.
    uint8_t expected = static_cast<uint8_t>((!sc_ && (init_keys_ & kKeyEnc) ? 3 : 0) | ((init_keys_ & kKeyId) ? 12 : 0));
    if (state_ != State::WaitKeys || (keys_seen_ & expected) != expected) return;
    state_ = State::Done;
    if (hooks_.keys_exchanged) hooks_.keys_exchanged(keys_);
}

}  // namespace simble
