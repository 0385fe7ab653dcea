// The test central: L2CAP, ATT client and SMP initiator over the simulated air.
#include "support/ble_central.h"

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
#include <mbedtls/ecp.h>
#include <chip/sim_chip.h>
#include <string.h>
#include <vemo/core/kernel.h>

#include <algorithm>
#include <random>

#include "support/firmware_system.h"
#include "support/firmware_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ATT and SMP travel on these two fixed L2CAP channel identifiers; on_fragment drops SDUs for any
// other channel.
constexpr uint16_t kCidAtt = 4;
constexpr uint16_t kCidSmp = 6;
// Returned by the ATT and SMP helpers when no answer came in time or the answer had the wrong
// shape.
constexpr uint8_t kNoAnswer = 0xFF;

// Central's random source: fixed seed, so runs repeat.
std::mt19937_64& rng() {
    // One generator is shared by random_bytes, mbed_random and so by the P-256 keys, so the values
    // each caller gets depend on how many bytes were drawn before it.
    static std::mt19937_64 generator(0xB1E5EED);
    return generator;
}
void random_bytes(uint8_t* out, size_t n) {
    // Only the low 8 bits of each 64-bit draw are kept, one draw per byte.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng()());
}
// Adapter with the random-callback signature Mbed TLS takes; it always reports success.
int mbed_random(void*, unsigned char* out, size_t n) {
    random_bytes(out, n);
    return 0;
}

// Little-endian: put16(b, 0x1234) appends 0x34 then 0x12, and get16 reads them back as 0x1234.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// ---- security functions. Values travel least significant octet first; AES and CMAC take
// the most significant first, so inputs are reversed into the cipher's order.

void reverse_into(const uint8_t* in, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// e(k, p), all least significant first.
void aes_e(const uint8_t k[16], const uint8_t p[16], uint8_t out[16]) {
    // Reverses key and block into the cipher's byte order, encrypts one ECB block and reverses the
    // result back, so callers stay least significant first throughout.
    uint8_t key[16], in[16], res[16];
    reverse_into(k, 16, key);
    reverse_into(p, 16, in);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in, res);
    mbedtls_aes_free(&aes);
    reverse_into(res, 16, out);
}

// CMAC over a message written most significant first; key and result most significant first.
void cmac(const uint8_t key[16], const Bytes& msg, uint8_t out[16]) {
    // The CMAC is keyed through the AES-128 cipher info, and the key length is passed in bits.
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
    mbedtls_cipher_cmac(info, key, 128, msg.data(), msg.size(), out);
}

// Appends a least-significant-first value in most-significant-first order.
void append_msb(Bytes& m, const uint8_t* lsb, size_t n) {
    for (size_t i = 0; i < n; ++i) m.push_back(lsb[n - 1 - i]);
}

// Builds p1 from the two address types followed by the 7-byte pairing request and response, and p2
// from the responder address, then the initiator address, then four zero bytes; the result is e(k,
// e(k, r xor p1) xor p2).
void c1(const uint8_t k[16], const uint8_t r[16], const uint8_t preq[7], const uint8_t pres[7],
        const simble::BleAddr& ia, const simble::BleAddr& ra, uint8_t out[16]) {
    uint8_t p1[16], p2[16] = {}, t[16];
    p1[0] = ia.type;
    p1[1] = ra.type;
    memcpy(p1 + 2, preq, 7);
    memcpy(p1 + 9, pres, 7);
    memcpy(p2, ra.addr, 6);
    memcpy(p2 + 6, ia.addr, 6);
    for (int i = 0; i < 16; ++i) t[i] = r[i] ^ p1[i];
    aes_e(k, t, t);
    for (int i = 0; i < 16; ++i) t[i] ^= p2[i];
    aes_e(k, t, out);
}

// Puts r2's low 8 octets in the low half and r1's low 8 octets in the high half, then encrypts
// that block under k.
void s1(const uint8_t k[16], const uint8_t r1[16], const uint8_t r2[16], uint8_t out[16]) {
    uint8_t r[16];
    memcpy(r, r2, 8);
    memcpy(r + 8, r1, 8);
    aes_e(k, r, out);
}

// f4(U, V, X, Z); U and V are X coordinates, all least significant first.
void f4(const uint8_t u[32], const uint8_t v[32], const uint8_t x[16], uint8_t z, uint8_t out[16]) {
    // The message is U, then V, then the one-byte Z, 65 octets in all, in most-significant-first
    // order.
    Bytes m;
    append_msb(m, u, 32);
    append_msb(m, v, 32);
    m.push_back(z);
    uint8_t key[16], res[16];
    reverse_into(x, 16, key);
    cmac(key, m, res);
    reverse_into(res, 16, out);
}

void append_address(Bytes& m, const simble::BleAddr& a) {
    m.push_back(a.type);
    append_msb(m, a.addr, 6);
}

