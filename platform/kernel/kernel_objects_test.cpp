// The kernel's queues, mutexes, event groups and stream buffers, through kernel.h and the
// kernel's test support alone.
#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <string>

#include <kernel/kernel_test_support.h>
#include <kernel/kernel_test_tasks.h>

namespace {

// Letters appended by the mutex test's tasks, in the order they reach each point.
std::string trace;

TEST(KernelQueue, TimeoutsCountFromTheCall) {
    // Static, like the objects below: the test bodies are captureless lambdas, which reach only
    // statics and globals.
    static KQueueStatic storage;
    static uint8_t buffer[2 * 4];
    ktest_run([] {
        KQueueHandle queue = k_queue_create_static(2, 4, buffer, &storage);
        uint32_t value = 1;
        EXPECT_TRUE(k_queue_send(queue, &value, 0));
        EXPECT_TRUE(k_queue_send(queue, &value, 0));
        EXPECT_FALSE(k_queue_send(queue, &value, 0));
        uint32_t start = k_tick_count();
        // A full queue with a 10-tick timeout: the send blocks for exactly 10 ticks and leaves
        // count and spaces unchanged.
        EXPECT_FALSE(k_queue_send(queue, &value, 10));
        EXPECT_EQ(k_tick_count() - start, 10u);
        EXPECT_EQ(k_queue_messages_waiting(queue), 2u);
        EXPECT_EQ(k_queue_spaces(queue), 0u);
    });
}

// ---------------------------------------------------------------- event groups
KEventGroupStatic group_storage;
KEventGroupHandle group;
uint32_t wait_result;

TEST(KernelEventGroup, WaitAllAndClearOnExit) {
    ktest_run([] {
        static TestTask setter;
        group = k_event_group_create_static(&group_storage);
        test_task_start(setter, "Setter", test_base_priority(), [] {
            k_event_group_set(group, 0x1);
            k_delay(5);
            k_event_group_set(group, 0x2 | 0x8);
        });
        // Bit 0x1 alone does not satisfy a wait for all of 0x3; the second set makes the bits 0xB,
        // the wait returns them and clears 0x3, leaving 0x8.
        uint32_t value = k_event_group_wait(group, 0x3, true, true, 100);
        EXPECT_EQ(value & 0x3, 0x3u);
        EXPECT_EQ(k_event_group_get(group), 0x8u);
        // A zero-timeout wait that is not satisfied still returns the group's bits, here 0x8, so
        // callers must test the returned bits.
        EXPECT_EQ(k_event_group_wait(group, 0x10, false, false, 0), 0x8u);
        test_task_join(setter);
    });
}

// The waiter's time runs out in the tick in which a higher task sets the bits: the wait
// reports them, and clears them as any satisfied wait does, so no second waiter takes them.
TEST(KernelEventGroup, AWaitTimingOutAsTheBitsArriveConsumesThemOnce) {
    ktest_run([] {
        static TestTask waiter, setter;
        group = k_event_group_create_static(&group_storage);
        wait_result = 0;
        // Waiter and Setter both become due at tick 5; Setter ranks higher, so it sets the bit
        // before Waiter runs again.
        test_task_start(waiter, "Waiter", test_base_priority() + 1,
                        [] { wait_result = k_event_group_wait(group, 0x1, true, false, 5); });
        test_task_start(setter, "Setter", test_base_priority() + 2, [] {
            k_delay(5);
            k_event_group_set(group, 0x1);
        });
        test_task_join(waiter);
        test_task_join(setter);
        EXPECT_EQ(wait_result & 0x1, 0x1u);
        // The waiter's clear-on-exit removed the bit, so nothing is left for another wait.
        EXPECT_EQ(k_event_group_get(group), 0u);
    });
}

// ---------------------------------------------------------------- stream buffers
TEST(KernelStreamBuffer, WakesTheReaderAtTheTriggerLevel) {
    static KStreamBufferStatic storage;
    static uint8_t buffer[17];
    static KStreamBufferHandle sb;
    ktest_run([] {
        static TestTask writer;
        // Capacity 16, trigger level 4: the reader is expected to stay blocked until four bytes
        // are in.
        sb = k_stream_buffer_create_static(16, 4, buffer, &storage);
        test_task_start(writer, "Writer", test_base_priority(), [] {
            for (char c : std::string("abcdef")) {
                k_stream_buffer_send(sb, &c, 1, 0);
                k_delay(1);
            }
        });
        char out[16] = {};
        uint32_t start_tick = k_tick_count();
        // The writer adds one byte per tick, so the fourth, d, arrives 3 ticks after the reader
        // starts waiting.
        size_t n = k_stream_buffer_receive(sb, out, sizeof(out), 100);
        EXPECT_EQ(std::string(out, n), "abcd");
        EXPECT_EQ(k_tick_count() - start_tick, 3u);
        test_task_join(writer);
        // e and f are still buffered after the reader took four bytes, so a 19-byte send with no
        // wait fits only 16 - 2 = 14.
        EXPECT_EQ(k_stream_buffer_send(sb, "0123456789abcdefXYZ", 19, 0), 14u);
        EXPECT_EQ(k_stream_buffer_spaces_available(sb), 0u);
    });
}

// ---------------------------------------------------------------- mutexes
KQueueStatic mutex_storage;
KQueueHandle mutex;
bool recursive;
uint32_t base;
// Low's priority right after giving the inner of two recursive takes.
uint32_t low_priority_after_inner_give;

KQueueHandle create_mutex() {
    return recursive ? k_mutex_create_recursive_static(&mutex_storage)
                     : k_mutex_create_static(&mutex_storage);
}

// Low holds the mutex, High waits for it, Medium becomes ready with Low: Low runs first,
// lent High's priority, and gives the mutex before Medium runs.
TEST(KernelMutex, TheHolderRunsAtTheWaitersPriorityUntilItGives) {
    ktest_run([] {
        static TestTask low[2], medium[2], high[2];
        base = test_base_priority();
        for (int kind = 0; kind < 2; ++kind) {
            recursive = kind == 1;
            mutex = create_mutex();
            trace.clear();
            test_task_start(low[kind], "Low", base + 1, [] {
                k_mutex_take(mutex, K_WAIT_FOREVER);
                if (recursive) k_mutex_take(mutex, K_WAIT_FOREVER);
                k_delay(10);
                trace += "L";
                if (recursive) {
                    k_mutex_give(mutex);
                    low_priority_after_inner_give = k_task_priority(k_task_current());
                }
                k_mutex_give(mutex);
                trace += "l";
            });
            test_task_start(high[kind], "High", base + 3, [] {
                k_mutex_take(mutex, K_WAIT_FOREVER);
                trace += "H";
                k_mutex_give(mutex);
            });
            // High is blocked on the mutex by now, so Low already runs at High's priority.
            EXPECT_EQ(k_task_priority(&low[kind].tcb), base + 3) << "recursive " << recursive;
            // Medium's 10-tick delay ends with Low's; Low, lent base + 3, writes L first and
            // gives, High preempts at once for H, then Medium at base + 2 outranks Low back at
            // base + 1, so l comes last.
            test_task_start(medium[kind], "Medium", base + 2, [] {
                k_delay(10);
                trace += "M";
            });
            test_task_join(low[kind]);
            test_task_join(medium[kind]);
            test_task_join(high[kind]);
            EXPECT_EQ(trace, "LHMl") << "recursive " << recursive;
            if (recursive) {
                // The inner give only lowers the recursion count, so the lent priority stays until
                // the outer give.
                EXPECT_EQ(low_priority_after_inner_give, base + 3);
            }
            EXPECT_EQ(k_mutex_holder(mutex), nullptr);
        }
    });
}

// One scenario of a waiter that times out while Low holds the mutex for 20 ticks.
struct TimedOutCase {
    const char* name;
    bool second_waiter;       // a waiter of middle priority that keeps waiting
    uint32_t holder_offset;   // the holder's priority above base once the first gave up
};

// Alone, High's departure leaves Low at base + 1; with Middle still waiting, Low keeps Middle's
// base + 2.
const TimedOutCase kTimedOut[] = {
    {"the only waiter gives up", false, 1},
    {"a lower waiter remains", true, 2},
};

bool first_waiter_got_it;

TEST(KernelMutex, AWaiterThatGivesUpTakesItsPriorityBack) {
    ktest_run([] {
        static TestTask low[2], middle[2], high[2];
        base = test_base_priority();
        for (int i = 0; i < 2; ++i) {
            const TimedOutCase& c = kTimedOut[i];
            recursive = false;
            mutex = create_mutex();
            test_task_start(low[i], "Low", base + 1, [] {
                k_mutex_take(mutex, K_WAIT_FOREVER);
                k_delay(20);
                k_mutex_give(mutex);
            });
            if (c.second_waiter) {
                test_task_start(middle[i], "Middle", base + 2, [] {
                    k_mutex_take(mutex, K_WAIT_FOREVER);
                    k_mutex_give(mutex);
                });
            }
            // High waits only 5 ticks for a mutex Low holds for 20, so its take fails.
            test_task_start(high[i], "High", base + 3,
                            [] { first_waiter_got_it = k_mutex_take(mutex, 5); });
            EXPECT_EQ(k_task_priority(&low[i].tcb), base + 3) << c.name;
            // One tick past High's limit, while Low still holds the mutex.
            k_delay(6);
            EXPECT_FALSE(first_waiter_got_it) << c.name;
            EXPECT_EQ(k_task_priority(&low[i].tcb), base + c.holder_offset) << c.name;
            test_task_join(low[i]);
            test_task_join(high[i]);
            if (c.second_waiter) test_task_join(middle[i]);
        }
    });
}

// ---------------------------------------------------------------- interrupts at every point
// An interrupt at every point where a task enters the port works on the same objects as the
// task: nothing is lost or counted twice.
KQueueStatic items_storage;
uint8_t items_buffer[4 * 4];
KQueueHandle items;
KQueueStatic tokens_storage;
KQueueHandle tokens;
KStreamBufferStatic bytes_storage;
uint8_t bytes_buffer[17];
KStreamBufferHandle bytes;
// Successes counted on the interrupt side, compared with the task's own tallies at the end.
struct Counts {
    uint64_t interrupts, taken_by_isr, tokens_given, bytes_written, flags_set;
} isr_counts;

// Takes one item, gives one token, writes one byte and sets bit 0x1 every third call, counting
// only what succeeded.
void interrupt_at_a_point() {
    Counts& c = isr_counts;
    c.interrupts++;
    // One flag gathers the switch requests of all calls, acted on once by k_yield_from_isr at the
    // end.
    bool switch_due = false;
    uint32_t value;
    if (k_queue_receive_from_isr(items, &value, &switch_due)) c.taken_by_isr += value;
    if (k_semaphore_give_from_isr(tokens, &switch_due)) c.tokens_given++;
    uint8_t byte = static_cast<uint8_t>(c.interrupts);
    c.bytes_written += k_stream_buffer_send_from_isr(bytes, &byte, 1, &switch_due);
    if (c.interrupts % 3 == 0) {
        // No _from_isr form is used: k_event_group_set skips its preemption check when called from
        // an interrupt.
        k_event_group_set(group, 0x1);
        c.flags_set++;
    }
    k_yield_from_isr(switch_due);
}

TEST(KernelObjects, StayConsistentWithAnInterruptAtEveryPoint) {
    ktest_run([] {
        items = k_queue_create_static(4, 4, items_buffer, &items_storage);
        // Max 1000, initial 0: the task takes what the interrupts give; a give past the maximum
        // fails and is not counted.
        tokens = k_semaphore_create_counting_static(1000, 0, &tokens_storage);
        bytes = k_stream_buffer_create_static(16, 1, bytes_buffer, &bytes_storage);
        group = k_event_group_create_static(&group_storage);
        isr_counts = {};
        uint64_t sent = 0, taken_by_task = 0, tokens_taken = 0, bytes_read = 0, flags_seen = 0;
        ktest_interrupt_at_every_point(interrupt_at_a_point);
        for (uint32_t i = 1; i <= 300; ++i) {
            // Adds the value only when the send succeeded, so the sum matches what the two sides
            // take out.
            if (k_queue_send(items, &i, 1)) sent += i;
            if (k_semaphore_take(tokens, 0)) tokens_taken++;
            uint8_t chunk[4];
            bytes_read += k_stream_buffer_receive(bytes, chunk, sizeof(chunk), 0);
            // Clear-on-exit: each set is seen at most once, and several sets between two waits are
            // seen as one.
            if (k_event_group_wait(group, 0x1, true, false, 0) & 0x1) flags_seen++;
        }
        // Removed before draining, so the final counts no longer move.
        ktest_interrupt_at_every_point(nullptr);
        uint32_t value;
        while (k_queue_receive(items, &value, 0)) taken_by_task += value;
        EXPECT_GT(isr_counts.interrupts, 300u);
        EXPECT_EQ(sent, isr_counts.taken_by_isr + taken_by_task);
        EXPECT_EQ(isr_counts.tokens_given, tokens_taken + k_queue_messages_waiting(tokens));
        EXPECT_EQ(isr_counts.bytes_written, bytes_read + k_stream_buffer_bytes_available(bytes));
        // Sets can merge between waits, hence at most rather than equal.
        EXPECT_LE(flags_seen, isr_counts.flags_set);
        EXPECT_GT(flags_seen, 0u);
    });
}

}  // namespace
