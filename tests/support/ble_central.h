// A scriptable BLE central for tests in virtual time: the other end of the simulated air,
// written from the Bluetooth Core rules for a central (L2CAP basic frames, an ATT client,
// an SMP initiator doing Just Works, legacy or Secure Connections, on the host's own Mbed
// TLS), not from the peripheral's code. Its calls are made from a firmware test thread
// (run_in_firmware); each blocks in simulated time until the peripheral answered or
// `kWaitMs` passed. What the air delivers is handled in simulated hardware.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <chip/nwp/ble/sim_ble_privacy.h>
#include <chip/nwp/sim_nwp_ble.h>

class BleTestCentral {
   public:
    using Bytes = std::vector<uint8_t>;
    static constexpr uint32_t kWaitMs = 5000;

    struct Service {
        uint16_t start = 0, end = 0;
        Bytes uuid;  // 2 or 16 octets, least significant first
    };
    struct Characteristic {
        uint16_t declaration = 0, value = 0, cccd = 0;
        uint8_t properties = 0;
        Bytes uuid;
    };
    struct Notification {
        bool indication = false;
        uint16_t handle = 0;
        Bytes value;
    };
    // What a pairing left with this central.
    struct Bond {
        bool secure_connections = false;
        uint8_t ltk[16] = {};
        uint16_t ediv = 0;
        uint8_t rand[8] = {};
        bool identity_given = false;
        uint8_t peer_irk[16] = {};
        simble::BleAddr peer_identity;
    };
    struct PairOptions {
        bool secure_connections = true;
        bool bonding = true;
    };

    // identity: the central's own address; irk: its identity key (given at bonding and
    // used for its resolvable private addresses).
    BleTestCentral(const simble::BleAddr& identity, const uint8_t irk[16]);
    // System tests (boot_firmware): calls are made from the test's own thread between runs
    // of the simulation, and waiting runs it on.
    static void use_system_time(bool system);
    // Runs at every step while a call waits (a system test's host answering meanwhile).
    void set_idle_hook(std::function<void()> hook) { idle_hook_ = std::move(hook); }
    // Whether the request in progress is still unanswered.
    bool answer_pending() const { return !answer_ready_; }
    ~BleTestCentral();

    // The peripheral's advertisement, waiting for it up to wait_ms.
    bool scan(SimBleAdvertisement* out, uint32_t wait_ms = kWaitMs);
    // Connects with the request's times (its address is replaced by ours, or by a fresh
    // resolvable private address when `private_address`).
    bool connect(SimBleConnectRequest request = {}, bool private_address = false);
    bool connected() const;
    void disconnect();
    void vanish();
    uint8_t disconnect_reason() const { return disconnect_reason_; }
    // The address this central used for its last connection.
    const simble::BleAddr& address() const { return address_; }

    // ATT. Operations return 0 or the ATT error code (0xFF: no answer in time).
    uint8_t exchange_mtu(uint16_t mtu, uint16_t* server_mtu);
    uint16_t mtu() const { return mtu_; }
    uint8_t discover_services(std::vector<Service>* out);
    uint8_t discover_characteristics(const Service& service, std::vector<Characteristic>* out);
    uint8_t read(uint16_t handle, Bytes* value);
    // A value longer than one answer: Read, then Read Blob until a short part.
    uint8_t read_long(uint16_t handle, Bytes* value);
    uint8_t write(uint16_t handle, const Bytes& value);
    void write_command(uint16_t handle, const Bytes& value);
    // Prepared writes of `part` octets each, then execute.
    uint8_t write_long(uint16_t handle, const Bytes& value, size_t part);
    // Writes the client configuration: 1 notifications, 2 indications.
    uint8_t subscribe(uint16_t cccd_handle, uint16_t value);
    // An ATT PDU sent as is, expecting no answer (a late confirmation, a stray command).
    void raw_send(const Bytes& pdu);
    // An SMP PDU sent as is, outside any pairing of this central's (a pairing that stalls,
    // fuzzing); what comes back is not acted on.
    void raw_smp_send(const Bytes& pdu);
    // An ATT PDU as is (fuzzing, malformed input); the answer, if any, in *answer.
    bool raw_request(const Bytes& pdu, Bytes* answer);
    // Received notifications and indications, in order.
    const std::vector<Notification>& notifications() const { return notifications_; }
    void clear_notifications() { notifications_.clear(); }
    // Indications are confirmed at once unless turned off (a central that never confirms).
    void set_confirm_indications(bool confirm) { confirm_indications_ = confirm; }
    // Waits until `count` notifications or indications arrived.
    bool wait_notifications(size_t count, uint32_t wait_ms = kWaitMs);

    // SMP. True when the pairing completed (keys exchanged); else the reason in *failure
    // (0xFF: no answer in time).
    bool pair(const PairOptions& options, uint8_t* failure = nullptr);
    bool security_requested() const { return security_requested_; }
    const Bond& bond() const { return bond_; }
    // Encrypts with a bond's key; the link layer's status (0 encrypted).
    uint8_t encrypt(const Bond& bond);
    bool encrypted() const { return encrypted_; }

    // The peripheral's link changes seen by the central.
    uint8_t phy_mbps() const { return phy_mbps_; }
    uint16_t max_payload() const { return max_payload_; }

   private:
    struct Impl;
    friend struct Impl;
    void send_att(const Bytes& pdu);
    void send_smp(const Bytes& pdu);
    void send_l2cap(uint16_t cid, const Bytes& sdu);
    uint8_t request(const Bytes& pdu, Bytes* answer);
    bool wait_until(const std::function<bool()>& done, uint32_t wait_ms);
    void on_fragment(const simble::LlFragment& f);
    void on_att(const Bytes& pdu);
    void on_smp(const Bytes& pdu);
    void keys_done();

    simble::BleAddr identity_;
    simble::BleAddr address_;
    uint8_t irk_[16];
    SimBleAdvertisement peer_adv_;
    bool link_ = false;
    uint8_t disconnect_reason_ = 0;
    uint16_t mtu_ = 23;
    uint8_t phy_mbps_ = 1;
    uint16_t max_payload_ = 27;
    Bytes reassembly_;
    bool answer_ready_ = false;
    Bytes answer_;
    uint8_t expected_answer_ = 0;
    std::vector<Notification> notifications_;
    bool confirm_indications_ = true;
    bool security_requested_ = false;
    bool encrypted_ = false;
    int encryption_status_ = -1;
    Bond bond_;
    Impl* smp_ = nullptr;  // pairing in progress
    std::function<void()> idle_hook_;
};
