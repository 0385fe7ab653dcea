// The virtual HCI controller with byte-exact H4 packets, against the simulated NWP's
// peripheral (a small GATT table built as the firmware builds one), in virtual time.
#include "sim_hci_controller.h"

#include <chip/nwp/sim_nwp_ble.h>
#include <chip/nwp/sim_nwp_ble_testing.h>
#include <gtest/gtest.h>
#include <string.h>
#include <vemo/core/kernel.h>
#include <wiseconnect/rsi_ble.h>

#include <string>
#include <vector>

#include "support/firmware_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kCentralAddress[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC0};
const Bytes kValue = {'V', 'A', 'R', 'O'};

// What the firmware side saw.
std::vector<Bytes> writes;  // values written to handle 3
std::vector<uint16_t> disconnect_reasons;
uint8_t peer[6] = {};
// The LTK request answer: 0 none, 1 the key below, 2 negative.
int ltk_answer = 0;
uint8_t firmware_ltk[16] = {};

void on_connect(rsi_ble_event_enhance_conn_status_t* e) {
    memcpy(peer, e->dev_addr, 6);
}
void on_disconnect(rsi_ble_event_disconnect_t*, uint16_t reason) {
    disconnect_reasons.push_back(reason);
}
void on_read(uint16_t, rsi_ble_read_req_t* e) {
    Bytes rest(kValue.begin() + std::min<size_t>(e->offset, kValue.size()), kValue.end());
    rsi_ble_gatt_read_response(e->dev_addr, e->type, e->handle, e->offset,
                               static_cast<uint16_t>(rest.size()), rest.data());
}
void on_write(uint16_t, rsi_ble_event_write_t* e) {
    if ((e->handle[0] | e->handle[1] << 8) == 3)
        writes.emplace_back(e->att_value, e->att_value + (e->length[0] | e->length[1] << 8));
    if (e->pkt_type == RSI_BLE_WRITE_REQUEST_EVENT) rsi_ble_gatt_write_response(e->dev_addr, 0);
}
void on_ltk(rsi_bt_event_le_ltk_request_t* e) {
    if (ltk_answer == 1) rsi_ble_ltk_req_reply(e->dev_addr, 1, firmware_ltk);
    if (ltk_answer == 2) rsi_ble_ltk_req_reply(e->dev_addr, 0, nullptr);
}

// One service at 1: characteristic 0x2A19 (read, write, notify) at 3, its configuration at 4.
void build_peripheral() {
    ASSERT_EQ(rsi_ble_gap_register_callbacks(nullptr, on_disconnect, nullptr, nullptr, nullptr,
                                             on_connect, nullptr, nullptr, nullptr),
              RSI_SUCCESS);
    rsi_ble_gatt_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    on_write, nullptr, nullptr, on_read, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
    rsi_ble_smp_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   on_ltk, nullptr, nullptr, nullptr);
    uuid_t service{};
    service.size = 2;
    service.val.val16 = 0x180F;
    rsi_ble_resp_add_serv_t s{};
    ASSERT_EQ(rsi_ble_add_service(service, &s), RSI_SUCCESS);
    add_attribute(s, 2, 0x2803, 0x02, 0, {0x1A, 0x03, 0x00, 0x19, 0x2A});
    add_attribute(s, 3, 0x2A19, 0x1A, 0x11, {});
    add_attribute(s, 4, 0x2902, 0x0A, 0x11, {0, 0});
    Bytes adv = {0x02, 0x01, 0x06, 0x04, 0x09, 'V', 'A', 'R'};
    ASSERT_EQ(rsi_ble_set_advertise_data(adv.data(), static_cast<uint16_t>(adv.size())),
              RSI_SUCCESS);
    rsi_ble_req_adv_t p{1, 0x80, 0, 0, {}, 0x100, 0x200, 0, 7};
    ASSERT_EQ(rsi_ble_start_advertising_with_values(&p), RSI_SUCCESS);
}

