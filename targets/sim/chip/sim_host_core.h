// The host core the simulation runs on: the firmware's thread and the simulator's helper
// threads (watchdog, socket readers) share one host core. Each simulator claims a
// core of its own (a lock file per core), so simulators started side by side use different
// ones. VARO_SIM_PIN=0 in the environment turns pinning off.
#pragma once

// Moves the calling thread onto the simulation's core (chosen at the first call).
void sim_host_core_join(void);
// The chosen core, or -1 when the threads are not pinned.
int sim_host_core(void);

// Re-executes the program with every shared-library symbol bound at load (LD_BIND_NOW), once:
// otherwise the first task to call a C-library function also runs the dynamic linker's
// resolver, whose few kilobytes of stack would count in that task's stack measure. Call first
// thing in main; returns when the binding is already done (or re-execution failed).
void sim_host_bind_now(char** argv);
