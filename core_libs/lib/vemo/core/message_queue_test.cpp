// Message queue: order, limits, time-outs and the interrupt-side rules.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/kernel.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/thread.h>

#include <functional>

#include "support/firmware_test.h"

namespace {


}  // namespace

// Three uint32 messages fill a capacity-3 queue. Reading them back yields 10, 11, 12 in put order,
// and afterwards all 3 slots are free again.
TEST(MessageQueue, KeepsOrderAndCounts) {
    run_in_firmware([] {
        VemoMessageQueue* queue = vemo_message_queue_alloc(3, sizeof(uint32_t));
        EXPECT_EQ(vemo_message_queue_get_capacity(queue), 3u);
        EXPECT_EQ(vemo_message_queue_get_message_size(queue), sizeof(uint32_t));
        for (uint32_t i = 10; i < 13; ++i) {
            EXPECT_EQ(vemo_message_queue_put(queue, &i, 0), VemoStatusOk);
        }
        EXPECT_EQ(vemo_message_queue_get_count(queue), 3u);
        EXPECT_EQ(vemo_message_queue_get_space(queue), 0u);
        for (uint32_t i = 10; i < 13; ++i) {
            uint32_t value = 0;
            EXPECT_EQ(vemo_message_queue_get(queue, &value, 0), VemoStatusOk);
            EXPECT_EQ(value, i);
        }
        EXPECT_EQ(vemo_message_queue_get_space(queue), 3u);
        vemo_message_queue_free(queue);
    });
}

// Each case has a capacity-1 queue: put cases fill it first, get cases leave it empty, so every
// call fails. The ticks column says how long the call blocked: 0 for a try-once call, the full
// timeout otherwise.
TEST(MessageQueue, FailedCallsReportResourceOrTimeout) {
    struct Case {
        bool put;
        uint32_t timeout;
        VemoStatus status;
        uint32_t ticks;
    };
    const Case cases[] = {
        {true, 0, VemoStatusErrorResource, 0},
        {true, 10, VemoStatusErrorTimeout, 10},
        {false, 0, VemoStatusErrorResource, 0},
        {false, 7, VemoStatusErrorTimeout, 7},
    };
    run_in_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (c.put ? "put" : "get") << " " << c.timeout);
            VemoMessageQueue* queue = vemo_message_queue_alloc(1, sizeof(uint32_t));
            uint32_t value = 1;
            // The filling put uses timeout 0 on an empty queue, so it succeeds at once.
            if (c.put) vemo_message_queue_put(queue, &value, 0);  // full

            const uint32_t start = vemo_get_tick();
            VemoStatus status = c.put ? vemo_message_queue_put(queue, &value, c.timeout)
                                      : vemo_message_queue_get(queue, &value, c.timeout);
            EXPECT_EQ(status, c.status);
            // A timeout of 10 must cost exactly 10 ticks, and a timeout of 0 must cost none.
            EXPECT_EQ(vemo_get_tick() - start, c.ticks);
            vemo_message_queue_free(queue);
        }
    });
}

// A null message is rejected with Parameter before the queue is touched, for both put and get.
TEST(MessageQueue, NullMessageIsAParameterError) {
    run_in_firmware([] {
        VemoMessageQueue* queue = vemo_message_queue_alloc(1, 4);
        EXPECT_EQ(vemo_message_queue_put(queue, nullptr, 0), VemoStatusErrorParameter);
        EXPECT_EQ(vemo_message_queue_get(queue, nullptr, 0), VemoStatusErrorParameter);
        vemo_message_queue_free(queue);
    });
}

