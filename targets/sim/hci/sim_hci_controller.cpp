// Virtual HCI controller, central role. Commands are answered at once (Command Complete or
// Command Status); what the air does later comes back through the central's hooks and
// becomes events.
#include "sim_hci_controller.h"

#include <chip/nwp/sim_nwp_ble.h>
#include <mbedtls/aes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

namespace {

using Bytes = std::vector<uint8_t>;

// Nanoseconds per millisecond, used by the clamp in tick(); every delay handed to
// sim_event_schedule_in here is in nanoseconds.
constexpr uint64_t kMs = 1000000u;

// Opcodes (OGF << 10 | OCF).
enum : uint16_t {
    // Each value packs the group into the top six bits and the command into the low ten, so
    // kReset, 0x0C03, is group 0x03 with command 0x003.
    kDisconnect = 0x0406,
    kSetEventMask = 0x0C01,
    kReset = 0x0C03,
    kSetEventFilter = 0x0C05,
    kSetEventMaskPage2 = 0x0C63,
    kReadLeHostSupported = 0x0C6C,
    kWriteLeHostSupported = 0x0C6D,
    kReadLocalVersion = 0x1001,
    kReadLocalCommands = 0x1002,
    kReadLocalFeatures = 0x1003,
    kReadBufferSize = 0x1005,
    kReadBdAddr = 0x1009,
    kLeSetEventMask = 0x2001,
    kLeReadBufferSize = 0x2002,
    kLeReadLocalFeatures = 0x2003,
    kLeSetRandomAddress = 0x2005,
    kLeSetScanParameters = 0x200B,
    kLeSetScanEnable = 0x200C,
    kLeCreateConnection = 0x200D,
    kLeCreateConnectionCancel = 0x200E,
    kLeEncrypt = 0x2017,
    kLeRand = 0x2018,
    kLeStartEncryption = 0x2019,
    kLeSetDataLength = 0x2022,
    kLeReadSuggestedDataLength = 0x2023,
    kLeWriteSuggestedDataLength = 0x2024,
    kLeReadMaximumDataLength = 0x202F,
    kLeReadPhy = 0x2030,
    kLeSetDefaultPhy = 0x2031,
    kLeReadBufferSizeV2 = 0x2060,
};

// Events and LE subevents.
enum : uint8_t {
    kEvDisconnectionComplete = 0x05,
    kEvEncryptionChange = 0x08,
    kEvCommandComplete = 0x0E,
    kEvCommandStatus = 0x0F,
    kEvNumberOfCompletedPackets = 0x13,
    kEvEncryptionKeyRefresh = 0x30,
    kEvLeMeta = 0x3E,
    kSubConnectionComplete = 0x01,
    kSubAdvertisingReport = 0x02,
    kSubDataLengthChange = 0x07,
    kSubEnhancedConnectionComplete = 0x0A,
    kSubPhyUpdateComplete = 0x0C,
};

// Error codes.
enum : uint8_t {
    kOk = 0x00,
    kUnknownCommand = 0x01,
    kUnknownConnection = 0x02,
    kCommandDisallowed = 0x0C,
    kUnsupportedValue = 0x11,
    kInvalidParameters = 0x12,
    kLocalHostTerminated = 0x16,
};

// Event mask bits (Set Event Mask) and LE event mask bits.
constexpr unsigned kMaskDisconnection = 4;
// These are bit positions, not masks: event_enabled and le_event_enabled are asked about them
// before the matching event is sent.
constexpr unsigned kMaskEncryptionChange = 7;
constexpr unsigned kMaskKeyRefresh = 47;
constexpr unsigned kLeMaskConnection = 0;
constexpr unsigned kLeMaskAdvertising = 1;
constexpr unsigned kLeMaskDataLength = 6;
constexpr unsigned kLeMaskEnhancedConnection = 9;
constexpr unsigned kLeMaskPhyUpdate = 11;

// Both masks are set to these values at construction and again by reset().
constexpr uint64_t kDefaultEventMask = 0x00001FFFFFFFFFFFull;
constexpr uint64_t kDefaultLeEventMask = 0x1Full;

// Supported Commands bits (octet, bit) of what this controller serves.
struct CommandBit {
    // The octet is counted from the start of the 64-octet bitmap. The reply built in command()
    // puts a status octet before it, hence the 1u + c.octet there.
    uint8_t octet, bit;
};
// clang-format off
constexpr CommandBit kSupported[] = {
    {0, 5},    // Disconnect
    {5, 6},    // Set Event Mask
    {5, 7},    // Reset
    {6, 0},    // Set Event Filter
    {14, 3},   // Read Local Version Information
    {14, 5},   // Read Local Supported Features
    {14, 7},   // Read Buffer Size
    {15, 1},   // Read BD_ADDR
    {22, 2},   // Set Event Mask Page 2
    {24, 5},   // Read LE Host Supported
    {24, 6},   // Write LE Host Supported
    {25, 0},   // LE Set Event Mask
    {25, 1},   // LE Read Buffer Size
    {25, 2},   // LE Read Local Supported Features
    {25, 4},   // LE Set Random Address
    {26, 2},   // LE Set Scan Parameters
    {26, 3},   // LE Set Scan Enable
    {26, 4},   // LE Create Connection
    {26, 5},   // LE Create Connection Cancel
    {27, 6},   // LE Encrypt
    {27, 7},   // LE Rand
    {28, 0},   // LE Enable Encryption
    {33, 6},   // LE Set Data Length
    {33, 7},   // LE Read Suggested Default Data Length
    {34, 0},   // LE Write Suggested Default Data Length
    {35, 3},   // LE Read Maximum Data Length
    {35, 4},   // LE Read PHY
    {35, 5},   // LE Set Default PHY
    {41, 5},   // LE Read Buffer Size v2
};
// clang-format on

void put16(Bytes& b, uint16_t v) {
    // Least significant octet first, as every multi-octet HCI field is written and read here.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Octets come least significant first: p[7] is shifted in first and ends up as the top octet of
// the result.
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// One AES-128 block, HCI order (least significant octet first) in and out.
void le_encrypt(const uint8_t key_le[16], const uint8_t plain_le[16], uint8_t out_le[16]) {
    // AES takes its key and block most significant octet first, so both are reversed on the way in
    // and the cipher text is reversed on the way out.
    uint8_t key[16], plain[16], out[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = key_le[15 - i];
        plain[i] = plain_le[15 - i];
    }
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, plain, out);
    mbedtls_aes_free(&aes);
    for (int i = 0; i < 16; ++i) out_le[i] = out[15 - i];
}

std::string hex16(uint16_t v) {
    // "0x" plus four hex digits and the terminator take seven of the eight chars.
    char text[8];
    snprintf(text, sizeof(text), "0x%04X", v);
    return text;
}

// Parameter lengths of the commands with a fixed one.
struct Fixed {
    uint16_t opcode;
    uint8_t length;
};
// A command listed here must carry exactly this many parameter octets. command() checks this
// before reading any parameter, so the handlers may index p freely. A command missing from the
// table counts as unknown, except Set Event Filter, whose length varies.
constexpr Fixed kLengths[] = {
    {kDisconnect, 3},
    {kSetEventMask, 8},
    {kReset, 0},
    {kSetEventMaskPage2, 8},
    {kReadLeHostSupported, 0},
    {kWriteLeHostSupported, 2},
    {kReadLocalVersion, 0},
    {kReadLocalCommands, 0},
    {kReadLocalFeatures, 0},
    {kReadBufferSize, 0},
    {kReadBdAddr, 0},
    {kLeSetEventMask, 8},
    {kLeReadBufferSize, 0},
    {kLeReadLocalFeatures, 0},
    {kLeSetRandomAddress, 6},
    {kLeSetScanParameters, 7},
    {kLeSetScanEnable, 2},
    {kLeCreateConnection, 25},
    {kLeCreateConnectionCancel, 0},
    {kLeEncrypt, 32},
    {kLeRand, 0},
    {kLeStartEncryption, 28},
    {kLeSetDataLength, 6},
    {kLeReadSuggestedDataLength, 0},
    {kLeWriteSuggestedDataLength, 4},
    {kLeReadMaximumDataLength, 0},
    {kLeReadPhy, 2},
    {kLeSetDefaultPhy, 3},
    {kLeReadBufferSizeV2, 0},
};

// Commands answered with Command Status (the rest with Command Complete).
bool status_command(uint16_t opcode) {
    // These three accept at once with Command Status and report their outcome later as an event of
    // their own; a wrong parameter length for them is answered with Command Status too.
    return opcode == kDisconnect || opcode == kLeCreateConnection || opcode == kLeStartEncryption;
}

}  // namespace

