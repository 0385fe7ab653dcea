// varo-sim: the firmware on a simulated chip.
#include <stdio.h>

#include <memory>

#include <chip/nwp/sim_nwp.h>
#include <chip/sim_chip.h>
#include <chip/sim_host_core.h>
#include <vemo/vemo_main.h>
#include <version/version.h>

#include <chip/nwp/sim_nwp_wifi.h>
#include <chip/nwp/sim_wifi_tap.h>

#include "sim_capture.h"
#include "sim_controls_terminal.h"
#include "sim_link_socket.h"
#include "sim_machine.h"
#include "sim_options.h"

static void reset_entry(void) { vemo_main(); }

int main(int argc, char** argv) {
    sim_host_bind_now(argv);
    SimOptions options;
    int status = 0;
    if (!sim_options_parse(argc, argv, &options, &status)) return status;
    // A state directory that cannot serve is refused before anything starts.
    if (!sim_machine_open_state(options)) return kSimExitUsage;
    FILE* log_output = stdout;
    if (!options.log_path.empty()) {
        log_output = fopen(options.log_path.c_str(), "w");
        if (log_output == nullptr) {
            perror(options.log_path.c_str());
            return kSimExitUsage;
        }
    }
    // The Wi-Fi environment is checked before anything starts: a bad file is refused whole.
    if (!options.wifi_path.empty()) {
        SimWifiEnvironment environment;
        std::string error;
        if (!sim_wifi_environment_load(options.wifi_path, &environment, &error)) {
            fprintf(stderr, "varo-sim: --wifi %s\n", error.c_str());
            return kSimExitUsage;
        }
        sim_wifi_set_environment(environment);
    }
    std::unique_ptr<SimWifiTap> wifi_tap;
    if (!options.wifi_tap.empty()) {
        wifi_tap = std::make_unique<SimWifiTap>(options.wifi_tap);
        std::string error;
        if (!wifi_tap->start(&error)) {
            fprintf(stderr, "varo-sim: --wifi-tap: %s\n", error.c_str());
            return kSimExitUsage;
        }
        sim_wifi_set_distribution(wifi_tap.get());
    }
    // Captures follow the link from its handshake.
    if (!options.capture_path.empty() || !options.capture_air_path.empty()) {
        SimCaptureSettings capture;
        capture.link_path = options.capture_path;
        capture.air_path = options.capture_air_path;
        capture.keep_secrets = options.capture_secrets;
        capture.revision = version_get_githash(version_get());
        std::string error;
        if (!sim_capture_start(capture, &error)) {
            fprintf(stderr, "varo-sim: %s\n", error.c_str());
            return kSimExitUsage;
        }
        if (options.capture_secrets) {
            fprintf(stderr, "varo-sim: warning: --capture-secrets: %s holds key bytes, passphrases and "
                            "signed messages in the clear\n", options.capture_path.c_str());
        }
    }
    // The host's end of the wire is ready before the firmware's 2 s sync begins.
    std::unique_ptr<SimLinkSocket> link_socket;
    if (!options.link_socket.empty()) {
        link_socket = std::make_unique<SimLinkSocket>(options.link_socket, sim_link_socket_simulated_wire());
        std::string error;
        if (!link_socket->start(&error)) {
            fprintf(stderr, "varo-sim: --link: %s\n", error.c_str());
            return kSimExitUsage;
        }
    }
    sim_controls_hold_at_power_up(options.holds);
    sim_machine_power_on(options, log_output, reset_entry);
    if (options.controls) sim_controls_terminal_start();
    if (options.run_for_ms == 0) {
        sim_run_until(SIM_TIME_NEVER);
    } else {
        sim_run_for_ms(options.run_for_ms);
    }
    if (link_socket) link_socket->stop();
    sim_capture_stop();
    fflush(log_output);
    sim_nwp_power_off();
    return 0;
}
