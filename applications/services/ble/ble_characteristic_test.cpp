// A characteristic's exchange with the host: the states a value goes through in either
// direction with the shared counter, what the host may send in each state, the capacity
// fixed by the first value, and a refused host value that is still acknowledged.
#include "ble_characteristic.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "support/firmware_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

const BleCharacteristicDescriptor kUartRx = {0, {0x6E40}, 16, 0x08, 237, 0, "Uart Rx"};
const BleCharacteristicDescriptor kName = {3, {0x2A00}, 2, 0x02, 0, 0, "Device Name"};

Bytes entry(uint16_t index, uint8_t type, uint32_t seq, const Bytes& value) {
    Bytes e = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(value.size()),
               static_cast<uint8_t>(value.size() >> 8), type};
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(seq >> (8 * i)));
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

Bytes encode(BleCharacteristicObject* c) {
    uint8_t out[300];
    size_t n = ble_characteristic_encode(c, out, sizeof(out));
    return Bytes(out, out + n);
}

bool decode(BleCharacteristicObject* c, const Bytes& e) { return ble_characteristic_decode(c, e.data(), e.size()); }

int updates = 0, tx_done = 0;

}  // namespace

TEST(BleCharacteristic, ValuesGoRoundWithOneSharedCounter) {
    run_in_firmware([] {
        BleCharacteristicObject* c = ble_characteristic_alloc(&kName, nullptr);
        ble_characteristic_register_update_callback(c, [](size_t, void*, void*) { ++updates; }, nullptr);
        ble_characteristic_register_tx_done_callback(c, [](void*) { ++tx_done; }, nullptr);
        // Init is acknowledged with counter 0.
        EXPECT_EQ(encode(c), entry(3, BLE_FRAME_TYPE_RESPONSE, 0, {}));
        // The host sets a value: stored, offered, acknowledged with counter 1.
        ASSERT_TRUE(decode(c, entry(3, BLE_FRAME_TYPE_REQUEST, 1, {'A', 'B', 'C'})));
        EXPECT_EQ(c->state, BleCharacteristicStateModifiedRemote);
        EXPECT_EQ(updates, 1);
        EXPECT_EQ(encode(c), entry(3, BLE_FRAME_TYPE_RESPONSE, 1, {}));
        // The central writes: sent with counter 2, acknowledged by the host.
        ASSERT_TRUE(ble_characteristic_set_data(c, "XY", 2));
        EXPECT_EQ(encode(c), entry(3, BLE_FRAME_TYPE_REQUEST, 2, {'X', 'Y'}));
        EXPECT_EQ(c->state, BleCharacteristicStateWaitResponse);
        EXPECT_EQ(encode(c), Bytes());  // nothing more to say while waiting
        ASSERT_TRUE(decode(c, entry(3, BLE_FRAME_TYPE_RESPONSE, 2, {})));
        EXPECT_EQ(tx_done, 1);
        EXPECT_EQ(c->state, BleCharacteristicStateIdle);
        EXPECT_EQ(c->sequence_num, 3u);
        ble_characteristic_free(c);
    });
}

TEST(BleCharacteristic, HostEntriesTheStateDoesNotTakeAreProtocolErrors) {
    struct Case {
        const char* what;
        BleCharacteristicState state;
        Bytes entry;
    };
    const Case cases[] = {
        {"value while the central's is with the host", BleCharacteristicStateWaitResponse,
         entry(0, BLE_FRAME_TYPE_REQUEST, 0, {1})},
        {"value while the central's is not sent yet", BleCharacteristicStateModifiedLocal,
         entry(0, BLE_FRAME_TYPE_REQUEST, 0, {1})},
        {"acknowledgement of nothing", BleCharacteristicStateIdle, entry(0, BLE_FRAME_TYPE_RESPONSE, 0, {})},
        {"empty value", BleCharacteristicStateIdle, entry(0, BLE_FRAME_TYPE_REQUEST, 0, {})},
        {"unknown frame type", BleCharacteristicStateIdle, entry(0, 7, 0, {1})},
        {"value shorter than declared", BleCharacteristicStateIdle,
         Bytes({0, 0, 5, 0, BLE_FRAME_TYPE_REQUEST, 0, 0, 0, 0, 1, 2})},
        {"header cut", BleCharacteristicStateIdle, Bytes({0, 0, 0, 0, BLE_FRAME_TYPE_REQUEST})},
    };
    run_in_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            BleCharacteristicObject* ch = ble_characteristic_alloc(&kUartRx, nullptr);
            if (c.state == BleCharacteristicStateModifiedLocal || c.state == BleCharacteristicStateWaitResponse) {
                ASSERT_TRUE(ble_characteristic_set_data(ch, "z", 1));
                if (c.state == BleCharacteristicStateWaitResponse) encode(ch);
            } else {
                encode(ch);  // Init acknowledged: Idle
            }
            ASSERT_EQ(ch->state, c.state);
            const Bytes before(ch->data, ch->data + ch->data_size);
            EXPECT_FALSE(decode(ch, c.entry));
            EXPECT_EQ(ch->state, c.state);
            EXPECT_EQ(Bytes(ch->data, ch->data + ch->data_size), before);
            ble_characteristic_free(ch);
        }
    });
}

TEST(BleCharacteristic, FirstValueFixesTheCapacityAndARefusedHostValueIsStillAcknowledged) {
    run_in_firmware([] {
        BleCharacteristicObject* c = ble_characteristic_alloc(&kName, nullptr);
        encode(c);
        ASSERT_TRUE(decode(c, entry(3, BLE_FRAME_TYPE_REQUEST, 1, {'A', 'B', 'C', 'D'})));
        encode(c);
        // Longer than the first value: not stored, but the host's exchange is answered.
        ASSERT_TRUE(decode(c, entry(3, BLE_FRAME_TYPE_REQUEST, 2, {'1', '2', '3', '4', '5'})));
        EXPECT_TRUE(ble_characteristic_is_modified(c));
        EXPECT_EQ(encode(c), entry(3, BLE_FRAME_TYPE_RESPONSE, 2, {}));
        EXPECT_EQ(Bytes(c->data, c->data + c->data_size), Bytes({'A', 'B', 'C', 'D'}));
        // The token is free: a shorter value is taken at once.
        ASSERT_TRUE(decode(c, entry(3, BLE_FRAME_TYPE_REQUEST, 3, {'o', 'k'})));
        EXPECT_EQ(encode(c), entry(3, BLE_FRAME_TYPE_RESPONSE, 3, {}));
        EXPECT_EQ(Bytes(c->data, c->data + c->data_size), Bytes({'o', 'k'}));
        ble_characteristic_free(c);
    });
}