void f5(const uint8_t w[32], const uint8_t n1[16], const uint8_t n2[16], const simble::BleAddr& a1,
        const simble::BleAddr& a2, uint8_t mac_key[16], uint8_t ltk[16]) {
    // The salt is passed to cmac as written, without the reversal the other keys get.
    static const uint8_t kSalt[16] = {0x6C, 0x88, 0x83, 0x91, 0xAA, 0xF5, 0xA5, 0x38,
                                      0x60, 0x37, 0x0B, 0xDB, 0x5A, 0x60, 0x83, 0xBE};
    Bytes wm;
    append_msb(wm, w, 32);
    uint8_t t[16];
    // T, the key for both derivations below, is the salted CMAC of the shared secret W.
    cmac(kSalt, wm, t);
    // Two rounds differ only in the counter byte: counter 0 gives the MAC key and counter 1 the
    // LTK, each message built from fixed bytes, both nonces and both typed addresses.
    for (uint8_t counter = 0; counter < 2; ++counter) {
        Bytes m = {counter, 0x62, 0x74, 0x6C, 0x65};
        append_msb(m, n1, 16);
        append_msb(m, n2, 16);
        append_address(m, a1);
        append_address(m, a2);
        m.push_back(0x01);
        m.push_back(0x00);
        uint8_t res[16];
        cmac(t, m, res);
        reverse_into(res, 16, counter == 0 ? mac_key : ltk);
    }
}

// iocap: AuthReq, OOB flag, IO capability (in the order the function writes them).
void f6(const uint8_t w[16], const uint8_t n1[16], const uint8_t n2[16], const uint8_t r[16], const uint8_t iocap[3],
        const simble::BleAddr& a1, const simble::BleAddr& a2, uint8_t out[16]) {
    // The message is N1, N2 and R, then the three capability bytes as passed, then the two
    // addresses, each prefixed with its type.
    Bytes m;
    append_msb(m, n1, 16);
    append_msb(m, n2, 16);
    append_msb(m, r, 16);
    m.insert(m.end(), iocap, iocap + 3);
    append_address(m, a1);
    append_address(m, a2);
    uint8_t key[16], res[16];
    reverse_into(w, 16, key);
    cmac(key, m, res);
    reverse_into(res, 16, out);
}

// Forces the top two bits of prand's most significant byte to 0 then 1, hashes prand zero-padded
// under the IRK, and forms the address from the hash's low three octets in bytes 0 to 2 and prand
// in bytes 3 to 5.
void make_rpa(const uint8_t irk[16], uint8_t addr[6]) {
    uint8_t prand[3];
    random_bytes(prand, 3);
    prand[2] = static_cast<uint8_t>((prand[2] & 0x3F) | 0x40);
    uint8_t r[16] = {}, h[16];
    memcpy(r, prand, 3);
    aes_e(irk, r, h);
    memcpy(addr, h, 3);
    memcpy(addr + 3, prand, 3);
}

// P-256 with the host's Mbed TLS; keys least significant first.
struct P256 {
    mbedtls_ecp_group grp;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    P256() {
        mbedtls_ecp_group_init(&grp);
        mbedtls_mpi_init(&d);
        mbedtls_ecp_point_init(&q);
        mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
        // The key pair is made once per object from the fixed-seed generator, so the keys repeat
        // from run to run when the calls come in the same order.
        mbedtls_ecp_gen_keypair(&grp, &d, &q, mbed_random, nullptr);
    }
    ~P256() {
        mbedtls_ecp_point_free(&q);
        mbedtls_mpi_free(&d);
        mbedtls_ecp_group_free(&grp);
    }
    // Writes exactly 32 big-endian bytes, left-padded with zeros, and then flips them.
    static void to_lsb(const mbedtls_mpi& v, uint8_t out[32]) {
        uint8_t be[32];
        mbedtls_mpi_write_binary(&v, be, 32);
        reverse_into(be, 32, out);
    }
    // X fills bytes 0 to 31 and Y bytes 32 to 63, which is why f4 can take the first 32 bytes of a
    // stored public key as its X coordinate.
    void public_key(uint8_t out[64]) const {
        to_lsb(q.X, out);
        to_lsb(q.Y, out + 32);
    }
    bool dhkey(const uint8_t peer[64], uint8_t out[32]) {
        uint8_t be[32];
        mbedtls_ecp_point p, r;
        mbedtls_ecp_point_init(&p);
        mbedtls_ecp_point_init(&r);
        reverse_into(peer, 32, be);
        mbedtls_mpi_read_binary(&p.X, be, 32);
        reverse_into(peer + 32, 32, be);
        mbedtls_mpi_read_binary(&p.Y, be, 32);
        // Setting Z to 1 gives the point in affine form, the form in which it is checked and
        // multiplied below.
        mbedtls_mpi_lset(&p.Z, 1);
        // The peer's point is checked against the curve before it is multiplied by the private
        // scalar; only the X coordinate of the product is kept as the shared key.
        bool ok = mbedtls_ecp_check_pubkey(&grp, &p) == 0 && mbedtls_ecp_mul(&grp, &r, &d, &p, mbed_random, nullptr) == 0;
        if (ok) to_lsb(r.X, out);
        mbedtls_ecp_point_free(&p);
        mbedtls_ecp_point_free(&r);
        return ok;
    }
};

