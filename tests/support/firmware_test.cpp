// Runs test bodies as firmware threads on the simulated core in virtual time.
#include "support/firmware_test.h"

#include <gtest/gtest.h>

#include <board/sim_board.h>
#include <vemo/core/log.h>
#include <vemo/core/thread.h>
#include <vemo/vemo.h>

#include <program/sim_machine.h>

namespace {

// Points at the caller's body, which lives only while run_in_firmware is blocked waiting for it.
const std::function<void()>* test_body = nullptr;
bool test_done = false;

int32_t test_thread(void*) {
    (*test_body)();
    test_done = true;
    return 0;
}

int32_t scrubber_thread(void*) { vemo_background(); }

void test_reset_entry() {
    vemo_init();
    vemo_log_set_level(VemoLogLevelDebug);
    sim_log_attach();
    // Both threads are only created and started here; vemo_run then hands the core to the
    // scheduler.
    vemo_thread_start(vemo_thread_alloc_ex("Init", 1024, scrubber_thread, nullptr));
    vemo_thread_start(vemo_thread_alloc_ex("Test", 8192, test_thread, nullptr));
    vemo_run();
}

}  // namespace

void run_in_firmware(const std::function<void()>& body, uint64_t limit_ms) {
    test_body = &body;
    test_done = false;
    SimOptions options;
    options.realtime = false;
    sim_log_set_capture(true);
    sim_machine_power_on(options, stderr, test_reset_entry);
    // Steps of 10 ms, so the limit rounds up: a limit of 25 runs steps at 0, 10 and 20, 30 ms in
    // all.
    for (uint64_t elapsed = 0; !test_done && elapsed < limit_ms; elapsed += 10) {
        sim_run_for_ms(10);
    }
    ASSERT_TRUE(test_done) << "firmware test body did not finish within " << limit_ms << " ms";
}

void run_in_interrupt(std::function<void()> body) {
    constexpr uint32_t kTestIrq = 95;  // no peripheral of the simulated chip uses it
    // Static because the handler lambda captures nothing and must still reach the body; each call
    // replaces the previous body.
    static std::function<void()> irq_body;
    irq_body = std::move(body);
    sim_irq_set_handler(kTestIrq, [] { irq_body(); });
    sim_irq_set_priority(kTestIrq, SIM_IRQ_SYSCALL_PRIORITY + 1);
    sim_irq_enable(kTestIrq);
    // Pending right after enabling makes the handler run as soon as its priority lets it preempt
    // the caller.
    sim_irq_pend(kTestIrq);
}

std::string captured_log() { return sim_log_captured(); }
