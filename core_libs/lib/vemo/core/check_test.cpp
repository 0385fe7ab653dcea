// Crash reports: content and context of the report for checks, asserts and crashes.
#include <vemo/core/check.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <string>

#include <board/sim_board.h>
#include <support/firmware_test.h>
#include <vemo/core/log.h>

namespace {

const auto kCrashed = testing::ExitedWithCode(SIM_EXIT_CRASH);

// Twelve register lines, all 0 on the simulator, then the link register.
std::string register_lines() {
    std::string lines;
    for (int i = 0; i < 12; i++) lines += "\r\n\tr" + std::to_string(i) + " : 0";
    return lines + "\r\n\tlr : [0-9a-f]+";
}

const std::string kHeapLines =
    "\r\n\t     heap total: [0-9]+\r\n\t      heap free: [0-9]+\r\n\t heap watermark: [0-9]+\r\n\n";
const std::string kHalted = "\r\nSystem halted\\. Connect debugger for more info\r\n\033\\[0m\r\n";

TEST(CrashReportDeath, FromTaskHasEveryLine) {
    const std::string expected = "\r\n\033\\[0;31m\\[CRASH\\]\\[Test\\] vemo_check failed" +
                                 register_lines() + "\r\n\tstack watermark: [1-9][0-9]*" +
                                 kHeapLines + kHalted;
    EXPECT_EXIT(run_in_firmware([] { vemo_check(1 + 1 == 3); }), kCrashed, expected);
}

TEST(CrashReportDeath, MessageOfEachEntry) {
    struct Case {
        void (*crash)();
        const char* message;
    };
    const Case cases[] = {
        {[] { vemo_assert(false); }, "vemo_assert failed"},
        {[] { vemo_crash(nullptr); }, "Fatal Error"},
        {[] { vemo_crash("Kernel is Dead"); }, "Kernel is Dead"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(run_in_firmware(c.crash), kCrashed,
                    std::string("\\[CRASH\\]\\[Test\\] ") + c.message + "\r\n\tr0 : 0");
    }
}

// A crash in the middle of a line (here: inside the formatting of its message) still
// reaches the sinks, which were not in use.
TEST(CrashReportDeath, InsideLogLineIsReported) {
    EXPECT_EXIT(run_in_firmware([] {
                    vemo_log_print_format(VemoLogLevelError, "Mid", "%s",
                                          (vemo_crash("mid line"), "never"));
                }),
                kCrashed, "\\[CRASH\\]\\[Test\\] mid line");
}

// A sink that crashes gets no report (it would crash again); the system still halts.
TEST(CrashReportDeath, InsideSinkHaltsOnce) {
    static const VemoLogHandler crashing = {
        [](const uint8_t* data, size_t size, void*) {
            vemo_check(std::string(reinterpret_cast<const char*>(data), size) != "boom");
        },
        nullptr};
    EXPECT_EXIT(run_in_firmware([] {
                    vemo_log_add_handler(crashing);
                    vemo_log_puts("boom");
                }),
                kCrashed, "");
}

void stderr_sink(const uint8_t* data, size_t size, void*) {
    fwrite(data, 1, size, stderr);
}

// Before the scheduler created any task there is no task name and no stack to report.
TEST(CrashReportDeath, BeforeAnyTaskIsMain) {
    EXPECT_EXIT(
        {
            vemo_log_init();
            vemo_log_add_handler({stderr_sink, nullptr});
            vemo_crash("early");
        },
        kCrashed, "\\[CRASH\\]\\[main\\] early" + register_lines() + kHeapLines + kHalted);
}

// An exception number without a name is reported in decimal, and an interrupt has no stack
// watermark line.
TEST(CrashReportDeath, InUnnamedInterrupt) {
    constexpr uint32_t kIrqWithoutName = 9;  // exception 25
    EXPECT_EXIT(run_in_firmware([] {
                    sim_irq_set_handler(kIrqWithoutName, [] { vemo_check(false); });
                    sim_irq_enable(kIrqWithoutName);
                    sim_irq_pend(kIrqWithoutName);
                }),
                kCrashed,
                "\\[CRASH\\]\\[ISR 25\\] vemo_check failed" + register_lines() + kHeapLines);
}

}  // namespace