// This flag is process-wide, not per central: use_system_time on any central changes how every hw
// and pass_time call advances time.
bool system_time = false;

// Takes ownership of the heap copy made in hw and frees it after running it once.
void run_posted(void* context) {
    std::function<void()>* body = static_cast<std::function<void()>*>(context);
    (*body)();
    delete body;
}

// Hands work to simulated hardware and lets it run.
void hw(std::function<void()> body) {
    // When the system clock drives time, the body is queued for the simulated hardware and one
    // millisecond is run so that it executes; otherwise it runs as an interrupt and the calling
    // task sleeps for a millisecond.
    if (system_time) {
        sim_post_external(run_posted, new std::function<void()>(std::move(body)));
        run_for_ms(1);
        return;
    }
    run_in_interrupt(std::move(body));
    vemo_delay_ms(1);
}

void pass_time() {
    if (system_time) run_for_ms(1);
    else vemo_delay_ms(1);
}

}  // namespace

// ---- SMP initiator state

struct BleTestCentral::Impl {
    // States advance in this order; legacy pairing skips WaitPublicKey and WaitDhCheck, and Done
    // and Failed are final, since on_smp ignores PDUs in either.
    enum class State { WaitResponse, WaitPublicKey, WaitConfirm, WaitRandom, WaitDhCheck, WaitEncryption, WaitKeys, Done, Failed };
    State state = State::WaitResponse;
    uint8_t failure = 0;
    PairOptions options;
    uint8_t preq[7] = {}, pres[7] = {};
    bool sc = false;
    uint8_t resp_keys = 0, init_keys = 0;
    uint8_t keys_seen = 0;  // 1 enc info, 2 central id, 4 id info, 8 id address
    uint8_t local_random[16] = {}, peer_confirm[16] = {};
    uint8_t key[16] = {};  // STK or the Secure Connections LTK
    P256 ecc;
    uint8_t local_public[64] = {}, peer_public[64] = {}, dhkey[32] = {}, mac_key[16] = {};
    simble::BleAddr local, peer;
};

BleTestCentral::BleTestCentral(const simble::BleAddr& identity, const uint8_t irk[16])
    : identity_(identity), address_(identity) {
    memcpy(irk_, irk, 16);
}

// smp_ belongs to the central and is replaced on every pair.
BleTestCentral::~BleTestCentral() { delete smp_; }

void BleTestCentral::use_system_time(bool system) { system_time = system; }

// Checks done before each one-millisecond step and once more after the last, so wait_ms steps give
// wait_ms + 1 checks; the idle hook runs after every step.
bool BleTestCentral::wait_until(const std::function<bool()>& done, uint32_t wait_ms) {
    for (uint32_t t = 0; t < wait_ms; ++t) {
        if (done()) return true;
        pass_time();
        if (idle_hook_) idle_hook_();
    }
    return done();
}

// Each poll reads the advertisement inside the simulated hardware; the one found becomes
// peer_adv_, from which pair later takes the peer address.
bool BleTestCentral::scan(SimBleAdvertisement* out, uint32_t wait_ms) {
    bool found = false;
    wait_until(
        [&] {
            hw([&] { found = sim_ble_advertisement(out); });
            return found;
        },
        wait_ms);
    if (found) peer_adv_ = *out;
    return found;
}

bool BleTestCentral::connect(SimBleConnectRequest request, bool private_address) {
    if (!scan(&peer_adv_)) return false;
    // The address goes back to the identity each time, so a private address lasts one connection
    // and a fresh one is drawn on the next.
    address_ = identity_;
    if (private_address) {
        address_.type = 1;
        make_rpa(irk_, address_.addr);
    }
    request.central = address_;
    SimBleCentralHooks hooks;
    hooks.receive = [this](const simble::LlFragment& f) { on_fragment(f); };
    hooks.encryption = [this](uint8_t status) {
        encryption_status_ = status;
        encrypted_ = status == 0;
        // Only an encryption change that SMP is waiting for moves pairing on; one started by
        // encrypt just records its status for that waiter.
        if (smp_ != nullptr && smp_->state == Impl::State::WaitEncryption) {
            if (status != 0) {
                smp_->state = Impl::State::Failed;
                smp_->failure = status;
            } else {
                smp_->state = Impl::State::WaitKeys;
                keys_done();  // nothing to wait for without bonding
            }
        }
    };
    hooks.disconnected = [this](uint8_t reason) {
        link_ = false;
        disconnect_reason_ = reason;
    };
    hooks.link_changed = [this](uint8_t phy, uint16_t payload) {
        phy_mbps_ = phy;
        max_payload_ = payload;
    };
    // Link parameters return to their defaults before every connection: 23-byte MTU, 27-byte
    // payloads, 1 Mbps, unencrypted and no half-built SDU.
    bool ok = false;
    mtu_ = 23;
    max_payload_ = 27;
    phy_mbps_ = 1;
    encrypted_ = false;
    reassembly_.clear();
    disconnect_reason_ = 0;
    hw([&] { ok = sim_ble_central_connect(request, hooks); });
    // link_ stays true until the disconnected hook or disconnect clears it.
    link_ = ok;
    return ok;
}

