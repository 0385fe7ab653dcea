// The simulated NWP's BLE peripheral: serves the firmware's rsi_ble_* operations from the
// units in ble/ (GATT table, ATT server, SMP responder, privacy lists, the air of one
// connection) and raises their events on the SDK's BLE event thread. A central plugs in
// through the calls below (the in-process test central, the virtual HCI controller); they
// run in simulated hardware (an event, or run_in_interrupt in tests), as the air does.
// Connection events run on the simulated clock every connection interval.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "ble/sim_ble_air.h"
#include "ble/sim_ble_privacy.h"

// What the peripheral is sending on the advertising channels.
struct SimBleAdvertisement {
    uint8_t addr_type = 0;  // 0 public, 1 random (a resolvable private address)
    uint8_t addr[6] = {};
    std::vector<uint8_t> data;  // legacy advertising data, up to 31 octets
    uint16_t interval_min = 0, interval_max = 0;  // 0.625 ms units
    uint8_t channel_map = 7;
    uint8_t filter_policy = 0;
};
// False when the peripheral is not advertising.
bool sim_ble_advertisement(SimBleAdvertisement* out);

// A central's connection request. Times in the link layer's units.
struct SimBleConnectRequest {
    simble::BleAddr central;
    uint16_t interval = 24;   // 1.25 ms units (30 ms)
    uint16_t latency = 0;
    uint16_t timeout = 400;   // 10 ms units (4 s)
    // LE features of the central: bit 5 data length extension, bit 8 2M PHY.
    uint8_t features[8] = {0x20, 0x01};
    uint16_t max_rx_octets = 251;  // largest link-layer payload the central takes
};

struct SimBleCentralHooks {
    std::function<void(const simble::LlFragment&)> receive;  // a packet from the peripheral
    // Encryption result of the central's start: 0 on, else the link layer's error code.
    std::function<void(uint8_t status)> encryption;
    std::function<void(uint8_t reason)> disconnected;
    std::function<void(uint8_t phy_mbps, uint16_t max_payload)> link_changed;
};

// Link-layer reasons used.
constexpr uint8_t kSimBleReasonSupervisionTimeout = 0x08;
constexpr uint8_t kSimBleReasonRemoteUser = 0x13;
constexpr uint8_t kSimBleReasonLocalHost = 0x16;
constexpr uint8_t kSimBleReasonMicFailure = 0x3D;
constexpr uint8_t kSimBleReasonKeyMissing = 0x06;
// The pairing-failed event's status when the pairing ran out of time (the central was sent
// no reason: SMP is silent on the link after a timeout). Outside the SMP reasons.
constexpr uint16_t kSimBleSmpTimeoutStatus = 0x0100;

// Connects when the peripheral advertises, is not connected and its filter policy admits
// the central's address; the first connection event is one interval later.
bool sim_ble_central_connect(const SimBleConnectRequest& request, SimBleCentralHooks hooks);
// One link-layer payload (LLID 1 continuation, 2 start) for the next connection event.
void sim_ble_central_send(uint8_t llid, const uint8_t* payload, size_t length);
// Starts encryption with the key the central holds for (ediv, rand).
void sim_ble_central_start_encryption(uint16_t ediv, const uint8_t rand[8], const uint8_t ltk[16]);
void sim_ble_central_disconnect(uint8_t reason);
// The central walks away: the peripheral notices at the supervision timeout.
void sim_ble_central_vanish(void);

bool sim_ble_connected(void);
simble::AirParams sim_ble_air_params(void);
// Every non-empty packet on the air of the current and later connections (captures).
void sim_ble_set_frame_observer(std::function<void(simble::AirSide, const simble::LlFragment&, uint32_t)> observer);
// Test option: the value at `handle` is read and written only over an encrypted link.
void sim_ble_set_encryption_required(uint16_t handle, bool required);
// The same for every attribute of this type added later (a characteristic's value): a UUID
// of 2 or 16 octets, least significant first.
void sim_ble_require_encryption_for_type(const uint8_t* uuid, size_t size);
// The local IRK the NWP uses until the firmware sets one (derived from the device's state).
void sim_ble_default_irk(uint8_t irk[16]);
