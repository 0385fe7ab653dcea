// Processor faults of the simulated core: host signals raised by firmware code (bad memory
// access, division by zero, illegal instruction) become the firmware's fault reports.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Installs the process-wide signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL). Idempotent.
void sim_faults_install(void);
// Gives the calling host thread an alternate signal stack, so that a stack overflow of a
// firmware task is still reported. Call on the host thread that runs firmware code.
void sim_faults_thread_init(void);

#ifdef __cplusplus
}
#endif