Bytes peripheral_address() {
    SimBleAdvertisement a;
    EXPECT_TRUE(sim_ble_advertisement(&a));
    return Bytes(a.addr, a.addr + 6);
}

Bytes cmd(uint16_t opcode, const Bytes& params = {}) {
    Bytes b = {kHciCommandPacket, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
               static_cast<uint8_t>(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

// Command Complete of `opcode` with its return parameters.
Bytes complete(uint16_t opcode, const Bytes& returns) {
    Bytes b = {kHciEventPacket,
               0x0E,
               static_cast<uint8_t>(3 + returns.size()),
               0x01,
               static_cast<uint8_t>(opcode),
               static_cast<uint8_t>(opcode >> 8)};
    b.insert(b.end(), returns.begin(), returns.end());
    return b;
}

Bytes command_status(uint16_t opcode, uint8_t status) {
    return {kHciEventPacket,
            0x0F,
            0x04,
            status,
            0x01,
            static_cast<uint8_t>(opcode),
            static_cast<uint8_t>(opcode >> 8)};
}

// ACL data on the controller's handle; flags 0x20 first, 0x10 continuing.
Bytes acl(uint8_t flags, const Bytes& data) {
    Bytes b = {kHciAclPacket, static_cast<uint8_t>(kHciConnectionHandle),
               static_cast<uint8_t>(flags | 0x00), static_cast<uint8_t>(data.size()),
               static_cast<uint8_t>(data.size() >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// An ATT PDU in an L2CAP basic frame.
Bytes att(const Bytes& pdu) {
    Bytes f = {static_cast<uint8_t>(pdu.size()), static_cast<uint8_t>(pdu.size() >> 8), 0x04, 0x00};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kLeMetaEventMask = {0xFF, 0xFF, 0xFB, 0xFF, 0x07, 0xF8, 0xBF, 0x3D};  // bit 61 set

// The controller, fed in simulated hardware, and what it sent the host.
struct Hci {
    std::vector<Bytes> out;
    std::vector<std::string> logs;
    SimHciController controller{kCentralAddress,
                                {[this](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); },
                                 [this](const std::string& line) { logs.push_back(line); }}};

    void send(const Bytes& bytes, uint32_t wait_ms = 0) {
        run_in_interrupt([&] { controller.receive(bytes.data(), bytes.size()); });
        if (wait_ms != 0) vemo_delay_ms(wait_ms);
    }
    // Everything sent so far, as one byte string, and forgets it.
    Bytes take() {
        Bytes all;
        for (const Bytes& b : out) all.insert(all.end(), b.begin(), b.end());
        out.clear();
        return all;
    }
    // Event mask with LE events, then a connection to the peripheral.
    void connect() {
        send(cmd(0x0C01, kLeMetaEventMask));
        Bytes p = {0x60, 0x00, 0x30, 0x00, 0x00, 0x00};
        const Bytes addr = peripheral_address();
        p.insert(p.end(), addr.begin(), addr.end());
        p.insert(p.end(),
                 {0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00});
        send(cmd(0x200D, p), 100);
        out.clear();
    }
};

// Cases of commands and the events they give, each from a fresh controller.
struct CommandCase {
    const char* what;
    std::vector<Bytes> commands;
    Bytes events;  // everything sent back, in order
    bool logged;   // a line in the log
};

const auto case_name = [](const auto&) { return std::string("Case"); };

}  // namespace

TEST(SimHciController, AnswersCommandsByteExact) {
    // FIPS-197's AES-128 example, least significant octet first as HCI carries it.
    Bytes key, plain, cipher;
    for (int i = 15; i >= 0; --i) {
        key.push_back(static_cast<uint8_t>(i));
        plain.push_back(static_cast<uint8_t>(i * 0x11));
    }
    const Bytes expected = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                            0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    cipher.push_back(0x00);
    cipher.insert(cipher.end(), expected.rbegin(), expected.rend());
    const Bytes bd_addr = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xC0};
    const CommandCase cases[] = {
        {"reset", {cmd(0x0C03)}, complete(0x0C03, {0x00}), false},
        {"BD_ADDR", {cmd(0x1009)}, complete(0x1009, bd_addr), false},
        {"LE buffer size", {cmd(0x2002)}, complete(0x2002, {0x00, 0xFB, 0x00, 0x08}), false},
        {"LE buffer size v2",
         {cmd(0x2060)},
         complete(0x2060, {0x00, 0xFB, 0x00, 0x08, 0x00, 0x00, 0x00}),
         false},
        {"LE features",
         {cmd(0x2003)},
         complete(0x2003, {0x00, 0x21, 0x01, 0, 0, 0, 0, 0, 0}),
         false},
        {"local features",
         {cmd(0x1003)},
         complete(0x1003, {0x00, 0, 0, 0, 0, 0x60, 0, 0, 0}),
         false},
        {"local version",
         {cmd(0x1001)},
         complete(0x1001, {0x00, 0x0C, 0x01, 0x00, 0x0C, 0xFF, 0xFF, 0x01, 0x00}),
         false},
        {"maximum data length",
         {cmd(0x202F)},
         complete(0x202F, {0x00, 0xFB, 0x00, 0x90, 0x42, 0xFB, 0x00, 0x90, 0x42}),
         false},
        {"suggested data length written then read",
         {cmd(0x2024, {0xFB, 0x00, 0x48, 0x08}), cmd(0x2023)},
         cat({complete(0x2024, {0x00}), complete(0x2023, {0x00, 0xFB, 0x00, 0x48, 0x08})}),
         false},
        {"suggested data length out of range kept",
         {cmd(0x2024, {0xFC, 0x00, 0x48, 0x08}), cmd(0x2023)},
         cat({complete(0x2024, {0x12}), complete(0x2023, {0x00, 0x1B, 0x00, 0x48, 0x01})}),
         false},
        {"LE encrypt", {cmd(0x2017, cat({key, plain}))}, complete(0x2017, cipher), false},
        {"event masks and host support",
         {cmd(0x0C01, kLeMetaEventMask), cmd(0x2001, {0xFF, 0x0F, 0, 0, 0, 0, 0, 0}),
          cmd(0x0C6D, {0x01, 0x00}), cmd(0x2005, {1, 2, 3, 4, 5, 0xC6})},
         cat({complete(0x0C01, {0}), complete(0x2001, {0}), complete(0x0C6D, {0}),
              complete(0x2005, {0})}),
         false},
        {"unknown command", {cmd(0x0C13, Bytes(248, 'a'))}, complete(0x0C13, {0x01}), true},
        {"parameters of the wrong length", {cmd(0x0C03, {0x00})}, complete(0x0C03, {0x12}), true},
        {"status command of the wrong length",
         {cmd(0x200D, {0x00})},
         command_status(0x200D, 0x12),
         true},
        {"scan window above the interval",
         {cmd(0x200B, {0x01, 0x10, 0x00, 0x20, 0x00, 0x00, 0x00})},
         complete(0x200B, {0x12}),
         false},
        {"scan with a random address never set",
         {cmd(0x200B, {0x01, 0x10, 0x00, 0x10, 0x00, 0x01, 0x00}), cmd(0x200C, {0x01, 0x00})},
         cat({complete(0x200B, {0x00}), complete(0x200C, {0x12})}),
         false},
        {"disconnect without a connection",
         {cmd(0x0406, {0x40, 0x00, 0x13})},
         command_status(0x0406, 0x02),
         false},
        {"encryption without a connection",
         {cmd(0x2019, Bytes(28, 0x40))},
         command_status(0x2019, 0x02),
         false},
        {"cancel without a connection attempt", {cmd(0x200E)}, complete(0x200E, {0x0C}), false},
        {"connection parameters out of range",
         {cmd(0x200D, {0x60, 0x00, 0x30, 0x00, 0x00, 0x00, 1,    2,    3,    4,    5,    6,   0x00,
                       0x18, 0x00, 0x10, 0x00, 0x00, 0x00, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00})},
         command_status(0x200D, 0x12),
         false},
    };
    run_in_firmware([&] {
        for (const CommandCase& c : cases) {
            SCOPED_TRACE(c.what);
            Hci hci;
            for (const Bytes& command : c.commands) hci.send(command);
            EXPECT_EQ(hci.take(), c.events);
            EXPECT_EQ(!hci.logs.empty(), c.logged);
        }
    });
}

TEST(SimHciController, SupportedCommandsNameWhatItServes) {
    run_in_firmware([] {
        Hci hci;
        hci.send(cmd(0x1002));
        const Bytes answer = hci.take();
        ASSERT_EQ(answer.size(), 3u + 3u + 65u);
        const uint8_t* bits = &answer[7];  // after the status
        struct Bit {
            const char* what;
            int octet, bit;
        };
        for (const Bit& b :
             {Bit{"Disconnect", 0, 5}, Bit{"Reset", 5, 7}, Bit{"LE Create Connection", 26, 4},
              Bit{"LE Encrypt", 27, 6}, Bit{"LE Rand", 27, 7}, Bit{"LE Enable Encryption", 28, 0},
              Bit{"LE Read Buffer Size v2", 41, 5}}) {
            EXPECT_TRUE(bits[b.octet] & (1 << b.bit)) << b.what;
        }
        // Nothing BR/EDR: Inquiry (octet 0 bit 0) and Create Connection (octet 0 bit 4).
        EXPECT_EQ(bits[0] & 0x11, 0);
    });
}

TEST(SimHciController, ReassemblesAnyCutAndDropsWhatIsNoPacket) {
    run_in_firmware([] {
        Hci hci;
        // Octets that start no packet (one line for the run), a reset cut in single octets, an
        // oversized ACL packet (its octets skipped whole, though they look like a command) and ACL
        // data for no connection: each logged, only the reset and the final command answered.
        Bytes oversized = {kHciAclPacket, 0x40, 0x20, 0x2C, 0x01};
        for (int i = 0; i < 300; ++i) oversized.push_back(i % 2 == 0 ? kHciCommandPacket : 0x03);
        const Bytes reset = cmd(0x0C03);
        hci.send({0x7F, 0x04, 0x00});
        for (uint8_t b : reset) hci.send({b});
        hci.send(oversized);
        hci.send(acl(0x20, att({0x0A, 0x03, 0x00})));
        hci.send(cmd(0x2018));
        Bytes got = hci.take();
        ASSERT_EQ(got.size(), 7u + 15u);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 7), complete(0x0C03, {0x00}));
        EXPECT_EQ(Bytes(got.begin() + 7, got.begin() + 14),
                  Bytes({0x04, 0x0E, 0x0C, 0x01, 0x18, 0x20, 0x00}));
        const char* expected_logs[] = {"start no packet (the first 0x007F)",
                                       "dropped an ACL packet of 300 octets", "no such connection"};
        ASSERT_EQ(hci.logs.size(), std::size(expected_logs));
        for (size_t i = 0; i < hci.logs.size(); ++i)
            EXPECT_NE(hci.logs[i].find(expected_logs[i]), std::string::npos) << hci.logs[i];
    });
}

TEST(SimHciController, ScanReportsTheAdvertisingAndItsScanResponse) {
    run_in_firmware([] {
        build_peripheral();
        const Bytes addr = peripheral_address();
        Hci hci;
        // Without the LE meta event unmasked a scan reports nothing.
        hci.send(cmd(0x200B, {0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00}));
        hci.send(cmd(0x200C, {0x01, 0x01}), 1000);
        EXPECT_EQ(hci.take(), cat({complete(0x200B, {0}), complete(0x200C, {0})}));
        hci.send(cmd(0x200C, {0x00, 0x00}));
        hci.send(cmd(0x0C01, kLeMetaEventMask));
        hci.out.clear();

        // Duplicates filtered: one advertising report and one scan response.
        hci.send(cmd(0x200C, {0x01, 0x01}), 1000);
        const Bytes data = {0x02, 0x01, 0x06, 0x04, 0x09, 'V', 'A', 'R'};
        Bytes adv_ind = {0x04, 0x3E, static_cast<uint8_t>(12 + data.size()), 0x02, 0x01,
                         0x00, 0x00};
        adv_ind.insert(adv_ind.end(), addr.begin(), addr.end());
        adv_ind.push_back(static_cast<uint8_t>(data.size()));
        adv_ind.insert(adv_ind.end(), data.begin(), data.end());
        adv_ind.push_back(0xCE);
        Bytes scan_rsp = {0x04, 0x3E, 12, 0x02, 0x01, 0x04, 0x00};
        scan_rsp.insert(scan_rsp.end(), addr.begin(), addr.end());
        scan_rsp.insert(scan_rsp.end(), {0x00, 0xCE});
        EXPECT_EQ(hci.take(), cat({complete(0x200C, {0}), adv_ind, scan_rsp}));

        // Scanning off: nothing more.
        hci.send(cmd(0x200C, {0x00, 0x00}), 1000);
        EXPECT_EQ(hci.take(), complete(0x200C, {0}));
    });
}

TEST(SimHciController, ConnectsAndCarriesAttBothWaysInFragments) {
    run_in_firmware([] {
        build_peripheral();
        const Bytes addr = peripheral_address();
        Hci hci;
        hci.send(cmd(0x0C01, kLeMetaEventMask));
        hci.out.clear();
        Bytes p = {0x60, 0x00, 0x30, 0x00, 0x00, 0x00};
        p.insert(p.end(), addr.begin(), addr.end());
        p.insert(p.end(),
                 {0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00});
        hci.send(cmd(0x200D, p), 100);
        Bytes connected = {0x04, 0x3E, 0x13, 0x01, 0x00, 0x40, 0x00, 0x00, 0x00};
        connected.insert(connected.end(), addr.begin(), addr.end());
        connected.insert(connected.end(), {0x18, 0x00, 0x00, 0x00, 0x90, 0x01, 0x00});
        EXPECT_EQ(hci.take(), cat({command_status(0x200D, 0x00), connected}));
        EXPECT_TRUE(sim_ble_connected());
        EXPECT_EQ(memcmp(peer, kCentralAddress, 6), 0);

        // A read: the packet reported done, then the response on the handle.
        const Bytes done = {0x04, 0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00};
        hci.send(acl(0x20, att({0x0A, 0x03, 0x00})), 200);
        EXPECT_EQ(hci.take(), cat({done, acl(0x20, att({0x0B, 'V', 'A', 'R', 'O'}))}));

        // A larger MTU, then a write of 60 octets in one ACL packet: the air carries it in
        // 27-octet pieces and the peripheral gets the whole value.
        hci.send(acl(0x20, att({0x02, 0xF7, 0x00})), 200);
        hci.out.clear();
        std::vector<size_t> central_packets;
        sim_ble_set_frame_observer([&](simble::AirSide side, const simble::LlFragment& f, uint32_t) {
            if (side == simble::AirSide::Central) central_packets.push_back(f.payload.size());
        });
        Bytes write = {0x12, 0x03, 0x00};
        for (int i = 0; i < 60; ++i) write.push_back(static_cast<uint8_t>(i));
        hci.send(acl(0x20, att(write)), 300);
        sim_ble_set_frame_observer(nullptr);
        EXPECT_EQ(central_packets, std::vector<size_t>({27, 27, 13}));
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], Bytes(write.begin() + 3, write.end()));
        EXPECT_EQ(hci.take(), cat({done, acl(0x20, att({0x13}))}));

        // The host's own fragments (first, continuing) join as well.
        const Bytes frame = att(write);
        hci.send(acl(0x20, Bytes(frame.begin(), frame.begin() + 10)));
        hci.send(acl(0x10, Bytes(frame.begin() + 10, frame.end())), 300);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[1], writes[0]);
        hci.out.clear();

        // A notification of 40 octets comes back in the air's 27-octet pieces.
        hci.send(acl(0x20, att({0x12, 0x04, 0x00, 0x01, 0x00})), 200);
        hci.out.clear();
        Bytes value(40, 0x5A);
        ASSERT_EQ(rsi_ble_notify_value(peer, 3, static_cast<uint16_t>(value.size()), value.data()),
                  RSI_SUCCESS);
        vemo_delay_ms(200);
        Bytes notification = att(cat({{0x1B, 0x03, 0x00}, value}));
        EXPECT_EQ(hci.take(),
                  cat({acl(0x20, Bytes(notification.begin(), notification.begin() + 27)),
                       acl(0x10, Bytes(notification.begin() + 27, notification.end()))}));
    });
}

