// The six services in the NWP's GATT database as a central discovers them: the handles the
// fixed layout gives, the UUIDs as they travel, the configuration descriptors of the
// characteristics that notify or indicate, and the handle map the central's requests go
// through.
#include "ble_service_registry.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "support/ble_central.h"
#include "support/firmware_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian, the way a 16-bit UUID travels: 0x2A00 gives 00 2A.
Bytes uuid16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
// A 128-bit UUID given in text order, as it travels (least significant octet first).
Bytes uuid128(const char* text) {
    Bytes b;
    // Dashes are skipped and each pair of hex digits becomes one byte. Reversing puts the last
    // text octet first, so 0000FFE0-0000-1000-8000-00805F9B34FB begins FB 34.
    for (const char* p = text; *p != 0;) {
        if (*p == '-') {
            ++p;
            continue;
        }
        b.push_back(static_cast<uint8_t>(strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    return Bytes(b.rbegin(), b.rend());
}

struct ExpectedChar {
    uint16_t value;
    uint16_t cccd;
    uint8_t properties;
    Bytes uuid;
};
struct ExpectedService {
    uint16_t start, end;
    Bytes uuid;
    std::vector<ExpectedChar> chars;
};

}  // namespace

TEST(BleServiceRegistry, CentralFindsTheSixServicesAtTheirHandles) {
    // %c fills in the last digit of the fourth octet, as NUS does in the configuration.
    const char* nus = "6E40000%c-B5A3-F393-E0A9-E50E24DCCA9E";
    auto nus_uuid = [&](char c) {
        char text[40];
        snprintf(text, sizeof(text), nus, c);
        return uuid128(text);
    };
    // The expected ranges follow the registry layout: two handles per characteristic, plus one
    // when it has a descriptor. Battery at 17 has 18/19 with descriptor 20 and 21/22 with 23, so
    // it ends at 23. A cccd of 0 means no descriptor is expected.
    const std::vector<ExpectedService> expected = {
        {1, 5, uuid16(0x1800), {{3, 0, 0x02, uuid16(0x2A00)}, {5, 0, 0x02, uuid16(0x2A01)}}},
        {6, 9, uuid16(0x1801), {{8, 9, 0x20, uuid16(0x2A05)}}},
        {10, 16, uuid16(0x180A), {{12, 0, 0x02, uuid16(0x2A25)}, {14, 0, 0x02, uuid16(0x2A27)}, {16, 0, 0x02, uuid16(0x2A26)}}},
        {17, 23, uuid16(0x180F), {{19, 20, 0x12, uuid16(0x2A19)}, {22, 23, 0x12, uuid16(0x2BED)}}},
        {24, 31, nus_uuid('1'), {{26, 0, 0x08, nus_uuid('2')}, {28, 29, 0x22, nus_uuid('3')}, {31, 0, 0x0A, nus_uuid('4')}}},
        {32, 37, uuid128("0000FFE0-0000-1000-8000-00805F9B34FB"),
         {{34, 0, 0x0A, uuid128("0000FFE2-0000-1000-8000-00805F9B34FB")},
          {36, 37, 0x12, uuid128("0000FFE1-0000-1000-8000-00805F9B34FB")}}},
    };
    run_in_firmware([&] {
        static BleServiceRegistry registry;
        ble_service_registry_init(&registry);
        std::vector<std::vector<BleCharacteristicObject*>> chars(BleServiceIndexCount);
        for (int s = 0; s < BleServiceIndexCount; ++s) {
            const BleServiceDescriptor& d = service_config[s];
            for (uint8_t i = 0; i < d.char_count; ++i)
                chars[s].push_back(ble_characteristic_alloc(&d.char_descriptors[i], &chars[s]));
            BleServiceRegistration out{};
            ASSERT_TRUE(ble_service_registry_add_service_entry(&registry, &d, chars[s].data(), &chars[s], &out));
            // Start handles follow on from each other: each service begins right after the last
            // handle of the one before.
            EXPECT_EQ(out.handle, expected[s].start);
        }
        // Advertising, with a single Flags field, is started before the central connects.
        Bytes adv = {0x02, 0x01, 0x06};
        ASSERT_EQ(rsi_ble_set_advertise_data(adv.data(), 3), RSI_SUCCESS);
        rsi_ble_req_adv_t p{1, 0x80, 0, 0, {}, 0x100, 0x200, 0, 7};
        ASSERT_EQ(rsi_ble_start_advertising_with_values(&p), RSI_SUCCESS);

        simble::BleAddr me;
        me.addr[0] = 1;
        const uint8_t irk[16] = {1};
        BleTestCentral central(me, irk);
        ASSERT_TRUE(central.connect());
        std::vector<BleTestCentral::Service> services;
        ASSERT_EQ(central.discover_services(&services), 0);
        ASSERT_EQ(services.size(), expected.size());
        for (size_t s = 0; s < expected.size(); ++s) {
            SCOPED_TRACE(service_config[s].name);
            EXPECT_EQ(services[s].start, expected[s].start);
            EXPECT_EQ(services[s].end, expected[s].end);
            EXPECT_EQ(services[s].uuid, expected[s].uuid);
            std::vector<BleTestCentral::Characteristic> found;
            ASSERT_EQ(central.discover_characteristics(services[s], &found), 0);
            ASSERT_EQ(found.size(), expected[s].chars.size());
            for (size_t c = 0; c < found.size(); ++c) {
                SCOPED_TRACE(service_config[s].char_descriptors[c].name);
                EXPECT_EQ(found[c].value, expected[s].chars[c].value);
                EXPECT_EQ(found[c].cccd, expected[s].chars[c].cccd);
                EXPECT_EQ(found[c].properties, expected[s].chars[c].properties);
                EXPECT_EQ(found[c].uuid, expected[s].chars[c].uuid);
                // The map leads from each handle back to its characteristic.
                const BleServiceRegistryEntry* e = ble_service_registry_find(&registry, found[c].value);
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->service, &chars[s]);
                EXPECT_EQ(e->char_index, c);
                // The descriptor handle must lead to the same characteristic as its value handle.
                if (found[c].cccd != 0) {
                    const BleServiceRegistryEntry* cccd = ble_service_registry_find(&registry, found[c].cccd);
                    ASSERT_NE(cccd, nullptr);
                    EXPECT_EQ(cccd->char_index, c);
                }
            }
        }
        // Handle 1 holds the Generic Access service declaration.
        EXPECT_EQ(ble_service_registry_find(&registry, 1), nullptr);  // declarations are not mapped
    });
}