SimHciController::SimHciController(const uint8_t public_address[6], Hooks hooks)
    : hooks_(std::move(hooks)) {
    memcpy(public_address_, public_address, 6);
    event_mask_ = kDefaultEventMask;
    le_event_mask_ = kDefaultLeEventMask;
}

SimHciController::~SimHciController() {
    // Dropping the shared pointer makes the weak copies held by the central's hooks fail to lock,
    // so a hook that fires after destruction finds no controller.
    self_.reset();
    if (tick_ != 0) sim_event_cancel(tick_);
    if (completions_ != 0) sim_event_cancel(completions_);
    ++link_generation_;
}

// ---- the host's bytes

void SimHciController::receive(const uint8_t* data, size_t length) {
    // Octets may arrive split in any way. in_ gathers one packet across calls, and skip_ throws
    // away the rest of an ACL packet too long for the buffers. Example: the command 01 03 0C 00 is
    // complete at four octets, since in_[3] gives a body of 0, and packet() then sees 03 0C 00.
    while (length > 0) {
        if (skip_ > 0) {
            const size_t n = std::min(skip_, length);
            skip_ -= n;
            data += n;
            length -= n;
            continue;
        }
        in_.push_back(*data++);
        --length;
        // The first octet of in_ is always the packet type. Any other type is thrown away one
        // octet at a time until a command or ACL type octet turns up.
        const uint8_t type = in_[0];
        if (type != kHciCommandPacket && type != kHciAclPacket) {
            // One line for a run of such octets.
            if (!out_of_step_)
                hooks_.log("HCI: dropped octets that start no packet (the first " + hex16(type) +
                           ")");
            out_of_step_ = true;
            in_.clear();
            continue;
        }
        out_of_step_ = false;
        // Command header: type, two-octet opcode and a one-octet length. ACL header: type,
        // two-octet handle with flags, and a two-octet length.
        const size_t header = type == kHciCommandPacket ? 4 : 5;
        if (in_.size() < header) continue;
        const size_t body = type == kHciCommandPacket ? in_[3] : get16(&in_[3]);
        if (type == kHciAclPacket && body > kHciAclBufferLength) {
            hooks_.log("HCI: dropped an ACL packet of " + std::to_string(body) +
                       " octets (buffers hold " + std::to_string(kHciAclBufferLength) + ")");
            in_.clear();
            // The header is already consumed, so skip_ covers only the body, possibly across later
            // calls.
            skip_ = body;
            continue;
        }
        if (in_.size() < header + body) continue;
        // The type octet is left out, so packet() sees the header from the opcode or handle on.
        // Because a whole header has arrived, a command body holds at least 3 octets and an ACL
        // body at least 4, which command() and acl() depend on.
        Bytes packet_bytes(in_.begin() + 1, in_.end());
        in_.clear();
        packet(type, packet_bytes);
    }
}

