// Mutex: ownership, recursion, time-outs and the interrupt-side refusal.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/kernel.h>
#include <vemo/core/mutex.h>

#include <functional>

#include "support/firmware_test.h"

namespace {


}  // namespace

// A new mutex has no holder. A release before any acquire is refused, and ownership follows the
// current thread through acquire and release.
TEST(Mutex, NormalOwnership) {
    run_in_firmware([] {
        VemoMutex* mutex = vemo_mutex_alloc(VemoMutexTypeNormal);
        EXPECT_EQ(vemo_mutex_get_owner(mutex), nullptr);
        EXPECT_EQ(vemo_mutex_release(mutex), VemoStatusErrorResource);
        EXPECT_EQ(vemo_mutex_acquire(mutex, 0), VemoStatusOk);
        EXPECT_EQ(vemo_mutex_get_owner(mutex), vemo_thread_get_current_id());
        EXPECT_EQ(vemo_mutex_release(mutex), VemoStatusOk);
        EXPECT_EQ(vemo_mutex_get_owner(mutex), nullptr);
        vemo_mutex_free(mutex);
    });
}

// Two acquires need two releases: after the first release the thread still holds it, and a third
// release is refused.
TEST(Mutex, RecursiveNests) {
    run_in_firmware([] {
        VemoMutex* mutex = vemo_mutex_alloc(VemoMutexTypeRecursive);
        EXPECT_EQ(vemo_mutex_acquire(mutex, 0), VemoStatusOk);
        EXPECT_EQ(vemo_mutex_acquire(mutex, 0), VemoStatusOk);
        EXPECT_EQ(vemo_mutex_release(mutex), VemoStatusOk);
        EXPECT_EQ(vemo_mutex_get_owner(mutex), vemo_thread_get_current_id());
        EXPECT_EQ(vemo_mutex_release(mutex), VemoStatusOk);
        EXPECT_EQ(vemo_mutex_release(mutex), VemoStatusErrorResource);
        vemo_mutex_free(mutex);
    });
}

// Timeline: the holder takes the mutex at start and keeps it 20 ticks. This thread waits 1 tick,
// fails at once, then fails again after 7 more ticks.
TEST(Mutex, HeldByAnotherThread) {
    run_in_firmware([] {
        static VemoMutex* mutex;
        mutex = vemo_mutex_alloc(VemoMutexTypeNormal);
        VemoThread* holder = vemo_thread_alloc_ex(
            "Holder", 1024,
            [](void*) -> int32_t {
                vemo_mutex_acquire(mutex, VemoWaitForever);
                vemo_delay_tick(20);
                return vemo_mutex_release(mutex);
            },
            nullptr);
        vemo_thread_start(holder);
        // This one tick lets the holder run and take the mutex before the checks below.
        vemo_delay_tick(1);

        EXPECT_EQ(vemo_mutex_get_owner(mutex), vemo_thread_get_id(holder));
        EXPECT_EQ(vemo_mutex_release(mutex), VemoStatusErrorResource);
        EXPECT_EQ(vemo_mutex_acquire(mutex, 0), VemoStatusErrorResource);
        uint32_t start = vemo_get_tick();
        EXPECT_EQ(vemo_mutex_acquire(mutex, 7), VemoStatusErrorTimeout);
        EXPECT_EQ(vemo_get_tick() - start, 7u);
        // Released 20 ticks after the holder took it, one tick before this test asked.
        start = vemo_get_tick();
        EXPECT_EQ(vemo_mutex_acquire(mutex, VemoWaitForever), VemoStatusOk);
        // 20 minus the 1 + 7 ticks already spent leaves 12 ticks of waiting.
        EXPECT_EQ(vemo_get_tick() - start, 12u);
        EXPECT_EQ(vemo_mutex_release(mutex), VemoStatusOk);

        vemo_thread_join(holder);
        // The holder returns its release status, which must be Ok.
        EXPECT_EQ(vemo_thread_get_return_code(holder), VemoStatusOk);
        vemo_thread_free(holder);
        vemo_mutex_free(mutex);
    });
}

// Acquire and release both refuse in an interrupt without touching the mutex. Owner lookup still
// works there and reports the thread that took it beforehand.
TEST(Mutex, RefusedInInterrupt) {
    run_in_firmware([] {
        static VemoMutex* mutex;
        static VemoStatus results[2];
        static VemoThreadId owner;
        mutex = vemo_mutex_alloc(VemoMutexTypeNormal);
        vemo_mutex_acquire(mutex, 0);
        run_in_interrupt([] {
            results[0] = vemo_mutex_acquire(mutex, 0);
            results[1] = vemo_mutex_release(mutex);
            owner = vemo_mutex_get_owner(mutex);
        });
        EXPECT_EQ(results[0], VemoStatusErrorISR);
        EXPECT_EQ(results[1], VemoStatusErrorISR);
        EXPECT_EQ(owner, vemo_thread_get_current_id());
        vemo_mutex_release(mutex);
        vemo_mutex_free(mutex);
    });
}

// Value 2 is neither normal nor recursive, so the type check in alloc stops the firmware.
TEST(MutexDeathTest, UnknownTypeStops) {
    EXPECT_EXIT(run_in_firmware([] { vemo_mutex_alloc(static_cast<VemoMutexType>(2)); }),
                testing::ExitedWithCode(SIM_EXIT_CRASH), "vemo_check failed");
}
