// The bond record: its stored layout, which bonds are worth keeping (never one without the
// central's identity), and what a start makes of the stored record.
#include "ble_security.h"

#include <gtest/gtest.h>

#include <services/nvm/nvm.h>
#include <string.h>
#include <vemo/core/record.h>

#include <vector>

#include "support/firmware_test.h"

namespace {

// Its address is the data of the "wifi" record that start_nvm creates; the tests never read its
// value.
int wifi_record_data;

// Creates the "wifi" record before nvm_on_system_start runs and opens RECORD_NVM only after that
// start. It returns the store that the tests check with nvm_exists and write to with nvm_write.
Nvm* start_nvm() {
    vemo_record_create("wifi", &wifi_record_data);
    nvm_on_system_start();
    return static_cast<Nvm*>(vemo_record_open(RECORD_NVM));
}

// A complete bond: LTK, the central's public identity and its IRK.
BleSecurityData bond() {
    // Zero-initialized, so any field not set below stays 0. One of these is Identity_addr_type,
    // and the record test expects that 0 as the identity type at offset 74.
    BleSecurityData d{};
    d.version = 1;
    // Each key gets its own run of bytes: the LTK from 0xA0, the central's IRK from 0xB0 and the
    // local IRK from 0xC0. A byte found in the record therefore shows which key it came from.
    for (int i = 0; i < 16; ++i) {
        d.ltk.localltk[i] = static_cast<uint8_t>(0xA0 + i);
        d.irk.remote_irk[i] = static_cast<uint8_t>(0xB0 + i);
        d.irk.local_irk[i] = static_cast<uint8_t>(0xC0 + i);
    }
    const uint8_t identity[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    memcpy(d.irk.Identity_addr, identity, 6);
    d.ltk.localediv = 0x1234;
    d.irk.remote_ediv = 0xBEEF;
    d.ltk.sc_enable = 1;
    d.ltk.enabled = 1;
    // The two address types differ (0x07 and 0x09), so the bytes at offsets 81 and 116 cannot be
    // mistaken for each other.
    d.irk.dev_addr_type = 0x07;
    d.ltk.dev_addr_type = 0x09;
    return d;
}

}  // namespace

TEST(BleSecurity, RecordFieldsAtTheirStoredOffsets) {
    BleSecurityData d = bond();
    uint8_t record[BLE_SECURITY_RECORD_SIZE];
    // 0xEE marks any byte that encode leaves alone. The zero padding expected at offsets 1 and 117
    // shows that encode writes the padding itself.
    memset(record, 0xEE, sizeof(record));
    ble_security_encode(&d, record);
    struct Field {
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    // Only the first bytes of each key are checked, which is enough to place it. 0xBEEF appears as
    // EF BE and 0x1234 as 34 12.
    const Field fields[] = {
        {0, {1, 0}},                                // version, padding
        {8, {0xC0, 0xC1}},                          // local IRK
        {24, {0xB0, 0xB1}},                         // the central's IRK
        {40, {0xEF, 0xBE}},                         // its EDIV, little-endian
        {74, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},  // identity type and address
        {81, {0x07}},
        {88, {1, 1, 0x34, 0x12}},                   // enabled, Secure Connections, EDIV
        {100, {0xA0, 0xA1}},                        // LTK
        {116, {0x09, 0}},                           // address type, padding
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(std::vector<uint8_t>(record + f.offset, record + f.offset + f.bytes.size()), f.bytes);
    }
    // Decoding and encoding again must give the same bytes, so no field is lost or moved on the
    // way through BleSecurityData.
    BleSecurityData back{};
    ble_security_decode(record, &back);
    uint8_t again[BLE_SECURITY_RECORD_SIZE];
    ble_security_encode(&back, again);
    EXPECT_EQ(memcmp(record, again, sizeof(record)), 0);
}

TEST(BleSecurity, OnlyABondWithTheCentralsIdentityIsComplete) {
    struct Case {
        const char* what;
        void (*change)(BleSecurityData&);
        bool complete;
    };
    const Case cases[] = {
        {"complete", [](BleSecurityData&) {}, true},
        {"no key", [](BleSecurityData& d) { memset(d.ltk.localltk, 0, 16); }, false},
        {"no identity (keys never distributed)", [](BleSecurityData& d) { memset(d.irk.Identity_addr, 0, 6); }, false},
        {"random identity that is private", [](BleSecurityData& d) { d.irk.Identity_addr_type = 1; }, false},
        {"static random identity",
         [](BleSecurityData& d) {
             // The address is little-endian, so byte 5 holds the top two bits. 0x66 starts with
             // bits 01, a resolvable private address. 0xC6 starts with 11, a static random one,
             // which is accepted as an identity.
             d.irk.Identity_addr_type = 1;
             d.irk.Identity_addr[5] = 0xC6;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BleSecurityData d = bond();
        c.change(d);
        EXPECT_EQ(ble_security_bond_complete(&d), c.complete);
    }
}

TEST(BleSecurity, IncompleteBondIsNeverStoredNorLoaded) {
    run_in_firmware([] {
        Nvm* nvm = start_nvm();
        BleSecurityData d = bond();
        memset(d.irk.Identity_addr, 0, 6);  // key distribution failed
        // The bond without an identity is refused, and nothing is written under
        // NvmKeyBlePairingData.
        EXPECT_FALSE(ble_security_save_data(&d));
        EXPECT_FALSE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
        // One stored by someone else is ignored at start.
        uint8_t record[BLE_SECURITY_RECORD_SIZE];
        // The same incomplete bond, written straight to the store, must still be rejected when
        // ble_security_init reads it back.
        ble_security_encode(&d, record);
        ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, record, sizeof(record)));
        BleSecurityData* loaded = ble_security_alloc();
        EXPECT_FALSE(ble_security_init(loaded));
        EXPECT_FALSE(ble_security_pairing_present(loaded));
        ble_security_free(loaded);
    });
}

TEST(BleSecurity, BondSurvivesInTheStoreAndForgetRemovesIt) {
    run_in_firmware([] {
        Nvm* nvm = start_nvm();
        BleSecurityData d = bond();
        ASSERT_TRUE(ble_security_save_data(&d));
        BleSecurityData* loaded = ble_security_alloc();
        EXPECT_TRUE(ble_security_init(loaded));
        EXPECT_EQ(memcmp(loaded->ltk.localltk, d.ltk.localltk, 16), 0);
        EXPECT_EQ(memcmp(loaded->irk.Identity_addr, d.irk.Identity_addr, 6), 0);
        // Deleting clears both what ble_security_pairing_present sees in memory and the stored
        // key.
        EXPECT_TRUE(ble_security_delete_data(loaded));
        EXPECT_FALSE(ble_security_pairing_present(loaded));
        EXPECT_FALSE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
        // A record of the wrong size is no bond.
        uint8_t short_record[BLE_SECURITY_RECORD_SIZE - 1] = {1};
        // Its first byte is version 1, so only its length, one byte under
        // BLE_SECURITY_RECORD_SIZE, sets it apart from a valid record.
        ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, short_record, sizeof(short_record)));
        EXPECT_FALSE(ble_security_init(loaded));
        ble_security_free(loaded);
    });
}
