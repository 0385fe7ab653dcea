// The NWP's command channel under the running kernel: a caller sleeps while its command
// runs (other tasks go on), and commands from several threads are answered one at a time
// in the order they were issued.
#include "sim_nwp.h"

#include <gtest/gtest.h>

#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>
#include <wiseconnect/sl_si91x_flash.h>

#include <vector>

#include "support/firmware_test.h"

namespace {

volatile bool erase_done = false;
volatile uint32_t ticks_seen = 0;
std::vector<int> answers;

}  // namespace

TEST(NwpCommands, CallerSleepsWhileOthersRun) {
    run_in_firmware([] {
        VemoThread* ticker = vemo_thread_alloc_ex(
            "Ticker", 1024,
            [](void*) -> int32_t {
                while (!erase_done) {
                    ticks_seen = ticks_seen + 1;
                    vemo_delay_tick(1);
                }
                return 0;
            },
            nullptr);
        vemo_thread_start(ticker);
        // Four sectors: a long command.
        EXPECT_EQ(sl_si91x_command_to_write_common_flash(0, nullptr, 0x4000, 1), SL_STATUS_OK);
        erase_done = true;
        EXPECT_GT(ticks_seen, 10u);
        vemo_thread_join(ticker);
        vemo_thread_free(ticker);
    });
}

TEST(NwpCommands, CommandsFromManyThreadsAreServedInTurn) {
    run_in_firmware([] {
        std::vector<VemoThread*> threads;
        for (int t = 0; t < 3; ++t) {
            threads.push_back(vemo_thread_alloc_ex(
                "Caller", 1024,
                [](void* context) -> int32_t {
                    int index = static_cast<int>(reinterpret_cast<intptr_t>(context));
                    uint8_t value = static_cast<uint8_t>(0xF0 | index);
                    // Erase the caller's own sector, program one byte, read it back.
                    uint32_t sector = 0x1000u * static_cast<uint32_t>(index);
                    if (sl_si91x_command_to_write_common_flash(sector, nullptr, 0x1000, 1) != SL_STATUS_OK) return 1;
                    answers.push_back(index);
                    if (sl_si91x_command_to_write_common_flash(sector, &value, 1, 0) != SL_STATUS_OK) return 2;
                    uint8_t back = 0;
                    if (sl_si91x_command_to_read_common_flash(sector, 1, &back) != SL_STATUS_OK) return 3;
                    return back == value ? 0 : 4;
                },
                reinterpret_cast<void*>(static_cast<intptr_t>(t))));
            vemo_thread_start(threads.back());
        }
        for (VemoThread* thread : threads) {
            vemo_thread_join(thread);
            EXPECT_EQ(vemo_thread_get_return_code(thread), 0);
            vemo_thread_free(thread);
        }
        // The erases were issued in start order and answered in that order.
        EXPECT_EQ(answers, (std::vector<int>{0, 1, 2}));
    });
}
