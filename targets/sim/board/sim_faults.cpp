// Fault exceptions of the simulated core: POSIX signals of the faulting host thread are
// turned into the firmware's shared fault handlers, which report and end the process.
// The handlers run on the thread's alternate stack, so stack overflows are reported too.
#include "sim_faults.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <vemo/core/fault.h>

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void on_fault(int signal_number, siginfo_t* info, void* /*ucontext*/) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    switch (signal_number) {
        case SIGSEGV:
            // The chip's MPU and the host's unmapped pages both stop the access up front.
            vemo_fault_memmanage(VemoFaultMemAddressValid, address);
        case SIGBUS:
            vemo_fault_bus(VemoFaultBusPrecise | VemoFaultBusAddressValid, address);
        case SIGFPE:
            vemo_fault_usage(VemoFaultUsageDivideByZero);
        case SIGILL:
            vemo_fault_usage(VemoFaultUsageUndefinedInstruction);
        default:
            vemo_fault_hard();
    }
}

struct AltStack {
    void* memory = nullptr;

    ~AltStack() {
        if (memory == nullptr) {
            return;
        }
        stack_t disable = {};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        free(memory);
    }
};

thread_local AltStack alt_stack;

}  // namespace

void sim_faults_install(void) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kFaultSignals) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (int signal_number : kFaultSignals) {
        sigaction(signal_number, &action, nullptr);
    }
}

void sim_faults_thread_init(void) {
    if (alt_stack.memory != nullptr) {
        return;
    }
    // The report runs the log sinks and the process exit on this stack.
    const size_t size = 64 * 1024 + static_cast<size_t>(SIGSTKSZ);
    alt_stack.memory = malloc(size);
    if (alt_stack.memory == nullptr) {
        return;
    }
    stack_t stack = {};
    stack.ss_sp = alt_stack.memory;
    stack.ss_size = size;
    sigaltstack(&stack, nullptr);
}
