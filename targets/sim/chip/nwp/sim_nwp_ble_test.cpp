// The simulated NWP's BLE peripheral through the firmware's operations and events, with a
// byte-level central on the air: advertising, who may connect, GATT requests handed to the
// firmware and answered, notifications and the buffer model, encryption with the
// firmware's key, and the ends of a link.
#include "sim_nwp_ble.h"
#include "sim_nwp_ble_testing.h"

#include <gtest/gtest.h>

#include <string.h>
#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>
#include <wiseconnect/rsi_ble.h>
#include <wiseconnect/sl_wifi_device.h>

#include <string>
#include <vector>

#include "ble/sim_ble_crypto.h"
#include "sim_nwp.h"
#include "support/firmware_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the firmware side saw, in order: "connect", "mtu 247", ...
std::vector<std::string> seen;
// Copy of the latest connect event; the accept-list test checks its address, interval and
// supervision timeout.
rsi_ble_event_enhance_conn_status_t last_connect{};
rsi_bt_event_encryption_enabled_t last_encrypted{};
uint16_t last_disconnect_reason = 0;
// The central's address as the connect event gave it; the tests pass it to notify_value and
// ltk_req_reply to name the one link.
uint8_t peer[6] = {};
// Value of the characteristic at handle 3, kept in the host and served by on_read.
const Bytes kValue = {'V', 'A', 'R', 'O'};

// The central's view.
std::vector<Bytes> att_in;  // ATT PDUs received
// Bytes of the L2CAP frame being collected across link-layer fragments; a start fragment or a
// finished frame empties it.
Bytes reassembly;
// Stays -1 until the central's encryption hook fires, so an encryption case can expect "never
// called".
int encryption_status = -1;
// Stays -1 until the central's disconnected hook fires; the encryption cases compare against -1
// for a link that stays up.
int disconnected_reason = -1;

void on_connect(rsi_ble_event_enhance_conn_status_t* e) {
    last_connect = *e;
    memcpy(peer, e->dev_addr, 6);
    seen.push_back("connect");
}
void on_disconnect(rsi_ble_event_disconnect_t*, uint16_t reason) {
    last_disconnect_reason = reason;
    seen.push_back("disconnect");
}
void on_features(rsi_ble_event_remote_features_t*) { seen.push_back("features"); }
void on_mtu(rsi_ble_event_mtu_t* e) { seen.push_back("mtu " + std::to_string(e->mtu_size)); }
void on_more(rsi_ble_event_le_dev_buf_ind_t*) { seen.push_back("more"); }
// Answers from the requested offset; an offset past the end clamps to the size and gives an empty
// answer. Example: offset 2 leaves {'R','O'}, which the blob-read test expects.
void on_read(uint16_t, rsi_ble_read_req_t* e) {
    seen.push_back("read " + std::to_string(e->handle));
    Bytes rest(kValue.begin() + std::min<size_t>(e->offset, kValue.size()), kValue.end());
    rsi_ble_gatt_read_response(e->dev_addr, e->type, e->handle, e->offset, static_cast<uint16_t>(rest.size()),
                               rest.data());
}
// The handle arrives as two little-endian bytes, so {0x04, 0x00} prints as "write 4".
void on_write(uint16_t, rsi_ble_event_write_t* e) {
    seen.push_back("write " + std::to_string(e->handle[0] | e->handle[1] << 8) + " type " +
                   std::to_string(e->pkt_type));
    // Only a write request gets a response here; other write types get none.
    if (e->pkt_type == RSI_BLE_WRITE_REQUEST_EVENT) rsi_ble_gatt_write_response(e->dev_addr, 0);
}
void on_ltk(rsi_bt_event_le_ltk_request_t*) { seen.push_back("ltk"); }
void on_encrypted(uint16_t, rsi_bt_event_encryption_enabled_t* e) {
    last_encrypted = *e;
    seen.push_back("encrypted");
}

