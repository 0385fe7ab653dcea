// Captures of the simulated chip as pcapng (docs/capture.md): the Intercom link's frames where
// the host's bytes cross the wire, both directions, and the simulated air (Wi-Fi frames as
// Ethernet, the BLE air's connection packets as link-layer packets). Time stamps are
// firmware time in virtual time and the wall clock in realtime. Everything but start and
// stop runs on the simulated timeline.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct SimCaptureSettings {
    std::string link_path;      // --capture FILE (empty: none)
    std::string air_path;       // --capture-air FILE (empty: none)
    bool keep_secrets = false;  // --capture-secrets
    std::string revision;       // the link's handshake string (this build's)
};

// Opens the files and starts watching; false with *error when a file cannot be written.
// Call before power-on, so that the link is followed from its handshake.
bool sim_capture_start(const SimCaptureSettings& settings, std::string* error);
// Stops watching and closes the files (what was captured is already on them).
void sim_capture_stop();

// The BLE air's entry: one link-layer packet (access address to CRC) as it ends on the air,
// on RF channel 0-39, received with `rssi` dBm. Written with the pseudo-header of the link
// type that Wireshark decodes as BLE link layer, ATT and SMP.
void sim_capture_ble_air(const uint8_t* packet, size_t size, uint8_t rf_channel, int8_t rssi);