bool BleTestCentral::connected() const { return link_; }

void BleTestCentral::disconnect() {
    // The reason is also recorded locally, so disconnect_reason_ reads 0x13 after a disconnect the
    // central started.
    hw([] { sim_ble_central_disconnect(0x13); });
    link_ = false;
    disconnect_reason_ = 0x13;
}

void BleTestCentral::vanish() {
    hw([] { sim_ble_central_vanish(); });
}

// ---- L2CAP

void BleTestCentral::send_l2cap(uint16_t cid, const Bytes& sdu) {
    // A 4-byte header holding the SDU length and the channel id, both little-endian, comes before
    // the SDU.
    Bytes frame;
    put16(frame, static_cast<uint16_t>(sdu.size()));
    put16(frame, cid);
    frame.insert(frame.end(), sdu.begin(), sdu.end());
    // Runs in simulated hardware already, or is handed there.
    for (size_t at = 0; at < frame.size(); at += max_payload_) {
        // The frame is split at max_payload_: a 30-byte SDU makes a 34-byte frame, which at 27
        // goes out as a start fragment of 27 bytes and a continuation of 7.
        size_t n = std::min<size_t>(max_payload_, frame.size() - at);
        sim_ble_central_send(at == 0 ? simble::kLlidStart : simble::kLlidContinuation, frame.data() + at, n);
    }
}

void BleTestCentral::send_att(const Bytes& pdu) { send_l2cap(kCidAtt, pdu); }
void BleTestCentral::send_smp(const Bytes& pdu) { send_l2cap(kCidSmp, pdu); }

void BleTestCentral::on_fragment(const simble::LlFragment& f) {
    // A start fragment discards any half-built SDU, and continuations are appended until the
    // length in the header is reached.
    if (f.llid == simble::kLlidStart) reassembly_.clear();
    else if (reassembly_.empty()) return;  // a continuation of nothing
    reassembly_.insert(reassembly_.end(), f.payload.begin(), f.payload.end());
    if (reassembly_.size() < 4) return;
    size_t length = get16(reassembly_.data());
    // Bytes past the declared length in the last fragment are dropped along with the buffer.
    if (reassembly_.size() < 4 + length) return;
    uint16_t cid = get16(reassembly_.data() + 2);
    Bytes sdu(reassembly_.begin() + 4, reassembly_.begin() + 4 + static_cast<long>(length));
    reassembly_.clear();
    if (cid == kCidAtt) on_att(sdu);
    else if (cid == kCidSmp) on_smp(sdu);
}

// ---- ATT client

void BleTestCentral::on_att(const Bytes& pdu) {
    if (pdu.empty()) return;
    const uint8_t op = pdu[0];
    // These two opcodes arrive unrequested and are recorded with their handle and value; the
    // indication flag is set for 0x1D, which alone gets a 0x1E reply when confirm_indications_ is
    // set.
    if ((op == 0x1B || op == 0x1D) && pdu.size() >= 3) {
        notifications_.push_back({op == 0x1D, get16(pdu.data() + 1), Bytes(pdu.begin() + 3, pdu.end())});
        if (op == 0x1D && confirm_indications_) send_att({0x1E});
        return;
    }
    // An answer: the expected response or an error response to our request.
    if (expected_answer_ != 0 && (op == expected_answer_ || (op == 0x01 && pdu.size() == 5))) {
        // Clearing expected_answer_ means only the first matching answer is taken, and a late
        // duplicate is ignored.
        answer_ = pdu;
        answer_ready_ = true;
        expected_answer_ = 0;
    }
}

uint8_t BleTestCentral::request(const Bytes& pdu, Bytes* answer) {
    // Cleared before sending, so that an answer from an earlier, timed-out request is not taken
    // for this one.
    answer_ready_ = false;
    answer_.clear();
    hw([&] {
        // The expected answer opcode is the request's plus one; it is set in the same hardware
        // step as the send, so it is already known when the answer is checked.
        expected_answer_ = static_cast<uint8_t>(pdu[0] + 1);
        send_att(pdu);
    });
    if (!wait_until([&] { return answer_ready_; }, kWaitMs)) return kNoAnswer;
    // An error answer is five bytes and its last byte is the error code returned to the caller; 0
    // means the expected response came, and it is copied out when the caller asked for it.
    if (answer_[0] == 0x01) return answer_[4];
    if (answer != nullptr) *answer = answer_;
    return 0;
}

void BleTestCentral::raw_send(const Bytes& pdu) {
    hw([&] { send_att(pdu); });
}

