// The whole firmware for system-level fuzz targets: booted once per process with the
// in-process host peer on the wire and the link up; each input then arrives as frames
// through the wire and runs for a bounded amount of firmware time. Every link error is
// final for the run, so the targets only send frames the link accepts, and any loss of
// the link is a finding.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <vemo/hal/vemo_hal_crypto_storage.h>

namespace fuzz_system {

constexpr uint8_t kStatusLights = 3;
constexpr uint8_t kCli = 4;
constexpr uint8_t kBle = 5;
constexpr uint8_t kCryptoBackup = 6;
constexpr uint8_t kTlsCrypto = 7;
constexpr uint8_t kMeta = 11;

// Boots on the first call; fails unless the link comes up with channels 3 and 4 announced.
void boot();

// A frame for channel_id with a check that passes, onto the wire behind what is queued.
// size is cut to 1019; the rest of the frame (the unused payload) is filled with fill.
void send_frame(uint8_t channel_id, const uint8_t* data, size_t size, uint8_t fill = 0);
inline void send_frame(uint8_t channel_id, const std::vector<uint8_t>& payload) {
    send_frame(channel_id, payload.data(), payload.size());
}

// Runs until the coprocessor has taken every queued byte, then settle_ms more; fails when
// the link is down on either end or the coprocessor stops taking bytes for long.
void run(uint64_t settle_ms);

// Messages on the key channels (CryptoBackup, TlsCrypto) and on Ble since the last call;
// this side opens them at boot so that the coprocessor's answers can leave.
std::vector<std::vector<uint8_t>> take_messages(uint8_t channel_id);
// Runs until channel_id has been announced by the coprocessor; fails after limit_ms.
void wait_announced(uint8_t channel_id, uint64_t limit_ms);
// Cli messages that arrived from the coprocessor since the last call.
std::vector<std::vector<uint8_t>> take_cli_messages();
// Drops the messages the target did not take: nothing an input left behind outlives it, so
// the host allocations of an input are its own (the leak check after each input relies on
// that).
void end_input();

// One request of the key-channel targets' inputs: a byte k, then for k < 0x80 a raw payload
// of (k & 0x7F) * 8 bytes (cut to what is left), else 8 field bytes (zero-padded) and up to 16
// data bytes from which the target builds a well-formed request.
struct KeyRequestInput {
    uint8_t k = 0;
    std::vector<uint8_t> raw;  // k < 0x80
    uint8_t fields[8] = {};    // k >= 0x80
    const uint8_t* data = nullptr;
    size_t data_size = 0;
};
// Reads the next request from data at *at (advanced); false when the input is used up.
bool next_key_request(const uint8_t* data, size_t size, size_t* at, KeyRequestInput* request);

// Appends a key slot to the NWP's key store in flash, as provisioning writes it (after boot).
void put_key(VemoHalCryptoKeyType type, uint32_t id, const uint8_t* data, uint16_t size);
// The product's key set, as a provisioned device holds it: the enclave check passes.
void provision_product_keys();

// Closes any shell session and waits until the service takes a new one: Disconnect, then a
// Spawn whose welcome text must arrive. Leaves a fresh session open when open_session.
void reset_cli(bool open_session);
// Status lights back to their state after boot (dark, full brightness); fails unless the LED
// is then dark.
void reset_status_lights();

}  // namespace fuzz_system
