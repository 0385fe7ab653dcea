// The kernel on the simulated core: priorities, time slicing, interrupts, timers, time.
#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <string>

#include <kernel/posix/sim_cpu.h>
#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

#include "support/firmware_test.h"

namespace {

std::string trace;

VemoThread* start(const char* name, VemoThreadPriority priority, VemoThreadCallback body,
                  void* context = nullptr) {
    VemoThread* thread = vemo_thread_alloc_ex(name, 1024, body, context);
    vemo_thread_set_priority(thread, priority);
    vemo_thread_start(thread);
    return thread;
}

void finish(VemoThread* thread) {
    vemo_thread_join(thread);
    vemo_thread_free(thread);
}

TEST(Kernel, HigherPriorityPreemptsAtOnceEqualWaitsItsTurn) {
    run_in_firmware([] {
        trace.clear();
        VemoThread* high = start("High", VemoThreadPriorityHigh, [](void*) -> int32_t {
            trace += "H";
            return 0;
        });
        trace += "a";
        VemoThread* equal = start("Equal", VemoThreadPriorityNormal, [](void*) -> int32_t {
            trace += "E";
            return 0;
        });
        trace += "b";
        vemo_delay_tick(0);  // yield to the equal-priority thread
        trace += "c";
        finish(high);
        finish(equal);
        EXPECT_EQ(trace, "HabEc");
    });
}

TEST(Kernel, EqualPrioritiesShareTheProcessorAtTicks) {
    run_in_firmware([] {
        trace.clear();
        auto spinner = [](void* letter) -> int32_t {
            for (int i = 0; i < 3; ++i) {
                trace += *static_cast<const char*>(letter);
                vemo_delay_us(1000);  // busy: only the tick can switch
            }
            return 0;
        };
        static const char a = 'a', b = 'b';
        VemoThread* ta = start("SpinA", VemoThreadPriorityLow, spinner, const_cast<char*>(&a));
        VemoThread* tb = start("SpinB", VemoThreadPriorityLow, spinner, const_cast<char*>(&b));
        finish(ta);
        finish(tb);
        EXPECT_EQ(trace, "ababab");
    });
}

TEST(Kernel, InterruptWakesAHigherPriorityTaskBeforeTheCallerContinues) {
    static KQueueStatic sem_storage;
    static KQueueHandle sem;
    run_in_firmware([] {
        trace.clear();
        sem = k_semaphore_create_binary_static(&sem_storage);
        constexpr uint32_t kIrq = 40;
        sim_irq_set_handler(kIrq, [] {
            trace += "I";
            EXPECT_TRUE(k_in_isr());
            EXPECT_EQ(sim_cpu_exception_number(), kIrq + 16);
            bool switch_due = false;
            k_semaphore_give_from_isr(sem, &switch_due);
            EXPECT_TRUE(switch_due);
            k_yield_from_isr(switch_due);
        });
        sim_irq_set_priority(kIrq, 7);
        sim_irq_enable(kIrq);
        VemoThread* high = start("High", VemoThreadPriorityHigh, [](void*) -> int32_t {
            k_semaphore_take(sem, K_WAIT_FOREVER);
            trace += "H";
            return 0;
        });
        // Masked: the interrupt waits for the end of the critical section.
        k_enter_critical();
        sim_irq_pend(kIrq);
        trace += "m";
        k_exit_critical();
        trace += "t";
        finish(high);
        EXPECT_EQ(trace, "mIHt");
    });
}

TEST(Kernel, SoftwareTimersAndPendedCalls) {
    static KTimerStatic once_storage, periodic_storage;
    static uint32_t fired_at[8];
    static int fired;
    run_in_firmware([] {
        fired = 0;
        KTimerHandle periodic = k_timer_create_static(
            "Periodic", 10, true, nullptr,
            [](KTimerHandle) {
                if (fired < 8) fired_at[fired++] = k_tick_count();
            },
            &periodic_storage);
        uint32_t start_tick = k_tick_count();
        ASSERT_TRUE(k_timer_start(periodic, 0));
        vemo_delay_tick(35);
        ASSERT_TRUE(k_timer_stop(periodic, 0));
        vemo_delay_tick(30);
        ASSERT_EQ(fired, 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(fired_at[i] - start_tick, 10u * (i + 1));

        static bool called = false;
        k_timer_pend_function_call([](void*, uint32_t value) { called = value == 42; }, nullptr,
                                   42, 0);
        KTimerHandle once = k_timer_create_static(
            "Once", 5, false, &once_storage, [](KTimerHandle) {}, &once_storage);
        EXPECT_EQ(k_timer_get_id(once), &once_storage);
        k_timer_start(once, 0);
        vemo_delay_tick(1);
        EXPECT_TRUE(called);
        EXPECT_TRUE(k_timer_is_active(once));
        vemo_delay_tick(10);
        EXPECT_FALSE(k_timer_is_active(once));
    });
}

TEST(Kernel, QueueTimeoutsCountFromTheCall) {
    static KQueueStatic storage;
    static uint8_t buffer[2 * 4];
    run_in_firmware([] {
        KQueueHandle queue = k_queue_create_static(2, 4, buffer, &storage);
        uint32_t value = 1;
        EXPECT_TRUE(k_queue_send(queue, &value, 0));
        EXPECT_TRUE(k_queue_send(queue, &value, 0));
        EXPECT_FALSE(k_queue_send(queue, &value, 0));
        uint32_t start = k_tick_count();
        EXPECT_FALSE(k_queue_send(queue, &value, 10));
        EXPECT_EQ(k_tick_count() - start, 10u);
        EXPECT_EQ(k_queue_messages_waiting(queue), 2u);
        EXPECT_EQ(k_queue_spaces(queue), 0u);
    });
}

TEST(Kernel, EventGroupWaitAllAndClearOnExit) {
    static KEventGroupStatic storage;
    static KEventGroupHandle group;
    run_in_firmware([] {
        group = k_event_group_create_static(&storage);
        VemoThread* setter = start("Setter", VemoThreadPriorityNormal, [](void*) -> int32_t {
            k_event_group_set(group, 0x1);
            vemo_delay_tick(5);
            k_event_group_set(group, 0x2 | 0x8);
            return 0;
        });
        uint32_t value = k_event_group_wait(group, 0x3, true, true, 100);
        EXPECT_EQ(value & 0x3, 0x3u);
        EXPECT_EQ(k_event_group_get(group), 0x8u);
        EXPECT_EQ(k_event_group_wait(group, 0x10, false, false, 0), 0x8u);
        finish(setter);
    });
}

TEST(Kernel, StreamBufferWakesTheReaderAtTheTriggerLevel) {
    static KStreamBufferStatic storage;
    static uint8_t buffer[17];
    static KStreamBufferHandle sb;
    run_in_firmware([] {
        sb = k_stream_buffer_create_static(16, 4, buffer, &storage);
        VemoThread* writer = start("Writer", VemoThreadPriorityNormal, [](void*) -> int32_t {
            for (char c : std::string("abcdef")) {
                k_stream_buffer_send(sb, &c, 1, 0);
                vemo_delay_tick(1);
            }
            return 0;
        });
        char out[16] = {};
        uint32_t start_tick = k_tick_count();
        size_t n = k_stream_buffer_receive(sb, out, sizeof(out), 100);
        EXPECT_EQ(std::string(out, n), "abcd");
        EXPECT_EQ(k_tick_count() - start_tick, 3u);
        finish(writer);
        EXPECT_EQ(k_stream_buffer_send(sb, "0123456789abcdefXYZ", 19, 0), 14u);
        EXPECT_EQ(k_stream_buffer_spaces_available(sb), 0u);
    });
}

TEST(Kernel, FailedAssertionStopsTheSystem) {
    EXPECT_EXIT(run_in_firmware([] { k_task_delete(k_task_idle()); }),
                testing::ExitedWithCode(70), "FreeRTOS Assert");
}

}  // namespace