void BleTestCentral::raw_smp_send(const Bytes& pdu) {
    hw([&] { send_smp(pdu); });
}

// Unlike request, this hands back whatever answer came, error answers included, and only reports
// whether one came.
bool BleTestCentral::raw_request(const Bytes& pdu, Bytes* answer) {
    if (pdu.empty()) return false;
    answer_ready_ = false;
    hw([&] {
        expected_answer_ = static_cast<uint8_t>(pdu[0] + 1);
        send_att(pdu);
    });
    if (!wait_until([&] { return answer_ready_; }, kWaitMs)) return false;
    *answer = answer_;
    return true;
}

uint8_t BleTestCentral::exchange_mtu(uint16_t mtu, uint16_t* server_mtu) {
    Bytes rsp;
    Bytes req = {0x02};
    put16(req, mtu);
    uint8_t e = request(req, &rsp);
    if (e != 0) return e;
    if (rsp.size() != 3) return kNoAnswer;
    *server_mtu = get16(rsp.data() + 1);
    // The agreed MTU is the smaller of the two sides but never below 23: asking for 100 when the
    // server says 50 gives 50.
    mtu_ = std::max<uint16_t>(23, std::min(mtu, *server_mtu));
    return 0;
}

uint8_t BleTestCentral::discover_services(std::vector<Service>* out) {
    out->clear();
    uint16_t start = 1;
    for (;;) {
        Bytes req = {0x10};
        put16(req, start);
        put16(req, 0xFFFF);
        put16(req, 0x2800);
        Bytes rsp;
        uint8_t e = request(req, &rsp);
        if (e == 0x0A) return 0;  // attribute not found: the end
        if (e != 0) return e;
        // rsp[1] is the length of each entry, at least 6: start handle, end handle, then a UUID
        // made of the remaining bytes; the entries must fill the response exactly.
        if (rsp.size() < 2 || rsp[1] < 6 || (rsp.size() - 2) % rsp[1] != 0) return kNoAnswer;
        const size_t each = rsp[1];
        uint16_t last = 0;
        for (size_t at = 2; at + each <= rsp.size(); at += each) {
            Service s;
            s.start = get16(&rsp[at]);
            s.end = get16(&rsp[at + 2]);
            s.uuid.assign(rsp.begin() + static_cast<long>(at + 4), rsp.begin() + static_cast<long>(at + each));
            last = s.end;
            out->push_back(s);
        }
        // Stops when the last group ends at 0xFFFF, where last + 1 would wrap to 0, or when the
        // server made no progress past start.
        if (last == 0xFFFF || last < start) return 0;
        start = static_cast<uint16_t>(last + 1);
    }
}

uint8_t BleTestCentral::discover_characteristics(const Service& service, std::vector<Characteristic>* out) {
    out->clear();
    uint16_t start = service.start;
    while (start <= service.end) {
        Bytes req = {0x08};
        put16(req, start);
        put16(req, service.end);
        put16(req, 0x2803);
        Bytes rsp;
        uint8_t e = request(req, &rsp);
        if (e == 0x0A) break;
        if (e != 0) return e;
        // Each entry is at least 7 bytes: declaration handle, properties, value handle, then the
        // UUID.
        if (rsp.size() < 2 || rsp[1] < 7 || (rsp.size() - 2) % rsp[1] != 0) return kNoAnswer;
        const size_t each = rsp[1];
        uint16_t last = 0;
        for (size_t at = 2; at + each <= rsp.size(); at += each) {
            Characteristic c;
            c.declaration = get16(&rsp[at]);
            c.properties = rsp[at + 2];
            c.value = get16(&rsp[at + 3]);
            c.uuid.assign(rsp.begin() + static_cast<long>(at + 5), rsp.begin() + static_cast<long>(at + each));
            last = c.declaration;
            out->push_back(c);
        }
        if (last == 0xFFFF || last < start) break;
        start = static_cast<uint16_t>(last + 1);
    }
    // Configuration descriptors: between a value and the next declaration.
    for (size_t i = 0; i < out->size(); ++i) {
        Characteristic& c = (*out)[i];
        // A characteristic's descriptors lie between its value handle and one before the next
        // declaration, or up to the service end for the last one; when there is no room between,
        // nothing is asked.
        uint16_t end = i + 1 < out->size() ? static_cast<uint16_t>((*out)[i + 1].declaration - 1) : service.end;
        if (c.value >= end) continue;
        Bytes req = {0x04};
        put16(req, static_cast<uint16_t>(c.value + 1));
        put16(req, end);
        Bytes rsp;
        uint8_t e = request(req, &rsp);
        if (e == 0x0A) continue;
        if (e != 0) return e;
        if (rsp.size() < 2 || rsp[1] != 1) continue;  // only 16-bit descriptor types matter here
        // Entries are 4 bytes each, a handle and then a 16-bit type; the handle whose type is
        // 0x2902 is stored as cccd.
        for (size_t at = 2; at + 4 <= rsp.size(); at += 4)
            if (get16(&rsp[at + 2]) == 0x2902) c.cccd = get16(&rsp[at]);
    }
    return 0;
}

