// varo-sim: the firmware on a simulated chip.
#include <stdio.h>

#include <kernel/posix/sim_cpu.h>
#include <vemo/vemo_main.h>

#include "sim_machine.h"
#include "sim_options.h"

static void reset_entry(void) { vemo_main(); }

int main(int argc, char** argv) {
    SimOptions options;
    int status = 0;
    if (!sim_options_parse(argc, argv, &options, &status)) return status;
    FILE* log_output = stdout;
    if (!options.log_path.empty()) {
        // Mode "w" empties an existing file at once, before the simulator starts.
        log_output = fopen(options.log_path.c_str(), "w");
        if (log_output == nullptr) {
            perror(options.log_path.c_str());
            return kSimExitUsage;
        }
    }
    sim_machine_power_on(options, log_output, reset_entry);
    // A run_for_ms of 0 runs with no end; otherwise it returns after that much firmware time and
    // the program exits 0.
    if (options.run_for_ms == 0) {
        sim_run_until(SIM_TIME_NEVER);
    } else {
        sim_run_for_ms(options.run_for_ms);
    }
    // The file is never closed, so this flush pushes out the last bytes.
    fflush(log_output);
    return 0;
}
