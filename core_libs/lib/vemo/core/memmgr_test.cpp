// The heap inside the running firmware: the board's region 0, the free-block listing
// on a thread's standard output, per-thread accounting under the kernel, and the ban on heap
// use from interrupts. Firmware entry points are called by their renamed symbols.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <support/firmware_test.h>
#include <vemo/core/kernel.h>
#include <vemo/core/memmgr.h>
#include <vemo/core/memmgr_heap.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal_interrupt.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
void* vemo_malloc(size_t size);
void vemo_free(void* pointer);
char* vemo_strdup(const char* text);
}

namespace {

const auto kCrashed = testing::ExitedWithCode(SIM_EXIT_CRASH);

// The header is the allocator's: the sanitizer build poisons it for everyone else.
__attribute__((no_sanitize_address)) uint32_t block_size_of(const void* payload) {
    return static_cast<const volatile uint32_t*>(payload)[-1] & 0x7FFFFFFFu;
}

TEST(HeapInFirmware, ServesFromTheBoardsRegionZero) {
    run_in_firmware([] {
        EXPECT_EQ(memmgr_get_total_heap(), 410344u);
        EXPECT_LT(memmgr_get_free_heap(), memmgr_get_total_heap());
        EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());
        EXPECT_LE(memmgr_heap_get_max_free_block(), memmgr_get_free_heap());
        EXPECT_EQ(memmgr_pool_get_free(), 0u);
        EXPECT_EQ(memmgr_pool_get_max_block(), 0u);

        const size_t free_before = memmgr_get_free_heap();
        void* p = vemo_malloc(1000);
        EXPECT_EQ(memmgr_get_free_heap(), free_before - block_size_of(p));
        vemo_free(p);
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
    });
}

struct ListedBlock {
    uintptr_t address;
    unsigned long size;
};

TEST(HeapInFirmware, FreeBlockListingGoesToTheThreadsStandardOutput) {
    static std::string out;
    static std::vector<std::string> expected_lines;
    static size_t free_after = 0;
    run_in_firmware([] {
        vemo_thread_set_stdout_callback(
            [](const char* data, size_t size, void*) { out.append(data, size); }, nullptr);
        // Two holes of known size between blocks in use, both too small for the listing's
        // own room (at least four entries), which therefore leaves them whole.
        void* g0 = vemo_malloc(8);
        void* a = vemo_malloc(8);
        void* g1 = vemo_malloc(8);
        void* b = vemo_malloc(40);
        void* g2 = vemo_malloc(8);
        vemo_free(a);
        vemo_free(b);
        for (void* hole : {a, b}) {
            char line[64];
            // The firmware's printf shows %p as at least eight upper-case hexadecimal digits.
            snprintf(line, sizeof(line), "A %08" PRIXPTR " S %u\r\n",
                     reinterpret_cast<uintptr_t>(hole) - 8, block_size_of(hole));
            expected_lines.push_back(line);
        }
        memmgr_heap_printf_free_blocks();
        vemo_thread_stdout_flush();
        free_after = memmgr_get_free_heap();
        vemo_free(g0);
        vemo_free(g1);
        vemo_free(g2);
    });

    for (const std::string& line : expected_lines) {
        EXPECT_THAT(out, testing::HasSubstr(line));
    }
    // Every line has the format, addresses rise, and the sizes add up to the free bytes less
    // the listing's own room (one entry more than the blocks it found), freed after printing.
    std::vector<ListedBlock> blocks;
    size_t start = 0;
    for (size_t end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = out.substr(start, end - start);
        EXPECT_THAT(line, testing::MatchesRegex("A [0-9A-F]{8,16} S [1-9][0-9]*")) << line;
        ListedBlock block{};
        ASSERT_EQ(sscanf(line.c_str(), "A %" SCNxPTR " S %lu", &block.address, &block.size), 2);
        if (!blocks.empty()) {
            EXPECT_GT(block.address, blocks.back().address);
        }
        blocks.push_back(block);
    }
    EXPECT_EQ(start, out.size());
    ASSERT_FALSE(blocks.empty());
    size_t listed = 0;
    for (const ListedBlock& block : blocks) listed += block.size;
    // The room was sized before it was taken: taking it left the number of holes alike, or
    // one less when it filled a hole exactly (then rounding and no split add up to 23 bytes).
    const size_t entry = sizeof(MemmgrHeapBlockInfo);
    EXPECT_GE(free_after - listed, (blocks.size() + 1) * entry + 8);
    EXPECT_LE(free_after - listed, (blocks.size() + 2) * entry + 8 + 23);
}

// The running thread traces itself; a block that another thread frees keeps its entry in the
// map but no longer counts.
TEST(HeapInFirmware, ThreadAccountingFollowsTheCurrentThread) {
    run_in_firmware([] {
        static void* handed_over = nullptr;
        VemoThread* freer = vemo_thread_alloc_ex(
            "Freer", 1024,
            [](void*) -> int32_t {
                vemo_thread_flags_wait(1, VemoFlagWaitAny, VemoWaitForever);
                vemo_free(handed_over);
                return 0;
            },
            nullptr);
        vemo_thread_start(freer);

        const VemoThreadId self = vemo_thread_get_current_id();
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), MEMMGR_HEAP_UNKNOWN);
        memmgr_heap_enable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);

        handed_over = vemo_malloc(100);
        char* kept = vemo_strdup("kept");
        const size_t both = block_size_of(handed_over) + block_size_of(kept);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), both);
        // The other thread's allocations are not ours.
        EXPECT_EQ(memmgr_heap_get_thread_memory(vemo_thread_get_id(freer)), MEMMGR_HEAP_UNKNOWN);

        vemo_thread_flags_set(vemo_thread_get_id(freer), 1);
        vemo_thread_join(freer);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), block_size_of(kept));
        vemo_free(kept);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);

        memmgr_heap_disable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), MEMMGR_HEAP_UNKNOWN);
        vemo_thread_free(freer);
    });
}

// ---- interrupts may not use the heap

void isr_malloc(void*) {
    vemo_malloc(8);
}

void isr_free_null(void*) {
    vemo_free(nullptr);  // even a null pointer: the context is checked first
}

TEST(HeapInFirmwareDeath, MallocFromAnInterruptStops) {
    EXPECT_EXIT(run_in_firmware([] {
                    vemo_hal_interrupt_init();
                    vemo_hal_interrupt_set_isr(VemoHalInterruptIdTimer0, isr_malloc, nullptr);
                    sim_irq_pend(2);  // TIMER0
                }),
                kCrashed, "\\[CRASH\\]\\[ISR TIMER0\\] memmgt in ISR");
}

TEST(HeapInFirmwareDeath, FreeFromAnInterruptStops) {
    EXPECT_EXIT(run_in_firmware([] {
                    vemo_hal_interrupt_init();
                    vemo_hal_interrupt_set_isr(VemoHalInterruptIdTimer1, isr_free_null, nullptr);
                    sim_irq_pend(3);  // TIMER1
                }),
                kCrashed, "\\[CRASH\\]\\[ISR TIMER1\\] memmgt in ISR");
}

TEST(HeapInFirmwareDeath, ExhaustionNamesTheThread) {
    EXPECT_EXIT(run_in_firmware([] {
                    for (;;) vemo_malloc(4096);
                }),
                kCrashed, "\\[CRASH\\]\\[Test\\] out of memory(.*)heap free: [0-9]+");
}

}  // namespace
