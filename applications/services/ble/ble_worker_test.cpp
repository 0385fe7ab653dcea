// The worker with the simulated NWP and the test central: advertising, "connected" only
// once the link is secured, the bond stored only with the central's identity and used when
// it comes back with a private address, reads always answered, the MTU of each link, values
// offered to a subscribed central, forgetting the bond, and a stop while connected.
#include "ble_worker.h"

#include <gtest/gtest.h>

#include <chip/nwp/sim_nwp_ble.h>
#include <services/nvm/nvm.h>
#include <string.h>
#include <vemo/core/kernel.h>
#include <vemo/core/record.h>

#include <string>
#include <vector>

#include "support/ble_central.h"
#include "support/firmware_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> reports;  // "connected AA:..", "disconnected"
int wifi_record_data;
Nvm* nvm = nullptr;

void on_connection(void*, bool connected, const uint8_t* address) {
    reports.push_back(connected ? "connected " + std::string(reinterpret_cast<const char*>(address))
                                : "disconnected");
}

constexpr uint16_t kDeviceName = 3, kBatteryLevel = 19, kBatteryLevelCccd = 20;

// Starts the settings store, the worker with the six services, and advertising.
void start_worker() {
    vemo_record_create("wifi", &wifi_record_data);
    nvm_on_system_start();
    nvm = static_cast<Nvm*>(vemo_record_open(RECORD_NVM));
    ASSERT_NE(ble_worker_init(on_connection, nullptr), nullptr);
    for (int s = 0; s < BleServiceIndexCount; ++s) {
        std::vector<BleCharacteristicObject*> chars;
        for (uint8_t i = 0; i < service_config[s].char_count; ++i)
            chars.push_back(ble_characteristic_alloc(&service_config[s].char_descriptors[i], nullptr));
        BleServiceRegistration out{};
        ASSERT_TRUE(ble_worker_register_service(&service_config[s], chars.data(), nullptr, &out));
    }
    ASSERT_TRUE(ble_worker_start());
    vemo_delay_ms(10);
}

simble::BleAddr central_identity(uint8_t last) {
    simble::BleAddr a;
    a.type = 0;
    const uint8_t bytes[6] = {last, 0x10, 0x20, 0x30, 0x40, 0x50};
    memcpy(a.addr, bytes, 6);
    return a;
}
const uint8_t kIrk[16] = {0xA5, 1, 2, 3};

std::string text_of(const simble::BleAddr& a) {
    char t[18];
    snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", a.addr[5], a.addr[4], a.addr[3], a.addr[2], a.addr[1],
             a.addr[0]);
    return t;
}

const auto case_name = [](const auto&) { return std::string("Case"); };

}  // namespace

class BleWorkerBonding : public testing::TestWithParam<bool> {};

TEST_P(BleWorkerBonding, ConnectedOnlyOnceSecuredAndTheBondBringsTheCentralBack) {
    const bool secure_connections = GetParam();
    run_in_firmware([&] {
        start_worker();
        SimBleAdvertisement adv;
        ASSERT_TRUE(sim_ble_advertisement(&adv));
        EXPECT_EQ(adv.filter_policy, 0);
        EXPECT_EQ(adv.addr_type, 0);
        BleTestCentral central(central_identity(1), kIrk);
        ASSERT_TRUE(central.connect());
        vemo_delay_ms(200);
        EXPECT_TRUE(reports.empty());  // connected, not yet secured
        ASSERT_TRUE(central.pair({secure_connections, true}));
        vemo_delay_ms(200);
        ASSERT_EQ(reports, std::vector<std::string>({"connected " + text_of(central_identity(1))}));
        EXPECT_TRUE(ble_worker_pairing_exists());
        size_t stored = 0;
        EXPECT_TRUE(nvm_exists(nvm, NvmKeyBlePairingData, &stored));
        EXPECT_EQ(stored, 118u);

        central.disconnect();
        vemo_delay_ms(200);
        EXPECT_EQ(reports.back(), "disconnected");
        // With a bond: only that central, from its private addresses.
        ASSERT_TRUE(sim_ble_advertisement(&adv));
        EXPECT_EQ(adv.filter_policy, 3);
        EXPECT_EQ(adv.addr_type, 1);
        BleTestCentral stranger(central_identity(2), kIrk);
        EXPECT_FALSE(stranger.connect());
        ASSERT_TRUE(central.connect({}, true));
        vemo_delay_ms(100);
        EXPECT_EQ(reports.back(), "disconnected");  // not before its encryption
        EXPECT_EQ(central.encrypt(central.bond()), 0);
        vemo_delay_ms(100);
        EXPECT_EQ(reports.back(), "connected " + text_of(central_identity(1)));

        // A bonded device takes no second pairing: the central is sent away.
        uint8_t failure = 0;
        EXPECT_FALSE(central.pair({secure_connections, true}, &failure));
        vemo_delay_ms(100);
        EXPECT_FALSE(central.connected());

        // Forgetting: the store no longer holds it, anyone may connect again.
        EXPECT_TRUE(ble_worker_forget_pairing());
        EXPECT_FALSE(ble_worker_pairing_exists());
        EXPECT_FALSE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
        vemo_delay_ms(100);
        ASSERT_TRUE(sim_ble_advertisement(&adv));
        EXPECT_EQ(adv.filter_policy, 0);
        EXPECT_TRUE(stranger.connect());
    });
}
INSTANTIATE_TEST_SUITE_P(Legacy, BleWorkerBonding, testing::Values(false), case_name);
INSTANTIATE_TEST_SUITE_P(SecureConnections, BleWorkerBonding, testing::Values(true), case_name);

