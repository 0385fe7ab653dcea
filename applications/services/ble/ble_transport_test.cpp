// The transport against the simulated NWP and the test central: nothing for a central that
// did not subscribe, notifications in order through the NWP's buffer-full pauses,
// indications each completed by its own confirmation, and the central's writes answered
// only once the host acknowledged them, refused ones at once.
#include "ble_transport.h"

#include <gtest/gtest.h>

#include <string.h>
#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>
#include <wiseconnect/rsi_ble.h>

#include <vector>

#include "ble_service_registry.h"
#include "support/ble_central.h"
#include "support/firmware_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Handles of the six services' layout.
constexpr uint16_t kBatteryLevel = 19, kBatteryLevelCccd = 20;
constexpr uint16_t kUartRx = 26, kUartTx = 28, kUartTxCccd = 29;

BleTransmitter* transmitter = nullptr;
BleReceiverContext* receiver = nullptr;
BleServiceRegistry registry;
uint8_t peer[6];
uint8_t cccd[64];  // by value handle: what the central subscribed to
bool refuse_values = false;
uint16_t pending_before = 0, pending_after_stray = 0;
bool stray_taken = true;

BleWriteTarget write_target(void*, uint8_t, uint16_t handle, const void* data, size_t size) {
    for (uint16_t h : {kBatteryLevelCccd, kUartTxCccd})
        if (handle == h) {
            cccd[h - 1] = size > 0 ? static_cast<const uint8_t*>(data)[0] : 0;
            return BleWriteTargetCccd;
        }
    return refuse_values ? BleWriteTargetRefused : BleWriteTargetValue;
}

void on_connect(rsi_ble_event_enhance_conn_status_t* e) {
    memcpy(peer, e->dev_addr, 6);
    receiver = ble_receiver_alloc(peer);
}
void on_write(uint16_t, rsi_ble_event_write_t* e) {
    const uint16_t handle = static_cast<uint16_t>(e->handle[0] | e->handle[1] << 8);
    const size_t length = static_cast<size_t>(e->length[0] | e->length[1] << 8);
    ble_receiver_process_write_request(receiver, write_target, nullptr, 0, handle, length, e->att_value);
}
void on_confirm(uint16_t, rsi_ble_set_att_resp_t* e) { ble_transmitter_indication_done(transmitter, e->handle); }
void on_more(rsi_ble_event_le_dev_buf_ind_t*) { ble_transmitter_need_more_data(transmitter); }

VemoEventLoop* loop = nullptr;
int32_t worker(void*) {
    loop = vemo_event_loop_alloc();
    ble_transmitter_subscribe(transmitter, loop, nullptr);
    vemo_event_loop_run(loop);
    return 0;
}

// The six services in the NWP, a worker draining notifications, a connected central.
void setup(BleTestCentral& central) {
    transmitter = ble_transmitter_alloc();
    vemo_thread_start(vemo_thread_alloc_ex("BleWorker", 3072, worker, nullptr));
    rsi_ble_gap_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, on_connect, nullptr, nullptr, nullptr);
    rsi_ble_gap_extended_register_callbacks(nullptr, on_more);
    rsi_ble_gatt_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, on_write, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, on_confirm, nullptr);
    ble_service_registry_init(&registry);
    static std::vector<std::vector<BleCharacteristicObject*>> chars(BleServiceIndexCount);
    for (int s = 0; s < BleServiceIndexCount; ++s) {
        for (uint8_t i = 0; i < service_config[s].char_count; ++i)
            chars[s].push_back(ble_characteristic_alloc(&service_config[s].char_descriptors[i], nullptr));
        BleServiceRegistration out{};
        ASSERT_TRUE(ble_service_registry_add_service_entry(&registry, &service_config[s], chars[s].data(), nullptr, &out));
    }
    rsi_ble_req_adv_t p{1, 0x80, 0, 0, {}, 0x100, 0x200, 0, 7};
    ASSERT_EQ(rsi_ble_start_advertising_with_values(&p), RSI_SUCCESS);
    ASSERT_TRUE(central.connect());
    vemo_delay_ms(50);
}

simble::BleAddr central_address() {
    simble::BleAddr a;
    a.addr[0] = 0x42;
    return a;
}
const uint8_t kIrk[16] = {3};

}  // namespace