// One service: characteristic 0x2A19 (read, write, notify) whose value lives in the host,
// at handle 3, and its configuration at 4.
void build_peripheral(uint8_t filter = 0, uint8_t own_addr_type = 0) {
    // The positional slots decide which event reaches which handler; a null slot leaves that event
    // unhandled.
    ASSERT_EQ(rsi_ble_gap_register_callbacks(nullptr, on_disconnect, nullptr, nullptr, nullptr, on_connect, nullptr,
                                             nullptr, nullptr),
              RSI_SUCCESS);
    rsi_ble_gap_extended_register_callbacks(on_features, on_more);
    rsi_ble_gatt_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, on_write, nullptr,
                                    nullptr, on_read, on_mtu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr);
    rsi_ble_smp_register_callbacks(nullptr, nullptr, nullptr, nullptr, on_encrypted, nullptr, nullptr, on_ltk,
                                   nullptr, nullptr, nullptr);
    uuid_t service{};
    service.size = 2;
    service.val.val16 = 0x180F;
    rsi_ble_resp_add_serv_t s{};
    ASSERT_EQ(rsi_ble_add_service(service, &s), RSI_SUCCESS);
    ASSERT_EQ(s.start_handle, 1);
    // Characteristic declaration: properties 0x1A (read 0x02, write 0x08, notify 0x10), value
    // handle 0x0003 and UUID 0x2A19, both little-endian.
    add_attribute(s, 2, 0x2803, 0x02, 0, {0x1A, 0x03, 0x00, 0x19, 0x2A});
    // No stored value: reads of handle 3 reach on_read, which answers with kValue.
    add_attribute(s, 3, 0x2A19, 0x1A, 0x11, {});
    // Client configuration descriptor starting at 0x0000, so notifications stay refused until the
    // central writes 0x0001.
    add_attribute(s, 4, 0x2902, 0x0A, 0x11, {0, 0});
    // Two AD structures: flags (length 2, type 0x01, value 0x06) and complete local name (length
    // 4, type 0x09, "VAR").
    Bytes adv = {0x02, 0x01, 0x06, 0x04, 0x09, 'V', 'A', 'R'};
    ASSERT_EQ(rsi_ble_set_advertise_data(adv.data(), static_cast<uint16_t>(adv.size())), RSI_SUCCESS);
    // The refused cases below show the positions: filter policy third, interval min and max 0x100
    // and 0x200, own address type, channel map 7 last.
    rsi_ble_req_adv_t p{1, 0x80, filter, 0, {}, 0x100, 0x200, own_addr_type, 7};
    ASSERT_EQ(rsi_ble_start_advertising_with_values(&p), RSI_SUCCESS);
}

// A public address whose first byte alone tells centrals apart, e.g. 0x11 listed and 0x99 not.
simble::BleAddr central_addr(uint8_t last) {
    simble::BleAddr a;
    a.type = 0;
    const uint8_t bytes[6] = {last, 0x22, 0x33, 0x44, 0x55, 0x66};
    memcpy(a.addr, bytes, 6);
    return a;
}

// Reassembles an L2CAP basic frame (2-byte little-endian length, 2-byte channel ID, payload) and
// keeps only ATT PDUs. Example: {0x01,0x00,0x04,0x00,0x13} has length 1 and appends {0x13}.
void central_receive(const simble::LlFragment& f) {
    if (f.llid == simble::kLlidStart) reassembly.clear();
    reassembly.insert(reassembly.end(), f.payload.begin(), f.payload.end());
    // The header is not complete yet; wait for more fragments.
    if (reassembly.size() < 4) return;
    size_t length = reassembly[0] | reassembly[1] << 8;
    uint16_t cid = static_cast<uint16_t>(reassembly[2] | reassembly[3] << 8);
    // The payload is still short of the declared length, so continuation fragments keep appending.
    if (reassembly.size() < 4 + length) return;
    if (cid == simble::kCidAtt) att_in.emplace_back(reassembly.begin() + 4, reassembly.begin() + 4 + length);
    reassembly.clear();
}

