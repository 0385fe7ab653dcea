// SMP responder of the simulated BLE controller, one per connection: Just Works pairing,
// legacy (c1/s1) or LE Secure Connections (P-256, f4/f5/f6), then the exchange of keys
// (LTK with EDIV and Rand for legacy, IRK and identity address both ways). The firmware
// decides whether to pair (pairing_requested -> respond); the link layer asks for the
// pairing key when the central starts encryption and reports the result. A malformed or
// out-of-order PDU ends the pairing with Pairing Failed. A pairing with no SMP PDU either way
// for 30 s ends by timeout: nothing more is sent or taken on SMP for the rest of the link.
// Single-threaded; the controller gives the time (tick).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

namespace simble {

struct SmpAddress {
    uint8_t type = 0;  // 0 public, 1 random
    uint8_t addr[6] = {};
};

// What the central and this side ended up with after a pairing.
struct SmpKeys {
    bool secure_connections = false;
    uint8_t key_size = 16;
    uint8_t ltk[16] = {};      // the key the link is encrypted with on reconnection
    uint16_t ediv = 0;         // legacy: the EDIV and Rand this side gave out with it
    uint8_t rand[8] = {};
    uint8_t local_irk[16] = {};
    bool remote_ltk_given = false;  // legacy: the central's own LTK, EDIV and Rand
    uint8_t remote_ltk[16] = {};
    uint16_t remote_ediv = 0;
    uint8_t remote_rand[8] = {};
    bool remote_identity_given = false;
    uint8_t remote_irk[16] = {};
    SmpAddress remote_identity;
};

enum SmpFailure : uint8_t {
    kSmpConfirmValueFailed = 0x04,
    kSmpPairingNotSupported = 0x05,
    kSmpEncryptionKeySize = 0x06,
    kSmpCommandNotSupported = 0x07,
    kSmpUnspecified = 0x08,
    kSmpInvalidParameters = 0x0A,
    kSmpDhKeyCheckFailed = 0x0B,
};

class SmpResponder {
   public:
    struct Hooks {
        std::function<void(const std::vector<uint8_t>&)> send;       // a PDU to the central
        std::function<void(uint8_t* out, size_t length)> random;      // the controller's random source
        std::function<void(uint8_t io, uint8_t auth_req)> pairing_requested;
        // Encryption is on with the key this pairing made (keys so far: ltk, ediv, rand).
        std::function<void(const SmpKeys&)> encrypted;
        std::function<void(const SmpKeys&)> keys_exchanged;  // pairing complete
        std::function<void(uint8_t reason, bool by_central)> failed;
        std::function<void()> timed_out;  // the pairing ran out of time
    };
    static constexpr uint64_t kTimeoutNs = 30000000000ull;

    SmpResponder(const SmpAddress& local, const SmpAddress& peer, const uint8_t local_irk[16], Hooks hooks);

    void receive(const uint8_t* pdu, size_t length);
    // The firmware's answer to pairing_requested; false when no request waits.
    bool respond(uint8_t io_capability, bool mitm);
    // Asks the central to pair (a Security Request).
    void request_security(bool mitm);
    // The central starts encryption: the key of the pairing in progress (EDIV and Rand 0);
    // false when no pairing is at that point (the firmware's stored key is then asked).
    bool pairing_key(uint16_t ediv, const uint8_t rand[8], uint8_t key[16]) const;
    // The link is now encrypted with the pairing's key: keys are exchanged.
    void encryption_started();
    // The time now; a pairing idle for kTimeoutNs ends here.
    void tick(uint64_t now_ns);

    bool pairing() const { return state_ != State::Idle && state_ != State::Done && state_ != State::TimedOut; }
    bool timed_out() const { return state_ == State::TimedOut; }

   private:
    enum class State { Idle, WaitFirmware, WaitPublicKey, WaitConfirm, WaitRandom, WaitDhCheck, WaitEncryption, WaitKeys, Done, TimedOut };

    void fail(uint8_t reason);
    void send(std::vector<uint8_t> pdu);
    void pairing_request(const uint8_t* p, size_t n);
    void public_key(const uint8_t* p, size_t n);
    void confirm(const uint8_t* p, size_t n);
    void random_value(const uint8_t* p, size_t n);
    void dhkey_check(const uint8_t* p, size_t n);
    void key_pdu(uint8_t op, const uint8_t* p, size_t n);
    void legacy_confirm(const uint8_t r[16], uint8_t out[16]) const;
    void mask_key(uint8_t key[16]) const;
    void check_keys_done();

    SmpAddress local_, peer_;
    uint8_t local_irk_[16];
    Hooks hooks_;
    State state_ = State::Idle;
    bool sc_ = false;
    uint8_t preq_[7] = {}, pres_[7] = {};
    uint8_t key_size_ = 16;
    uint8_t init_keys_ = 0, resp_keys_ = 0;  // negotiated distributions
    uint8_t peer_confirm_[16] = {};
    uint8_t local_random_[16] = {}, peer_random_[16] = {};
    uint8_t key_[16] = {};  // STK or Secure Connections LTK
    uint8_t private_[32] = {}, public_[64] = {}, peer_public_[64] = {}, dhkey_[32] = {}, mac_key_[16] = {};
    SmpKeys keys_;
    uint8_t keys_seen_ = 0;  // bits of the central's key PDUs received (0x06..0x09)
    uint64_t now_ns_ = 0;           // as of the last tick
    uint64_t last_activity_ns_ = 0;  // the last SMP PDU either way
};

}  // namespace simble
