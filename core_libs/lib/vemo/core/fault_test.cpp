// Fault reports: the descriptions of the shared fault handlers, and real faults of a task.
#include <vemo/core/fault.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <cstdio>
#include <string>

#include <board/sim_board.h>
#include <support/firmware_test.h>

namespace {

// ExitedWithCode matches only a normal exit with this status, so a fault that escaped the
// firmware's handlers as a raw signal fails the test.
const auto kCrashed = testing::ExitedWithCode(SIM_EXIT_CRASH);

// One death-test case: a name for the trace, a function run inside the firmware that must not
// return, and the pattern its output must match.
struct FaultCase {
    const char* name;
    void (*fault)();
    // EXPECT_EXIT searches the output for this pattern rather than matching all of it, so a
    // pattern may begin in the middle of a line, as the ones starting with "\\]" do; brackets and
    // the escape sequences' brackets must be escaped.
    const char* report;  // regular expression
};

// The memmanage cases pin the boundary: 0xFFFFF is the last address below
// VEMO_FAULT_NULL_REGION_END and still reads as a null dereference, and 0x100000 is the first that
// reads as an MPU fault. The stacking flag is tested with the address-valid bit clear, the only
// case where it decides the text. In "bus null" the null text runs straight into the colour reset,
// because vemo_fault_bus writes no line break after it.
const FaultCase kFaultCases[] = {
    {"nmi", [] { vemo_fault_nmi(); }, "\\[CRASH\\]\\[Test\\] NMIHandler\r\n"},
    {"hard", [] { vemo_fault_hard(); }, "\\[CRASH\\]\\[Test\\] HardFault\r\n"},
    {"mem null", [] { vemo_fault_memmanage(VemoFaultMemAddressValid, 0x24); },
     "\\[CRASH\\]\\[Test\\] NULL pointer dereference\r\n"},
    {"mem null region end", [] { vemo_fault_memmanage(VemoFaultMemAddressValid, 0xFFFFF); },
     "\\] NULL pointer dereference\r\n"},
    {"mem mpu", [] { vemo_fault_memmanage(VemoFaultMemAddressValid, 0x100000); },
     "\\] MPU fault, possibly stack overflow\r\n"},
    {"mem stacking", [] { vemo_fault_memmanage(VemoFaultMemStacking, 0x10); },
     "\\] MemManage fault, possibly stack overflow\r\n"},
    {"mem plain", [] { vemo_fault_memmanage(0, 0); }, "\\] MemManage\r\n"},
    {"bus null", [] { vemo_fault_bus(VemoFaultBusPrecise | VemoFaultBusAddressValid, 0); },
     "\r\n\033\\[0;31mBus fault:\r\n - precise data access\r\n -- at 0x0\r\n"
     " -- NULL pointer dereference\033\\[0m\r\n"
     "\r\n\033\\[0;31m\\[CRASH\\]\\[Test\\] BusFault\r\n"},
    {"bus all",
     [] {
         // Every bus flag is set, so the texts must come out in kBusTexts order, followed by the
         // address in hex without leading zeros; the address is nonzero, so no null-dereference
         // line follows it.
         vemo_fault_bus(VemoFaultBusLazyStacking | VemoFaultBusStacking | VemoFaultBusUnstacking |
                            VemoFaultBusImprecise | VemoFaultBusPrecise | VemoFaultBusInstruction |
                            VemoFaultBusAddressValid,
                        0x2000abc0);
     },
     "Bus fault:\r\n - lazy stacking for exception entry\r\n - stacking for exception entry\r\n"
     " - unstacking for exception return\r\n - imprecise data access\r\n"
     " - precise data access\r\n - instruction\r\n -- at 0x2000abc0\r\n\033\\[0m\r\n"
     "\r\n\033\\[0;31m\\[CRASH\\]\\[Test\\] BusFault"},
    {"bus no address", [] { vemo_fault_bus(VemoFaultBusImprecise, 0x1234); },
     "Bus fault:\r\n - imprecise data access\r\n\033\\[0m\r\n\r\n\033\\[0;31m\\[CRASH\\]"},
    {"usage division", [] { vemo_fault_usage(VemoFaultUsageDivideByZero); },
     "\r\n\033\\[0;31mUsage fault\r\n - division by zero\r\npossible stack overflow\r\n"
     "\033\\[0m\r\n\033\\[0;31m\\[CRASH\\]\\[Test\\] UsageFault\r\n"},
    {"usage all",
     [] {
         // Every usage flag is set: the texts follow kUsageTexts order, and the stack-overflow
         // hint is written whatever the flags are.
         vemo_fault_usage(VemoFaultUsageDivideByZero | VemoFaultUsageUnaligned |
                          VemoFaultUsageNoCoprocessor | VemoFaultUsageInvalidPc |
                          VemoFaultUsageInvalidState | VemoFaultUsageUndefinedInstruction);
     },
     "Usage fault\r\n - division by zero\r\n - unaligned access\r\n - no coprocessor\r\n"
     " - invalid PC\r\n - invalid state\r\n - undefined instruction\r\n"
     "possible stack overflow\r\n"},
};

// Each case runs in its own death-test child, so one crash doesn't end the loop; SCOPED_TRACE
// names the failing case.
TEST(FaultReportDeath, Descriptions) {
    for (const FaultCase& c : kFaultCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_in_firmware(c.fault), kCrashed, c.report);
    }
}