// The timeout becomes the supervision timeout, in 10 ms units: 100 is 1 s, and the default 400 is
// the value the accept-list test reads back.
bool connect(const simble::BleAddr& addr, uint16_t timeout = 400) {
    bool ok = false;
    run_in_interrupt([&] {
        SimBleConnectRequest r;
        r.central = addr;
        r.timeout = timeout;
        SimBleCentralHooks h;
        h.receive = central_receive;
        h.encryption = [](uint8_t status) { encryption_status = status; };
        h.disconnected = [](uint8_t reason) { disconnected_reason = reason; };
        ok = sim_ble_central_connect(r, h);
    });
    // Gives the firmware time to take the connect event and those that follow, such as features.
    vemo_delay_ms(100);
    return ok;
}

// One ATT PDU from the central, and time for the exchange.
void att_send(const Bytes& pdu) {
    // L2CAP header: payload length little-endian, then channel 0x0004 (ATT). The whole PDU goes as
    // one start fragment.
    Bytes frame = {static_cast<uint8_t>(pdu.size()), static_cast<uint8_t>(pdu.size() >> 8), 0x04, 0x00};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    // The frame is captured by copy, so the closure owns its bytes.
    run_in_interrupt([frame] { sim_ble_central_send(simble::kLlidStart, frame.data(), frame.size()); });
    // Leaves time for the firmware's callbacks to answer before the caller looks at att_in.
    vemo_delay_ms(200);
}

void subscribe() {
    // Write request (0x12) of 0x0001 to handle 4, the configuration; a write response (0x13) must
    // come back.
    att_send({0x12, 0x04, 0x00, 0x01, 0x00});
    ASSERT_EQ(att_in.back(), Bytes({0x13}));
}

// Parameterised cases are told apart by their suite's prefix.
const auto case_name = [](const auto&) { return std::string("Case"); };

}  // namespace

// Cases that each need a boot of their own run as parameters (one process each).
struct AdvertCase {
    // Address type asked of advertising, and the type the advertisement should report: 3
    // (resolvable private) is expected to advertise as 1, a random address that resolves under the
    // IRK.
    uint8_t own_addr_type;
    uint8_t expected_type;
};
class SimNwpBleAdvertising : public testing::TestWithParam<AdvertCase> {};

TEST_P(SimNwpBleAdvertising, UsesTheAddressTypeAsked) {
    const AdvertCase c = GetParam();
    run_in_firmware([&] {
        // The IRK is set before advertising starts, so a private address can be derived from it.
        uint8_t irk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(rsi_ble_set_local_irk_value(irk), RSI_SUCCESS);
        build_peripheral(0, c.own_addr_type);
        SimBleAdvertisement a;
        ASSERT_TRUE(sim_ble_advertisement(&a));
        EXPECT_EQ(a.data, Bytes({0x02, 0x01, 0x06, 0x04, 0x09, 'V', 'A', 'R'}));
        EXPECT_EQ(a.addr_type, c.expected_type);
        if (c.expected_type == 0) {
            uint8_t pub[6];
            ASSERT_EQ(rsi_bt_get_local_device_address(pub), SL_STATUS_OK);
            EXPECT_EQ(memcmp(a.addr, pub, 6), 0);
        } else {
            EXPECT_TRUE(simble::ble_rpa_resolves(irk, a.addr));
        }
        ASSERT_EQ(rsi_ble_stop_advertising(), RSI_SUCCESS);
        // Once advertising stops, no advertisement is on the air.
        EXPECT_FALSE(sim_ble_advertisement(&a));
    });
}
// Each case gets its own suite, and case_name names every instance "Case", so the suite prefix
// tells them apart.
INSTANTIATE_TEST_SUITE_P(Public, SimNwpBleAdvertising, testing::Values(AdvertCase{0, 0}), case_name);
INSTANTIATE_TEST_SUITE_P(ResolvablePrivate, SimNwpBleAdvertising, testing::Values(AdvertCase{3, 1}), case_name);