void SimHciController::packet(uint8_t type, const Bytes& body) {
    // The opcode is the first two octets; the parameters start after the one-octet length.
    if (type == kHciCommandPacket)
        command(get16(body.data()), body.data() + 3, body.size() - 3);
    else
        acl(body.data(), body.size());
}

// ---- events

void SimHciController::event(uint8_t code, const Bytes& params) {
    // Event packet: type, event code, one-octet parameter length and the parameters, all handed to
    // the host in one call.
    Bytes out = {kHciEventPacket, code, static_cast<uint8_t>(params.size())};
    out.insert(out.end(), params.begin(), params.end());
    hooks_.to_host(out.data(), out.size());
}

void SimHciController::le_event(uint8_t subevent, const Bytes& params) {
    Bytes p = {subevent};
    p.insert(p.end(), params.begin(), params.end());
    event(kEvLeMeta, p);
}

void SimHciController::complete(uint16_t opcode, const Bytes& returns) {
    // The leading 1 is how many command packets the host may send now; the opcode and the return
    // parameters follow.
    Bytes p = {1};
    put16(p, opcode);
    p.insert(p.end(), returns.begin(), returns.end());
    event(kEvCommandComplete, p);
}

void SimHciController::status(uint16_t opcode, uint8_t code) {
    // Here the status comes first, then the same one-command allowance and the opcode.
    Bytes p = {code, 1};
    put16(p, opcode);
    event(kEvCommandStatus, p);
}

// ---- commands