TEST(BleTransport, NotificationsOnlyWhenSubscribedInOrderThroughFullBuffers) {
    run_in_firmware([] {
        BleTestCentral central(central_address(), kIrk);
        setup(central);
        ble_transmitter_enable_notifications(transmitter);
        const uint8_t value[20] = {1};
        // Not subscribed: nothing goes out, whatever the characteristic allows.
        EXPECT_FALSE(ble_transmitter_send_chunk(transmitter, peer, kBatteryLevel, 20, value, cccd[kBatteryLevel]));
        ASSERT_EQ(central.subscribe(kBatteryLevelCccd, 1), 0);  // answered at once
        EXPECT_EQ(cccd[kBatteryLevel], 1);
        // One NWP buffer: the worker meets "buffers full" and waits for the announcement.
        ASSERT_EQ(rsi_ble_set_wo_resp_notify_buf_info(peer, 1, 1), RSI_SUCCESS);
        for (uint8_t i = 0; i < 30; ++i) {
            uint8_t chunk[20];
            memset(chunk, i, sizeof(chunk));
            ASSERT_TRUE(ble_transmitter_send_chunk(transmitter, peer, kBatteryLevel, 20, chunk, cccd[kBatteryLevel]));
        }
        ASSERT_TRUE(central.wait_notifications(30));
        for (uint8_t i = 0; i < 30; ++i) {
            EXPECT_EQ(central.notifications()[i].handle, kBatteryLevel);
            EXPECT_EQ(central.notifications()[i].value, Bytes(20, i));
        }
        // After a disconnection's reset nothing is queued and notifications wait for the next set-up.
        ble_transmitter_reset(transmitter);
        EXPECT_FALSE(ble_transmitter_send_chunk(transmitter, peer, kBatteryLevel, 20, value, 1));
    });
}

TEST(BleTransport, EachIndicationNeedsItsOwnConfirmation) {
    run_in_firmware([] {
        BleTestCentral central(central_address(), kIrk);
        setup(central);
        ASSERT_EQ(central.subscribe(kUartTxCccd, 2), 0);
        const uint8_t value[5] = {'h', 'e', 'l', 'l', 'o'};
        EXPECT_TRUE(ble_transmitter_send_chunk(transmitter, peer, kUartTx, 5, value, cccd[kUartTx]));
        EXPECT_TRUE(ble_transmitter_send_chunk(transmitter, peer, kUartTx, 5, value, cccd[kUartTx]));
        // A central that stops confirming: the indication fails after its wait...
        central.set_confirm_indications(false);
        EXPECT_FALSE(ble_transmitter_send_chunk(transmitter, peer, kUartTx, 5, value, cccd[kUartTx]));
        // ...and while it is unconfirmed the NWP takes no other.
        EXPECT_FALSE(ble_transmitter_send_chunk(transmitter, peer, kUartTx, 5, value, cccd[kUartTx]));
        // Its late confirmation completes that old one, not a new one.
        central.raw_send({0x1E});
        vemo_delay_ms(100);
        EXPECT_FALSE(ble_transmitter_send_chunk(transmitter, peer, kUartTx, 5, value, cccd[kUartTx]));
        central.raw_send({0x1E});
        vemo_delay_ms(100);
        central.set_confirm_indications(true);
        EXPECT_TRUE(ble_transmitter_send_chunk(transmitter, peer, kUartTx, 5, value, cccd[kUartTx]));
        EXPECT_EQ(central.notifications().size(), 5u);
        // A confirmation of nothing is ignored.
        ble_transmitter_indication_done(transmitter, kUartTx);
        central.set_confirm_indications(false);
        EXPECT_FALSE(ble_transmitter_send_chunk(transmitter, peer, kUartTx, 5, value, cccd[kUartTx]));
    });
}

TEST(BleTransport, WritesAnsweredAfterTheHostOrRefusedAtOnce) {
    run_in_firmware([] {
        BleTestCentral central(central_address(), kIrk);
        setup(central);
        // The host acknowledges two seconds later; an acknowledgement of another handle does nothing.
        static VemoThread* host = vemo_thread_alloc_ex(
            "Host", 2048,
            [](void*) -> int32_t {
                vemo_delay_ms(1000);
                pending_before = receiver->rx_pending_handle;  // the central still waits
                stray_taken = ble_receiver_transfer_confirm(receiver, kUartTx, 0);
                vemo_delay_ms(1000);
                pending_after_stray = receiver->rx_pending_handle;
                ble_receiver_transfer_confirm(receiver, kUartRx, 0);
                return 0;
            },
            nullptr);
        vemo_thread_start(host);
        EXPECT_EQ(central.write(kUartRx, {'h', 'i'}), 0);
        vemo_thread_join(host);
        EXPECT_EQ(pending_before, kUartRx);
        EXPECT_FALSE(stray_taken);
        EXPECT_EQ(pending_after_stray, kUartRx);
        EXPECT_EQ(receiver->rx_pending_handle, 0);
        // A value the service refuses is answered with an error, and the next write goes through.
        refuse_values = true;
        EXPECT_EQ(central.write(kUartRx, {'x'}), 0x0E);
        refuse_values = false;
        ASSERT_EQ(central.subscribe(kUartTxCccd, 2), 0);
    });
}
