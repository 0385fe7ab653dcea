// Event flags: set, clear and wait semantics, interrupt-side deferral, the 24-bit limit.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/event_flag.h>
#include <vemo/core/kernel.h>

#include <functional>

#include "support/firmware_test.h"

namespace {


}  // namespace

// Traces set and clear results. Setting 0x3 gives 0x3. Setting 0x800000 (bit 23, the highest
// usable bit) ORs in to give 0x800003. Clearing 0x1 returns the value before clearing, 0x800003,
// and get then reads 0x800002.
TEST(EventFlag, SetClearReturnValues) {
    run_in_firmware([] {
        VemoEventFlag* flag = vemo_event_flag_alloc();
        EXPECT_EQ(vemo_event_flag_set(flag, 0x3), 0x3u);
        EXPECT_EQ(vemo_event_flag_set(flag, 0x800000), 0x800003u);
        EXPECT_EQ(vemo_event_flag_clear(flag, 0x1), 0x800003u);
        EXPECT_EQ(vemo_event_flag_get(flag), 0x800002u);
        vemo_event_flag_free(flag);
    });
}

TEST(EventFlag, WaitOptions) {
    struct Case {
        const char* name;
        uint32_t present;
        uint32_t wanted;
        uint32_t options;
        uint32_t timeout;
        uint32_t result;
        uint32_t left;
    };
    // In the first row 0x5 is present and the wait asks for any of 0x1. It returns the whole
    // value, 0x5, but clears only the wanted bit, leaving 0x4. Only the last row has a nonzero
    // timeout.
    const Case cases[] = {
        {"any clears the wanted bits", 0x5, 0x1, VemoFlagWaitAny, 0, 0x5, 0x4},
        {"all satisfied", 0x7, 0x5, VemoFlagWaitAll, 0, 0x7, 0x2},
        {"no clear", 0x7, 0x5, VemoFlagWaitAll | VemoFlagNoClear, 0, 0x7, 0x7},
        {"all missing one, no wait", 0x1, 0x3, VemoFlagWaitAll, 0, VemoFlagErrorResource, 0x1},
        {"any missing, with wait", 0x4, 0x3, VemoFlagWaitAny, 5, VemoFlagErrorTimeout, 0x4},
    };
    run_in_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            VemoEventFlag* flag = vemo_event_flag_alloc();
            vemo_event_flag_set(flag, c.present);
            const uint32_t start = vemo_get_tick();
            EXPECT_EQ(vemo_event_flag_wait(flag, c.wanted, c.options, c.timeout), c.result);
            // Only error results carry the VemoFlagError bit, so only they are expected to spend
            // their timeout. Successes and the zero-timeout failure must return without a tick
            // passing.
            EXPECT_EQ(vemo_get_tick() - start, c.result & VemoFlagError ? c.timeout : 0);
            EXPECT_EQ(vemo_event_flag_get(flag), c.left);
            vemo_event_flag_free(flag);
        }
    });
}

TEST(EventFlag, WaiterReleasedBySetFromAnotherThread) {
    run_in_firmware([] {
        // The setter lambda captures nothing, so it reaches the flag through static storage.
        static VemoEventFlag* flag;
        flag = vemo_event_flag_alloc();
        VemoThread* setter = vemo_thread_alloc_ex(
            "Setter", 1024,
            [](void*) -> int32_t {
                vemo_delay_tick(5);
                vemo_event_flag_set(flag, 0x10);
                vemo_delay_tick(5);
                vemo_event_flag_set(flag, 0x20);
                return 0;
            },
            nullptr);
        vemo_thread_start(setter);
        const uint32_t start = vemo_get_tick();
        // The setter adds 0x10 at tick 5 and 0x20 at tick 10. WaitAll releases only once both are
        // present, so 10 ticks pass. Without NoClear both bits are then cleared, leaving 0.
        EXPECT_EQ(vemo_event_flag_wait(flag, 0x30, VemoFlagWaitAll, VemoWaitForever), 0x30u);
        EXPECT_EQ(vemo_get_tick() - start, 10u);
        EXPECT_EQ(vemo_event_flag_get(flag), 0u);
        vemo_thread_join(setter);
        vemo_thread_free(setter);
        vemo_event_flag_free(flag);
    });
}

TEST(EventFlag, InterruptSideIsDeferred) {
    run_in_firmware([] {
        static VemoEventFlag* flag;
        // The interrupt lambda captures nothing, so its results go to static storage for the
        // thread to check afterwards.
        static uint32_t results[3];
        flag = vemo_event_flag_alloc();
        vemo_event_flag_set(flag, 0x100);
        run_in_interrupt([] {
            results[0] = vemo_event_flag_set(flag, 0x5);
            results[1] = vemo_event_flag_clear(flag, 0x100);
            // Waiting is for threads only, so from an interrupt it is refused with
            // VemoFlagErrorISR.
            results[2] = vemo_event_flag_wait(flag, 0x5, VemoFlagWaitAll, 0);
        });
        EXPECT_EQ(results[0], 0x5u);
        // Neither deferred request has been applied yet. Set echoes the requested 0x5, and clear
        // reports 0x100, the value at the time of asking.
        EXPECT_EQ(results[1], 0x100u);  // the value when asked
        EXPECT_EQ(results[2], VemoFlagErrorISR);
        // The timer task applies both in order.
        EXPECT_EQ(vemo_event_flag_wait(flag, 0x5, VemoFlagWaitAll | VemoFlagNoClear, 100), 0x5u);
        EXPECT_EQ(vemo_event_flag_get(flag), 0x5u);
        vemo_event_flag_free(flag);
    });
}

// Each death test runs in its own process. 0x1000000 is bit 24 and 0x80000000 is bit 31, both
// above VEMO_EVENT_FLAG_MASK, so each call must stop the simulator with the crash exit code and
// the check message.
TEST(EventFlagDeathTest, BitsAbove24Stop) {
    EXPECT_EXIT(run_in_firmware([] { vemo_event_flag_set(vemo_event_flag_alloc(), 0x1000000); }),
                testing::ExitedWithCode(SIM_EXIT_CRASH), "vemo_check failed");
    EXPECT_EXIT(run_in_firmware([] { vemo_event_flag_clear(vemo_event_flag_alloc(), 0x80000000); }),
                testing::ExitedWithCode(SIM_EXIT_CRASH), "vemo_check failed");
}
