// The capture taps: the wire's bytes through the link's framer into the link capture, the
// air's frames into the air file. A file that fails is reported once and left; the
// simulation goes on.
#include "sim_capture.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <capture/link_capture.h>
#include <chip/nwp/sim_nwp_ble.h>
#include <chip/nwp/sim_nwp_wifi.h>
#include <chip/sim_chip.h>
#include <chip/sim_log.h>
#include <chip/sim_wire.h>

#include <memory>

namespace {

// Firmware time when the simulation runs in virtual time, otherwise wall-clock nanoseconds since
// the epoch: tv_sec 2 and tv_nsec 5 give 2000000005.
uint64_t capture_time_ns() {
    if (sim_cpu_time_mode() == SimTimeVirtual) return sim_now_ns();
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// One note on standard error per failed file, such as "varo-sim: --capture <error>; capture
// stopped"; callers latch a failed flag so it is never repeated.
void report(const char* option, const std::string& error) {
    sim_log_note(stderr, std::string("varo-sim: ") + option + " " + error + "; capture stopped");
}

// Wire tap: bytes in each direction go to the framer, which calls on_frame once per whole frame
// with its direction.
class LinkTap : public SimWireTap {
   public:
    explicit LinkTap(const std::string& revision)
        : framer_(revision, [this](const uint8_t* frame, bool from_host) { on_frame(frame, from_host); }) {}
    // Public so that sim_capture_start can open it and read its error.
    LinkCapture capture;

    void on_to_far_end(const uint8_t* data, size_t size) override { framer_.from_coprocessor(data, size); }
    void on_to_coprocessor(const uint8_t* data, size_t size) override { framer_.from_host(data, size); }

   private:
    void on_frame(const uint8_t* frame, bool from_host) {
        // After the first failed write, frames are dropped without a further report.
        if (failed_) return;
        if (!capture.frame(frame, from_host, capture_time_ns())) {
            failed_ = true;
            report("--capture", capture.error());
        }
    }
    // Declared after capture, so capture is built before the framer whose callback writes into it,
    // and destroyed after it.
    LinkStreamFramer framer_;
    bool failed_ = false;
};

// One writer carrying two interfaces: the Wi-Fi one is added at start, the BLE one only when the
// first BLE packet arrives.
struct AirCapture {
    PcapngWriter writer;
    uint32_t wifi = 0;
    bool ble_described = false;
    uint32_t ble = 0;
    bool failed = false;

    // Stamps each packet with capture_time_ns(); the first failure sets failed, and every later
    // packet is skipped.
    void write(uint32_t interface, const uint8_t* data, size_t size, PcapngDirection direction) {
        if (failed) return;
        PcapngPacket packet;
        packet.interface = interface;
        packet.time_ns = capture_time_ns();
        packet.data = data;
        packet.size = size;
        packet.direction = direction;
        if (!writer.write_packet(packet)) {
            failed = true;
            report("--capture-air", writer.error());
        }
    }
};

// Owned here and set only while a capture runs; sim_capture_stop resets both.
std::unique_ptr<LinkTap> link_tap;
std::unique_ptr<AirCapture> air;

// The station is the coprocessor: its frames leave it, the AP's come in.
void on_wifi_air(const uint8_t* data, size_t size, bool from_station, void*) {
    air->write(air->wifi, data, size, from_station ? PcapngDirection::Outbound : PcapngDirection::Inbound);
}

// A connection's packet as the air carries it: access address, data-channel header (LLID;
// the model keeps no sequence bits), payload, and a CRC the pseudo-header says is not checked.
void on_ble_air(simble::AirSide, const simble::LlFragment& fragment, uint32_t) {
    // Fixed for every packet and written least significant byte first, so packet[0] holds its low
    // byte.
    constexpr uint32_t kAccessAddress = 0x50654C5A;
    // 4 bytes of access address, 2 of header, up to 255 of payload and 3 of CRC; zero-filled, so
    // the CRC bytes stay zero.
    uint8_t packet[4 + 2 + 255 + 3] = {};
    // A length must fit the header's one length byte, so a longer payload is not captured.
    if (fragment.payload.size() > 255) return;
    for (int i = 0; i < 4; ++i) packet[i] = static_cast<uint8_t>(kAccessAddress >> (8 * i));
    packet[4] = static_cast<uint8_t>(fragment.llid & 0x03);
    packet[5] = static_cast<uint8_t>(fragment.payload.size());
    memcpy(packet + 6, fragment.payload.data(), fragment.payload.size());
    // A 27-byte payload gives 6 + 27 + 3 = 36 bytes, on RF channel 0 at -40 dBm.
    sim_capture_ble_air(packet, 6 + fragment.payload.size() + 3, 0, -40);
}

const char kApplication[] = "varo-sim";

}  // namespace

bool sim_capture_start(const SimCaptureSettings& settings, std::string* error) {
    // Ends any earlier capture, so a second start replaces the first.
    sim_capture_stop();
    if (!settings.link_path.empty()) {
        link_tap = std::make_unique<LinkTap>(settings.revision);
        if (!link_tap->capture.open(settings.link_path, kApplication, settings.keep_secrets)) {
            *error = "--capture " + link_tap->capture.error();
            link_tap.reset();
            return false;
        }
        // The tap is installed only after the file opened, so a failure leaves the wire untouched.
        sim_wire_set_tap(link_tap.get());
    }
    if (!settings.air_path.empty()) {
        air = std::make_unique<AirCapture>();
        PcapngInterface wifi;
        wifi.link_type = kPcapngLinkTypeEthernet;
        wifi.name = "wifi";
        wifi.description = "simulated Wi-Fi air: the station's frames out, the access point's in";
        if (!air->writer.open(settings.air_path, kApplication) || !air->writer.add_interface(wifi, &air->wifi)) {
            *error = "--capture-air " + air->writer.error();
            air.reset();
            // Also drops a link capture already started, so false leaves nothing running.
            sim_capture_stop();
            return false;
        }
        sim_wifi_set_air_tap(on_wifi_air, nullptr);
        sim_ble_set_frame_observer(on_ble_air);
    }
    return true;
}

void sim_capture_stop() {
    // Callbacks are detached before the objects they reach are destroyed.
    sim_wire_set_tap(nullptr);
    sim_wifi_set_air_tap(nullptr, nullptr);
    sim_ble_set_frame_observer(nullptr);
    link_tap.reset();
    air.reset();
}

void sim_capture_ble_air(const uint8_t* packet, size_t size, uint8_t rf_channel, int8_t rssi) {
    if (!air || air->failed) return;
    // Adding the interface can fail; like a failed write, that stops the air file for good.
    if (!air->ble_described) {
        PcapngInterface ble;
        ble.link_type = kPcapngLinkTypeBluetoothLeLlWithPhdr;
        ble.name = "ble";
        ble.description = "simulated BLE air";
        if (!air->writer.add_interface(ble, &air->ble)) {
            air->failed = true;
            report("--capture-air", air->writer.error());
            return;
        }
        air->ble_described = true;
    }
    // The pseudo-header: RF channel, signal power, noise power, access address offenses,
    // reference access address, flags (0x0001 dewhitened, 0x0002 signal power valid),
    // little-endian.
    uint8_t frame[10 + 300];
    // Ten header bytes plus at most 300 of packet; on_ble_air's largest, 264, fits.
    if (size > sizeof(frame) - 10) return;
    // Flags 0x0003 stored little-endian mean dewhitened with a valid signal power; an rssi of -40
    // is stored as the byte 0xD8.
    const uint8_t header[10] = {rf_channel, static_cast<uint8_t>(rssi), 0, 0, 0, 0, 0, 0, 0x03, 0x00};
    memcpy(frame, header, sizeof(header));
    memcpy(frame + sizeof(header), packet, size);
    air->write(air->ble, frame, sizeof(header) + size, PcapngDirection::Unknown);
}