// The handler is empty and returns, so it is called in the test process itself, with no death
// test.
TEST(FaultReport, DebugMonitorReturns) {
    vemo_fault_debug_monitor();
}

// Real faults of a firmware task, through the simulator's signal handlers.
volatile int overflow_stop = -1;

// Recurses with a 512-byte frame per level until the stack overflows: overflow_stop stays -1 and
// depth only grows from 0, but because it is volatile the compiler cannot drop the test. Adding
// frame[0] after the call keeps the recursion from becoming a tail call.
int overflow_stack(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == overflow_stop) return 0;
    return overflow_stack(depth + 1) + frame[0];
}

// Each case faults for real on the host, and the pattern shows which shared handler it reached: a
// null read gives the null text, the overflow the MPU text, a division by zero and a trap the
// usage texts, and an unbacked page a bus fault.
const FaultCase kSignalCases[] = {
    {"null read",
     [] {
         // volatile keeps the read of address 0 from being removed.
         volatile int* pointer = nullptr;
         (void)*pointer;
     },
     "\\[CRASH\\]\\[Test\\] NULL pointer dereference"},
    {"division by zero",
     [] {
         // A volatile divisor keeps the division from being folded or removed at compile time.
         volatile int zero = 0;
         volatile int result = 10 / zero;
         (void)result;
     },
     " - division by zero\r\npossible stack overflow(.*)\\[CRASH\\]\\[Test\\] UsageFault"},
    {"stack overflow", [] { (void)overflow_stack(0); },
     "\\[CRASH\\]\\[Test\\] MPU fault, possibly stack overflow"},
    {"undefined instruction", [] { __builtin_trap(); },
     " - undefined instruction\r\npossible stack overflow(.*)\\] UsageFault"},
    {"bus error",
     [] {
         // A page of an empty file: the access cannot be backed.
         FILE* file = tmpfile();
         // mmap of an empty file succeeds; only the read fails. The pattern accepts any hex
         // address, since the mapping's place is chosen at run time.
         void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
         (void)*static_cast<volatile char*>(page);
     },
     "Bus fault:\r\n - precise data access\r\n -- at 0x[0-9a-f]+\r\n\033\\[0m(.*)\\] BusFault"},
};

// (.*) in these patterns lets other output sit between the description and the crash line.
TEST(FaultReportDeath, TaskFaults) {
#ifdef VARO_SANITIZE
    GTEST_SKIP() << "real faults are caught by the sanitizers first in this build";
#endif
    for (const FaultCase& c : kSignalCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_in_firmware(c.fault), kCrashed, c.report);
    }
}

}  // namespace
