// Command-line settings of varo-sim, parsed with CLI11. A new setting is one more option in
// add_options(), into a field of SimOptions, with its default in its help text.
#include "sim_options.h"

#include <ctype.h>
#include <stdio.h>

#include <CLI/CLI.hpp>

namespace {

// Shared by the CLI::App constructor and app.description.
const char kDescription[] = "Boots the VARO Bar 917 firmware on a simulated chip.";

// "BUTTON" or "BUTTON:MS" with MS above 0; the empty string when it is one.
std::string parse_hold(const std::string& value, SimHold* hold) {
    // For "start:250" the colon is at 5, MS is "250" and the button is "start"; for "start" the
    // colon is npos, substr(0, npos) is the whole string, and release_after_ms stays 0.
    const size_t colon = value.find(':');
    uint64_t release_after_ms = 0;
    if (colon != std::string::npos) {
        const std::string ms = value.substr(colon + 1);
        // At most 15 digits keeps std::stoull far inside its range, so it cannot throw; the
        // assignment runs only after the digit checks pass, and "0" or "000" fail the final == 0.
        if (ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos ||
            ms.size() > 15 || (release_after_ms = std::stoull(ms)) == 0) {
            return "MS must be a whole number of milliseconds above 0, not `" + ms + "`";
        }
    }
    // The button is checked after MS, so a bad MS is reported even when the button is also wrong.
    if (!sim_controls_parse_button(value.substr(0, colon), &hold->button))
        return "BUTTON is ok, back or start, not `" + value.substr(0, colon) + "`";
    hold->release_after_ms = release_after_ms;
    return "";
}

// Captures (docs/capture.md).
void add_capture_options(CLI::App& app, SimOptions& options) {
    app.add_option("--capture", options.capture_path,
                   "write every Intercom frame, both directions, to FILE as pcapng, secrets "
                   "replaced by zeros (default: no capture)")
        ->type_name("FILE");
    app.add_flag("--capture-secrets", options.capture_secrets,
                 "keep key bytes, passphrases and signed messages in the --capture file "
                 "(default: replaced by zeros)");
    app.add_option("--capture-air", options.capture_air_path,
                   "write the frames of the simulated Wi-Fi air to FILE as pcapng (Ethernet) "
                   "(default: no capture)")
        ->type_name("FILE");
}

// A 16-bit UUID as 4 hex digits, or a 128-bit one as 8-4-4-4-12 hex digits; the empty
// string when it is one.
std::string check_uuid(const std::string& value) {
    // "180d" passes as the short form; a 36-character value needs dashes exactly at 8, 13, 18 and
    // 23 and hex digits elsewhere; any other length fails before the loop, and the loop stops at
    // the first bad character.
    const bool short_form = value.size() == 4;
    bool ok = short_form || value.size() == 36;
    for (size_t i = 0; ok && i < value.size(); ++i) {
        const bool dash = !short_form && (i == 8 || i == 13 || i == 18 || i == 23);
        // The cast to unsigned char keeps isxdigit defined for bytes above 127.
        ok = dash ? value[i] == '-' : isxdigit(static_cast<unsigned char>(value[i])) != 0;
    }
    return ok ? "" : "a UUID is 4 hex digits or 8-4-4-4-12 hex digits, not `" + value + "`";
}

// Bluetooth LE test hooks (docs/ble.md).
void add_ble_options(CLI::App& app, SimOptions& options) {
    app.add_option("--ble-hci", options.ble_hci_path,
                   "serve a virtual HCI controller (H4, the central's radio) on a pseudo-terminal "
                   "linked at PATH, for an outside BLE host stack; needs --time realtime "
                   "(default: none)")
        ->type_name("pty:PATH")
        ->transform(CLI::Validator(
            [](std::string& value) -> std::string {
                // rfind with position 0 is a prefix test; a size of 4 rejects a bare "pty:", and
                // the erase leaves only the path in ble_hci_path.
                if (value.rfind("pty:", 0) != 0 || value.size() == 4)
                    return "give pty:PATH, not `" + value + "`";
                value.erase(0, 4);
                return "";
            },
            "", "pty:PATH"));
    // The delimiter splits "180d,2a19" into two values, and each is checked on its own by
    // check_uuid.
    app.add_option("--ble-require-encryption", options.ble_require_encryption,
                   "test hook: the characteristic values with these UUIDs are read and written "
                   "only over an encrypted link, so a central has to pair (default: none)")
        ->type_name("UUID[,UUID]")
        ->delimiter(',')
        ->check(CLI::Validator([](std::string& value) { return check_uuid(value); }, "", "UUID"));
}

void add_options(CLI::App& app, SimOptions& options) {
    app.description(kDescription);
    // Exit codes come from the same constants the program exits with, so the help text follows
    // them.
    app.footer("Exit status: 0 after --run-for, " + std::to_string(kSimExitCrash) +
               " when the firmware crashed, " + std::to_string(kSimExitUsage) +
               " for bad options, state or Wi-Fi environment, " + std::to_string(kSimExitPowerCut) +
               " after a --power-cut.");
    // realtime is true only for "realtime"; IsMember rejects anything other than the two words
    // before the callback sees it.
    app.add_option_function<std::string>(
           "--time", [&options](const std::string& value) { options.realtime = value == "realtime"; },
           "firmware time: realtime is paced to the host clock, virtual jumps over idle time "
           "(default: realtime)")
        ->type_name("virtual|realtime")
        ->check(CLI::IsMember({"virtual", "realtime"}));
    app.add_option("--run-for", options.run_for_ms,
                   "stop after MS milliseconds of firmware time and exit 0 (default: run)")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--log", options.log_path,
                   "write the log UART to FILE (default: standard output)")
        ->type_name("FILE");
    app.add_option("--seed", options.seed,
                   "seed of every random source of the simulator (default: 1)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--watchdog", options.watchdog_s,
                   "report a task that runs S wall seconds without a scheduling point "
                   "(default: 10)")
        ->type_name("S")
        ->check(CLI::Range(1u, 99999u));
    app.add_flag("--controls", options.controls,
                 "read control commands from standard input: press start, release start, "
                 "switch apps, turn +3, led, help (default: off)");
    // One value per --hold because extra args are refused, so repeating the flag adds one SimHold
    // each time; parse_hold's message is ignored here because the check below has already rejected
    // bad values.
    app.add_option_function<std::vector<std::string>>(
           "--hold",
           [&options](const std::vector<std::string>& values) {
               for (const std::string& value : values) {
                   SimHold hold{};
                   parse_hold(value, &hold);
                   options.holds.push_back(hold);
               }
           },
           "hold ok, back or start at power-up, released after MS ms of firmware time if "
           "given; repeatable (default: none held)")
        ->allow_extra_args(false)
        ->type_name("BUTTON[:MS]")
        ->check(CLI::Validator(
            [](std::string& value) {
                // The SimHold is thrown away; only the error text matters for validation.
                SimHold hold{};
                return parse_hold(value, &hold);
            },
            "", "BUTTON[:MS]"));
    app.add_option("--link", options.link_socket,
                   "serve the host's end of the link wire on a Unix socket for varo-link; needs "
                   "--time realtime (default: no host)")
        ->type_name("unix:PATH")
        ->transform(CLI::Validator(
            [](std::string& value) -> std::string {
                // Same prefix test as pty:, with 5 rejecting a bare "unix:" and the erase leaving
                // only the socket path.
                if (value.rfind("unix:", 0) != 0 || value.size() == 5)
                    return "give unix:PATH, not `" + value + "`";
                value.erase(0, 5);
                return "";
            },
            "", "unix:PATH"));
    app.add_option("--wifi", options.wifi_path,
                   "Wi-Fi environment: access points and a timeline, JSON (docs/wifi.md) "
                   "(default: built-in networks)")
        ->type_name("FILE");
    app.add_option("--wifi-tap", options.wifi_tap,
                   "bridge the access point's wired side to the Linux TAP device NAME; needs "
                   "--time realtime (default: none)")
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // Linux interface names hold at most 15 characters plus the terminating NUL.
                return value.empty() || value.size() > 15 ? "an interface name has 1 to 15 characters" : "";
            },
            "", "NAME"));
    app.add_option("--state", options.state_dir,
                   "keep the NWP's flash, keys, settings and identity in DIR, created from "
                   "--seed when missing or empty, reused otherwise (default: a fresh temporary "
                   "one, removed at exit)")
        ->type_name("DIR")
        ->check(CLI::Validator(
            [](std::string& value) { return value.empty() ? std::string("DIR is empty") : std::string(); },
            "", "DIR"));
    app.add_option("--power-cut", options.power_cut,
                   "cut the power at the N-th flash program or erase and exit (default: never)")
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // Up to 19 digits always fits in 64 bits; the last test rejects values made only
                // of zeros, such as "0" or "000".
                if (value.empty() || value.size() > 19 ||
                    value.find_first_not_of("0123456789") != std::string::npos ||
                    value.find_first_not_of('0') == std::string::npos) {
                    return "N must be a whole number above 0, not `" + value + "`";
                }
                return "";
            },
            "", "N"));
    add_capture_options(app, options);
    add_ble_options(app, options);
}