void SimHciController::command(uint16_t opcode, const uint8_t* p, size_t n) {
    const Fixed* fixed = std::find_if(std::begin(kLengths), std::end(kLengths),
                                      [opcode](const Fixed& f) { return f.opcode == opcode; });
    if (fixed == std::end(kLengths) && opcode != kSetEventFilter) {
        hooks_.log("HCI: unknown command " + hex16(opcode) + " (" + std::to_string(n) +
                   " parameter octets)");
        // An unknown command still gets a Command Complete, so the host's outstanding command
        // ends.
        complete(opcode, {kUnknownCommand});
        return;
    }
    if (fixed != std::end(kLengths) && n != fixed->length) {
        hooks_.log("HCI: command " + hex16(opcode) + " with " + std::to_string(n) +
                   " parameter octets, not " + std::to_string(fixed->length));
        if (status_command(opcode))
            status(opcode, kInvalidParameters);
        else
            complete(opcode, {kInvalidParameters});
        return;
    }
    switch (opcode) {
        case kReset:
            reset();
            complete(opcode, {kOk});
            return;
        case kSetEventMask:
            event_mask_ = get64(p);
            complete(opcode, {kOk});
            return;
        case kLeSetEventMask:
            le_event_mask_ = get64(p);
            complete(opcode, {kOk});
            return;
        case kSetEventFilter:  // no inquiry or page here: nothing to filter
        case kSetEventMaskPage2:
        case kWriteLeHostSupported:
        case kLeSetDefaultPhy:
            complete(opcode, {kOk});
            return;
        case kReadLeHostSupported:
            // LE supported is reported as 1, followed by a 0 octet.
            complete(opcode, {kOk, 1, 0});
            return;
        case kReadLocalVersion: {
            Bytes r = {kOk, 0x0C};  // HCI version 5.3
            put16(r, 0x0001);       // revision
            r.push_back(0x0C);      // LMP version
            put16(r, 0xFFFF);       // no company
            put16(r, 0x0001);
            complete(opcode, r);
            return;
        }
        case kReadLocalCommands: {
            // r[0] stays zero, which is kOk, as the status. Each supported command sets one bit:
            // {0, 5} for Disconnect sets r[1] to 0x20.
            Bytes r(65, 0);
            for (const CommandBit& c : kSupported)
                r[1u + c.octet] |= static_cast<uint8_t>(1u << c.bit);
            complete(opcode, r);
            return;
        }
        case kReadLocalFeatures:
            // LE supported, BR/EDR not supported.
            complete(opcode, {kOk, 0, 0, 0, 0, 0x60, 0, 0, 0});
            return;
        case kReadBufferSize: {
            // No BR/EDR buffers: the host takes the LE ones.
            complete(opcode, {kOk, 0, 0, 0, 0, 0, 0, 0});
            return;
        }
        case kReadBdAddr: {
            Bytes r = {kOk};
            r.insert(r.end(), public_address_, public_address_ + 6);
            complete(opcode, r);
            return;
        }
        case kLeReadBufferSize:
        case kLeReadBufferSizeV2: {
            Bytes r = {kOk};
            put16(r, kHciAclBufferLength);
            r.push_back(kHciAclBuffers);
            // Version 2 adds the isochronous buffer length and count, both zero.
            if (opcode == kLeReadBufferSizeV2) r.insert(r.end(), {0, 0, 0});  // no ISO buffers
            complete(opcode, r);
            return;
        }
        case kLeReadLocalFeatures:
            // Encryption, data length extension, 2M PHY.
            complete(opcode, {kOk, 0x21, 0x01, 0, 0, 0, 0, 0, 0});
            return;
        case kLeSetRandomAddress:
            // The random address may not change while scanning or initiating could be using it.
            if (scanning_ || initiating_) return complete(opcode, {kCommandDisallowed});
            memcpy(random_address_, p, 6);
            random_set_ = true;
            complete(opcode, {kOk});
            return;
        case kLeSetScanParameters: {
            // Parameter order: scan type, interval, window, own address type, filter policy.
            const uint16_t interval = get16(p + 1), window = get16(p + 3);
            if (scanning_) return complete(opcode, {kCommandDisallowed});
            if (p[0] > 1 || interval < 4 || interval > 0x4000 || window < 4 || window > interval ||
                p[5] > 3 || p[6] > 3)
                return complete(opcode, {kInvalidParameters});
            // No accept list here, and no resolving list for the own address.
            if (p[6] != 0 || p[5] > 1) return complete(opcode, {kUnsupportedValue});
            // The stored interval only paces tick() when the peripheral's advertisement gives no
            // interval of its own.
            scan_active_ = p[0] == 1;
            scan_interval_ = interval;
            scan_own_type_ = p[5];
            complete(opcode, {kOk});
            return;
        }
        case kLeSetScanEnable:
            return set_scan_enable(p, n, opcode);
        case kLeCreateConnection:
            return create_connection(p, n, opcode);
        case kLeCreateConnectionCancel:
            // A cancel with no attempt pending is refused.
            if (!initiating_) return complete(opcode, {kCommandDisallowed});
            initiating_ = false;
            complete(opcode, {kOk});
            // The cancelled attempt ends with a connection complete event that carries Unknown
            // Connection and zeros elsewhere, in whichever form the LE mask enables. The 30 and 18
            // octets match the sizes that try_connect builds for the two forms.
            if (le_event_enabled(kLeMaskEnhancedConnection)) {
                Bytes c(30, 0);
                c[0] = kUnknownConnection;
                le_event(kSubEnhancedConnectionComplete, c);
            } else if (le_event_enabled(kLeMaskConnection)) {
                Bytes c(18, 0);
                c[0] = kUnknownConnection;
                le_event(kSubConnectionComplete, c);
            }
            return;
        case kDisconnect:
            return disconnect(p, n, opcode);
        case kLeStartEncryption:
            return start_encryption(p, n, opcode);
        case kLeEncrypt: {
            Bytes r(17, 0);
            // r[0] stays zero as the status. The key is the first 16 parameter octets and the
            // plain text the next 16.
            le_encrypt(p, p + 16, &r[1]);
            complete(opcode, r);
            return;
        }
        case kLeRand: {
            Bytes r = {kOk};
            const uint64_t v = sim_random();
            // The random value goes out least significant octet first.
            for (int i = 0; i < 8; ++i) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
            complete(opcode, r);
            return;
        }
        case kLeSetDataLength: {
            // The top four bits of the handle field are flags, so they are masked off before the
            // handle is compared.
            const uint16_t handle = get16(p) & 0x0FFF, octets = get16(p + 2), time = get16(p + 4);
            Bytes r = {kOk};
            put16(r, handle);
            // The request is only checked, never applied; the reply carries the status and the
            // handle.
            if (!connected_ || handle != kHciConnectionHandle)
                r[0] = kUnknownConnection;
            else if (octets < 27 || octets > 251 || time < 328 || time > 17040)
                r[0] = kInvalidParameters;
            complete(opcode, r);  // the peripheral's own update reports the length in use
            return;
        }
        case kLeReadSuggestedDataLength: {
            Bytes r = {kOk};
            put16(r, suggested_octets_);
            put16(r, suggested_time_);
            complete(opcode, r);
            return;
        }
        case kLeWriteSuggestedDataLength: {
            const uint16_t octets = get16(p), time = get16(p + 2);
            if (octets < 27 || octets > 251 || time < 328 || time > 17040)
                return complete(opcode, {kInvalidParameters});
            suggested_octets_ = octets;
            suggested_time_ = time;
            complete(opcode, {kOk});
            return;
        }
        case kLeReadMaximumDataLength: {
            Bytes r = {kOk};
            put16(r, 251);
            put16(r, 17040);
            put16(r, 251);
            put16(r, 17040);
            complete(opcode, r);
            return;
        }
        case kLeReadPhy: {
            const uint16_t handle = get16(p) & 0x0FFF;
            Bytes r = {kOk};
            put16(r, handle);
            if (!connected_ || handle != kHciConnectionHandle) {
                r[0] = kUnknownConnection;
                r.insert(r.end(), {0, 0});
            } else {
                // The same PHY is reported for transmit and for receive.
                r.insert(r.end(), {phy_, phy_});
            }
            complete(opcode, r);
            return;
        }
        default:
            complete(opcode, {kUnknownCommand});
            return;
    }
}

