// Semaphore: binary and counting behaviour, limits and the interrupt-side rules.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/kernel.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/thread.h>

#include <functional>

#include "support/firmware_test.h"

namespace {


}  // namespace

TEST(Semaphore, BinaryCreatedEmptyBlocksUntilRelease) {
    run_in_firmware([] {
        // Static so the capture-less thread lambda can reach it.
        static VemoSemaphore* semaphore;
        // Binary and empty: no token, and room for one.
        semaphore = vemo_semaphore_alloc(1, 0);
        EXPECT_EQ(vemo_semaphore_get_count(semaphore), 0u);
        EXPECT_EQ(vemo_semaphore_get_space(semaphore), 1u);

        VemoThread* releaser = vemo_thread_alloc_ex(
            "Releaser", 1024,
            [](void*) -> int32_t {
                vemo_delay_tick(25);
                // The thread's return code carries the release status, which is checked after
                // join.
                return vemo_semaphore_release(semaphore);
            },
            nullptr);
        vemo_thread_start(releaser);
        const uint32_t start = vemo_get_tick();
        EXPECT_EQ(vemo_semaphore_acquire(semaphore, VemoWaitForever), VemoStatusOk);
        // The acquire returns in the tick the releaser gives, 25 ticks after waiting began.
        EXPECT_EQ(vemo_get_tick() - start, 25u);
        vemo_thread_join(releaser);
        EXPECT_EQ(vemo_thread_get_return_code(releaser), VemoStatusOk);
        vemo_thread_free(releaser);
        vemo_semaphore_free(semaphore);
    });
}

TEST(Semaphore, BinaryCreatedFull) {
    run_in_firmware([] {
        VemoSemaphore* semaphore = vemo_semaphore_alloc(1, 1);
        // The semaphore was created full, so release has no room.
        EXPECT_EQ(vemo_semaphore_release(semaphore), VemoStatusErrorResource);
        EXPECT_EQ(vemo_semaphore_acquire(semaphore, 0), VemoStatusOk);
        // The only token has been taken, so a zero-timeout acquire reports Resource, not Timeout.
        EXPECT_EQ(vemo_semaphore_acquire(semaphore, 0), VemoStatusErrorResource);
        const uint32_t start = vemo_get_tick();
        // With a timeout, the same empty semaphore waits all 3 ticks and then reports Timeout.
        EXPECT_EQ(vemo_semaphore_acquire(semaphore, 3), VemoStatusErrorTimeout);
        EXPECT_EQ(vemo_get_tick() - start, 3u);
        vemo_semaphore_free(semaphore);
    });
}

TEST(Semaphore, CountingStaysWithinMax) {
    run_in_firmware([] {
        // Max 3 and start 1 give a count of 1 and space for 2.
        VemoSemaphore* semaphore = vemo_semaphore_alloc(3, 1);
        EXPECT_EQ(vemo_semaphore_get_count(semaphore), 1u);
        EXPECT_EQ(vemo_semaphore_get_space(semaphore), 2u);
        EXPECT_EQ(vemo_semaphore_release(semaphore), VemoStatusOk);
        EXPECT_EQ(vemo_semaphore_release(semaphore), VemoStatusOk);
        // Two releases fill it to 3; the third finds no room.
        EXPECT_EQ(vemo_semaphore_release(semaphore), VemoStatusErrorResource);
        EXPECT_EQ(vemo_semaphore_get_count(semaphore), 3u);
        EXPECT_EQ(vemo_semaphore_get_space(semaphore), 0u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(vemo_semaphore_acquire(semaphore, 0), VemoStatusOk);
        // After three takes it is empty again.
        EXPECT_EQ(vemo_semaphore_acquire(semaphore, 0), VemoStatusErrorResource);
        vemo_semaphore_free(semaphore);
    });
}

TEST(Semaphore, InterruptSide) {
    run_in_firmware([] {
        static VemoSemaphore* semaphore;
        static VemoStatus results[4];
        static uint32_t space;
        semaphore = vemo_semaphore_alloc(2, 0);
        run_in_interrupt([] {
            results[0] = vemo_semaphore_acquire(semaphore, 0);
            results[1] = vemo_semaphore_release(semaphore);
            results[2] = vemo_semaphore_acquire(semaphore, 5);
            results[3] = vemo_semaphore_release(semaphore);
            space = vemo_semaphore_get_space(semaphore);
        });
        // Trace: the take on the empty semaphore fails with Resource, and the release makes the
        // count 1. The timed acquire is refused with Parameter without taking anything. The second
        // release makes the count 2, so space is 0 and the count is 2 afterwards.
        EXPECT_EQ(results[0], VemoStatusErrorResource);
        EXPECT_EQ(results[1], VemoStatusOk);
        EXPECT_EQ(results[2], VemoStatusErrorParameter);
        EXPECT_EQ(results[3], VemoStatusOk);
        EXPECT_EQ(space, 0u);
        EXPECT_EQ(vemo_semaphore_get_count(semaphore), 2u);
        vemo_semaphore_free(semaphore);
    });
}

TEST(SemaphoreDeathTest, InvalidCountsStop) {
    // Each pair is max_count and initial_count: initial above max in two cases, and a zero max in
    // one.
    const std::pair<uint32_t, uint32_t> counts[] = {{2, 3}, {0, 0}, {1, 2}};
    for (auto [max_count, initial] : counts) {
        SCOPED_TRACE(testing::Message() << max_count << ", " << initial);
        // The values are captured by init-capture, because before C++20 a lambda cannot capture a
        // structured binding directly.
        EXPECT_EXIT(run_in_firmware([max_count = max_count, initial = initial] {
                        vemo_semaphore_alloc(max_count, initial);
                    }),
                    testing::ExitedWithCode(SIM_EXIT_CRASH), "vemo_check failed");
    }
}