// Prints why and a usage hint, sets kSimExitUsage and returns false so callers can write return
// refuse(...).
bool refuse(const std::string& why, int* exit_status) {
    fprintf(stderr, "varo-sim: %s\nusage: varo-sim [OPTIONS]; see varo-sim --help\n", why.c_str());
    *exit_status = kSimExitUsage;
    return false;
}

}  // namespace

// True means run; false means exit with *exit_status, which is 0 after --help and kSimExitUsage
// for any refusal.
bool sim_options_parse(int argc, char** argv, SimOptions* options, int* exit_status) {
    CLI::App app(kDescription, "varo-sim");
    add_options(app, *options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        fputs(app.help().c_str(), stdout);
        *exit_status = 0;
        return false;
    } catch (const CLI::ParseError& e) {
        return refuse(e.what(), exit_status);
    }
    // Virtual time would spend the link's 2 s sync budget before a host could answer.
    if (!options->link_socket.empty() && !options->realtime)
        return refuse("--link needs --time realtime", exit_status);
    // A TAP bridge, like the BLE HCI below, talks to outside peers on the host clock, so each is
    // refused under virtual time.
    if (!options->wifi_tap.empty() && !options->realtime)
        return refuse("--wifi-tap needs --time realtime", exit_status);
    if (!options->ble_hci_path.empty() && !options->realtime)
        return refuse("--ble-hci needs --time realtime", exit_status);
    if (options->capture_secrets && options->capture_path.empty())
        return refuse("--capture-secrets needs --capture", exit_status);
    // The empty check keeps two unset paths from counting as the same file.
    if (!options->capture_path.empty() && options->capture_path == options->capture_air_path)
        return refuse("--capture and --capture-air need two files", exit_status);
    return true;
}