TEST(SimHciController, EndsLinksFromEitherSide) {
    run_in_firmware([] {
        build_peripheral();
        Hci hci;
        hci.connect();
        // The host's disconnect: status, then the end with "local host"; the peripheral
        // hears the host's reason.
        hci.send(cmd(0x0406, {0x40, 0x00, 0x13}), 100);
        EXPECT_EQ(hci.take(),
                  cat({command_status(0x0406, 0x00), {0x04, 0x05, 0x04, 0x00, 0x40, 0x00, 0x16}}));
        EXPECT_FALSE(sim_ble_connected());
        ASSERT_EQ(disconnect_reasons.size(), 1u);
        EXPECT_EQ(disconnect_reasons[0], 0x13);
        // Data for the ended link is dropped.
        hci.send(acl(0x20, att({0x0A, 0x03, 0x00})), 100);
        EXPECT_TRUE(hci.take().empty());
        ASSERT_FALSE(hci.logs.empty());
        EXPECT_NE(hci.logs.back().find("no such connection"), std::string::npos) << hci.logs.back();

        // The peripheral's: reported as the remote side's.
        rsi_ble_req_adv_t p{1, 0x80, 0, 0, {}, 0x100, 0x200, 0, 7};
        ASSERT_EQ(rsi_ble_start_advertising_with_values(&p), RSI_SUCCESS);
        hci.connect();
        ASSERT_TRUE(sim_ble_connected());
        ASSERT_EQ(rsi_ble_disconnect(reinterpret_cast<int8_t*>(peer)), RSI_SUCCESS);
        vemo_delay_ms(100);
        EXPECT_EQ(hci.take(), Bytes({0x04, 0x05, 0x04, 0x00, 0x40, 0x00, 0x13}));

        // A reset drops a link without an event.
        ASSERT_EQ(rsi_ble_start_advertising_with_values(&p), RSI_SUCCESS);
        hci.connect();
        ASSERT_TRUE(sim_ble_connected());
        hci.send(cmd(0x0C03), 100);
        EXPECT_EQ(hci.take(), complete(0x0C03, {0}));
        EXPECT_FALSE(sim_ble_connected());
    });
}

