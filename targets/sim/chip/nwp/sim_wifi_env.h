// The simulated Wi-Fi environment: access points around the station and a timeline of
// changes (an AP goes away, comes back, changes its passphrase or its signal). Read from a
// JSON file (varo-sim --wifi FILE) or the built-in default; docs/wifi.md shows the format.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

struct SimAccessPoint {
    std::string ssid;  // 1 to 32 bytes
    std::array<uint8_t, 6> bssid{};
    uint8_t channel = 1;      // 1 to 14
    int32_t rssi = -50;       // dBm, -100 to -1
    uint8_t security = 0;     // NWP security type 0 to 10
    std::string passphrase;   // empty for open networks
    bool present = true;
};

enum class SimWifiChange { Away, Back, Passphrase, Rssi };

struct SimWifiTimelineEntry {
    uint64_t at_ms = 0;
    size_t ap = 0;  // index into access_points
    SimWifiChange change = SimWifiChange::Away;
    std::string passphrase;
    int32_t rssi = 0;
};

struct SimWifiEnvironment {
    std::vector<SimAccessPoint> access_points;
    std::vector<SimWifiTimelineEntry> timeline;
};

// A few networks of different security, one of them open.
SimWifiEnvironment sim_wifi_default_environment();

// Parses JSON text; on failure returns false with *error naming the field and why.
bool sim_wifi_environment_parse(const std::string& text, SimWifiEnvironment* environment,
                                std::string* error);
// Reads and parses a file; *error starts with the file's name.
bool sim_wifi_environment_load(const std::string& path, SimWifiEnvironment* environment,
                               std::string* error);
