// Advertising data as the device builds it (name cut and marked shortened when too long)
// and the parameters it starts with, with and without a bond, as the NWP's air shows them.
#include "ble_advertise.h"

#include <gtest/gtest.h>

#include <chip/nwp/sim_nwp_ble.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/firmware_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expects the default company identifier 0xFFFF, the two 0xFF after the 0xFF type byte. The name's
// length byte is its size plus one for the type byte.
Bytes expected_data(const std::string& name, uint8_t type) {
    Bytes b = {0x02, 0x01, 0x06, 0x03, 0x19, 0x80, 0x08, 0x03, 0xFF, 0xFF, 0xFF, 0x03, 0x02, 0x8A, 0x30,
               static_cast<uint8_t>(name.size() + 1), type};
    for (char ch : name) b.push_back(static_cast<uint8_t>(ch));
    return b;
}

}  // namespace

TEST(BleAdvertise, DataCarriesTheNameWholeOrCutAndMarkedShortened) {
    struct Case {
        const char* name;
        const char* advertised;
        uint8_t type;
    };
    const Case cases[] = {
        {"VARO Bar", "VARO Bar", BLE_AD_TYPE_COMPLETE_NAME},
        {"", "", BLE_AD_TYPE_COMPLETE_NAME},
        {"Fourteen chars", "Fourteen chars", BLE_AD_TYPE_COMPLETE_NAME},
        {"Fifteen chars!!", "Fifteen cha...", BLE_AD_TYPE_SHORTENED_NAME},
        {"A much longer device name", "A much long...", BLE_AD_TYPE_SHORTENED_NAME},
    };
    run_in_firmware([&] {
        BleAdvertiseContext* context = ble_advertise_alloc();
        EXPECT_EQ(context->actual_size, BLE_ADVERTISE_TEMPLATE_SIZE);
        // Advertising is started once before the loop with the same values the start function uses
        // without a bond, so each refresh replaces the data of a running advertisement.
        rsi_ble_req_adv_t p{1, 0x80, 0, 0, {}, 0x100, 0x200, 0, 7};
        ASSERT_EQ(rsi_ble_start_advertising_with_values(&p), RSI_SUCCESS);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // This 26-character name is advertised as "Something e..." and marked shortened.
            // Setting it first makes each case show that the type, the length byte and the tail
            // are all rewritten.
            ble_advertise_set_name(context, "Something else long enough");
            ble_advertise_set_name(context, c.name);  // a shorter name leaves nothing of the longer
            ASSERT_TRUE(ble_advertise_refresh_data(context));
            SimBleAdvertisement a;
            ASSERT_TRUE(sim_ble_advertisement(&a));
            EXPECT_EQ(a.data, expected_data(c.advertised, c.type));
            // Example: "A much longer device name" is cut to 14 characters, giving 17 + 14 = 31.
            EXPECT_EQ(context->actual_size, BLE_ADVERTISE_TEMPLATE_SIZE + strlen(c.advertised));
        }
        ble_advertise_free(context);
    });
}

TEST(BleAdvertise, BondedDeviceAdvertisesPrivatelyToItsCentralOnly) {
    run_in_firmware([] {
        BleAdvertiseContext* context = ble_advertise_alloc();
        ble_advertise_set_name(context, "VARO Bar");
        rsi_bt_event_le_security_keys_t key{};
        // Identity_addr_type stays 0 from the value-initialised key.
        const uint8_t identity[6] = {1, 2, 3, 4, 5, 6};
        memcpy(key.Identity_addr, identity, 6);
        struct Case {
            bool paired_only;
            uint8_t filter;
            uint8_t addr_type;
        };
        // With paired_only the filter policy is 3 and the reported address type 1. Without it both
        // are 0, as the start function's memset leaves them, even though the same key is passed.
        for (Case c : {Case{true, 3, 1}, Case{false, 0, 0}}) {
            SCOPED_TRACE(c.paired_only);
            // Stopping first gives each case a start of its own.
            ASSERT_EQ(rsi_ble_stop_advertising(), RSI_SUCCESS);
            ASSERT_EQ(ble_device_start_advertise_with_value(c.paired_only, &key, context), RSI_SUCCESS);
            SimBleAdvertisement a;
            ASSERT_TRUE(sim_ble_advertisement(&a));
            EXPECT_EQ(a.filter_policy, c.filter);
            EXPECT_EQ(a.addr_type, c.addr_type);
            EXPECT_EQ(a.interval_min, 0x100);
            EXPECT_EQ(a.interval_max, 0x200);
            EXPECT_EQ(a.channel_map, 7);
            // The start path refreshes the data itself, so the name set before the loop appears in
            // both cases.
            EXPECT_EQ(a.data, expected_data("VARO Bar", BLE_AD_TYPE_COMPLETE_NAME));
        }
        ble_advertise_free(context);
    });
}
