// The simulated core's event queue: order by (time, scheduling order) and cancel results,
// also when slots are reused.
#include <gtest/gtest.h>

#include <string>

#include "chip_port.h"
#include "sim_chip.h"

namespace {

std::string fired;

void record(void* context) { fired += static_cast<const char*>(context); }

// The processor spins for a simulated minute, so events run as time passes.
void spin_reset() { chip_busy_wait_until(chip_cycles() + 60ull * SIM_CORE_CLOCK_HZ); }

TEST(SimEvents, RunInTimeThenSchedulingOrderAndCancelOnlyLiveOnes) {
    sim_boot(spin_reset);
    static const char* const kTags[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    struct Case {
        uint64_t at_ns;
        const char* tag;
        bool cancel;
    };
    const Case cases[] = {
        {300, kTags[0], false}, {100, kTags[1], false}, {100, kTags[2], true},
        {200, kTags[3], false}, {100, kTags[4], false}, {0, kTags[5], false},
        {200, kTags[6], true},  {5000, kTags[7], false},
    };
    SimEventId ids[8];
    for (size_t i = 0; i < 8; ++i) ids[i] = sim_event_schedule(cases[i].at_ns, record, const_cast<char*>(cases[i].tag));
    for (size_t i = 0; i < 8; ++i) {
        if (!cases[i].cancel) continue;
        EXPECT_TRUE(sim_event_cancel(ids[i])) << cases[i].tag;
        EXPECT_FALSE(sim_event_cancel(ids[i])) << cases[i].tag << " cancelled twice";
    }
    EXPECT_FALSE(sim_event_cancel(0));
    EXPECT_FALSE(sim_event_cancel(~0ull));

    sim_run_until(1000);
    EXPECT_EQ(fired, "fbeda");
    EXPECT_FALSE(sim_event_cancel(ids[1])) << "an event that ran";
    EXPECT_TRUE(sim_event_cancel(ids[7])) << "an event still waiting";

    // Freed slots are reused; ids of their earlier events stay dead.
    fired.clear();
    SimEventId again = sim_event_schedule(sim_now_ns() + 10, record, const_cast<char*>(kTags[7]));
    for (SimEventId old : ids) EXPECT_NE(old, again);
    EXPECT_FALSE(sim_event_cancel(ids[0]));
    sim_run_until(sim_now_ns() + 100);
    EXPECT_EQ(fired, "h");
}

// Bench code that knows it is done ends the driver's run at that instant; the next run goes on
// from there.
TEST(SimEvents, RunEndsWhereAnEventEndsIt) {
    if (!sim_booted()) sim_boot(spin_reset);
    fired.clear();
    const uint64_t start = sim_now_ns();
    sim_event_schedule(start + 5000, [](void*) { sim_run_end_now(); }, nullptr);
    sim_event_schedule(start + 9000, record, const_cast<char*>("late"));
    sim_run_until(start + 100000);
    EXPECT_EQ(sim_now_ns(), start + 5000);
    EXPECT_EQ(fired, "");
    sim_run_until(start + 100000);
    EXPECT_EQ(sim_now_ns(), start + 100000);
    EXPECT_EQ(fired, "late");
}

}  // namespace