TEST(SimHciController, CancelledConnectionAttemptEndsWithUnknownConnection) {
    run_in_firmware([] {
        Hci hci;  // nobody advertises
        hci.send(cmd(0x0C01, kLeMetaEventMask));
        hci.out.clear();
        hci.send(cmd(0x200D,
                     {0x60, 0x00, 0x30, 0x00, 0x00, 0x00, 1,    2,    3,    4,    5,    6,   0x00,
                      0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00}),
                 500);
        EXPECT_EQ(hci.take(), command_status(0x200D, 0x00));
        hci.send(cmd(0x200E));
        Bytes failed = {0x04, 0x3E, 0x13, 0x01, 0x02};
        failed.insert(failed.end(), 17, 0x00);
        EXPECT_EQ(hci.take(), cat({complete(0x200E, {0x00}), failed}));
    });
}

// LE Start Encryption with the key the host holds; the peripheral's firmware answers the
// key request with the same key, another one, or none. One boot each.
struct EncryptionCase {
    int answer;          // as ltk_answer
    uint8_t key_offset;  // added to the firmware's key bytes (0: the same key)
    Bytes events;
};
class SimHciControllerEncryption : public testing::TestWithParam<EncryptionCase> {};

TEST_P(SimHciControllerEncryption, ReportsTheOutcome) {
    const EncryptionCase c = GetParam();
    run_in_firmware([&] {
        build_peripheral();
        Hci hci;
        hci.connect();
        ltk_answer = c.answer;
        Bytes p = {0x40, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x34, 0x12};
        for (int i = 0; i < 16; ++i) {
            firmware_ltk[i] = static_cast<uint8_t>(0xA0 + i);
            p.push_back(static_cast<uint8_t>(firmware_ltk[i] + c.key_offset));
        }
        hci.send(cmd(0x2019, p), 200);
        EXPECT_EQ(hci.take(), cat({command_status(0x2019, 0x00), c.events}));
    });
}
INSTANTIATE_TEST_SUITE_P(SameKey, SimHciControllerEncryption,
                         testing::Values(EncryptionCase{
                             1, 0, {0x04, 0x08, 0x04, 0x00, 0x40, 0x00, 0x01}}),
                         case_name);
