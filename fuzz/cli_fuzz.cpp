// Fuzz target "cli": payloads on the Cli channel into the booted firmware, with a fresh
// shell session open at the start of every input (the shell and the real commands behind
// it). Input, repeated: a byte k;
//   k >= 0xC0: a raw payload of k & 0x3F bytes, sent as it is (malformed messages);
//   else k is a message header (type k >> 6, length k & 0x3F) followed by length bytes:
//     Data messages with terminal bytes, Spawn, Disconnect, or ones with a bad length.
// Between inputs the session is closed and a new one opened, so every input starts alike.
// The key store holds the product's key set, as on a provisioned device.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "support/fuzz_system.h"

namespace {

constexpr size_t kMaxMessages = 64;
constexpr uint64_t kSettleMs = 30;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_system::boot();
    fuzz_system::provision_product_keys();
    fuzz_system::reset_cli(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    for (size_t messages = 0; messages < kMaxMessages && at < size; ++messages) {
        const uint8_t k = data[at++];
        std::vector<uint8_t> payload;
        size_t length = k & 0x3F;
        if (k < 0xC0) payload.push_back(k);
        if (length > size - at) length = size - at;
        payload.insert(payload.end(), data + at, data + at + length);
        at += length;
        fuzz_system::send_frame(fuzz_system::kCli, payload);
    }
    fuzz_system::run(kSettleMs);
    fuzz_system::reset_cli(true);
    return 0;
}