TEST(BleWorker, PairingWithoutBondingSecuresTheLinkAndStoresNothing) {
    run_in_firmware([] {
        start_worker();
        BleTestCentral central(central_identity(1), kIrk);
        ASSERT_TRUE(central.connect());
        ASSERT_TRUE(central.pair({true, false}));
        vemo_delay_ms(200);
        EXPECT_EQ(reports, std::vector<std::string>({"connected " + text_of(central_identity(1))}));
        EXPECT_FALSE(ble_worker_pairing_exists());
        EXPECT_FALSE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
        central.disconnect();
        vemo_delay_ms(200);
        SimBleAdvertisement adv;
        ASSERT_TRUE(sim_ble_advertisement(&adv));
        EXPECT_EQ(adv.filter_policy, 0);  // nobody is locked out
    });
}

TEST(BleWorker, ReadsAlwaysAnsweredMtuPerLinkValuesCutToIt) {
    run_in_firmware([] {
        start_worker();
        BleTestCentral central(central_identity(1), kIrk);
        ASSERT_TRUE(central.connect());
        // The name has no value yet: an empty answer, not silence; past the end: an error.
        Bytes value;
        EXPECT_EQ(central.read(kDeviceName, &value), 0);
        EXPECT_TRUE(value.empty());
        EXPECT_EQ(central.raw_request({0x0C, kDeviceName, 0, 5, 0}, &value), true);
        EXPECT_EQ(value, Bytes({0x01, 0x0C, kDeviceName, 0, 0x07}));
        ASSERT_TRUE(central.pair({true, true}));
        vemo_delay_ms(2000);  // the connection set-up ends and notifications are on
        uint16_t server_mtu = 0;
        ASSERT_EQ(central.exchange_mtu(100, &server_mtu), 0);
        vemo_delay_ms(50);
        EXPECT_EQ(ble_worker_mtu(), 100);
        ASSERT_EQ(central.subscribe(kBatteryLevelCccd, 1), 0);
        Bytes big(250);
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
        EXPECT_TRUE(ble_worker_send(kBatteryLevel, static_cast<uint16_t>(big.size()), big.data(), 1));
        ASSERT_TRUE(central.wait_notifications(3));
        EXPECT_EQ(central.notifications()[0].value.size(), 97u);
        EXPECT_EQ(central.notifications()[2].value.size(), 56u);
        Bytes joined;
        for (const auto& n : central.notifications()) joined.insert(joined.end(), n.value.begin(), n.value.end());
        EXPECT_EQ(joined, big);
        central.disconnect();
        vemo_delay_ms(200);
        EXPECT_EQ(ble_worker_mtu(), 23);  // the next central starts from the default
        EXPECT_FALSE(ble_worker_send(kBatteryLevel, 1, big.data(), 1));  // no one to send to
    });
}

TEST(BleWorker, StopWhileConnectedEndsTheLinkAndStartsAgain) {
    run_in_firmware([] {
        start_worker();
        BleTestCentral central(central_identity(1), kIrk);
        ASSERT_TRUE(central.connect());
        ASSERT_TRUE(central.pair({true, true}));
        vemo_delay_ms(200);
        ble_worker_stop();
        EXPECT_FALSE(ble_worker_running());
        vemo_delay_ms(200);
        EXPECT_FALSE(central.connected());
        SimBleAdvertisement adv;
        EXPECT_FALSE(sim_ble_advertisement(&adv));
        // Confirmations from the host after the stop find no connection.
        ble_worker_receive_confirm(26, 0);
        ASSERT_TRUE(ble_worker_start());
        vemo_delay_ms(50);
        ASSERT_TRUE(sim_ble_advertisement(&adv));
        ASSERT_TRUE(central.connect({}, true));
        EXPECT_EQ(central.encrypt(central.bond()), 0);
    });
}
