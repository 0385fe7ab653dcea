// Threads through the running kernel: life cycle, flags, delays and stdio.
#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>
#include <vemo/core/thread_list.h>

#include <string>

#include "support/firmware_test.h"

namespace {

// The value becomes the thread's return code, which the tests read after join.
int32_t return_seven(void*) {
    return 7;
}

// Blocks until bit 0x4 arrives. The flags returned (0x4 when only that bit was set) become the
// thread's return code.
int32_t wait_for_flag(void*) {
    return static_cast<int32_t>(vemo_thread_flags_wait(0x4, VemoFlagWaitAny, VemoWaitForever));
}

// Join returns only after the thread has reached Stopped, and the return code stays readable until
// the record is freed.
TEST(Thread, JoinReturnsOnceTheScrubberStoppedTheThread) {
    run_in_firmware([] {
        VemoThread* thread = vemo_thread_alloc_ex("Short", 1024, return_seven, nullptr);
        vemo_thread_start(thread);
        EXPECT_TRUE(vemo_thread_join(thread));
        EXPECT_EQ(vemo_thread_get_state(thread), VemoThreadStateStopped);
        EXPECT_EQ(vemo_thread_get_return_code(thread), 7);
        // A stopped thread starts again with the same record.
        vemo_thread_start(thread);
        vemo_thread_join(thread);
        EXPECT_EQ(vemo_thread_get_return_code(thread), 7);
        vemo_thread_free(thread);
    });
}

TEST(Thread, StateCallbackSeesEveryTransitionInOrder) {
    // Static so the capture-less callback can append to it and the check can run after
    // run_in_firmware returns.
    static std::string seen;
    run_in_firmware([] {
        VemoThread* thread = vemo_thread_alloc_ex("Watched", 1024, return_seven, nullptr);
        vemo_thread_set_state_callback(thread, [](VemoThread*, VemoThreadState state, void*) {
            seen += std::to_string(static_cast<int>(state));
        });
        vemo_thread_start(thread);
        vemo_thread_join(thread);
        vemo_thread_free(thread);
    });
    EXPECT_EQ(seen, "2310");  // Starting, Running, Stopping, Stopped
}

TEST(Thread, AppIdIsInheritedAndSystemForKernelTasks) {
    static std::string child_appid;
    run_in_firmware([] {
        // The test body runs on a thread whose app id is "driver". The idle task and a null id
        // both read as "system".
        EXPECT_STREQ(vemo_thread_get_appid(vemo_thread_get_current_id()), "driver");
        EXPECT_STREQ(vemo_thread_get_appid(k_task_idle()), "system");
        EXPECT_STREQ(vemo_thread_get_appid(nullptr), "system");
        VemoThread* parent = vemo_thread_alloc_ex(
            "Parent", 1024,
            [](void*) -> int32_t {
                // The child has no app id of its own and is created on the parent's thread, so it
                // should report the parent's "parent_app".
                VemoThread* child = vemo_thread_alloc_ex(
                    "Child", 1024,
                    [](void*) -> int32_t {
                        child_appid = vemo_thread_get_appid(vemo_thread_get_current_id());
                        return 0;
                    },
                    nullptr);
                vemo_thread_start(child);
                vemo_thread_join(child);
                vemo_thread_free(child);
                return 0;
            },
            nullptr);
        vemo_thread_set_appid(parent, "parent_app");
        vemo_thread_start(parent);
        vemo_thread_join(parent);
        vemo_thread_free(parent);
    });
    EXPECT_EQ(child_appid, "parent_app");
}

// 262140 is accepted while 262144 in the next test stops the system, so the limit lies between the
// two.
TEST(Thread, LargestStackIsAccepted) {
    run_in_firmware([] {
        VemoThread* thread = vemo_thread_alloc();
        vemo_thread_set_stack_size(thread, 262140);
        vemo_thread_free(thread);
    });
}

// Death tests re-run their test up to the statement in a fresh process, so each boots once.
TEST(ThreadDeath, StackSizeAboveLimit) {
    // The failed check exits with code 70, and its message carries the calling thread's name in
    // brackets.
    EXPECT_EXIT(run_in_firmware([] {
                    VemoThread* thread = vemo_thread_alloc();
                    vemo_thread_set_stack_size(thread, 262144);
                }),
                testing::ExitedWithCode(70), "\\[Test\\] vemo_check failed");
}

TEST(ThreadDeath, Misuse) {
    struct Case {
        const char* name;
        void (*body)();
    };
    // Each body is misuse that must trip a vemo_check. Each runs in its own death-test process, so
    // one failure does not hide the next.
    const Case cases[] = {
        {"join self", [] { vemo_thread_join(vemo_thread_get_current()); }},
        {"join null", [] { vemo_thread_join(nullptr); }},
        {"start without callback", [] { vemo_thread_start(vemo_thread_alloc()); }},
        {"setter on running thread", [] { vemo_thread_set_name(vemo_thread_get_current(), "x"); }},
        {"suspend null", [] { vemo_thread_suspend(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE names the failing case in the output.
        EXPECT_EXIT(run_in_firmware(c.body), testing::ExitedWithCode(70), "vemo_check failed");
    }
}

TEST(ThreadDeath, ServiceReturningStopsTheSystem) {
    // The service returns 7 right after it starts. The 10 ms delay lets it run and end, which must
    // stop the system with the service's name in the message.
    EXPECT_EXIT(run_in_firmware([] {
                    VemoThread* service =
                        vemo_thread_alloc_service("Svc", 1024, return_seven, nullptr);
                    vemo_thread_start(service);
                    vemo_delay_ms(10);
                }),
                testing::ExitedWithCode(70), "\\[Svc\\] Service threads MUST NOT return");
}

TEST(ThreadFlags, WaitAllKeepsEarlierBitsUntilTheRestArrives) {
    run_in_firmware([] {
        VemoThreadId self = vemo_thread_get_current_id();
        VemoThread* setter = vemo_thread_alloc_ex(
            "Setter", 1024,
            [](void* target) -> int32_t {
                vemo_thread_flags_set(target, 0x1);
                vemo_delay_ms(50);
                vemo_thread_flags_set(target, 0x2);
                return 0;
            },
            self);
        uint32_t start = vemo_get_tick();
        vemo_thread_start(setter);
        // Trace: 0x1 arrives at once, and 0x2 arrives 50 ms later. WaitAll keeps waiting after the
        // first bit and returns 0x3 once both are in. The 51 ticks match the extra tick that
        // delays add in the Delay test.
        uint32_t flags = vemo_thread_flags_wait(0x3, VemoFlagWaitAll, 1000);
        EXPECT_EQ(flags, 0x3u);
        EXPECT_EQ(vemo_get_tick() - start, 51u);
        vemo_thread_join(setter);
        vemo_thread_free(setter);
    });
}

TEST(ThreadFlags, ErrorsAndTimeouts) {
    run_in_firmware([] {
        // With a timeout of 0 and no flags pending, the result is Resource, not Timeout.
        EXPECT_EQ(vemo_thread_flags_wait(0x1, VemoFlagWaitAny, 0), VemoFlagErrorResource);
        uint32_t start = vemo_get_tick();
        EXPECT_EQ(vemo_thread_flags_wait(0x1, VemoFlagWaitAny, 20), VemoFlagErrorTimeout);
        EXPECT_EQ(vemo_get_tick() - start, 20u);
        // A mask with the top bit set is refused as a parameter error, as is a null target.
        EXPECT_EQ(vemo_thread_flags_wait(0x80000000u, VemoFlagWaitAny, 0), VemoFlagErrorParameter);
        EXPECT_EQ(vemo_thread_flags_set(nullptr, 1), VemoFlagErrorParameter);
        // NoClear keeps the bits, though the notification itself is consumed.
        VemoThreadId self = vemo_thread_get_current_id();
        vemo_thread_flags_set(self, 0x5);
        EXPECT_EQ(vemo_thread_flags_wait(0x1, VemoFlagWaitAny | VemoFlagNoClear, 0), 0x5u);
        EXPECT_EQ(vemo_thread_flags_wait(0x1, VemoFlagWaitAny, 0), VemoFlagErrorResource);
        vemo_thread_flags_set(self, 0x2);
        // Trace: NoClear left 0x5 in place, so adding 0x2 makes 0x7. This wait clears only the
        // requested 0x1 and leaves 0x6.
        EXPECT_EQ(vemo_thread_flags_wait(0x1, VemoFlagWaitAny, 0), 0x7u);
        vemo_thread_flags_set(self, 0x8);
        // 0x6 left over plus 0x8 gives 0xE, with 0x4 among the bits.
        EXPECT_EQ(vemo_thread_flags_wait(0x4, VemoFlagWaitAny, 0), 0xEu);
    });
}

TEST(ThreadFlags, WakeABlockedThread) {
    run_in_firmware([] {
        VemoThread* waiter = vemo_thread_alloc_ex("Waiter", 1024, wait_for_flag, nullptr);
        vemo_thread_start(waiter);
        vemo_delay_ms(5);
        // A thread blocked on flags still reports Running.
        EXPECT_EQ(vemo_thread_get_state(waiter), VemoThreadStateRunning);
        vemo_thread_flags_set(waiter, 0x4);
        vemo_thread_join(waiter);
        EXPECT_EQ(vemo_thread_get_return_code(waiter), 0x4);
        vemo_thread_free(waiter);
    });
}

TEST(Delay, MillisecondsAreNeverShorterThanAsked) {
    run_in_firmware([] {
        const struct {
            uint32_t ms;
            uint32_t ticks;
        } cases[] = {{0, 0}, {1, 2}, {10, 11}};
        for (const auto& c : cases) {
            uint32_t start = vemo_get_tick();
            vemo_delay_ms(c.ms);
            EXPECT_EQ(vemo_get_tick() - start, c.ticks) << c.ms << " ms";
        }
        uint64_t start_cycles = k_cycle_count64();
        vemo_delay_us(250);
        // The microsecond delay is checked in cycles: 250 µs times cycles per µs. At a 100 MHz
        // core clock that is at least 25000 cycles.
        EXPECT_GE(k_cycle_count64() - start_cycles, 250u * (k_core_clock_hz() / 1000000u));
    });
}

TEST(Stdio, OutputIsLineBufferedIntoTheCallback) {
    static std::string chunks;
    run_in_firmware([] {
        vemo_thread_set_stdout_callback(
            [](const char* data, size_t size, void*) {
                chunks += "<" + std::string(data, size) + ">";
            },
            nullptr);
        vemo_thread_stdout_write("ab", 2);
        vemo_thread_stdout_write("c\nd", 3);
        vemo_thread_stdout_write("e\n", 2);
        vemo_thread_stdout_write("tail", 4);
        vemo_thread_stdout_flush();
    });
    // Each chunk ends at a newline, "d" comes out as its own chunk before "e\n", and the flush
    // emits the "tail" left without a newline.
    EXPECT_EQ(chunks, "<abc\n><d><e\n><tail>");
}

TEST(Stdio, InputTakesUnreadBytesThenTheCallback) {
    run_in_firmware([] {
        vemo_thread_set_stdin_callback(
            [](char* buffer, size_t size, uint32_t, void*) -> size_t {
                for (size_t i = 0; i < size; ++i) buffer[i] = 'x';
                return size;
            },
            nullptr);
        char buffer[4] = {};
        // Nothing is unread yet, so all four bytes come from the callback.
        EXPECT_EQ(vemo_thread_stdin_read(buffer, 4, 0), 4u);
        EXPECT_EQ(std::string(buffer, 4), "xxxx");
    });
}

TEST(ThreadList, EndedThreadsDisappearAndFirstSnapshotShowsNoCpu) {
    run_in_firmware([] {
        VemoThreadList* list = vemo_thread_list_alloc();
        VemoThread* thread = vemo_thread_alloc_ex("Brief", 1024, wait_for_flag, nullptr);
        vemo_thread_start(thread);
        // Gives the new thread time to start and block, so it appears in the snapshot.
        vemo_delay_ms(1);
        ASSERT_TRUE(vemo_thread_enumerate(list));
        bool found = false;
        for (size_t i = 0; i < vemo_thread_list_size(list); ++i) {
            VemoThreadListItem* item = vemo_thread_list_get_at(list, i);
            // The first snapshot has no earlier readings to compare, so every task shows 0 CPU.
            EXPECT_EQ(item->cpu, 0.0f);
            if (std::string(item->name) == "Brief") found = true;
        }
        EXPECT_TRUE(found);
        vemo_thread_flags_set(thread, 0x4);
        vemo_thread_join(thread);
        // Lets the ended task leave the kernel's list before the second snapshot, which must drop
        // its item.
        vemo_delay_ms(5);
        ASSERT_TRUE(vemo_thread_enumerate(list));
        for (size_t i = 0; i < vemo_thread_list_size(list); ++i) {
            EXPECT_STRNE(vemo_thread_list_get_at(list, i)->name, "Brief");
        }
        vemo_thread_list_free(list);
        vemo_thread_free(thread);
    });
}

// `top` prints a snapshot while other threads come and go (a shell session's transmit thread
// ends when the host disconnects): the snapshot must not lean on their records.
TEST(ThreadList, SnapshotKeepsTheNamesOfThreadsThatEndedSince) {
    run_in_firmware([] {
        VemoThreadList* list = vemo_thread_list_alloc();
        VemoThread* thread = vemo_thread_alloc_ex("Brief", 1024, wait_for_flag, nullptr);
        vemo_thread_set_appid(thread, "brief_app");
        vemo_thread_start(thread);
        vemo_delay_ms(1);
        ASSERT_TRUE(vemo_thread_enumerate(list));
        // The item pointer stays valid until the list next changes; freeing the thread does not
        // touch it.
        const VemoThreadListItem* brief = nullptr;
        for (size_t i = 0; i < vemo_thread_list_size(list); ++i) {
            const VemoThreadListItem* item = vemo_thread_list_get_at(list, i);
            if (std::string(item->name) == "Brief") brief = item;
        }
        ASSERT_NE(brief, nullptr);
        vemo_thread_flags_set(thread, 0x4);
        vemo_thread_join(thread);
        vemo_thread_free(thread);  // its record, name and app id are gone (and zeroed)
        // The item holds its own copies of name and app id, so they survive the thread's record.
        EXPECT_STREQ(brief->name, "Brief");
        EXPECT_STREQ(brief->app_id, "brief_app");
        vemo_thread_list_free(list);
    });
}

}  // namespace
