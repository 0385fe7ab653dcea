// Precise timer on the simulated cycle counter: spinning lets firmware time pass.
#include <toolbox/precise_timer.h>

#include <gtest/gtest.h>

#include <board/sim_board.h>

#include "support/firmware_test.h"

namespace {

TEST(PreciseTimer, SpinningEndsAtTheDeadline) {
    run_in_firmware([] {
        const uint64_t start = sim_now_ns();
        PreciseTimer timer = precise_timer_create(500);
        EXPECT_FALSE(precise_timer_is_expired(timer));
        while (!precise_timer_is_expired(timer)) {
        }
        const uint64_t elapsed = sim_now_ns() - start;
        EXPECT_GE(elapsed, 500000u);
        EXPECT_LE(elapsed, 502000u);  // one poll of the counter lets 1 us pass
    });
}

TEST(PreciseTimer, WaitForReportsWhetherTheConditionCameInTime) {
    run_in_firmware([] {
        static int polls;
        polls = 0;
        EXPECT_TRUE(precise_timer_wait_for(
            precise_timer_create(1000), [](void*) { return ++polls == 10; }, nullptr));
        EXPECT_FALSE(precise_timer_wait_for(
            precise_timer_create(100), [](void*) { return false; }, nullptr));
    });
}

}  // namespace
