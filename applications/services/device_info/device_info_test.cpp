// Device information: the 27 properties in order with only the last one marked, the NWP's
// facts formatted as the host reads them, a silent NWP (10 attempts, "unknown", one error
// line), the registry's segments, and the SlInfo frame's cut of long texts.
#include <chip/nwp/sim_nwp.h>
#include <gtest/gtest.h>
#include <services/device_info/device_info.h>
#include <services/sl_info/sl_info.h>
#include <string.h>
#include <vemo/core/record.h>

#include <regex>
#include <string>
#include <vector>

#include "support/firmware_test.h"
#include "support/key_store_fixture.h"

namespace {

// One collected property, including the last flag as it reached the caller after the registry's
// filtering.
struct Property {
    std::string key;
    std::string value;
    bool last;
};

// Print callback that appends each property to the std::vector<Property> passed as context.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<Property>*>(context)->push_back({key, value, last});
}

// Runs a full query through the published record with '_' as separator, the same separator the
// shell command uses.
std::vector<Property> query() {
    std::vector<Property> properties;
    device_info_query(static_cast<DeviceInfo*>(vemo_record_open(RECORD_DEVICE_INFO)), collect, '_', &properties);
    vemo_record_close(RECORD_DEVICE_INFO);
    return properties;
}

// Expected key order. It follows the order of the Lister calls in vemo_hal_info_get, since only
// the board's source is registered.
const char* const kKeys[] = {
    "sl_firmware_commit", "sl_firmware_commit_dirty", "sl_firmware_branch", "sl_firmware_version",
    "sl_firmware_builddate", "sl_firmware_target", "sl_firmware_api_major", "sl_firmware_api_minor",
    "sl_firmware_origin_fork", "sl_firmware_origin_git", "sl_wifi_mac", "sl_ble_mac",
    "sl_nwp_firmware", "sl_nwp_antirollback", "sl_nwp_signature", "sl_nwp_encrypt",
    "sl_nwp_secureboot", "sl_m4_antirollback", "sl_m4_signature", "sl_m4_encrypt",
    "sl_m4_secureboot", "sl_m4_encryptionmode", "sl_m4_accessfromtass", "sl_m4_debug",
    "sl_enclave_valid", "sl_nwp_debug", "sl_mbr_variant",
};

}  // namespace

TEST(DeviceInfo, PropertiesInOrder) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        device_info_on_system_start();
        const std::vector<Property> properties = query();
        // With only the board's segment registered, the 27 properties all come from
        // vemo_hal_info_get.
        ASSERT_EQ(properties.size(), 27u);
        for (size_t i = 0; i < properties.size(); ++i) {
            EXPECT_EQ(properties[i].key, kKeys[i]);
            // Only index 26 (sl_mbr_variant) may carry last=true, because it is the last property
            // of the only segment.
            EXPECT_EQ(properties[i].last, i == 26) << properties[i].key;
        }
        const std::regex mac("[0-9a-f]{2}(:[0-9a-f]{2}){5}");
        EXPECT_TRUE(std::regex_match(properties[10].value, mac)) << properties[10].value;
        EXPECT_TRUE(std::regex_match(properties[11].value, mac)) << properties[11].value;
        // The NWP version has one hex run (chip and ROM ids joined) followed by six dot-separated
        // decimals.
        EXPECT_TRUE(std::regex_match(properties[12].value, std::regex("[0-9a-f]+(\\.[0-9]+){6}"))) << properties[12].value;
        // The simulated device's identity, as the host tool reads it.
        const SimNwpIdentity& id = sim_nwp_state().identity();
        // 18 bytes hold six two-digit hex fields, five colons and the terminator.
        char wifi[18];
        snprintf(wifi, sizeof(wifi), "%02x:%02x:%02x:%02x:%02x:%02x", id.wifi_mac[0], id.wifi_mac[1],
                 id.wifi_mac[2], id.wifi_mac[3], id.wifi_mac[4], id.wifi_mac[5]);
        EXPECT_EQ(properties[10].value, wifi);
        char ble[18];
        // The expected BLE text lists id.ble_mac in forward order while the source prints the
        // NWP's bytes reversed. This check holds only if the simulator returns those bytes in
        // reverse.
        snprintf(ble, sizeof(ble), "%02x:%02x:%02x:%02x:%02x:%02x", id.ble_mac[0], id.ble_mac[1],
                 id.ble_mac[2], id.ble_mac[3], id.ble_mac[4], id.ble_mac[5]);
        EXPECT_EQ(properties[11].value, ble);
        // Indices of the boolean properties, which the Lister sends as "true" or "false".
        for (size_t i : {1u, 13u, 14u, 16u, 17u, 18u, 19u, 20u, 22u, 23u, 24u, 25u}) {
            EXPECT_TRUE(properties[i].value == "true" || properties[i].value == "false") << properties[i].key;
        }
        // The two encryption modes come from kModes, so nothing outside its four strings may
        // appear.
        for (size_t i : {15u, 21u}) {
            EXPECT_TRUE(std::regex_match(properties[i].value, std::regex("none|ctr|xts|unknown"))) << properties[i].key;
        }
        EXPECT_EQ(properties[24].value, "false");  // an empty store is no valid enclave
        EXPECT_TRUE(std::regex_match(properties[26].value, std::regex("[0-9a-f]{2}")));
        // sl_firmware_api_major is always reported as 0.
        EXPECT_EQ(properties[6].value, "0");
    });
}

