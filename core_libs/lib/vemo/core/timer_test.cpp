// Software timers on the kernel's timer task: one-shot, periodic, restart, stop and flush.
#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <board/sim_board.h>
#include <vemo/core/kernel.h>
#include <vemo/core/timer.h>

#include <vector>

#include "support/firmware_test.h"

namespace {

// start is the tick the test began at, ticks records each firing relative to it, and on_timer_task
// stays true only if every call ran on the timer task.
struct Fired {
    uint32_t start = 0;
    std::vector<uint32_t> ticks;
    bool on_timer_task = true;
};

// Appends the elapsed ticks, and clears on_timer_task for good if any call runs on another task.
void record(void* context) {
    auto* fired = static_cast<Fired*>(context);
    fired->ticks.push_back(vemo_get_tick() - fired->start);
    fired->on_timer_task = fired->on_timer_task && k_task_current() == k_task_timer();
}

}  // namespace

TEST(Timer, OnceFiresOnce) {
    run_in_firmware([] {
        Fired fired;
        VemoTimer* timer = vemo_timer_alloc(record, VemoTimerTypeOnce, &fired);
        fired.start = vemo_get_tick();
        EXPECT_EQ(vemo_timer_start(timer, 30), VemoStatusOk);
        // The flush makes sure the timer task has handled the start command before is_running is
        // asked.
        vemo_timer_flush();
        EXPECT_TRUE(vemo_timer_is_running(timer));
        vemo_delay_tick(100);
        EXPECT_EQ(fired.ticks, (std::vector<uint32_t>{30}));
        EXPECT_TRUE(fired.on_timer_task);
        EXPECT_FALSE(vemo_timer_is_running(timer));
        vemo_timer_free(timer);
    });
}

TEST(Timer, PeriodicUntilStopped) {
    run_in_firmware([] {
        Fired fired;
        VemoTimer* timer = vemo_timer_alloc(record, VemoTimerTypePeriodic, &fired);
        fired.start = vemo_get_tick();
        vemo_timer_start(timer, 10);
        vemo_delay_tick(35);
        EXPECT_EQ(vemo_timer_stop(timer), VemoStatusOk);
        vemo_delay_tick(50);
        // 35 ticks cover the firings at 10, 20 and 30. The stop comes before 40, and the 50 quiet
        // ticks after it add none.
        EXPECT_EQ(fired.ticks, (std::vector<uint32_t>{10, 20, 30}));
        vemo_timer_free(timer);
    });
}

TEST(Timer, StartAgainRestartsPeriod) {
    run_in_firmware([] {
        Fired fired;
        VemoTimer* timer = vemo_timer_alloc(record, VemoTimerTypeOnce, &fired);
        fired.start = vemo_get_tick();
        vemo_timer_start(timer, 20);
        vemo_delay_tick(15);
        vemo_timer_start(timer, 20);
        vemo_delay_tick(50);
        // The second start at tick 15 restarts the 20-tick period, so the one firing comes at 35,
        // not 20.
        EXPECT_EQ(fired.ticks, (std::vector<uint32_t>{35}));
        vemo_timer_free(timer);
    });
}

TEST(Timer, FreeWhileRunningNeverCallsBack) {
    run_in_firmware([] {
        Fired fired;
        VemoTimer* timer = vemo_timer_alloc(record, VemoTimerTypePeriodic, &fired);
        vemo_timer_start(timer, 5);
        vemo_delay_tick(12);
        vemo_timer_free(timer);
        const size_t calls = fired.ticks.size();
        vemo_delay_tick(20);
        EXPECT_EQ(fired.ticks.size(), calls);
        // A period of 5 over 12 ticks fires at 5 and 10. Free waits for the timer task, so nothing
        // fires in the 20 ticks after it.
        EXPECT_EQ(calls, 2u);
    });
}

TEST(TimerDeathTest, MisuseStops) {
    EXPECT_EXIT(run_in_firmware([] {
                    // VemoWaitForever is refused as a period, and the next case refuses a null
                    // callback. Both end the process with the crash code.
                    vemo_timer_start(vemo_timer_alloc(record, VemoTimerTypeOnce, nullptr),
                                     VemoWaitForever);
                }),
                testing::ExitedWithCode(SIM_EXIT_CRASH), "vemo_check failed");
    EXPECT_EXIT(run_in_firmware([] { vemo_timer_alloc(nullptr, VemoTimerTypeOnce, nullptr); }),
                testing::ExitedWithCode(SIM_EXIT_CRASH), "vemo_check failed");
}