uint8_t BleTestCentral::read(uint16_t handle, Bytes* value) {
    Bytes req = {0x0A};
    put16(req, handle);
    Bytes rsp;
    uint8_t e = request(req, &rsp);
    // The first byte of a read response is its opcode, so the value starts at byte 1.
    if (e == 0) value->assign(rsp.begin() + 1, rsp.end());
    return e;
}

uint8_t BleTestCentral::read_long(uint16_t handle, Bytes* value) {
    uint8_t e = read(handle, value);
    if (e != 0) return e;
    // A value that exactly fills reads of mtu_ - 1 bytes may go on: with mtu_ 23, a 22-byte read
    // continues with blob reads at offsets 22, 44 and so on, and stops at the first shorter part;
    // an empty value stops at once.
    while (value->size() % (mtu_ - 1u) == 0 && !value->empty()) {
        Bytes req = {0x0C};
        put16(req, handle);
        put16(req, static_cast<uint16_t>(value->size()));
        Bytes rsp;
        e = request(req, &rsp);
        if (e == 0x07 || e == 0x0B) return 0;  // offset at the end: the value is whole
        if (e != 0) return e;
        value->insert(value->end(), rsp.begin() + 1, rsp.end());
        if (rsp.size() - 1 < mtu_ - 1u) break;
    }
    return 0;
}

uint8_t BleTestCentral::write(uint16_t handle, const Bytes& value) {
    Bytes req = {0x12};
    put16(req, handle);
    req.insert(req.end(), value.begin(), value.end());
    return request(req, nullptr);
}

void BleTestCentral::write_command(uint16_t handle, const Bytes& value) {
    Bytes req = {0x52};
    put16(req, handle);
    req.insert(req.end(), value.begin(), value.end());
    hw([&] { send_att(req); });
}

uint8_t BleTestCentral::write_long(uint16_t handle, const Bytes& value, size_t part) {
    // Each queued part carries its offset: with part 18, a 40-byte value goes out at offsets 0, 18
    // and 36.
    for (size_t at = 0; at < value.size(); at += part) {
        Bytes req = {0x16};
        put16(req, handle);
        put16(req, static_cast<uint16_t>(at));
        size_t n = std::min(part, value.size() - at);
        req.insert(req.end(), value.begin() + static_cast<long>(at), value.begin() + static_cast<long>(at + n));
        Bytes rsp;
        uint8_t e = request(req, &rsp);
        if (e != 0) return e;
        // The server echoes the part; anything else means it was not queued as sent.
        if (Bytes(rsp.begin() + 1, rsp.end()) != Bytes(req.begin() + 1, req.end())) return kNoAnswer;
    }
    // Sent only after every part was queued and echoed; an error or a mismatch above returns
    // before it.
    return request({0x18, 0x01}, nullptr);
}

uint8_t BleTestCentral::subscribe(uint16_t cccd_handle, uint16_t value) {
    Bytes v;
    // The two-byte value is written little-endian to the given descriptor handle.
    put16(v, value);
    return write(cccd_handle, v);
}

bool BleTestCentral::wait_notifications(size_t count, uint32_t wait_ms) {
    return wait_until([&] { return notifications_.size() >= count; }, wait_ms);
}

// ---- SMP initiator

namespace {
constexpr uint8_t kIoNoInputNoOutput = 0x03;
constexpr uint8_t kAuthBonding = 0x01;
constexpr uint8_t kAuthSc = 0x08;
constexpr uint8_t kKeyEnc = 0x01;
constexpr uint8_t kKeyId = 0x02;
}  // namespace

bool BleTestCentral::pair(const PairOptions& options, uint8_t* failure) {
    // Each pairing starts from a fresh SMP state and an empty bond, so pair can be called again on
    // the same link.
    delete smp_;
    smp_ = new Impl();
    smp_->options = options;
    smp_->local = address_;
    smp_->peer.type = peer_adv_.addr_type;
    memcpy(smp_->peer.addr, peer_adv_.addr, 6);
    // Secure Connections and bonding are requested only as the options ask; without bonding, no
    // keys are asked for in either direction.
    const uint8_t auth = static_cast<uint8_t>((options.bonding ? kAuthBonding : 0) | (options.secure_connections ? kAuthSc : 0));
    const uint8_t keys = options.bonding ? static_cast<uint8_t>(kKeyEnc | kKeyId) : 0;
    // The request bytes in order are: code, IO capability, OOB flag, AuthReq, maximum key size 16,
    // initiator keys, responder keys; bytes 5 and 6 later decide which keys are sent and expected.
    uint8_t req[7] = {0x01, kIoNoInputNoOutput, 0x00, auth, 16, static_cast<uint8_t>(options.bonding ? kKeyId : 0), keys};
    memcpy(smp_->preq, req, 7);
    bond_ = Bond{};
    hw([&] { send_smp(Bytes(req, req + 7)); });
    // Waiting also ends if the link drops mid-pairing.
    bool done = wait_until(
        [&] { return smp_->state == Impl::State::Done || smp_->state == Impl::State::Failed || !link_; }, kWaitMs);
    const bool ok = done && smp_->state == Impl::State::Done;
    // The failure code is the one SMP recorded, or kNoAnswer when nothing finished in time or the
    // link went without a recorded reason.
    if (failure != nullptr) *failure = ok ? 0 : (done && smp_->failure != 0 ? smp_->failure : kNoAnswer);
    return ok;
}

