// BLE peripheral on the simulated NWP with the test central: notification throughput as a
// fraction of the air's ceiling (2M PHY, 251-octet data length, two connection intervals),
// firmware time from connection to "connected" (legacy and Secure Connections pairing), and
// the smallest free heap while a central streams.
// Usage: varo_ble_bench [stream_7_5ms|stream_30ms|connect_legacy|connect_sc]
#include <stdio.h>
#include <string.h>

#include <vector>

#include <chip/nwp/sim_nwp_ble.h>
#include <chip/sim_chip.h>
#include <services/ble/ble_worker.h>
#include <services/nvm/nvm.h>
#include <vemo/core/kernel.h>
#include <vemo/core/memmgr.h>
#include <vemo/core/record.h>

#include "bench_runner.h"
#include "support/ble_central.h"

namespace {

// Only its address is used, as the data of the "wifi" record created in start_worker.
int wifi_record_data;
// Firmware time of the first "connected" callback; 0 means none yet, which connect_time prints as
// -1.
uint64_t connected_ns = 0;

// Only the first connection counts: later callbacks leave connected_ns unchanged.
void on_connection(void*, bool connected, const uint8_t*) {
    if (connected && connected_ns == 0) connected_ns = sim_now_ns();
}

// Brings the BLE worker up as the firmware would: record and NVM first, then every service in
// service_config with one characteristic per descriptor, then the worker start and a 10 ms settle.
void start_worker() {
    vemo_record_create("wifi", &wifi_record_data);
    nvm_on_system_start();
    ble_worker_init(on_connection, nullptr);
    for (int s = 0; s < BleServiceIndexCount; ++s) {
        std::vector<BleCharacteristicObject*> chars;
        for (uint8_t i = 0; i < service_config[s].char_count; ++i)
            chars.push_back(ble_characteristic_alloc(&service_config[s].char_descriptors[i], nullptr));
        // The registration result is not read by the bench.
        BleServiceRegistration out{};
        ble_worker_register_service(&service_config[s], chars.data(), nullptr, &out);
    }
    ble_worker_start();
    vemo_delay_ms(10);
}

// Peer address for the test central: the first byte is 0x5A and the rest keep BleAddr's default.
simble::BleAddr address() {
    simble::BleAddr a;
    a.addr[0] = 0x5A;
    return a;
}
// The first byte is 1 and the other fifteen are zero.
const uint8_t kIrk[16] = {1};

// interval is in units of 1.25 ms, as the cases show: 6 gives 7.5 ms and 24 gives 30 ms.
void stream(uint16_t interval) {
    start_worker();
    BleTestCentral central(address(), kIrk);
    SimBleConnectRequest request;
    request.interval = interval;
    central.connect(request);
    central.pair({true, true});
    uint16_t mtu = 0;
    central.exchange_mtu(247, &mtu);
    central.subscribe(20, 1);  // Battery Level notifications
    vemo_delay_ms(3000);       // the connection set-up: 2M PHY, 251 octets, buffers
    const simble::AirParams air = sim_ble_air_params();
    constexpr int kCount = 400;
    // One notification fills the negotiated MTU less the 3-byte ATT header; with an MTU of 247
    // that is 244 bytes, which is 251 link-layer octets with the 7 bytes of headers.
    std::vector<uint8_t> value(ble_worker_mtu() - 3, 0x33);
    const uint64_t start = sim_now_ns();
    for (int i = 0; i < kCount; ++i) ble_worker_send(19, static_cast<uint16_t>(value.size()), value.data(), 1);
    central.wait_notifications(kCount, 60000);
    // The time runs until wait_notifications returns, so if fewer than kCount arrive, got is
    // smaller and the rate covers only those.
    const double seconds = (sim_now_ns() - start) / 1e9;
    const size_t got = central.notifications().size();
    // Link-layer payload of one notification: ATT 3 + L2CAP 4 + the value.
    const double ll_bytes = static_cast<double>(got) * (value.size() + 7);
    const double rate = ll_bytes / seconds;
    printf("interval %.1f ms, PHY %uM, payload %u: %zu notifications of %zu bytes in %.3f s, %.0f B/s of "
           "link-layer payload = %.1f%% of the ceiling %.0f B/s (value bytes %.0f B/s)\n",
           air.interval_us / 1000.0, air.phy_mbps, air.max_payload, got, value.size(), seconds, rate,
           100.0 * rate / simble::air_ceiling_bytes_per_s(air), simble::air_ceiling_bytes_per_s(air),
           got * value.size() / seconds);
    printf("minimum free heap %zu of %zu bytes\n", memmgr_get_minimum_free_heap(), memmgr_get_total_heap());
}

// Firmware time runs from just before connect to the first "connected" callback; the 500 ms wait
// gives pairing time to finish before the result is printed.
void connect_time(bool sc) {
    start_worker();
    BleTestCentral central(address(), kIrk);
    const uint64_t start = sim_now_ns();
    central.connect();
    central.pair({sc, true});
    vemo_delay_ms(500);
    printf("%s: connection to \"connected\" %.1f ms of firmware time\n", sc ? "Secure Connections" : "legacy",
           connected_ns == 0 ? -1.0 : (connected_ns - start) / 1e6);
}

void stream_7_5ms() { stream(6); }
void stream_30ms() { stream(24); }
void connect_legacy() { connect_time(false); }
void connect_sc() { connect_time(true); }

const BenchCase kCases[] = {
    {"stream_7_5ms", stream_7_5ms},
    {"stream_30ms", stream_30ms},
    {"connect_legacy", connect_legacy},
    {"connect_sc", connect_sc},
};

}  // namespace

int main(int argc, char** argv) { return bench_main(argc, argv, kCases, sizeof(kCases) / sizeof(kCases[0])); }