// Everything returns to its power-on value. Both event ids are zeroed after cancelling, because
// elsewhere a nonzero id is taken to mean an event is still pending.
void SimHciController::reset() {
    scanning_ = false;
    initiating_ = false;
    reported_.clear();
    if (tick_ != 0) sim_event_cancel(tick_);
    tick_ = 0;
    if (completions_ != 0) sim_event_cancel(completions_);
    completions_ = 0;
    completed_ = 0;
    if (connected_) {
        // A reset drops the link without a word to the host.
        ++link_generation_;
        connected_ = false;
        // The generation was already raised, so the disconnected hook this may trigger finds no
        // current link, and the host hears nothing.
        sim_ble_central_disconnect(kSimBleReasonRemoteUser);
    }
    event_mask_ = kDefaultEventMask;
    le_event_mask_ = kDefaultLeEventMask;
    random_set_ = false;
    memset(random_address_, 0, 6);
    // 27 octets at 328 us is the smallest pair accepted, and (27 + 14) * 8 in link_changed gives
    // the same 328.
    suggested_octets_ = 27;
    suggested_time_ = 328;
    scan_active_ = false;
    scan_interval_ = 16;
    scan_own_type_ = 0;
}

void SimHciController::host_gone() {
    // A host that goes away leaves the controller as a reset would: any link ends with no event.
    reset();
}

void SimHciController::set_scan_enable(const uint8_t* p, size_t, uint16_t opcode) {
    if (p[0] > 1 || p[1] > 1) return complete(opcode, {kInvalidParameters});
    // A random own address (type 1) can only be used once Set Random Address has given one.
    if (p[0] == 1 && scan_own_type_ == 1 && !random_set_)
        return complete(opcode, {kInvalidParameters});
    const bool was = scanning_;
    scanning_ = p[0] == 1;
    filter_duplicates_ = p[1] == 1;
    // A fresh scan forgets the duplicate filter's history, so each advertiser is reported again
    // once.
    if (scanning_ && !was) reported_.clear();
    complete(opcode, {kOk});
    // A nonzero tick_ means a tick is already pending, perhaps for initiating, and one tick serves
    // both.
    if (scanning_ && tick_ == 0) schedule_tick(0);
}

