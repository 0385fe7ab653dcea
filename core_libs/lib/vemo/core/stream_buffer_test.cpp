// Stream buffer: capacity, trigger level, reset and the interrupt side.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/kernel.h>
#include <vemo/core/stream_buffer.h>
#include <vemo/core/thread.h>

#include <cstring>
#include <functional>

#include "support/firmware_test.h"

namespace {


}  // namespace

// Capacity 16: the first send takes 10 bytes, the second gets only the 6 that remain of its 9, and
// a third fits nothing. With a 5-tick timeout a full buffer blocks exactly 5 ticks and still
// returns 0.
TEST(StreamBuffer, HoldsExactlyItsSize) {
    run_in_firmware([] {
        VemoStreamBuffer* buffer = vemo_stream_buffer_alloc(16, 1);
        const char data[] = "0123456789abcdefXYZ";
        EXPECT_EQ(vemo_stream_buffer_send(buffer, data, 10, 0), 10u);
        EXPECT_EQ(vemo_stream_buffer_send(buffer, data + 10, 9, 0), 6u);
        EXPECT_EQ(vemo_stream_buffer_send(buffer, "!", 1, 0), 0u);
        const uint32_t start = vemo_get_tick();
        EXPECT_EQ(vemo_stream_buffer_send(buffer, "!", 1, 5), 0u);
        EXPECT_EQ(vemo_get_tick() - start, 5u);
        EXPECT_EQ(vemo_stream_buffer_bytes_available(buffer), 16u);
        EXPECT_EQ(vemo_stream_buffer_spaces_available(buffer), 0u);

        char out[32] = {};
        // Asking for 32 bytes yields all 16. On the now empty buffer a zero timeout returns 0 at
        // once.
        EXPECT_EQ(vemo_stream_buffer_receive(buffer, out, sizeof(out), 0), 16u);
        EXPECT_EQ(std::memcmp(out, data, 16), 0);
        EXPECT_EQ(vemo_stream_buffer_receive(buffer, out, sizeof(out), 0), 0u);
        vemo_stream_buffer_free(buffer);
    });
}

TEST(StreamBuffer, ReaderWakesAtTriggerLevel) {
    run_in_firmware([] {
        // Static so that the captureless thread function can reach it.
        static VemoStreamBuffer* buffer;
        buffer = vemo_stream_buffer_alloc(16, 4);
        // The writer sends 2 bytes at tick 3 and 2 more at tick 6. With trigger level 4 the reader
        // stays blocked after the first pair and wakes at tick 6 with all 4 bytes.
        VemoThread* writer = vemo_thread_alloc_ex(
            "Writer", 1024,
            [](void*) -> int32_t {
                vemo_delay_tick(3);
                vemo_stream_buffer_send(buffer, "ab", 2, 0);
                vemo_delay_tick(3);
                vemo_stream_buffer_send(buffer, "cd", 2, 0);
                return 0;
            },
            nullptr);
        vemo_thread_start(writer);
        const uint32_t start = vemo_get_tick();
        char out[8] = {};
        EXPECT_EQ(vemo_stream_buffer_receive(buffer, out, sizeof(out), VemoWaitForever), 4u);
        EXPECT_EQ(vemo_get_tick() - start, 6u);
        EXPECT_STREQ(out, "abcd");
        vemo_thread_join(writer);
        vemo_thread_free(writer);
        vemo_stream_buffer_free(buffer);
    });
}

TEST(StreamBuffer, ResetAndInterruptSide) {
    run_in_firmware([] {
        static VemoStreamBuffer* buffer;
        static size_t results[2];
        buffer = vemo_stream_buffer_alloc(4, 1);
        run_in_interrupt([] {
            // Inside an interrupt the timeouts of 100 are ignored. The send stores only 4 of its 6
            // bytes in the 4-byte buffer without blocking, and the receive takes 2 of them,
            // leaving 2.
            results[0] = vemo_stream_buffer_send(buffer, "abcdef", 6, 100);
            char out[2];
            results[1] = vemo_stream_buffer_receive(buffer, out, 2, 100);
        });
        EXPECT_EQ(results[0], 4u);
        EXPECT_EQ(results[1], 2u);
        EXPECT_EQ(vemo_stream_buffer_bytes_available(buffer), 2u);
        // No task is blocked now, so the reset succeeds and all 4 bytes of space come back.
        EXPECT_EQ(vemo_stream_buffer_reset(buffer), VemoStatusOk);
        EXPECT_EQ(vemo_stream_buffer_bytes_available(buffer), 0u);
        EXPECT_EQ(vemo_stream_buffer_spaces_available(buffer), 4u);
        vemo_stream_buffer_free(buffer);
    });
}

TEST(StreamBuffer, ResetRefusedWhileReaderBlocked) {
    run_in_firmware([] {
        static VemoStreamBuffer* buffer;
        buffer = vemo_stream_buffer_alloc(4, 1);
        VemoThread* reader = vemo_thread_alloc_ex(
            "Reader", 1024,
            [](void*) -> int32_t {
                char out[4];
                return static_cast<int32_t>(vemo_stream_buffer_receive(buffer, out, 4, 10));
            },
            nullptr);
        vemo_thread_start(reader);
        // One tick lets the reader block in its receive, whose 10-tick timeout is still running
        // when the reset is tried.
        vemo_delay_tick(1);
        EXPECT_EQ(vemo_stream_buffer_reset(buffer), VemoStatusError);
        vemo_thread_join(reader);
        // The reader returns the byte count of its receive, which is 0 after its timeout.
        EXPECT_EQ(vemo_thread_get_return_code(reader), 0);
        vemo_thread_free(reader);
        vemo_stream_buffer_free(buffer);
    });
}

TEST(StreamBufferDeathTest, InvalidSizesStop) {
    const std::pair<size_t, size_t> sizes[] = {{0, 0}, {4, 5}};
    // Each pair runs in its own death-test process: first size 0, then trigger level 5 above size
    // 4.
    for (auto [size, trigger] : sizes) {
        SCOPED_TRACE(testing::Message() << size << ", " << trigger);
        // The structured bindings are copied into init-captures because a lambda cannot capture
        // them directly before C++20.
        EXPECT_EXIT(run_in_firmware([size = size, trigger = trigger] {
                        vemo_stream_buffer_alloc(size, trigger);
                    }),
                    testing::ExitedWithCode(SIM_EXIT_CRASH), "vemo_check failed");
    }
}
