// The simulated NWP's BLE peripheral against the test central (an independent central on
// the host's Mbed TLS): discovery of the table the firmware built, Just Works pairing
// legacy and Secure Connections with the keys each side ends with, and a bonded central
// coming back with a resolvable private address through the accept and resolving lists.
// The test body plays the firmware: it answers pairing and key requests.
#include "sim_nwp_ble.h"
#include "sim_nwp_ble_testing.h"

#include <gtest/gtest.h>

#include <string.h>
#include <vemo/core/kernel.h>
#include <wiseconnect/rsi_ble.h>
#include <wiseconnect/sl_wifi_device.h>

#include <string>
#include <vector>

#include "support/ble_central.h"
#include "support/firmware_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The firmware's side: what it saw, and what a bond keeps.
std::vector<std::string> seen;
// Copied from each encryption event until a bond exists; after that it keeps the pairing's key,
// EDIV and security flags, which on_ltk hands back on reconnection.
rsi_bt_event_encryption_enabled_t encrypted_event{};
rsi_bt_event_le_security_keys_t keys_event{};
rsi_ble_event_enhance_conn_status_t connect_event{};
bool have_keys = false;
bool have_bond = false;  // answer LTK requests with encrypted_event's key

void on_connect(rsi_ble_event_enhance_conn_status_t* e) {
    connect_event = *e;
    seen.push_back("connect");
}
void on_disconnect(rsi_ble_event_disconnect_t*, uint16_t) { seen.push_back("disconnect"); }
void on_write(uint16_t, rsi_ble_event_write_t* e) {
    // Only a write request gets a response; any other write type reaching here is left unanswered.
    if (e->pkt_type == RSI_BLE_WRITE_REQUEST_EVENT) rsi_ble_gatt_write_response(e->dev_addr, 0);
}
void on_smp_response(rsi_bt_event_smp_resp_t* e) {
    seen.push_back("pairing asked");
    // Every pairing request is accepted, with IO capability 3, which is NoInputNoOutput in SMP, so
    // both tested pairings run as Just Works.
    rsi_ble_smp_pair_response(e->dev_addr, 3, 1);
}
// Once have_bond is set, a later encryption must not overwrite the stored key, or the forged-key
// check in the reconnect test would compare against the wrong key.
void on_encrypted(uint16_t, rsi_bt_event_encryption_enabled_t* e) {
    if (!have_bond) encrypted_event = *e;
    seen.push_back("encrypted");
}
void on_ltk(rsi_bt_event_le_ltk_request_t* e) {
    seen.push_back("ltk");
    // Bit 0 is always set and bit 7 carries sc_enable, so a Secure Connections bond gives 0x81 and
    // a legacy one 0x01.
    const uint8_t type = static_cast<uint8_t>(encrypted_event.enabled | encrypted_event.sc_enable << 7 | 1);
    // Before a bond exists, the request is answered with no key.
    if (have_bond) rsi_ble_ltk_req_reply(e->dev_addr, type, encrypted_event.localltk);
    else rsi_ble_ltk_req_reply(e->dev_addr, 0, nullptr);
}
void on_keys(rsi_bt_event_le_security_keys_t* e) {
    keys_event = *e;
    have_keys = true;
    seen.push_back("keys");
}
void on_failed(uint16_t, rsi_bt_event_smp_failed_t*) { seen.push_back("failed"); }

// ASSERT_EQ inside a void helper returns only from the helper, leaving *start unchanged and the
// test continuing with its zero start handle.
void add_service(uint16_t uuid, uint16_t* start) {
    uuid_t u{};
    u.size = 2;
    u.val.val16 = uuid;
    rsi_ble_resp_add_serv_t s{};
    ASSERT_EQ(rsi_ble_add_service(u, &s), RSI_SUCCESS);
    *start = s.start_handle;
}