void SimHciController::create_connection(const uint8_t* p, size_t, uint16_t opcode) {
    // Parameter offsets: 4 filter policy, 5 peer address type, 6 to 11 peer address, 12 own
    // address type, then interval minimum and maximum, latency and timeout.
    const uint16_t interval_min = get16(p + 13), interval_max = get16(p + 15),
                   latency = get16(p + 17), timeout = get16(p + 19);
    if (initiating_ || connected_) return status(opcode, kCommandDisallowed);
    // The last test needs timeout * 4 to exceed (1 + latency) * interval_max. With interval_max
    // 3200 and latency 0, a timeout of 800 gives 3200 and is refused, while 801 gives 3204 and
    // passes.
    if (p[4] > 1 || p[5] > 3 || p[12] > 3 || interval_min < 6 || interval_max > 3200 ||
        interval_min > interval_max || latency > 499 || timeout < 10 || timeout > 3200 ||
        uint32_t{timeout} * 4 <= (1u + latency) * interval_max)
        return status(opcode, kInvalidParameters);
    // Connecting through the accept list, or with identity addresses, is not served.
    if (p[4] != 0 || p[5] > 1 || p[12] > 1) return status(opcode, kUnsupportedValue);
    // A random own address needs Set Random Address first, as for scanning.
    if (p[12] == 1 && !random_set_) return status(opcode, kInvalidParameters);
    peer_type_ = p[5];
    memcpy(peer_, p + 6, 6);
    own_type_ = p[12];
    // The minimum interval is the one the link uses.
    conn_interval_ = interval_min;
    conn_latency_ = latency;
    conn_timeout_ = timeout;
    initiating_ = true;
    status(opcode, kOk);
    // Any pending tick is replaced by one due now, so the first look for the peer happens at once.
    if (tick_ != 0) sim_event_cancel(tick_);
    schedule_tick(0);
}

void SimHciController::disconnect(const uint8_t* p, size_t, uint16_t opcode) {
    const uint16_t handle = get16(p) & 0x0FFF;
    const uint8_t reason = p[2];
    // Only the single link handle is known; any other handle, or no link at all, is rejected.
    if (!connected_ || handle != kHciConnectionHandle) return status(opcode, kUnknownConnection);
    static const uint8_t kReasons[] = {0x05, 0x13, 0x14, 0x15, 0x1A, 0x29, 0x3B};
    if (std::find(std::begin(kReasons), std::end(kReasons), reason) == std::end(kReasons))
        return status(opcode, kInvalidParameters);
    status(opcode, kOk);
    ++link_generation_;  // the peripheral's side of this end is not reported again
    sim_ble_central_disconnect(reason);
    // The host hears this end as Local Host Terminated, whatever reason was sent to the peer.
    link_ended(kLocalHostTerminated);
}

void SimHciController::start_encryption(const uint8_t* p, size_t, uint16_t opcode) {
    const uint16_t handle = get16(p) & 0x0FFF;
    if (!connected_ || handle != kHciConnectionHandle) return status(opcode, kUnknownConnection);
    // Only one encryption start may be outstanding; the encryption hook clears the flag.
    if (encrypting_) return status(opcode, kCommandDisallowed);
    status(opcode, kOk);
    encrypting_ = true;
    // Parameter order: handle, 8-octet random number, EDIV, then the 16-octet key at p + 12.
    const uint16_t ediv = get16(p + 10);
    sim_ble_central_start_encryption(ediv, p + 2, p + 12);
}

// ---- ACL data

void SimHciController::acl(const uint8_t* p, size_t n) {
    const uint16_t handle = get16(p) & 0x0FFF;
    // Bits 4 and 5 of the second octet are the packet boundary flag, bits 6 and 7 the broadcast
    // flag.
    const uint8_t boundary = (p[1] >> 4) & 0x3;
    const uint8_t* data = p + 4;
    const size_t length = n - 4;
    if (!connected_ || handle != kHciConnectionHandle) {
        hooks_.log("HCI: dropped ACL data for handle " + hex16(handle) + " (no such connection)");
        return;
    }
    if (boundary == 0x3 || (p[1] >> 6) != 0) {
        hooks_.log("HCI: dropped ACL data with flags " + hex16(static_cast<uint16_t>(p[1] >> 4)));
        return;
    }
    // The air's packets are at most its data length: the first piece keeps the boundary.
    uint8_t llid = boundary == 0x1 ? simble::kLlidContinuation : simble::kLlidStart;
    size_t offset = 0;
    // do-while, so an empty packet still sends one empty piece. Example: 60 octets at max_payload_
    // 27 go as 27, 27 and 6, and only the first keeps the start or continuation LLID chosen above.
    do {
        const size_t piece = std::min<size_t>(length - offset, max_payload_);
        sim_ble_central_send(llid, data + offset, piece);
        offset += piece;
        llid = simble::kLlidContinuation;
    } while (offset < length);
    // One completed packet is counted per HCI packet, however many pieces it became.
    ++completed_;
    schedule_completions();
}

// Packets are reported done one connection interval after they reach the air's queue.
void SimHciController::schedule_completions() {
    // Only one report is pending at a time; packets sent before it fires join its count.
    if (completions_ != 0) return;
    // Intervals count 1.25 ms units: an interval of 24 gives 24 * 1250 * 1000 = 30,000,000 ns,
    // that is 30 ms.
    const uint64_t interval_ns = uint64_t{conn_interval_} * 1250u * 1000u;
    completions_ = sim_event_schedule_in(interval_ns, completions_event, this);
}

