// Building the NWP's GATT table as the firmware does, for the BLE model's tests.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <wiseconnect/rsi_ble.h>

#include <vector>

// One attribute with a 16-bit UUID and its value in service `s`.
inline void add_attribute(rsi_ble_resp_add_serv_t& s, uint16_t handle, uint16_t uuid, uint8_t prop,
                          uint8_t config, const std::vector<uint8_t>& v) {
    rsi_ble_req_add_att_t a{};
    a.serv_handler = s.serv_handler;
    a.handle = handle;
    a.config_bitmap = config;
    a.att_uuid.size = 2;
    a.att_uuid.val.val16 = uuid;
    a.property = prop;
    a.data_len = static_cast<uint16_t>(v.size());
    if (!v.empty()) memcpy(a.data, v.data(), v.size());
    ASSERT_EQ(rsi_ble_add_attribute(&a), RSI_SUCCESS);
}