void BleTestCentral::on_smp(const Bytes& pdu) {
    if (pdu.empty()) return;
    const uint8_t op = pdu[0];
    if (op == 0x0B) {
        // Recorded whatever the pairing state is, even when no pairing was started.
        security_requested_ = true;
        return;
    }
    Impl* s = smp_;
    // PDUs after a pairing ended, or before pair was called, are ignored.
    if (s == nullptr || s->state == Impl::State::Done || s->state == Impl::State::Failed) return;
    // Marks the pairing failed with the given reason; tell first sends a failure PDU to the peer,
    // which is skipped when answering the peer's own failure.
    auto fail = [&](uint8_t reason, bool tell) {
        if (tell) send_smp({0x05, reason});
        s->state = Impl::State::Failed;
        s->failure = reason;
    };
    // A failure from the peer without exactly one reason byte is recorded as 0x08.
    if (op == 0x05) return fail(pdu.size() == 2 ? pdu[1] : 0x08, false);
    const uint8_t* p = pdu.data() + 1;
    // n is the parameter length after the opcode; every state checks it before reading p.
    const size_t n = pdu.size() - 1;
    switch (s->state) {
        case Impl::State::WaitResponse: {
            if (op != 0x02 || n != 6) return fail(0x08, true);
            // The response is kept whole, opcode included, because c1 and the DH key check use all
            // seven bytes.
            memcpy(s->pres, pdu.data(), 7);
            // p[3] is the responder's maximum key size; outside 7 to 16 the pairing is refused.
            if (p[3] < 7 || p[3] > 16) return fail(0x06, true);
            // Secure Connections is used only if both sides set the flag.
            s->sc = (p[2] & kAuthSc) != 0 && s->options.secure_connections;
            // Only keys both sides agreed on are expected or sent: what the responder offers ANDed
            // with what the request asked for.
            s->init_keys = static_cast<uint8_t>(p[4] & s->preq[5]);
            s->resp_keys = static_cast<uint8_t>(p[5] & s->preq[6]);
            random_bytes(s->local_random, 16);
            if (s->sc) {
                s->ecc.public_key(s->local_public);
                Bytes pk = {0x0C};
                pk.insert(pk.end(), s->local_public, s->local_public + 64);
                send_smp(pk);
                s->state = Impl::State::WaitPublicKey;
            } else {
                uint8_t tk[16] = {}, confirm[16];
                // In legacy pairing this side sends its confirm first and then waits for the
                // responder's.
                c1(tk, s->local_random, s->preq, s->pres, s->local, s->peer, confirm);
                Bytes c = {0x03};
                c.insert(c.end(), confirm, confirm + 16);
                send_smp(c);
                s->state = Impl::State::WaitConfirm;
            }
            return;
        }
        case Impl::State::WaitPublicKey: {
            if (op != 0x0C || n != 64) return fail(0x08, true);
            memcpy(s->peer_public, p, 64);
            // An invalid peer key fails the pairing before any confirm is accepted.
            if (!s->ecc.dhkey(s->peer_public, s->dhkey)) return fail(0x0B, true);
            s->state = Impl::State::WaitConfirm;  // Just Works: the responder's confirm comes first
            return;
        }
        case Impl::State::WaitConfirm: {
            if (op != 0x03 || n != 16) return fail(0x08, true);
            // The responder's confirm is kept until its random arrives; our random goes out now.
            memcpy(s->peer_confirm, p, 16);
            Bytes r = {0x04};
            r.insert(r.end(), s->local_random, s->local_random + 16);
            send_smp(r);
            s->state = Impl::State::WaitRandom;
            return;
        }
        case Impl::State::WaitRandom: {
            if (op != 0x04 || n != 16) return fail(0x08, true);
            uint8_t check[16];
            if (s->sc) {
                // The responder's confirm must equal f4 over its public X, our public X and its
                // nonce with Z 0; a mismatch fails with 0x04.
                f4(s->peer_public, s->local_public, p, 0, check);
                if (memcmp(check, s->peer_confirm, 16) != 0) return fail(0x04, true);
                // f5 yields the MAC key and the LTK; the LTK is kept in s->key for encryption.
                f5(s->dhkey, s->local_random, p, s->local, s->peer, s->mac_key, s->key);
                uint8_t zero[16] = {};
                // Our check uses our own request's AuthReq, OOB and IO bytes, reordered as f6
                // writes them.
                uint8_t iocap_a[3] = {s->preq[3], s->preq[2], s->preq[1]};
                uint8_t ea[16];
                f6(s->mac_key, s->local_random, p, zero, iocap_a, s->local, s->peer, ea);
                // Keep the responder's nonce for its check value.
                memcpy(s->peer_confirm, p, 16);
                Bytes d = {0x0D};
                d.insert(d.end(), ea, ea + 16);
                send_smp(d);
                s->state = Impl::State::WaitDhCheck;
            } else {
                uint8_t tk[16] = {};
                // The responder's random must reproduce its confirm through c1, using our request
                // and its response.
                c1(tk, p, s->preq, s->pres, s->local, s->peer, check);
                if (memcmp(check, s->peer_confirm, 16) != 0) return fail(0x04, true);
                // The STK comes from s1 with the responder's random as r1 and ours as r2.
                s1(tk, p, s->local_random, s->key);
                s->state = Impl::State::WaitEncryption;
                uint8_t zero[8] = {};
                // Encryption starts with zero EDIV and Rand; the encryption hook then moves the
                // state on.
                sim_ble_central_start_encryption(0, zero, s->key);
            }
            return;
        }
        case Impl::State::WaitDhCheck: {
            if (op != 0x0D || n != 16) return fail(0x08, true);
            uint8_t zero[16] = {}, eb[16];
            uint8_t iocap_b[3] = {s->pres[3], s->pres[2], s->pres[1]};
            // The responder's check value uses its nonce first, then our nonce, the IO bytes of
            // its response and the two addresses in swapped order.
            f6(s->mac_key, s->peer_confirm, s->local_random, zero, iocap_b, s->peer, s->local, eb);
            if (memcmp(eb, p, 16) != 0) return fail(0x0B, true);
            s->state = Impl::State::WaitEncryption;
            // The bond takes the derived LTK here, since keys_done expects no encryption keys from
            // the responder in Secure Connections.
            bond_.secure_connections = true;
            memcpy(bond_.ltk, s->key, 16);
            uint8_t zero8[8] = {};
            sim_ble_central_start_encryption(0, zero8, s->key);
            return;
        }
        case Impl::State::WaitKeys: {
            switch (op) {
                // Each key PDU of the exact length sets its bit in keys_seen; a wrong length fails
                // with 0x0A.
                case 0x06: if (n != 16) return fail(0x0A, true); memcpy(bond_.ltk, p, 16); s->keys_seen |= 1; break;
                case 0x07:
                    if (n != 10) return fail(0x0A, true);
                    bond_.ediv = get16(p);
                    memcpy(bond_.rand, p + 2, 8);
                    s->keys_seen |= 2;
                    break;
                case 0x08: if (n != 16) return fail(0x0A, true); memcpy(bond_.peer_irk, p, 16); s->keys_seen |= 4; break;
                case 0x09:
                    if (n != 7) return fail(0x0A, true);
                    bond_.peer_identity.type = p[0];
                    memcpy(bond_.peer_identity.addr, p + 1, 6);
                    bond_.identity_given = true;
                    s->keys_seen |= 8;
                    break;
                default: return fail(0x08, true);
            }
            // Checked after each key, so the pairing completes as soon as the last expected key
            // arrives, in whatever order the keys come.
            keys_done();
            return;
        }
        default: return fail(0x08, true);
    }
}