void SimHciController::completions_event(void* context) {
    SimHciController* self = static_cast<SimHciController*>(context);
    self->completions_ = 0;
    // Once the link has ended, the count is dropped without an event.
    if (!self->connected_ || self->completed_ == 0) return;
    Bytes p = {1};
    put16(p, kHciConnectionHandle);
    put16(p, self->completed_);
    self->completed_ = 0;
    self->event(kEvNumberOfCompletedPackets, p);
}

// ---- scanning and initiating

void SimHciController::schedule_tick(uint64_t delay_ns) {
    // tick_ keeps the id so that reset(), create_connection() and the destructor can cancel it.
    tick_ = sim_event_schedule_in(delay_ns, tick_event, this);
}

void SimHciController::tick_event(void* context) {
    SimHciController* self = static_cast<SimHciController*>(context);
    // Cleared before tick() runs, so a schedule_tick inside it records a fresh id.
    self->tick_ = 0;
    self->tick();
}

void SimHciController::tick() {
    // The connection attempt comes before the report, so a tick that connects still reports the
    // advertisement when scanning is on.
    if (initiating_) try_connect();
    if (scanning_) report_advertising();
    // With neither scanning nor initiating, tick_ stays zero and the next enable schedules a new
    // tick.
    if (!scanning_ && !initiating_) return;
    // Next look at the advertising channels after the peripheral's interval (or the scan
    // interval when it does not advertise), within 20 ms to 1 s.
    SimBleAdvertisement adv;
    uint64_t units = scan_interval_;
    if (sim_ble_advertisement(&adv) && adv.interval_min != 0) units = adv.interval_min;
    // Advertising intervals count 0.625 ms units: 160 gives 100 ms, while the default scan
    // interval of 16 gives 10 ms and is raised to the 20 ms floor.
    const uint64_t ns = std::clamp<uint64_t>(units * 625u * 1000u, 20 * kMs, 1000 * kMs);
    schedule_tick(ns);
}

void SimHciController::report_advertising() {
    SimBleAdvertisement adv;
    if (!sim_ble_advertisement(&adv) || !le_event_enabled(kLeMaskAdvertising)) return;
    // Duplicates are matched on address type, address and advertising data, so an advertiser whose
    // data changes is reported again.
    Bytes key = {adv.addr_type};
    key.insert(key.end(), adv.addr, adv.addr + 6);
    key.insert(key.end(), adv.data.begin(), adv.data.end());
    if (filter_duplicates_) {
        if (std::find(reported_.begin(), reported_.end(), key) != reported_.end()) return;
        reported_.push_back(key);
    }
    auto report = [&](uint8_t type, const Bytes& data) {
        // One report: its event type, address type, address, data length and data, then the RSSI.
        Bytes r = {1, type, adv.addr_type};
        r.insert(r.end(), adv.addr, adv.addr + 6);
        r.push_back(static_cast<uint8_t>(data.size()));
        r.insert(r.end(), data.begin(), data.end());
        r.push_back(static_cast<uint8_t>(-50));  // RSSI, dBm
        le_event(kSubAdvertisingReport, r);
    };
    report(0x00, adv.data);  // ADV_IND
    // The peripheral has no scan response data: an active scan gets an empty one.
    if (scan_active_) report(0x04, {});
}

