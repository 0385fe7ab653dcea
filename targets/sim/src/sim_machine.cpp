// Power-on of the simulated chip.
#include "sim_machine.h"

#include <kernel/posix/sim_cpu.h>
#include <vemo_hal/sim_faults.h>
#include <vemo_hal/sim_log.h>

// Sets the time mode, seed, watchdog and log output first, then installs fault handling and its
// thread start hook, all before sim_boot runs the reset path.
void sim_machine_power_on(const SimOptions& options, FILE* log_output, void (*reset_entry)(void)) {
    sim_cpu_set_time_mode(options.realtime ? SimTimeRealtime : SimTimeVirtual);
    sim_random_seed(options.seed);
    sim_watchdog_set_seconds(options.watchdog_s);
    sim_log_set_output(log_output);
    sim_faults_install();
    sim_cpu_set_thread_start_hook(sim_faults_thread_init);
    sim_boot(reset_entry);
}