TEST(DeviceInfo, SilentNwpGivesUnknown) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        device_info_on_system_start();
        sim_nwp_set_answering(false);
        const std::vector<Property> properties = query();
        // Answering is restored before any ASSERT can leave the lambda, so later code sees a
        // responding NWP.
        sim_nwp_set_answering(true);
        ASSERT_EQ(properties.size(), 27u);
        EXPECT_EQ(properties[10].value, "unknown");
        EXPECT_EQ(properties[11].value, "unknown");
        EXPECT_EQ(properties[12].value, "unknown");
        const std::string log = captured_log();
        const size_t first = log.find("Failed to get NWP info");
        ASSERT_NE(first, std::string::npos);
        // All ten failed attempts still produce a single error line, because the log call comes
        // after the retry loop.
        EXPECT_EQ(log.find("Failed to get NWP info", first + 1), std::string::npos);
    });
}

TEST(DeviceInfo, SegmentsInRegistrationOrder) {
    run_in_firmware([] {
        DeviceInfo* info = device_info_alloc();
        // Test segment that prints "<name><sep>a" and "<name><sep>b" and marks the second one last
        // itself.
        auto segment = [](PropertyValueCallback print, char separator, void* context, void* print_context) {
            const char* name = static_cast<const char*>(context);
            std::string key = std::string(name) + separator + "a";
            print(key.c_str(), "1", false, print_context);
            key = std::string(name) + separator + "b";
            print(key.c_str(), "2", true, print_context);
        };
        device_info_register_segment(info, segment, const_cast<char*>("one"));
        device_info_register_segment(info, segment, const_cast<char*>("two"));
        std::vector<Property> properties;
        device_info_query(info, collect, '.', &properties);
        ASSERT_EQ(properties.size(), 4u);
        EXPECT_EQ(properties[0].key, "one.a");
        // Segment "one" passed last=true for this property, but filter clears it because "one" is
        // not the final segment.
        EXPECT_FALSE(properties[1].last);  // last of its segment only
        EXPECT_EQ(properties[3].key, "two.b");
        EXPECT_TRUE(properties[3].last);
    });
}

TEST(SlInfoFrame, LongTextsAreCut) {
    SlInfoIntercomFrame frame;
    // Filling with 0x55 makes any byte that sl_info_frame_fill leaves unwritten show up in the
    // checks.
    memset(&frame, 0x55, sizeof(frame));
    const std::string long_key(200, 'k');
    sl_info_frame_fill(&frame, long_key.c_str(), "v", true);
    // A 200-character key is cut to its first 128 characters and still terminated.
    EXPECT_EQ(std::string(frame.key), std::string(128, 'k'));
    EXPECT_EQ(std::string(frame.value), "v");
    // The byte after the terminator of "v" must be cleared, not left at 0x55.
    EXPECT_EQ(frame.value[2], 0);
    EXPECT_EQ(frame.is_last, 1);
}