TEST(SimNwpBle, RefusesMalformedAdvertisingRequests) {
    run_in_firmware([] {
        Bytes long_data(32, 0);
        // 32 bytes is one more than the 31 that legacy advertising data may hold.
        EXPECT_EQ(rsi_ble_set_advertise_data(long_data.data(), 32), RSI_ERROR_BLE_INVALID_PARAM);
        struct Case {
            const char* what;
            rsi_ble_req_adv_t p;
        };
        const Case cases[] = {
            {"interval min above max", {1, 0x80, 0, 0, {}, 0x200, 0x100, 0, 7}},
            {"interval too short", {1, 0x80, 0, 0, {}, 0x10, 0x100, 0, 7}},
            {"no channel", {1, 0x80, 0, 0, {}, 0x100, 0x200, 0, 0}},
            {"unknown filter", {1, 0x80, 4, 0, {}, 0x100, 0x200, 0, 7}},
            {"unknown own address type", {1, 0x80, 0, 0, {}, 0x100, 0x200, 4, 7}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Each request breaks one rule: min above max, min below the allowed floor, an empty
            // channel map, or a filter or address type of 4.
            EXPECT_EQ(rsi_ble_start_advertising_with_values(&c.p), RSI_ERROR_BLE_INVALID_PARAM);
            SimBleAdvertisement a;
            // A refused request must not leave advertising running.
            EXPECT_FALSE(sim_ble_advertisement(&a));
        }
    });
}

TEST(SimNwpBle, AcceptListFilterAdmitsOnlyListedCentrals) {
    run_in_firmware([] {
        simble::BleAddr listed = central_addr(0x11);
        ASSERT_EQ(rsi_ble_addto_acceptlist(reinterpret_cast<int8_t*>(listed.addr), 0), RSI_SUCCESS);
        // Filter policy 3 is the one expected to restrict connections to the accept list.
        build_peripheral(3);
        EXPECT_FALSE(connect(central_addr(0x99)));
        EXPECT_TRUE(connect(listed));
        EXPECT_EQ(memcmp(last_connect.dev_addr, listed.addr, 6), 0);
        EXPECT_EQ(last_connect.conn_interval, 24);
        // Matches connect's default timeout of 400.
        EXPECT_EQ(last_connect.supervision_timeout, 400);
    });
}

TEST(SimNwpBle, ConnectionReportsThenMtuAndHostReadsReachTheFirmware) {
    run_in_firmware([] {
        build_peripheral();
        ASSERT_TRUE(connect(central_addr(0x11)));
        SimBleAdvertisement a;
        EXPECT_FALSE(sim_ble_advertisement(&a));  // advertising ends with the connection
        // Exchange MTU request, client MTU 0x0100 = 256; the response (0x03) gives 0x00F7 = 247,
        // and the firmware's event reports 247.
        att_send({0x02, 0x00, 0x01});              // MTU 256
        ASSERT_FALSE(att_in.empty());
        EXPECT_EQ(att_in.back(), Bytes({0x03, 0xF7, 0x00}));
        // Read request (0x0A) for handle 3; the read response (0x0B) carries the value on_read
        // gave.
        att_send({0x0A, 0x03, 0x00});  // read the host's value
        EXPECT_EQ(att_in.back(), Bytes({0x0B, 'V', 'A', 'R', 'O'}));
        // Read blob (0x0C) at offset 2; its response (0x0D) holds only the tail.
        att_send({0x0C, 0x03, 0x00, 0x02, 0x00});  // from offset 2
        EXPECT_EQ(att_in.back(), Bytes({0x0D, 'R', 'O'}));
        // Connect, then features, then the MTU and each read in the order they came in.
        EXPECT_EQ(seen, std::vector<std::string>({"connect", "features", "mtu 247", "read 3", "read 3"}));
    });
}

TEST(SimNwpBle, NotificationsOnlyAfterSubscriptionAndBuffersAnnouncedWhenFreed) {
    run_in_firmware([] {
        build_peripheral();
        ASSERT_TRUE(connect(central_addr(0x11)));
        // The first byte is 7 and the other 19 are zero.
        uint8_t data[20] = {7};
        // The configuration is still 0x0000, so notifying is refused.
        EXPECT_EQ(rsi_ble_notify_value(peer, 3, 20, data), RSI_ERROR_BLE_NOT_SUBSCRIBED);
        subscribe();
        EXPECT_EQ(seen.back(), "write 4 type 2");
        // With this buffer setting one notification may be pending: a second call before it goes
        // out gets DEV_BUF_FULL.
        ASSERT_EQ(rsi_ble_set_wo_resp_notify_buf_info(peer, 1, 1), RSI_SUCCESS);
        EXPECT_EQ(rsi_ble_notify_value(peer, 3, 20, data), RSI_SUCCESS);
        EXPECT_EQ(rsi_ble_notify_value(peer, 3, 20, data), RSI_ERROR_BLE_DEV_BUF_FULL);
        // After the pending notification goes on the air, its buffer frees and the firmware gets a
        // "more" event, after which notifying succeeds again.
        vemo_delay_ms(100);
        EXPECT_EQ(seen.back(), "more");
        // Handle value notification (0x1B), handle 3 little-endian, then the 20 data bytes.
        Bytes expected = {0x1B, 0x03, 0x00};
        expected.insert(expected.end(), data, data + 20);
        EXPECT_EQ(att_in.back(), expected);
        EXPECT_EQ(rsi_ble_notify_value(peer, 3, 20, data), RSI_SUCCESS);
        // Someone else's address is not this link.
        uint8_t other[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(rsi_ble_notify_value(other, 3, 20, data), RSI_ERROR_BLE_NOT_CONNECTED);
    });
}

struct EncryptionCase {
    const char* what;
    uint8_t reply_type;
    uint8_t firmware_key_first;  // first byte of the firmware's key (the central's is all 0x5A)
    // Status from the central's encryption hook, or -1 if it never fired; 0 means encryption
    // started.
    int central_status;
    int central_disconnect;
    const char* firmware_last;
};
class SimNwpBleEncryption : public testing::TestWithParam<EncryptionCase> {};

// The central asks for encryption with EDIV 0x1234, this rand and an LTK of all 0x5A; the
// firmware's reply decides. The same key starts encryption, a different key ends the link with
// 0x3D, and reply type 0 refuses, giving 0x06 while the link stays up.
TEST_P(SimNwpBleEncryption, StartsOnlyWithTheKeyTheFirmwareHolds) {
    const EncryptionCase c = GetParam();
    run_in_firmware([&] {
        build_peripheral();
        ASSERT_TRUE(connect(central_addr(0x11)));
        uint8_t ltk[16];
        memset(ltk, 0x5A, 16);
        uint8_t rand[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        run_in_interrupt([&] { sim_ble_central_start_encryption(0x1234, rand, ltk); });
        vemo_delay_ms(50);
        // The request must reach the firmware as an LTK request before it can reply.
        ASSERT_EQ(seen.back(), "ltk");
        uint8_t key[16];
        memset(key, 0x5A, 16);
        key[0] = c.firmware_key_first;
        ASSERT_EQ(rsi_ble_ltk_req_reply(peer, c.reply_type, key), RSI_SUCCESS);
        vemo_delay_ms(100);
        EXPECT_EQ(encryption_status, c.central_status);
        EXPECT_EQ(disconnected_reason, c.central_disconnect);
        EXPECT_EQ(seen.back(), c.firmware_last);
        // The air parameters show encryption only in the case where the central saw status 0.
        EXPECT_EQ(sim_ble_air_params().encrypted, c.central_status == 0);
        if (c.central_status == 0) {
            EXPECT_EQ(memcmp(last_encrypted.localltk, ltk, 16), 0);
        }
        if (c.central_disconnect > 0) {
            EXPECT_EQ(last_disconnect_reason, c.central_disconnect);
        }
        // A second reply has nothing to answer.
        EXPECT_NE(rsi_ble_ltk_req_reply(peer, 1, key), RSI_SUCCESS);
    });
}
INSTANTIATE_TEST_SUITE_P(SameKey, SimNwpBleEncryption,
                         testing::Values(EncryptionCase{"same key", 1, 0x5A, 0, -1, "encrypted"}), case_name);
INSTANTIATE_TEST_SUITE_P(DifferentKey, SimNwpBleEncryption,
                         testing::Values(EncryptionCase{"different key", 1, 0x00, -1, 0x3D, "disconnect"}), case_name);
INSTANTIATE_TEST_SUITE_P(NoKey, SimNwpBleEncryption,
                         testing::Values(EncryptionCase{"no key", 0, 0x5A, 0x06, -1, "ltk"}), case_name);

struct EndCase {
    bool vanish;
    uint16_t reason;
};
class SimNwpBleLinkEnd : public testing::TestWithParam<EndCase> {};

TEST_P(SimNwpBleLinkEnd, ReportedWithItsReason) {
    const EndCase c = GetParam();
    run_in_firmware([&] {
        build_peripheral();
        // The 1 s timeout keeps the vanish case inside the test's 1.5 s of waiting.
        ASSERT_TRUE(connect(central_addr(0x11), 100));  // 1 s supervision timeout
        run_in_interrupt([&] {
            if (c.vanish) {
                sim_ble_central_vanish();
            } else {
                // 0x13 is the reason the firmware should receive when the central ends the link
                // itself.
                sim_ble_central_disconnect(0x13);
            }
        });
        vemo_delay_ms(500);
        // A disconnect ends the link at once; a vanished central keeps it up until the supervision
        // timeout runs out, then it ends with 0x08.
        EXPECT_EQ(sim_ble_connected(), c.vanish);  // a vanished central is still there before the timeout
        vemo_delay_ms(1000);
        EXPECT_FALSE(sim_ble_connected());
        EXPECT_EQ(seen.back(), "disconnect");
        EXPECT_EQ(last_disconnect_reason, c.reason);
        // After the link ends, notifying is refused as not connected.
        EXPECT_EQ(rsi_ble_notify_value(peer, 3, 1, peer), RSI_ERROR_BLE_NOT_CONNECTED);
    });
}
INSTANTIATE_TEST_SUITE_P(CentralDisconnects, SimNwpBleLinkEnd, testing::Values(EndCase{false, 0x13}), case_name);
INSTANTIATE_TEST_SUITE_P(CentralVanishes, SimNwpBleLinkEnd, testing::Values(EndCase{true, 0x08}), case_name);

TEST(SimNwpBle, LongUuidsTravelLeastSignificantOctetFirst) {
    run_in_firmware([] {
        build_peripheral();
        // 6E400001-B5A3-F393-E0A9-E50E24DCCA9E in the NWP's form.
        const uint8_t text[16] = {0x6E, 0x40, 0x00, 0x01, 0xB5, 0xA3, 0xF3, 0x93,
                                  0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
        uuid_t u{};
        u.size = 16;
        // data1 to data3 take the text's bytes most significant first, while data4 swaps each pair
        // of bytes 8 to 11 and reverses bytes 12 to 15; on the air all 16 octets come out
        // reversed.
        u.val.val128.data1 = uint32_t{text[0]} << 24 | uint32_t{text[1]} << 16 | uint32_t{text[2]} << 8 | text[3];
        u.val.val128.data2 = static_cast<uint16_t>(text[4] << 8 | text[5]);
        u.val.val128.data3 = static_cast<uint16_t>(text[6] << 8 | text[7]);
        const uint8_t data4[8] = {text[9], text[8], text[11], text[10], text[15], text[14], text[13], text[12]};
        memcpy(u.val.val128.data4, data4, 8);
        rsi_ble_resp_add_serv_t s{};
        ASSERT_EQ(rsi_ble_add_service(u, &s), RSI_SUCCESS);
        ASSERT_TRUE(connect(central_addr(0x11)));
        // Read by group type (0x10) from handle 5 to 0xFFFF for primary services (0x2800); handles
        // 1 to 4 belong to build_peripheral's service.
        att_send({0x10, 0x05, 0x00, 0xFF, 0xFF, 0x00, 0x28});  // primary services from handle 5
        // Response 0x11 with entry length 20 (2 + 2 + 16); the new service starts and ends at
        // handle 5.
        Bytes expected = {0x11, 20, 0x05, 0x00, 0x05, 0x00};
        for (int i = 15; i >= 0; --i) expected.push_back(text[i]);
        EXPECT_EQ(att_in.back(), expected);
    });
}
