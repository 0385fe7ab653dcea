// How long the simulated NWP takes per command (simulated time; figures in docs/nwp.md).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint64_t kSimNwpCommandNs = 100000;       // mailbox round trip of any command
constexpr uint64_t kSimNwpPageProgramNs = 700000;   // one 256-byte flash page
constexpr uint64_t kSimNwpSectorEraseNs = 45000000; // one 4 KiB sector
constexpr uint64_t kSimNwpEcdsaSignNs = 20000000;   // P-256 (P-224: three quarters)
constexpr uint64_t kSimNwpWrapNs = 500000;

inline uint64_t sim_nwp_read_ns(size_t length) { return kSimNwpCommandNs + 40ull * length; }
inline uint64_t sim_nwp_program_ns(size_t length) {
    return kSimNwpCommandNs + kSimNwpPageProgramNs * ((length + 255) / 256);
}
inline uint64_t sim_nwp_erase_ns(size_t sectors) {
    return kSimNwpCommandNs + kSimNwpSectorEraseNs * sectors;
}
inline uint64_t sim_nwp_aes_ns(size_t length) { return kSimNwpCommandNs + 50ull * length; }
inline uint64_t sim_nwp_trng_ns(size_t length) { return kSimNwpCommandNs + 1000ull * ((length + 15) / 16); }