INSTANTIATE_TEST_SUITE_P(OtherKey, SimHciControllerEncryption,
                         testing::Values(EncryptionCase{
                             1, 1, {0x04, 0x05, 0x04, 0x00, 0x40, 0x00, 0x3D}}),
                         case_name);
INSTANTIATE_TEST_SUITE_P(NoKey, SimHciControllerEncryption,
                         testing::Values(EncryptionCase{
                             2, 0, {0x04, 0x08, 0x04, 0x06, 0x40, 0x00, 0x00}}),
                         case_name);

// Whatever the host sends, the controller stays whole: random packets and octets over a
// connection (fixed seed), then zero octets enough to end the longest packet a header can
// announce (the stream is back in step), and a reset is answered as ever.
TEST(SimHciController, SurvivesRandomInputAndAnswersAfterIt) {
    run_in_firmware([] {
        build_peripheral();
        Hci hci;
        hci.connect();
        ASSERT_TRUE(sim_ble_connected());
        uint32_t state = 12345;
        auto next = [&state] {
            state = state * 1103515245u + 12345u;
            return static_cast<uint8_t>(state >> 16);
        };
        for (int round = 0; round < 400; ++round) {
            Bytes chunk;
            switch (next() % 4) {
                case 0: {  // a command with random parameters, of a served group or not
                    const uint16_t opcode =
                        static_cast<uint16_t>((next() % 2 ? 0x2000 : 0x0C00) | (next() % 0x70));
                    Bytes params(next() % 40);
                    for (uint8_t& b : params) b = next();
                    if (opcode == 0x0C03 || opcode == 0x200D || opcode == 0x2019)
                        params.push_back(0);  // no resets
                    chunk = cmd(opcode, params);
                    break;
                }
                case 1: {  // ACL data on the handle or another, with random flags and length
                    Bytes data(next() % 60);
                    for (uint8_t& b : data) b = next();
                    chunk = acl(static_cast<uint8_t>(next() & 0xF0), data);
                    if (next() % 4 == 0) chunk[1] = next();
                    break;
                }
                default:  // octets at random
                    chunk.resize(next() % 20);
                    for (uint8_t& b : chunk) b = next();
            }
            hci.send(chunk, next() % 8 == 0 ? 40 : 0);
        }
        hci.send(Bytes(65535 + 300, 0x00), 100);
        hci.out.clear();
        hci.send(cmd(0x0C03), 100);
        EXPECT_EQ(hci.take(), complete(0x0C03, {0x00}));
    });
}