// Once the responder's keys are all in, ours go out and the pairing is complete.
void BleTestCentral::keys_done() {
    Impl* s = smp_;
    uint8_t wanted = 0;
    // Bits 1 and 2 are expected only in legacy pairing, bits 4 and 8 whenever the responder
    // distributes its identity; with wanted 0 the pairing completes at once.
    if (!s->sc && (s->resp_keys & kKeyEnc) != 0) wanted |= 3;
    if ((s->resp_keys & kKeyId) != 0) wanted |= 12;
    if ((s->keys_seen & wanted) != wanted) return;
    // Our IRK and identity address go out only if the responder agreed to take them.
    if ((s->init_keys & kKeyId) != 0) {
        Bytes id = {0x08};
        id.insert(id.end(), irk_, irk_ + 16);
        send_smp(id);
        Bytes addr = {0x09, identity_.type};
        addr.insert(addr.end(), identity_.addr, identity_.addr + 6);
        send_smp(addr);
    }
    s->state = Impl::State::Done;
}

uint8_t BleTestCentral::encrypt(const Bond& bond) {
    // -1 marks that no result has come yet; the encryption hook sets 0 or the failure status.
    encryption_status_ = -1;
    hw([&] { sim_ble_central_start_encryption(bond.ediv, bond.rand, bond.ltk); });
    wait_until([&] { return encryption_status_ >= 0 || !link_; }, kWaitMs);
    // A dropped link returns its disconnect reason instead of an encryption status.
    if (!link_) return disconnect_reason_;
    return encryption_status_ < 0 ? kNoAnswer : static_cast<uint8_t>(encryption_status_);
}
