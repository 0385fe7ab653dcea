// Settings of the simulator, parsed in one place (CLI11); --help prints them with their
// defaults.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <chip/sim_chip.h>
#include <chip/sim_controls.h>

// A button held at power-up, released after release_after_ms of firmware time (0: held).
struct SimHold {
    SimButton button;
    uint64_t release_after_ms;
};

struct SimOptions {
    bool realtime = true;         // --time virtual|realtime
    uint64_t run_for_ms = 0;      // --run-for MS (0: run until killed)
    std::string log_path;         // --log FILE (empty: standard output)
    uint64_t seed = 1;            // --seed N
    uint32_t watchdog_s = 10;     // --watchdog S
    bool controls = false;        // --controls (text commands on standard input)
    std::vector<SimHold> holds;   // --hold BUTTON[:MS], repeatable
    std::string link_socket;      // --link unix:PATH (empty: no host on the wire)
    std::string wifi_path;        // --wifi FILE (empty: built-in environment)
    std::string wifi_tap;         // --wifi-tap NAME (empty: no wired side)
    std::string state_dir;        // --state DIR (empty: a fresh temporary one)
    uint64_t power_cut = 0;       // --power-cut N (0: never)
    std::string capture_path;     // --capture FILE (empty: no link capture)
    bool capture_secrets = false; // --capture-secrets
    std::string capture_air_path; // --capture-air FILE (empty: no air capture)
    std::string ble_hci_path;     // --ble-hci pty:PATH (empty: no outside central)
    std::vector<std::string> ble_require_encryption;  // --ble-require-encryption UUID[,UUID]
};

// Exit status of the simulator when the firmware crashed.
constexpr int kSimExitCrash = SIM_EXIT_CRASH;
// Exit status for bad options (and a state directory that cannot serve).
constexpr int kSimExitUsage = 64;
// Exit status after the power cut asked for with --power-cut.
constexpr int kSimExitPowerCut = 71;

// Returns false (after printing why, or the help) when the simulator should not start;
// *exit_status tells with which status to leave.
bool sim_options_parse(int argc, char** argv, SimOptions* options, int* exit_status);
