// Helpers for tests of the key services, inside run_in_firmware: the settings store started
// as at boot (the Wi-Fi record stands in for the Wi-Fi service), keys put into the store,
// signatures checked with the host's own Mbed TLS, and a search of the whole firmware heap.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vemo/hal/vemo_hal_crypto.h>

#include <vector>

using KeyBytes = std::vector<uint8_t>;

// Publishes "wifi" and runs the settings store's start hook (creates "nvm").
void key_fixture_start_settings_store();
// Stores bytes as a key of the type (unwrapped, or wrapped by the NWP first).
void key_fixture_store(VemoHalCryptoPartition partition, VemoHalCryptoKeyType type, uint32_t id,
                       const KeyBytes& bytes, bool wrap = false);
// A fresh P-256 private key stored at main/id (wrapped or not); returns the plain scalar and
// fills the public point.
KeyBytes key_fixture_store_p256(uint32_t id, bool wrap, KeyBytes* public_point);
// The key's data as stored (plain or wrapped bytes), empty when absent.
KeyBytes key_fixture_read(VemoHalCryptoPartition partition, VemoHalCryptoKeyType type, uint32_t id);
// DER ECDSA signature over SHA-256(message) checked against an uncompressed P-256 point.
bool key_fixture_verifies(const KeyBytes& public_point, const KeyBytes& message,
                          const KeyBytes& signature);
// Occurrences of needle anywhere in the firmware heap region, used and free blocks alike.
size_t key_fixture_heap_count(const KeyBytes& needle);
// The common flash bytes [address, address + size).
KeyBytes key_fixture_flash(uint32_t address, size_t size);
