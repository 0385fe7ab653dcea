// Power-on of the simulated chip.
#include "sim_machine.h"

#include <stdlib.h>
#include <unistd.h>

#include <chip/nwp/sim_nwp.h>
#include <chip/sim_chip.h>
#include <board/sim_faults.h>
#include <chip/sim_log.h>

namespace {

// Stream flushed just before a power cut exits; set only when --power-cut asks for one.
FILE* power_cut_log = nullptr;

// Runs at the chosen flash operation; the log and stderr are flushed by hand because _exit leaves
// stdio buffers unwritten, then the process ends with kSimExitPowerCut.
void power_cut(uint64_t operation) {
    if (power_cut_log) fflush(power_cut_log);
    fprintf(stderr, "varo-sim: power cut at flash operation %llu\n",
            static_cast<unsigned long long>(operation));
    fflush(stderr);
    _exit(kSimExitPowerCut);
}

}  // namespace

// Returns true at once when the NWP is already on, so a second call does not open the state
// directory again.
bool sim_machine_open_state(const SimOptions& options) {
    if (sim_nwp_is_on()) return true;
    std::string error;
    if (!sim_nwp_power_on(options.state_dir, options.seed, &error)) {
        fprintf(stderr, "varo-sim: --state: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Exits with kSimExitUsage if the state cannot be opened; sim_boot runs last, after time mode,
// seed, watchdog, log output and fault handling are set.
void sim_machine_power_on(const SimOptions& options, FILE* log_output, void (*reset_entry)(void)) {
    if (!sim_machine_open_state(options)) exit(kSimExitUsage);
    // A power_cut of 0 means no cut.
    if (options.power_cut) {
        power_cut_log = log_output;
        sim_flash_set_power_cut_handler(power_cut);
        sim_flash_power_cut_at(options.power_cut);
    }
    sim_cpu_set_time_mode(options.realtime ? SimTimeRealtime : SimTimeVirtual);
    sim_random_seed(options.seed);
    sim_watchdog_set_seconds(options.watchdog_s);
    sim_log_set_output(log_output);
    sim_faults_install();
    sim_cpu_set_thread_start_hook(sim_faults_thread_init);
    sim_boot(reset_entry);
}
