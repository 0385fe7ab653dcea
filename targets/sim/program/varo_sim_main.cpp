// varo-sim: the firmware on a simulated chip.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <chip/nwp/sim_nwp.h>
#include <chip/sim_chip.h>
#include <chip/sim_host_core.h>
#include <vemo/vemo_main.h>
#include <version/version.h>

#include <chip/nwp/sim_nwp_ble.h>
#include <chip/nwp/sim_nwp_wifi.h>
#include <chip/nwp/sim_wifi_tap.h>

#include "sim_capture.h"
#include "sim_controls_terminal.h"
#include "sim_hci_pty.h"
#include "sim_link_socket.h"
#include "sim_machine.h"
#include "sim_options.h"

static void reset_entry(void) { vemo_main(); }

namespace {

// The --log file is opened without truncating it, so that a refusal further on leaves it as
// it was (and removes it when it did not exist before); it is emptied once everything has
// been accepted.
class LogFile {
   public:
    ~LogFile() {
        if (file_ == nullptr && fd_ >= 0) close(fd_);
        if (file_ == nullptr && created_) unlink(path_.c_str());
    }
    bool open_kept(const std::string& path) {
        path_ = path;
        struct stat info;
        const bool existed = stat(path.c_str(), &info) == 0;
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            fprintf(stderr, "varo-sim: --log %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
        created_ = !existed;
        return true;
    }
    FILE* take() {
        if (ftruncate(fd_, 0) != 0 || (file_ = fdopen(fd_, "w")) == nullptr) {
            fprintf(stderr, "varo-sim: --log %s: %s\n", path_.c_str(), strerror(errno));
            return nullptr;
        }
        return file_;
    }

   private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    FILE* file_ = nullptr;
};

// A UUID as --ble-require-encryption gives it (checked there) to its octets, least
// significant first.
std::vector<uint8_t> uuid_octets(const std::string& text) {
    std::vector<uint8_t> octets;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '-') continue;
        octets.insert(octets.begin(), static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        ++i;
    }
    return octets;
}

}  // namespace

int main(int argc, char** argv) {
    sim_host_bind_now(argv);
    SimOptions options;
    int status = 0;
    if (!sim_options_parse(argc, argv, &options, &status)) return status;
    sim_nwp_set_matter_identity(true);
    // Every option and file is checked before any output or state is touched: a refused run
    // leaves the log file, the state directory and the socket path as they were.
    SimWifiEnvironment environment;
    if (!options.wifi_path.empty()) {
        std::string error;
        if (!sim_wifi_environment_load(options.wifi_path, &environment, &error)) {
            fprintf(stderr, "varo-sim: --wifi %s\n", error.c_str());
            return kSimExitUsage;
        }
    }
    LogFile log_file;
    if (!options.log_path.empty() && !log_file.open_kept(options.log_path)) return kSimExitUsage;
    std::unique_ptr<SimWifiTap> wifi_tap;
    if (!options.wifi_tap.empty()) {
        wifi_tap = std::make_unique<SimWifiTap>(options.wifi_tap);
        std::string error;
        if (!wifi_tap->start(&error)) {
            fprintf(stderr, "varo-sim: --wifi-tap: %s\n", error.c_str());
            return kSimExitUsage;
        }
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
    std::unique_ptr<SimHciPty> ble_hci;
    if (!options.ble_hci_path.empty()) {
        ble_hci = std::make_unique<SimHciPty>(options.ble_hci_path);
        std::string error;
        if (!ble_hci->open_link(&error)) {
            fprintf(stderr, "varo-sim: --ble-hci: %s\n", error.c_str());
            return kSimExitUsage;
        }
    }
    // Last, as it makes a fresh device in an empty directory.
    if (!sim_machine_open_state(options)) return kSimExitUsage;
    FILE* log_output = stdout;
    if (!options.log_path.empty() && (log_output = log_file.take()) == nullptr) return kSimExitUsage;
    if (!options.wifi_path.empty()) sim_wifi_set_environment(environment);
    if (wifi_tap) sim_wifi_set_distribution(wifi_tap.get());
    for (const std::string& uuid : options.ble_require_encryption) {
        const std::vector<uint8_t> octets = uuid_octets(uuid);
        sim_ble_require_encryption_for_type(octets.data(), octets.size());
    }
    sim_controls_hold_at_power_up(options.holds);
    sim_machine_power_on(options, log_output, reset_entry);
    if (options.controls) sim_controls_terminal_start();
    if (ble_hci) ble_hci->start(options.seed);
    if (options.run_for_ms == 0) {
        sim_run_until(SIM_TIME_NEVER);
    } else {
        sim_run_for_ms(options.run_for_ms);
    }
    if (link_socket) link_socket->stop();
    if (ble_hci) ble_hci->stop();
    sim_capture_stop();
    fflush(log_output);
    sim_nwp_power_off();
    return 0;
}