// Two services: 0x1800 with the name (read), 0x180F with a notifying value (host-owned) and
// its configuration.
void build_firmware() {
    // Only the connect and disconnect slots are filled; the other GAP events go unobserved.
    rsi_ble_gap_register_callbacks(nullptr, on_disconnect, nullptr, nullptr, nullptr, on_connect, nullptr, nullptr,
                                   nullptr);
    rsi_ble_gatt_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, on_write, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr);
    // The SMP slots used are the pairing request, failure, encryption, LTK request and key events
    // that the tests check in seen.
    rsi_ble_smp_register_callbacks(nullptr, on_smp_response, nullptr, on_failed, on_encrypted, nullptr, nullptr,
                                   on_ltk, on_keys, nullptr, nullptr);
    uint16_t gap = 0, battery = 0;
    add_service(0x1800, &gap);
    // The service's start handle is reused as the handler value, so add_attribute gets a response
    // built from the handle alone.
    rsi_ble_resp_add_serv_t s{reinterpret_cast<void*>(static_cast<uintptr_t>(gap)), gap};
    // A characteristic declaration: properties 0x02 (read), value handle 0x0003, UUID 0x2A00, each
    // little-endian as GATT lays them out.
    add_attribute(s, 2, 0x2803, 0x02, 0, {0x02, 0x03, 0x00, 0x00, 0x2A});
    add_attribute(s, 3, 0x2A00, 0x02, 0, {'V', 'A', 'R', 'O'});
    add_service(0x180F, &battery);
    // The GAP service takes handles 1 to 3, so the battery service must start at 4; the handles 5
    // to 7 below are hard-coded on that assumption.
    ASSERT_EQ(battery, 4);
    rsi_ble_resp_add_serv_t b{reinterpret_cast<void*>(static_cast<uintptr_t>(battery)), battery};
    // Properties 0x1A are read 0x02, write 0x08 and notify 0x10; the value sits at handle 6 with
    // UUID 0x2A19.
    add_attribute(b, 5, 0x2803, 0x02, 0, {0x1A, 0x06, 0x00, 0x19, 0x2A});
    add_attribute(b, 6, 0x2A19, 0x1A, 0x11, {});
    // The configuration descriptor starts at 0, 0, with notifications and indications off.
    add_attribute(b, 7, 0x2902, 0x0A, 0x11, {0, 0});
}

void advertise(uint8_t filter, uint8_t own_type) {
    // One AD structure: length 2, type 0x01 (flags), value 0x06.
    Bytes adv = {0x02, 0x01, 0x06};
    ASSERT_EQ(rsi_ble_set_advertise_data(adv.data(), 3), RSI_SUCCESS);
    // The filter and own address type are the caller's: (0, 0) admits any central, while (3, 3)
    // limits connections to the accept list, as the refused stranger below shows.
    rsi_ble_req_adv_t p{1, 0x80, filter, 0, {}, 0x100, 0x200, own_type, 7};
    ASSERT_EQ(rsi_ble_start_advertising_with_values(&p), RSI_SUCCESS);
}

simble::BleAddr address(uint8_t type, uint8_t last) {
    simble::BleAddr a;
    a.type = type;
    // Only the first octet differs between centrals; a random address gets its top two bits set
    // (0xC5), the form of a static random address.
    const uint8_t bytes[6] = {last, 0xA1, 0xA2, 0xA3, 0xA4, static_cast<uint8_t>(type == 1 ? 0xC5 : 0x45)};
    memcpy(a.addr, bytes, 6);
    return a;
}

// The IRK the test central distributes when bonding; keys_event.remote_irk must match it.
const uint8_t kCentralIrk[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// Each instantiation holds one value, so the prefix alone keeps the test names unique.
const auto case_name = [](const auto&) { return std::string("Case"); };

}  // namespace

