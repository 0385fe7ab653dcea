// A virtual HCI controller in the central role: an outside host stack speaks H4 (the HCI
// UART transport: a packet-type octet, then a command, ACL data or an event) to it, and it
// acts as that host's radio on the simulated air through the central's calls of the NWP
// model (sim_nwp_ble.h): scanning reports the simulated peripheral's advertising, LE Create
// Connection connects to it, ACL data travels as link-layer payloads (cut to the link's
// data length), and LE Start Encryption starts encryption with the host's key.
//
// Input is untrusted: an unknown packet type, a packet longer than announced or an ACL
// packet for no connection is logged and dropped; a command with wrong parameters gets its
// error status; an unknown command gets "unknown command" (0x01) and a log line.
// Single-threaded: everything runs in simulated hardware (an event, sim_post_external).
#pragma once

#include <chip/sim_chip.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// H4 packet types.
constexpr uint8_t kHciCommandPacket = 0x01;
constexpr uint8_t kHciAclPacket = 0x02;
constexpr uint8_t kHciEventPacket = 0x04;

// The one connection handle this controller gives.
constexpr uint16_t kHciConnectionHandle = 0x0040;
// LE ACL buffers announced to the host: length and count.
constexpr uint16_t kHciAclBufferLength = 251;
constexpr uint8_t kHciAclBuffers = 8;

class SimHciController {
   public:
    struct Hooks {
        std::function<void(const uint8_t*, size_t)> to_host;  // H4 bytes for the host
        std::function<void(const std::string&)> log;          // one line, no newline
    };
    // `public_address` is this controller's BD_ADDR, least significant octet first.
    SimHciController(const uint8_t public_address[6], Hooks hooks);
    ~SimHciController();
    SimHciController(const SimHciController&) = delete;
    SimHciController& operator=(const SimHciController&) = delete;

    // H4 bytes from the host, in any cut.
    void receive(const uint8_t* data, size_t length);
    // The host went away (its end closed): scanning, initiating and the link end.
    void host_gone();

   private:
    void packet(uint8_t type, const std::vector<uint8_t>& body);
    void command(uint16_t opcode, const uint8_t* p, size_t n);
    void acl(const uint8_t* p, size_t n);
    void reset();

    void event(uint8_t code, const std::vector<uint8_t>& params);
    void le_event(uint8_t subevent, const std::vector<uint8_t>& params);
    void complete(uint16_t opcode, const std::vector<uint8_t>& returns);
    void status(uint16_t opcode, uint8_t status);

    void set_scan_enable(const uint8_t* p, size_t n, uint16_t opcode);
    void create_connection(const uint8_t* p, size_t n, uint16_t opcode);
    void disconnect(const uint8_t* p, size_t n, uint16_t opcode);
    void start_encryption(const uint8_t* p, size_t n, uint16_t opcode);

    void schedule_tick(uint64_t delay_ns);
    static void tick_event(void* context);
    void tick();
    void try_connect();
    void report_advertising();
    void schedule_completions();
    static void completions_event(void* context);
    void link_ended(uint8_t reason);

    bool event_enabled(unsigned bit) const { return (event_mask_ >> bit) & 1u; }
    bool le_event_enabled(unsigned bit) const {
        return event_enabled(61) && ((le_event_mask_ >> bit) & 1u);
    }

    uint8_t public_address_[6];
    Hooks hooks_;
    std::shared_ptr<SimHciController*> self_ = std::make_shared<SimHciController*>(this);

    // H4 reassembly of the host's bytes.
    std::vector<uint8_t> in_;
    size_t skip_ = 0;           // octets of a dropped packet still to come
    bool out_of_step_ = false;  // dropping octets that start no packet

    uint64_t event_mask_ = 0;
    uint64_t le_event_mask_ = 0;
    uint8_t random_address_[6] = {};
    bool random_set_ = false;
    uint16_t suggested_octets_ = 27, suggested_time_ = 328;

    // Scanning.
    bool scan_active_ = false;     // active scanning asks for the scan response
    uint16_t scan_interval_ = 16;  // 0.625 ms units
    uint8_t scan_own_type_ = 0;
    bool scanning_ = false;
    bool filter_duplicates_ = false;
    std::vector<std::vector<uint8_t>> reported_;  // address and data already reported

    // Initiating.
    bool initiating_ = false;
    uint8_t peer_type_ = 0;
    uint8_t peer_[6] = {};
    uint8_t own_type_ = 0;
    uint16_t conn_interval_ = 24, conn_latency_ = 0, conn_timeout_ = 400;

    SimEventId tick_ = 0;

    // The connection.
    bool connected_ = false;
    uint32_t link_generation_ = 0;  // tells a link's late hooks from the next link's
    bool encrypted_ = false;
    bool encrypting_ = false;
    uint8_t phy_ = 1;
    uint16_t max_payload_ = 27;
    uint16_t completed_ = 0;  // ACL packets of the host handed to the air, not yet reported
    SimEventId completions_ = 0;
};
