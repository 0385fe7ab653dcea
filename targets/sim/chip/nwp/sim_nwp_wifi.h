// The simulated NWP's Wi-Fi station: the SDK's station, scan and frame operations on a
// simulated air (sim_wifi_env.h), and the access point's wired side (its distribution
// system), to which a test network or a TAP device is attached. Timings: docs/wifi.md.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

#include "sim_wifi_env.h"

// Before boot: the environment the NWP sees (the default one when never set).
void sim_wifi_set_environment(const SimWifiEnvironment& environment);

// The wired side of the access point. on_frame runs in simulated hardware (an event), with
// every frame the AP forwards from its associated station.
class SimWifiDistribution {
   public:
    virtual ~SimWifiDistribution() = default;
    virtual void on_frame(const uint8_t* data, size_t size) = 0;
};
void sim_wifi_set_distribution(SimWifiDistribution* distribution);
// A frame from the wired side into the AP, which sends it to its station when it is
// associated and the frame is for it (its MAC, or group addressed). Simulated hardware only
// (an event, or sim_post_external from another host thread).
void sim_wifi_distribution_send(const uint8_t* data, size_t size);

// Watches the air (captures): every frame as it ends on the air, the station's own
// (from_station) and the AP's to the station. Runs as simulated hardware events; null: none.
using SimWifiAirTap = void (*)(const uint8_t* data, size_t size, bool from_station, void* context);
void sim_wifi_set_air_tap(SimWifiAirTap tap, void* context);

// The station MAC address (fixed per seed).
std::array<uint8_t, 6> sim_wifi_station_mac();
// The station's association: true with the AP's BSSID when associated.
bool sim_wifi_associated(std::array<uint8_t, 6>* bssid);
// Frames the NWP dropped because its receive buffers were full.
uint64_t sim_wifi_rx_overflow_count();
// Association attempts of sl_wifi_connect so far.
uint64_t sim_wifi_connect_attempts();