TEST(SimNwpBlePairing, CentralDiscoversTheTableTheFirmwareBuilt) {
    run_in_firmware([] {
        build_firmware();
        advertise(0, 0);
        BleTestCentral central(address(0, 1), kCentralIrk);
        ASSERT_TRUE(central.connect());
        uint16_t server_mtu = 0;
        ASSERT_EQ(central.exchange_mtu(185, &server_mtu), 0);
        // The server reports its own MTU of 247, not the smaller 185 the central asked for.
        EXPECT_EQ(server_mtu, 247);
        std::vector<BleTestCentral::Service> services;
        ASSERT_EQ(central.discover_services(&services), 0);
        ASSERT_EQ(services.size(), 2u);
        // Handles match build_firmware: GAP 1 to 3, battery 4 to 7.
        EXPECT_EQ(services[0].start, 1);
        EXPECT_EQ(services[0].end, 3);
        EXPECT_EQ(services[0].uuid, Bytes({0x00, 0x18}));
        EXPECT_EQ(services[1].start, 4);
        EXPECT_EQ(services[1].end, 7);
        std::vector<BleTestCentral::Characteristic> chars;
        ASSERT_EQ(central.discover_characteristics(services[1], &chars), 0);
        ASSERT_EQ(chars.size(), 1u);
        EXPECT_EQ(chars[0].value, 6);
        EXPECT_EQ(chars[0].cccd, 7);
        EXPECT_EQ(chars[0].properties, 0x1A);
        Bytes name;
        ASSERT_EQ(central.read(3, &name), 0);
        EXPECT_EQ(name, Bytes({'V', 'A', 'R', 'O'}));
        EXPECT_EQ(central.read(0x99, &name), 0x01);  // invalid handle
    });
}

struct PairCase {
    bool secure_connections;
    bool bonding;
};
class SimNwpBlePairingJustWorks : public testing::TestWithParam<PairCase> {};

TEST_P(SimNwpBlePairingJustWorks, BothSidesEndWithTheSameKeys) {
    const PairCase c = GetParam();
    run_in_firmware([&] {
        build_firmware();
        advertise(0, 0);
        BleTestCentral central(address(0, 1), kCentralIrk);
        ASSERT_TRUE(central.connect());
        uint8_t failure = 0;
        ASSERT_TRUE(central.pair({c.secure_connections, c.bonding}, &failure)) << "failure " << int(failure);
        // Gives the key distribution time to reach the firmware's callbacks on the event thread
        // before they are checked.
        vemo_delay_ms(200);
        EXPECT_TRUE(central.encrypted());
        EXPECT_TRUE(sim_ble_air_params().encrypted);
        EXPECT_EQ(encrypted_event.sc_enable, c.secure_connections ? 1 : 0);
        EXPECT_EQ(seen.front(), "connect");
        // Pairing starts right after the connection, with nothing reported in between.
        EXPECT_EQ(seen[1], "pairing asked");
        if (c.bonding) {
            // The key the firmware keeps is the one the central encrypts with next time.
            EXPECT_EQ(memcmp(encrypted_event.localltk, central.bond().ltk, 16), 0);
            EXPECT_EQ(encrypted_event.localediv, central.bond().ediv);
            ASSERT_TRUE(have_keys);
            EXPECT_EQ(memcmp(keys_event.remote_irk, kCentralIrk, 16), 0);
            EXPECT_EQ(memcmp(keys_event.Identity_addr, central.address().addr, 6), 0);
            ASSERT_TRUE(central.bond().identity_given);
            uint8_t pub[6];
            ASSERT_EQ(rsi_bt_get_local_device_address(pub), SL_STATUS_OK);
            EXPECT_EQ(memcmp(central.bond().peer_identity.addr, pub, 6), 0);
            // The local IRK the firmware reports is the one the central received, so both sides
            // can resolve each other's private addresses.
            EXPECT_EQ(memcmp(central.bond().peer_irk, keys_event.local_irk, 16), 0);
        } else {
            // The end of the pairing is still reported, with no keys in it.
            ASSERT_TRUE(have_keys);
            const uint8_t zero[16] = {};
            EXPECT_EQ(memcmp(keys_event.remote_irk, zero, 16), 0);
            EXPECT_EQ(memcmp(keys_event.Identity_addr, zero, 6), 0);
            EXPECT_FALSE(central.bond().identity_given);
        }
    });
}
INSTANTIATE_TEST_SUITE_P(LegacyBonding, SimNwpBlePairingJustWorks, testing::Values(PairCase{false, true}), case_name);
INSTANTIATE_TEST_SUITE_P(SecureBonding, SimNwpBlePairingJustWorks, testing::Values(PairCase{true, true}), case_name);
INSTANTIATE_TEST_SUITE_P(SecureNoBonding, SimNwpBlePairingJustWorks, testing::Values(PairCase{true, false}),
                         case_name);

