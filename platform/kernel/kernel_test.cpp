// The kernel's scheduler, interrupts, timers and checks, through kernel.h and the kernel's
// test support alone.
#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <string>

#include <kernel/kernel_test_support.h>
#include <kernel/kernel_test_tasks.h>

namespace {

// Each test appends letters here to record the order in which things ran.
std::string trace;

// Spins for a millisecond of processor time: only the tick can switch meanwhile.
void busy_ms() { k_busy_wait_until(k_cycle_count64() + k_core_clock_hz() / 1000); }

// High outranks the test task, so it finishes inside its start: "H". The equal task waits through
// "a" and "b" until the yield, then "c" follows.
TEST(Kernel, HigherPriorityPreemptsAtOnceEqualWaitsItsTurn) {
    ktest_run([] {
        static TestTask high, equal;
        trace.clear();
        test_task_start(high, "High", test_base_priority() + 1, [] { trace += "H"; });
        trace += "a";
        test_task_start(equal, "Equal", test_base_priority(), [] { trace += "E"; });
        trace += "b";
        k_yield();  // to the equal-priority task
        trace += "c";
        test_task_join(high);
        test_task_join(equal);
        EXPECT_EQ(trace, "HabEc");
    });
}

// Both tasks sit below the test task, so they run only while it waits in join. Each spin lasts
// past a tick, and the tick hands the processor to the other, which gives the alternation.
TEST(Kernel, EqualPrioritiesShareTheProcessorAtTicks) {
    ktest_run([] {
        static TestTask a, b;
        trace.clear();
        uint32_t low = test_base_priority() - 1;
        test_task_start(a, "SpinA", low, [] {
            for (int i = 0; i < 3; ++i) {
                trace += 'a';
                busy_ms();
            }
        });
        test_task_start(b, "SpinB", low, [] {
            for (int i = 0; i < 3; ++i) {
                trace += 'b';
                busy_ms();
            }
        });
        test_task_join(a);
        test_task_join(b);
        EXPECT_EQ(trace, "ababab");
    });
}

KQueueStatic wake_storage;
KQueueHandle wake_sem;

// The interrupt waits for the critical section to end. On exit it runs ("I") and gives the
// semaphore. The switch it pends runs High ("H") before the test task continues ("t").
TEST(Kernel, InterruptWakesAHigherPriorityTaskBeforeTheCallerContinues) {
    ktest_run([] {
        static TestTask high;
        trace.clear();
        wake_sem = k_semaphore_create_binary_static(&wake_storage);
        test_task_start(high, "High", test_base_priority() + 1, [] {
            k_semaphore_take(wake_sem, K_WAIT_FOREVER);
            trace += "H";
        });
        // Masked: the interrupt waits for the end of the critical section.
        k_enter_critical();
        ktest_interrupt([] {
            trace += "I";
            EXPECT_TRUE(k_in_isr());
            bool switch_due = false;
            k_semaphore_give_from_isr(wake_sem, &switch_due);
            EXPECT_TRUE(switch_due);
            k_yield_from_isr(switch_due);
        });
        trace += "m";
        k_exit_critical();
        trace += "t";
        test_task_join(high);
        EXPECT_EQ(trace, "mIHt");
    });
}

// The give inside the section wakes High, but reschedule defers at depth 2. "c" comes first, and
// High runs at k_exit_critical.
TEST(Kernel, ASwitchDueInsideACriticalSectionWaitsForItsEnd) {
    ktest_run([] {
        static TestTask high;
        trace.clear();
        wake_sem = k_semaphore_create_binary_static(&wake_storage);
        test_task_start(high, "High", test_base_priority() + 1, [] {
            k_semaphore_take(wake_sem, K_WAIT_FOREVER);
            trace += "H";
        });
        k_enter_critical();
        k_semaphore_give(wake_sem);
        trace += "c";
        k_exit_critical();
        trace += "t";
        test_task_join(high);
        EXPECT_EQ(trace, "cHt");
    });
}

// Started at start_tick, the 10-tick timer fires at +10, +20 and +30. It is stopped at 35, and 30
// more ticks add nothing, so it fired 3 times.
TEST(Kernel, SoftwareTimersAndPendedCalls) {
    static KTimerStatic once_storage, periodic_storage;
    static uint32_t fired_at[8];
    static int fired;
    ktest_run([] {
        fired = 0;
        KTimerHandle periodic = k_timer_create_static(
            "Periodic", 10, true, nullptr,
            [](KTimerHandle) {
                if (fired < 8) fired_at[fired++] = k_tick_count();
            },
            &periodic_storage);
        uint32_t start_tick = k_tick_count();
        ASSERT_TRUE(k_timer_start(periodic, 0));
        k_delay(35);
        ASSERT_TRUE(k_timer_stop(periodic, 0));
        k_delay(30);
        ASSERT_EQ(fired, 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(fired_at[i] - start_tick, 10u * (i + 1));

        static bool called = false;
        // The pended call runs on the timer task within the next tick. The one-shot of 5 ticks is
        // still active after 1 tick and expired after 11.
        k_timer_pend_function_call([](void*, uint32_t value) { called = value == 42; }, nullptr,
                                   42, 0);
        KTimerHandle once = k_timer_create_static(
            "Once", 5, false, &once_storage, [](KTimerHandle) {}, &once_storage);
        EXPECT_EQ(k_timer_get_id(once), &once_storage);
        k_timer_start(once, 0);
        k_delay(1);
        EXPECT_TRUE(called);
        EXPECT_TRUE(k_timer_is_active(once));
        k_delay(10);
        EXPECT_FALSE(k_timer_is_active(once));
    });
}

// The idle task is at priority 0 and the timer task at 30.
TEST(Kernel, KernelTasksHaveTheirConfiguredNamesAndPriorities) {
    ktest_run([] {
        EXPECT_STREQ(k_task_name(k_task_idle()), "(-_-)");
        EXPECT_EQ(k_task_priority(k_task_idle()), 0u);
        EXPECT_STREQ(k_task_name(k_task_timer()), "TimersSrv");
        EXPECT_EQ(k_task_priority(k_task_timer()), 30u);
    });
}

// ---------------------------------------------------------------- checks at the door
KQueueStatic queue_storage;
// Four items of four bytes.
uint8_t queue_buffer[4 * 4];
KQueueHandle queue;
KQueueStatic sem_storage;
KQueueHandle sem;
KQueueStatic mutex_storage;
KQueueHandle mutex;
KEventGroupStatic group_storage;
KEventGroupHandle group;
KStreamBufferStatic stream_storage;
// 17 bytes for a capacity of 16, since the ring keeps one slot empty.
uint8_t stream_buffer[17];
KStreamBufferHandle stream;

void create_objects() {
    queue = k_queue_create_static(4, 4, queue_buffer, &queue_storage);
    sem = k_semaphore_create_counting_static(4, 0, &sem_storage);
    mutex = k_mutex_create_static(&mutex_storage);
    group = k_event_group_create_static(&group_storage);
    stream = k_stream_buffer_create_static(16, 1, stream_buffer, &stream_storage);
}

// Pairs a call with a name that reports which case failed.
struct Misuse {
    const char* name;
    void (*call)(void);
};

// Calls that may block, each with a time limit.
const Misuse kWaits[] = {
    {"queue receive", [] { uint32_t v; k_queue_receive(queue, &v, 10); }},
    {"queue send", [] { uint32_t v = 0; k_queue_send(queue, &v, 10); }},
    {"semaphore take", [] { k_semaphore_take(sem, 10); }},
    {"mutex take", [] { k_mutex_take(mutex, 10); }},
    {"event group wait", [] { k_event_group_wait(group, 0x1, true, false, 10); }},
    {"notification wait", [] { k_notify_wait(2, 0, 0, nullptr, 10); }},
    {"stream receive", [] { uint8_t b; k_stream_buffer_receive(stream, &b, 1, 10); }},
    {"delay", [] { k_delay(10); }},
};

// The call is reached through a global because the lambdas given to ktest_run and ktest_interrupt
// capture nothing.
const Misuse* current_misuse;

// Each wait under suspension must stop the process with the crash status, so k_resume_all is never
// reached.
TEST(KernelChecks, AWaitWithTheSchedulerSuspendedStopsTheSystem) {
    for (const Misuse& m : kWaits) {
        current_misuse = &m;
        EXPECT_EXIT(ktest_run([] {
                        create_objects();
                        k_suspend_all();
                        current_misuse->call();
                        k_resume_all();
                    }),
                    testing::ExitedWithCode(ktest_crash_status()), "FreeRTOS Assert")
            << m.name;
    }
}

// The same waits made from an interrupt must stop the process too.
TEST(KernelChecks, AWaitFromAnInterruptStopsTheSystem) {
    for (const Misuse& m : kWaits) {
        current_misuse = &m;
        EXPECT_EXIT(ktest_run([] {
                        create_objects();
                        ktest_interrupt([] { current_misuse->call(); });
                    }),
                    testing::ExitedWithCode(ktest_crash_status()), "FreeRTOS Assert")
            << m.name;
    }
}

const Misuse kFromIsr[] = {
    {"queue send", [] { uint32_t v = 0; bool d = false; k_queue_send_from_isr(queue, &v, &d); }},
    {"queue receive", [] { uint32_t v; bool d = false; k_queue_receive_from_isr(queue, &v, &d); }},
    {"semaphore give", [] { bool d = false; k_semaphore_give_from_isr(sem, &d); }},
    {"notify", [] { bool d = false; k_notify_from_isr(k_task_idle(), 2, 1, KNotifySetBits, &d); }},
    {"stream send", [] { bool d = false; k_stream_buffer_send_from_isr(stream, "x", 1, &d); }},
    {"stream receive", [] { uint8_t b; bool d = false; k_stream_buffer_receive_from_isr(stream, &b, 1, &d); }},
    {"pended call", [] {
         bool d = false;
         k_timer_pend_function_call_from_isr([](void*, uint32_t) {}, nullptr, 0, &d);
     }},
    {"yield", [] { k_yield_from_isr(true); }},
};

// Every _from_isr call, made from an interrupt above the ceiling, must stop the process.
TEST(KernelChecks, AnInterruptAboveTheKernelCeilingMustNotCallIt) {
    for (const Misuse& m : kFromIsr) {
        current_misuse = &m;
        EXPECT_EXIT(ktest_run([] {
                        create_objects();
                        ktest_interrupt_above_ceiling([] { current_misuse->call(); });
                    }),
                    testing::ExitedWithCode(ktest_crash_status()), "FreeRTOS Assert")
            << m.name;
    }
}

// Below the ceiling every call succeeds. The queue had one item sent and one received, so it is
// empty. The semaphore was given once, so one take succeeds.
TEST(KernelChecks, InterruptsAtOrBelowTheCeilingMayCallTheKernel) {
    ktest_run([] {
        create_objects();
        for (const Misuse& m : kFromIsr) {
            current_misuse = &m;
            ktest_interrupt([] { current_misuse->call(); });
        }
        uint32_t v = 0;
        EXPECT_FALSE(k_queue_receive(queue, &v, 0));  // one sent, one received
        EXPECT_TRUE(k_semaphore_take(sem, 0));
    });
}

// k_task_delete asserts that the task is not the idle task.
TEST(KernelChecks, FailedAssertionStopsTheSystem) {
    EXPECT_EXIT(ktest_run([] { k_task_delete(k_task_idle()); }),
                testing::ExitedWithCode(ktest_crash_status()), "FreeRTOS Assert");
}

}  // namespace