void SimHciController::try_connect() {
    SimBleAdvertisement adv;
    if (!sim_ble_advertisement(&adv)) return;
    // Only the peer named in LE Create Connection is connected to.
    if (adv.addr_type != peer_type_ || memcmp(adv.addr, peer_, 6) != 0) return;
    SimBleConnectRequest request;
    request.central.type = own_type_;
    memcpy(request.central.addr, own_type_ == 1 ? random_address_ : public_address_, 6);
    request.interval = conn_interval_;
    request.latency = conn_latency_;
    request.timeout = conn_timeout_;
    // The same feature octets as LE Read Local Supported Features returns, and 251, the receive
    // length that LE Read Maximum Data Length reports.
    request.features[0] = 0x21;
    request.features[1] = 0x01;
    request.max_rx_octets = 251;

    // Each attempt takes a new generation. Hooks compare against it, so callbacks from an earlier
    // link never act on this one.
    const uint32_t generation = ++link_generation_;
    // The model may call these after this link ended, or after this controller is gone.
    std::weak_ptr<SimHciController*> self = self_;
    auto current = [self, generation]() -> SimHciController* {
        std::shared_ptr<SimHciController*> alive = self.lock();
        if (!alive) return nullptr;
        SimHciController* c = *alive;
        // The controller must still exist, be on this very link, and still be connected.
        return c->link_generation_ == generation && c->connected_ ? c : nullptr;
    };
    SimBleCentralHooks hooks;
    hooks.receive = [current](const simble::LlFragment& f) {
        SimHciController* c = current();
        if (c == nullptr) return;
        Bytes out = {kHciAclPacket};
        // Bits 12 and 13 of the handle field carry the boundary: start for an LL start fragment,
        // continuation otherwise.
        const uint16_t flags = f.llid == simble::kLlidStart ? 0x2000 : 0x1000;
        put16(out, static_cast<uint16_t>(kHciConnectionHandle | flags));
        put16(out, static_cast<uint16_t>(f.payload.size()));
        out.insert(out.end(), f.payload.begin(), f.payload.end());
        c->hooks_.to_host(out.data(), out.size());
    };
    hooks.encryption = [current](uint8_t result) {
        SimHciController* c = current();
        if (c == nullptr) return;
        c->encrypting_ = false;
        Bytes p = {result};
        put16(p, kHciConnectionHandle);
        // A success on a link already encrypted is a key refresh, not an encryption change.
        if (result == kOk && c->encrypted_) {
            if (c->event_enabled(kMaskKeyRefresh)) c->event(kEvEncryptionKeyRefresh, p);
            return;
        }
        if (result == kOk) c->encrypted_ = true;
        // A failure on a link not yet encrypted reports encryption off, with the failing status.
        p.push_back(c->encrypted_ ? 1 : 0);
        if (c->event_enabled(kMaskEncryptionChange)) c->event(kEvEncryptionChange, p);
    };
    hooks.disconnected = [current](uint8_t reason) {
        SimHciController* c = current();
        if (c == nullptr) return;
        // The peripheral ending the link is, from here, the remote side ending it.
        c->link_ended(reason == kSimBleReasonLocalHost ? kSimBleReasonRemoteUser : reason);
    };
    hooks.link_changed = [current](uint8_t phy, uint16_t payload) {
        SimHciController* c = current();
        if (c == nullptr) return;
        if (phy != c->phy_) {
            c->phy_ = phy;
            Bytes p = {kOk};
            put16(p, kHciConnectionHandle);
            p.insert(p.end(), {phy, phy});
            if (c->le_event_enabled(kLeMaskPhyUpdate)) c->le_event(kSubPhyUpdateComplete, p);
        }
        if (payload != c->max_payload_) {
            c->max_payload_ = payload;
            Bytes p;
            put16(p, kHciConnectionHandle);
            // Time is (payload + 14) * 8 us: 251 octets give 2120 and 27 give 328.
            const uint16_t time = static_cast<uint16_t>((payload + 14) * 8);
            put16(p, payload);
            put16(p, time);
            put16(p, payload);
            put16(p, time);
            if (c->le_event_enabled(kLeMaskDataLength)) c->le_event(kSubDataLengthChange, p);
        }
    };
    // Set before connecting: the hooks check it.
    connected_ = true;
    // Hooks that fire during the connect call already see connected_ true; on refusal it goes back
    // to false and initiating_ stays set.
    if (!sim_ble_central_connect(request, std::move(hooks))) {
        connected_ = false;
        return;  // not admitted (filter policy): tried again at the next advertising event
    }
    // Per-link state starts afresh: 1M PHY and 27-octet payloads, until link_changed reports
    // something else.
    initiating_ = false;
    encrypted_ = false;
    encrypting_ = false;
    phy_ = 1;
    max_payload_ = 27;
    completed_ = 0;

    // Status, handle, role, peer address type and peer address, then interval, latency, timeout
    // and clock accuracy. The enhanced form adds 12 octets, giving 30 against 18.
    Bytes c = {kOk};
    put16(c, kHciConnectionHandle);
    c.push_back(0x00);  // central
    c.push_back(peer_type_);
    c.insert(c.end(), peer_, peer_ + 6);
    const bool enhanced = le_event_enabled(kLeMaskEnhancedConnection);
    if (enhanced) {
        // Local resolvable address: none (no resolving list here); the peer's: none either.
        c.insert(c.end(), 12, 0);
    }
    put16(c, conn_interval_);
    put16(c, conn_latency_);
    put16(c, conn_timeout_);
    c.push_back(0x00);  // central clock accuracy
    if (enhanced)
        le_event(kSubEnhancedConnectionComplete, c);
    else if (le_event_enabled(kLeMaskConnection))
        le_event(kSubConnectionComplete, c);
}

void SimHciController::link_ended(uint8_t reason) {
    // All per-link state is cleared. Completion counts still pending belong to the ended link, so
    // their event is cancelled.
    connected_ = false;
    encrypted_ = false;
    encrypting_ = false;
    completed_ = 0;
    if (completions_ != 0) sim_event_cancel(completions_);
    completions_ = 0;
    Bytes p = {kOk};
    put16(p, kHciConnectionHandle);
    p.push_back(reason);
    if (event_enabled(kMaskDisconnection)) event(kEvDisconnectionComplete, p);
}