struct ReconnectCase {
    bool secure_connections;
};
class SimNwpBleReconnect : public testing::TestWithParam<ReconnectCase> {};

TEST_P(SimNwpBleReconnect, BondedCentralReturnsWithAPrivateAddressStrangersDoNot) {
    const bool sc = GetParam().secure_connections;
    run_in_firmware([&] {
        build_firmware();
        advertise(0, 0);
        BleTestCentral central(address(0, 1), kCentralIrk);
        ASSERT_TRUE(central.connect());
        // Bonding is always asked for here; the keys it yields feed the lists below.
        ASSERT_TRUE(central.pair({sc, true}));
        vemo_delay_ms(200);
        ASSERT_TRUE(have_keys);
        central.disconnect();
        vemo_delay_ms(100);

        // What the firmware does with a bond: accept list, resolving list, resolution.
        have_bond = true;
        // The accept list is cleared, then holds only the bonded identity address.
        ASSERT_EQ(rsi_ble_clear_acceptlist(), RSI_SUCCESS);
        ASSERT_EQ(rsi_ble_addto_acceptlist(reinterpret_cast<int8_t*>(keys_event.Identity_addr),
                                           keys_event.Identity_addr_type),
                  RSI_SUCCESS);
        // Giving the peer and local IRKs for the identity lets the peripheral resolve the
        // central's private address, which is why connect_event carries the identity address
        // below.
        ASSERT_EQ(rsi_ble_resolvlist(1, keys_event.Identity_addr_type, keys_event.Identity_addr, keys_event.remote_irk,
                                     keys_event.local_irk),
                  RSI_SUCCESS);
        ASSERT_EQ(rsi_ble_set_addr_resolution_enable(1, 900), RSI_SUCCESS);
        // Mode 0 is network privacy, under which the identity address sent in clear is not
        // accepted.
        ASSERT_EQ(rsi_ble_set_privacy_mode(keys_event.Identity_addr_type, keys_event.Identity_addr, 0), RSI_SUCCESS);
        advertise(3, 3);

        // Only the first octet is set, so this IRK differs from kCentralIrk and the stranger's
        // private address resolves to no entry.
        uint8_t other_irk[16] = {9};
        BleTestCentral stranger(address(0, 2), other_irk);
        // Refused both with a private address (no resolving entry) and with its public address
        // (not on the accept list).
        EXPECT_FALSE(stranger.connect({}, true));
        EXPECT_FALSE(stranger.connect());
        // Network privacy: the bonded central in clear is refused too.
        EXPECT_FALSE(central.connect());

        ASSERT_TRUE(central.connect({}, true));
        EXPECT_EQ(central.address().type, 1);
        // The identity and the private address the central actually used are reported separately.
        EXPECT_EQ(memcmp(connect_event.dev_addr, keys_event.Identity_addr, 6), 0);
        EXPECT_EQ(memcmp(connect_event.peer_resolvlable_addr, central.address().addr, 6), 0);
        seen.clear();
        EXPECT_EQ(central.encrypt(central.bond()), 0);
        // No pairing request: the firmware answers the LTK request from the bond, and on_encrypted
        // leaves the stored key alone.
        EXPECT_EQ(seen, std::vector<std::string>({"ltk", "encrypted"}));
        // A wrong key ends the link.
        BleTestCentral::Bond forged = central.bond();
        // Flipping one bit of the LTK is enough for the two sides to derive different session
        // keys.
        forged.ltk[0] ^= 1;
        central.disconnect();
        vemo_delay_ms(100);
        advertise(3, 3);
        ASSERT_TRUE(central.connect({}, true));
        // 0x3D is kSimBleReasonMicFailure: the mismatched key ends the link instead of encrypting
        // it.
        EXPECT_EQ(central.encrypt(forged), 0x3D);
        EXPECT_FALSE(central.connected());
    });
}
INSTANTIATE_TEST_SUITE_P(Legacy, SimNwpBleReconnect, testing::Values(ReconnectCase{false}), case_name);
INSTANTIATE_TEST_SUITE_P(Secure, SimNwpBleReconnect, testing::Values(ReconnectCase{true}), case_name);