// The queue holds one message and is already full. The reader sleeps 4 ticks and then takes a
// message, so the blocked put of 2 finishes exactly 4 ticks after it started.
TEST(MessageQueue, BlockedPutResumesWhenReaderTakes) {
    run_in_firmware([] {
        static VemoMessageQueue* queue;
        queue = vemo_message_queue_alloc(1, sizeof(uint32_t));
        uint32_t value = 1;
        vemo_message_queue_put(queue, &value, 0);
        // The thread body has no captures, so it reaches the queue through the static above. Its
        // return code is the status of its get.
        VemoThread* reader = vemo_thread_alloc_ex(
            "Reader", 1024,
            [](void*) -> int32_t {
                vemo_delay_tick(4);
                uint32_t v;
                return vemo_message_queue_get(queue, &v, 0);
            },
            nullptr);
        vemo_thread_start(reader);

        const uint32_t start = vemo_get_tick();
        value = 2;
        EXPECT_EQ(vemo_message_queue_put(queue, &value, VemoWaitForever), VemoStatusOk);
        EXPECT_EQ(vemo_get_tick() - start, 4u);
        vemo_thread_join(reader);
        EXPECT_EQ(vemo_thread_get_return_code(reader), VemoStatusOk);
        vemo_thread_free(reader);

        // The reader took message 1, so the only message left is the 2 from the blocked put.
        EXPECT_EQ(vemo_message_queue_get(queue, &value, 0), VemoStatusOk);
        EXPECT_EQ(value, 2u);
        vemo_message_queue_free(queue);
    });
}

// Inside the interrupt: timeout 10 gives Parameter; the first try-once put succeeds; the second
// gets Resource because capacity 1 is used up; reset gives ISR.
TEST(MessageQueue, InterruptSideTakesNoTimeout) {
    run_in_firmware([] {
        static VemoMessageQueue* queue;
        static VemoStatus results[4];
        queue = vemo_message_queue_alloc(1, sizeof(uint32_t));
        run_in_interrupt([] {
            uint32_t value = 5;
            results[0] = vemo_message_queue_put(queue, &value, 10);
            results[1] = vemo_message_queue_put(queue, &value, 0);
            results[2] = vemo_message_queue_put(queue, &value, 0);
            results[3] = vemo_message_queue_reset(queue);
        });
        EXPECT_EQ(results[0], VemoStatusErrorParameter);
        EXPECT_EQ(results[1], VemoStatusOk);
        EXPECT_EQ(results[2], VemoStatusErrorResource);
        EXPECT_EQ(results[3], VemoStatusErrorISR);

        uint32_t value = 0;
        // Reset was refused in the interrupt, so the 5 stored there is still present. The same
        // reset succeeds from the thread.
        EXPECT_EQ(vemo_message_queue_get(queue, &value, 0), VemoStatusOk);
        EXPECT_EQ(value, 5u);
        EXPECT_EQ(vemo_message_queue_reset(queue), VemoStatusOk);
        vemo_message_queue_free(queue);
    });
}

TEST(MessageQueue, ResetEmpties) {
    run_in_firmware([] {
        // Capacity 4 with 2-byte messages. After two puts, reset must bring count back to 0 and
        // space back to 4.
        VemoMessageQueue* queue = vemo_message_queue_alloc(4, 2);
        uint16_t value = 7;
        vemo_message_queue_put(queue, &value, 0);
        vemo_message_queue_put(queue, &value, 0);
        EXPECT_EQ(vemo_message_queue_reset(queue), VemoStatusOk);
        EXPECT_EQ(vemo_message_queue_get_count(queue), 0u);
        EXPECT_EQ(vemo_message_queue_get_space(queue), 4u);
        vemo_message_queue_free(queue);
    });
}

TEST(MessageQueueDeathTest, ZeroSizesStop) {
    // The first two pairs fail the non-zero check. 0x10000 x 0x10000 is 2^32 bytes and fails the
    // 32-bit size check. All three end in a crash exit.
    const std::pair<uint32_t, uint32_t> sizes[] = {{0, 4}, {4, 0}, {0x10000, 0x10000}};
    for (auto [count, size] : sizes) {
        SCOPED_TRACE(testing::Message() << count << " x " << size);
        EXPECT_EXIT(run_in_firmware(
                        [count = count, size = size] { vemo_message_queue_alloc(count, size); }),
                    testing::ExitedWithCode(SIM_EXIT_CRASH), "vemo_check failed");
    }
}
