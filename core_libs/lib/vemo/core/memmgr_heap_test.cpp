// Unit tests of the heap allocator. Most run over a small arena that the test lays
// out with memmgr_heap_init_region, so block addresses and counters are exact; no scheduler is
// needed (suspend and resume are no-ops before it starts). Firmware entry points are called by
// their renamed symbols (cmake/libc_redirect.syms): the test itself uses the host's heap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <board/sim_board.h>
#include <vemo/core/log.h>
#include <vemo/core/memmgr.h>
#include <vemo/core/memmgr_heap.h>
#include <vemo/hal/vemo_hal_memory.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
void* vemo_malloc(size_t size);
void vemo_free(void* pointer);
void* vemo_calloc(size_t count, size_t size);
void* vemo_realloc(void* pointer, size_t size);
char* vemo_strdup(const char* text);
void* vemo_operator_new(size_t size);
void* vemo_operator_new_array(size_t size);
void* vemo_operator_new_nothrow(size_t size, const void* tag);
void* vemo_operator_new_array_nothrow(size_t size, const void* tag);
void vemo_operator_delete(void* pointer);
void vemo_operator_delete_array(void* pointer);
void vemo_operator_delete_sized(void* pointer, size_t size);
void vemo_operator_delete_array_sized(void* pointer, size_t size);
}

namespace {

using testing::HasSubstr;

constexpr size_t kArenaBytes = 16384;
alignas(8) uint8_t arena[kArenaBytes + 64];

uint8_t* arena_at(size_t offset) {
    return arena + offset;
}

// These read (and forge) what the allocator keeps to itself, headers and freed blocks, which
// the sanitizer build poisons for everyone else.
#define HEAP_PEEK __attribute__((no_sanitize_address))

// Whole block size of an allocated payload, read from its 8-byte header.
HEAP_PEEK uint32_t block_size_of(const void* payload) {
    const auto* header =
        reinterpret_cast<const volatile uint32_t*>(static_cast<const uint8_t*>(payload) - 8);
    return header[1] & 0x7FFFFFFFu;
}

HEAP_PEEK bool all_zero(const void* data, size_t size) {
    const volatile uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; i++) {
        if (p[i] != 0) return false;
    }
    return true;
}

HEAP_PEEK void forge_size(void* payload, uint32_t size) {
    static_cast<volatile uint32_t*>(payload)[-1] = size;
}

class HeapTest : public testing::Test {
   protected:
    void SetUp() override {
        memset(arena, 0x5A, sizeof(arena));  // the heap must not rely on zeroed memory
        memmgr_heap_init_region(arena, kArenaBytes);
    }
    void TearDown() override { memmgr_heap_init_region(nullptr, 0); }

    static constexpr size_t kInitialFree = kArenaBytes - 8;  // all but the end marker
};

// Crash reports go to the log sinks, and there are none before start-up: death tests send the
// log to stderr, where EXPECT_EXIT reads the report. The log's own blocks come from the board's
// region 0 (laid out by that first allocation), so the arena looks as in the other tests.
class HeapDeathTest : public HeapTest {
   protected:
    void SetUp() override {
        memmgr_heap_init_region(nullptr, 0);
        vemo_log_init();
        vemo_log_add_handler(VemoLogHandler{
            [](const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stderr); },
            nullptr});
        HeapTest::SetUp();
    }
};

// The simulator ends a crashed firmware with its own status.
const auto kCrashed = testing::ExitedWithCode(SIM_EXIT_CRASH);

// The report's first line: no task exists yet, so the context is "main".
std::string report(const char* message_regex) {
    return std::string("\\[CRASH\\]\\[main\\] ") + message_regex;
}

TEST_F(HeapTest, InitialisationLaysOneFreeBlockBeforeTheEndMarker) {
    EXPECT_EQ(memmgr_get_total_heap(), kArenaBytes);
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree);
    EXPECT_EQ(memmgr_get_minimum_free_heap(), kInitialFree);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), kInitialFree);
}

TEST_F(HeapTest, MisalignedRegionIsAlignedAndShrunk) {
    memmgr_heap_init_region(arena + 3, kArenaBytes - 3);
    EXPECT_EQ(memmgr_get_total_heap(), kArenaBytes - 8);
    EXPECT_EQ(memmgr_get_free_heap(), kArenaBytes - 16);
    void* p = vemo_malloc(1);
    EXPECT_EQ(p, arena_at(16));  // first block at arena + 8, payload after its header
}

TEST_F(HeapTest, MallocOneUsesASixteenByteZeroedBlock) {
    auto* p = static_cast<uint8_t*>(vemo_malloc(1));
    EXPECT_EQ(p, arena_at(8));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(block_size_of(p), 16u);
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree - 16);
    // The next block starts right after the 16-byte one.
    EXPECT_EQ(vemo_malloc(1), arena_at(24));
}

TEST_F(HeapTest, BlockSizeIsRequestPlusHeaderRoundedToEight) {
    struct {
        size_t request;
        uint32_t block;
    } cases[] = {{7, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {100, 112}, {1000, 1008}};
    for (const auto& c : cases) {
        void* p = vemo_malloc(c.request);
        EXPECT_EQ(block_size_of(p), c.block) << "request " << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_TRUE(all_zero(p, c.request));
        vemo_free(p);
    }
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree);
}

TEST_F(HeapTest, SplitsOnlyWhenMoreThanSixteenBytesRemain) {
    void* a = vemo_malloc(24);  // 32-byte block at the bottom
    void* guard = vemo_malloc(1);
    vemo_free(a);  // a 32-byte hole below the guard
    const size_t free_before = memmgr_get_free_heap();
    // Wanting 16 of 32 would leave exactly 16: no split, the whole 32 bytes are taken.
    void* p = vemo_malloc(8);
    EXPECT_EQ(p, a);
    EXPECT_EQ(block_size_of(p), 32u);
    EXPECT_EQ(memmgr_get_free_heap(), free_before - 32);
    vemo_free(p);

    void* b = vemo_malloc(32);  // 40 bytes: too big for the hole, taken above the guard
    EXPECT_GT(b, guard);
    vemo_free(guard);  // the hole grows to 32 + 16 = 48 bytes
    // Wanting 24 of 48 leaves 24 (more than 16): split.
    void* q = vemo_malloc(16);
    EXPECT_EQ(q, a);
    EXPECT_EQ(block_size_of(q), 24u);
    void* r = vemo_malloc(16);  // the 24-byte tail of the split fits exactly
    EXPECT_EQ(r, static_cast<uint8_t*>(a) + 24);
    EXPECT_EQ(block_size_of(r), 24u);
}

TEST_F(HeapTest, FirstFitTakesTheLowestBlockThatFits) {
    void* big = vemo_malloc(64);
    void* g1 = vemo_malloc(1);
    void* small = vemo_malloc(8);
    void* g2 = vemo_malloc(1);
    vemo_free(big);
    vemo_free(small);
    // Best fit would pick the 16-byte hole; first fit splits the lower 72-byte one.
    EXPECT_EQ(vemo_malloc(8), big);
    (void)g1;
    (void)g2;
}

// A split in the middle of the free list: the remainder takes the block's place, below the
// holes above it, and still merges back when its neighbour is freed.
TEST_F(HeapTest, SplitRemainderKeepsItsPlaceInTheFreeList) {
    auto* big = static_cast<uint8_t*>(vemo_malloc(64));  // 72
    void* g1 = vemo_malloc(1);
    void* small = vemo_malloc(8);  // 16
    void* g2 = vemo_malloc(1);
    vemo_free(big);
    vemo_free(small);
    void* p = vemo_malloc(8);  // 16 of the 72: 56 remain at big + 16
    ASSERT_EQ(p, big);
    EXPECT_EQ(vemo_malloc(48), big + 16);  // exactly the remainder, not the block at the top
    EXPECT_EQ(vemo_malloc(8), small);      // the hole above it is still listed
    vemo_free(big + 16);
    vemo_free(p);
    EXPECT_EQ(vemo_malloc(64), big);  // merged back into 72
    (void)g1;
    (void)g2;
}

TEST_F(HeapTest, FreeNullIsIgnored) {
    vemo_free(nullptr);
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree);
}

TEST_F(HeapTest, AdjacentBlocksCoalesceFreedInAddressOrder) {
    void* a = vemo_malloc(40);  // 48
    void* b = vemo_malloc(56);  // 64
    void* guard = vemo_malloc(1);
    (void)guard;
    vemo_free(a);
    vemo_free(b);
    // One hole of 112 bytes at a, and the tail block above the guard.
    EXPECT_EQ(memmgr_heap_get_max_free_block(), kInitialFree - 112 - 16);
    void* c = vemo_malloc(104);  // exactly 112: only fits in the merged hole
    EXPECT_EQ(c, a);
}

TEST_F(HeapTest, AdjacentBlocksCoalesceFreedInReverseOrder) {
    void* a = vemo_malloc(40);
    void* b = vemo_malloc(56);
    void* guard = vemo_malloc(1);
    (void)guard;
    vemo_free(b);
    vemo_free(a);
    void* c = vemo_malloc(104);
    EXPECT_EQ(c, a);
}

TEST_F(HeapTest, FreeingTheMiddleBlockMergesBothNeighbours) {
    void* a = vemo_malloc(8);
    void* b = vemo_malloc(8);
    void* c = vemo_malloc(8);
    void* guard = vemo_malloc(8);
    (void)guard;
    vemo_free(a);
    vemo_free(c);
    vemo_free(b);
    EXPECT_EQ(vemo_malloc(40), a);  // 48 = three 16-byte blocks
}

TEST_F(HeapTest, EverythingFreedIsOneBlockAgain) {
    std::vector<void*> blocks;
    for (size_t i = 1; i < 40; i++) blocks.push_back(vemo_malloc(i * 3));
    // Free in an interleaved order: odd indexes first, then even ones backwards.
    for (size_t i = 1; i < blocks.size(); i += 2) vemo_free(blocks[i]);
    for (size_t i = blocks.size(); i-- > 0;) {
        if (i % 2 == 0) vemo_free(blocks[i]);
    }
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), kInitialFree);
    EXPECT_LT(memmgr_get_minimum_free_heap(), kInitialFree);
}

TEST_F(HeapTest, FreedBlockIsZeroedAndReadsZeroWhenReused) {
    auto* p = static_cast<uint8_t*>(vemo_malloc(64));
    void* guard = vemo_malloc(1);
    (void)guard;
    memset(p, 0xAB, 64);
    vemo_free(p);
    EXPECT_TRUE(all_zero(p, block_size_of(p) - 8));  // zeroed on free
    auto* q = static_cast<uint8_t*>(vemo_malloc(64));
    EXPECT_EQ(q, p);
    EXPECT_TRUE(all_zero(q, 64));
}

TEST_F(HeapTest, SlackBeyondTheRequestIsZeroToo) {
    // The arena starts filled with 0x5A: the rounding slack of a fresh block must not show it.
    auto* p = static_cast<uint8_t*>(vemo_malloc(10));
    EXPECT_TRUE(all_zero(p, block_size_of(p) - 8));
}

// Only the size asked for is cleared on allocation: the slack must be zero already, also where
// two freed blocks merged and the upper one's header lay.
TEST_F(HeapTest, SlackOverAMergedHeaderIsZero) {
    auto* a = static_cast<uint8_t*>(vemo_malloc(24));  // block of 32
    void* b = vemo_malloc(8);                           // block of 16, right above
    void* guard = vemo_malloc(1);
    (void)guard;
    ASSERT_EQ(static_cast<uint8_t*>(b), a + 32);
    vemo_free(a);
    vemo_free(b);  // merges: b's header is inside the free block now
    auto* p = static_cast<uint8_t*>(vemo_malloc(20));  // the 48 bytes, unsplit
    ASSERT_EQ(p, a);
    ASSERT_EQ(block_size_of(p), 48u);
    EXPECT_TRUE(all_zero(p, block_size_of(p) - 8));
}

TEST_F(HeapTest, ReallocGrowPreservesContentsAndZeroExtends) {
    auto* p = static_cast<uint8_t*>(vemo_malloc(10));
    for (int i = 0; i < 10; i++) p[i] = static_cast<uint8_t>(i + 1);
    // Leave stale bytes in the heap where the grown block could land.
    auto* junk = static_cast<uint8_t*>(vemo_malloc(200));
    memset(junk, 0xEE, 200);
    vemo_free(junk);

    auto* q = static_cast<uint8_t*>(vemo_realloc(p, 100));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 10; i++) EXPECT_EQ(q[i], i + 1);
    EXPECT_TRUE(all_zero(q + 10, 90));
    // The old block went back to the heap: only the new one is in use.
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree - block_size_of(q));
}

TEST_F(HeapTest, ReallocShrinkKeepsThePrefix) {
    auto* p = static_cast<char*>(vemo_malloc(100));
    strcpy(p, "abcdefghij");
    auto* q = static_cast<char*>(vemo_realloc(p, 4));
    EXPECT_EQ(memcmp(q, "abcd", 4), 0);
    EXPECT_EQ(block_size_of(q), 16u);
}

TEST_F(HeapTest, ReallocOfNullAllocatesAndToZeroFrees) {
    void* p = vemo_realloc(nullptr, 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(block_size_of(p), 32u);
    EXPECT_EQ(vemo_realloc(p, 0), nullptr);
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree);
    EXPECT_EQ(vemo_realloc(nullptr, 0), nullptr);
}

TEST_F(HeapTest, CallocZeroesCountTimesSize) {
    auto* p = static_cast<uint32_t*>(vemo_calloc(6, sizeof(uint32_t)));
    EXPECT_EQ(block_size_of(p), 32u);
    EXPECT_TRUE(all_zero(p, 24));
}

TEST_F(HeapTest, StrdupCopiesWithTerminator) {
    char* copy = vemo_strdup("heap");
    EXPECT_STREQ(copy, "heap");
    EXPECT_EQ(block_size_of(copy), 16u);
    EXPECT_NE(copy, nullptr);
    char* empty = vemo_strdup("");
    EXPECT_STREQ(empty, "");
}

TEST_F(HeapTest, OperatorsKernelCallsAndPoolShareTheHeap) {
    void* a = vemo_operator_new(24);
    void* b = vemo_operator_new_array(24);
    void* c = vemo_operator_new_nothrow(24, nullptr);
    void* d = vemo_operator_new_array_nothrow(24, nullptr);
    void* e = pvPortMalloc(24);
    void* f = memmgr_alloc_from_pool(24);
    for (void* p : {a, b, c, d, e, f}) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(block_size_of(p), 32u);
        EXPECT_GE(static_cast<uint8_t*>(p), arena);
        EXPECT_LT(static_cast<uint8_t*>(p), arena + kArenaBytes);
    }
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree - 6 * 32);
    vemo_operator_delete(a);
    vemo_operator_delete_array(b);
    vemo_operator_delete_sized(c, 24);
    vemo_operator_delete_array_sized(d, 24);
    vPortFree(e);
    vemo_free(f);
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree);
    EXPECT_EQ(memmgr_pool_get_free(), 0u);
    EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
}

TEST_F(HeapTest, MinimumFreeIsALowWaterMark) {
    void* p = vemo_malloc(1000);
    vemo_free(p);
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree);
    EXPECT_EQ(memmgr_get_minimum_free_heap(), kInitialFree - 1008);
    p = vemo_malloc(10);
    EXPECT_EQ(memmgr_get_minimum_free_heap(), kInitialFree - 1008);
}

TEST_F(HeapTest, MaxFreeBlockIsTheLargestHole) {
    void* a = vemo_malloc(200);  // 208
    void* g = vemo_malloc(1);
    void* rest = vemo_malloc(kInitialFree - 208 - 16 - 8);  // everything else, no tail left
    (void)g;
    EXPECT_EQ(memmgr_get_free_heap(), 0u);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), 0u);
    vemo_free(a);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), 208u);
    vemo_free(rest);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), kInitialFree - 208 - 16);
}

// ---- failures stop the system with the Part's messages

TEST_F(HeapDeathTest, MallocZeroStops) {
    EXPECT_EXIT(vemo_malloc(0), kCrashed, report("malloc\\(0\\)"));
}

TEST_F(HeapDeathTest, CallocWithAZeroProductStopsLikeMallocZero) {
    EXPECT_EXIT(vemo_calloc(0, 16), kCrashed, report("malloc\\(0\\)"));
}

TEST_F(HeapDeathTest, MoreThanTheFreeBytesStopsOutOfMemory) {
    EXPECT_EXIT(vemo_malloc(kInitialFree), kCrashed, report("out of memory"));
}

TEST_F(HeapDeathTest, ExhaustionStopsOutOfMemory) {
    EXPECT_EXIT(
        {
            for (;;) vemo_malloc(100);
        },
        kCrashed, report("out of memory"));
}

TEST_F(HeapDeathTest, FragmentedHeapStopsOutOfMemory) {
    // Plenty of free bytes in all, but no single hole big enough: the walk reaches the end.
    std::vector<void*> blocks;
    for (int i = 0; i < 20; i++) blocks.push_back(vemo_malloc(100));
    void* rest = vemo_malloc(memmgr_get_free_heap() - 8);
    (void)rest;
    for (size_t i = 0; i < blocks.size(); i += 2) vemo_free(blocks[i]);
    ASSERT_GE(memmgr_get_free_heap(), 1000u);
    EXPECT_EXIT(vemo_malloc(200), kCrashed, report("out of memory"));
}

TEST_F(HeapDeathTest, SizesWithBitThirtyOneStopOutOfMemory) {
    EXPECT_EXIT(vemo_malloc(0x80000000u), kCrashed, report("out of memory"));
    EXPECT_EXIT(vemo_malloc(SIZE_MAX), kCrashed, report("out of memory"));
    EXPECT_EXIT(vemo_malloc(SIZE_MAX - 3), kCrashed, report("out of memory"));
}

// On the chip size_t is 32 bits: a request whose header and rounding overflow 32 bits wraps
// to a zero-sized block, reported as such.
TEST_F(HeapDeathTest, RequestWhoseRoundingOverflowsStopsLikeMallocZero) {
    EXPECT_EXIT(vemo_malloc(0xFFFFFFFFu), kCrashed, report("malloc\\(0\\)"));
    EXPECT_EXIT(vemo_malloc(0xFFFFFFF8u), kCrashed, report("malloc\\(0\\)"));  // + header
    EXPECT_EXIT(vemo_malloc(0xFFFFFFF1u), kCrashed, report("malloc\\(0\\)"));  // rounding
    EXPECT_EXIT(vemo_malloc(0xFFFFFFF0u), kCrashed, report("out of memory"));  // fits, bit 31
}

TEST_F(HeapDeathTest, CallocOverflowIsAnUnsatisfiableAllocation) {
    EXPECT_EXIT(vemo_calloc(SIZE_MAX / 2, 4), kCrashed, report("out of memory"));
    EXPECT_EXIT(vemo_calloc(0x10000, 0x10000), kCrashed,
                report("out of memory"));  // 2^32: not 32 bits
    EXPECT_EXIT(vemo_calloc(0x10000, 0x8000), kCrashed, report("out of memory"));  // 2^31: bit 31
}

TEST_F(HeapDeathTest, DoubleFreeStopsWithFreeRtosAssert) {
    void* p = vemo_malloc(16);
    vemo_free(p);  // merged into the tail: its header now heads the free block
    EXPECT_EXIT(vemo_free(p), kCrashed, report("FreeRTOS Assert"));
}

TEST_F(HeapDeathTest, DoubleFreeOfABlockBetweenUsedOnesStops) {
    void* p = vemo_malloc(16);
    void* q = vemo_malloc(16);
    void* guard = vemo_malloc(16);
    (void)guard;
    vemo_free(q);  // a hole of its own between p and the guard
    EXPECT_EXIT(vemo_free(q), kCrashed, report("FreeRTOS Assert"));
    vemo_free(p);  // q's hole is absorbed into p's: q's old header lies inside a free block
    EXPECT_EXIT(vemo_free(q), kCrashed, report("FreeRTOS Assert"));
}

TEST_F(HeapDeathTest, FreeOfAPointerNeverAllocatedStops) {
    void* p = vemo_malloc(64);
    EXPECT_EXIT(vemo_free(static_cast<uint8_t*>(p) + 16), kCrashed, report("FreeRTOS Assert"));
}

TEST_F(HeapDeathTest, ReallocOfAFreedBlockStops) {
    void* p = vemo_malloc(16);
    void* guard = vemo_malloc(16);  // keeps the freed block from merging into the tail
    (void)guard;
    vemo_free(p);
    EXPECT_EXIT(vemo_realloc(p, 32), kCrashed, report("FreeRTOS Assert"));
}

TEST_F(HeapDeathTest, PointerOutsideTheHeapFailsTheAssertion) {
    // A header that looks allocated, but the block lies outside the heap.
    alignas(8) static uint32_t fake[4] = {0, 0x80000000u | 16u, 0, 0};
    EXPECT_EXIT(vemo_free(&fake[2]), kCrashed, report("vemo_assert failed"));
}

TEST_F(HeapDeathTest, ImplausibleBlockSizeFailsTheAssertion) {
    auto* p = static_cast<uint32_t*>(vemo_malloc(64));
    forge_size(p, 0x80000000u | (kArenaBytes + 64));  // larger than the heap
    EXPECT_EXIT(vemo_free(p), kCrashed, report("vemo_assert failed"));
    forge_size(p, 0x80000000u | 4u);  // smaller than a header
    EXPECT_EXIT(vemo_free(p), kCrashed, report("vemo_assert failed"));
}

TEST_F(HeapDeathTest, StrdupOfNullStops) {
    EXPECT_EXIT(vemo_strdup(nullptr), kCrashed, report("vemo_check failed"));
}

// ---- per-thread accounting

TEST_F(HeapTest, UntracedThreadReportsUnknown) {
    int some_thread;
    EXPECT_EQ(memmgr_heap_get_thread_memory(&some_thread), SIZE_MAX);
    EXPECT_EQ(memmgr_heap_get_thread_memory(nullptr), SIZE_MAX);
}

TEST_F(HeapTest, EnabledThreadStartsAtZeroAndDisablingForgetsIt) {
    int some_thread;
    const size_t free_before = memmgr_get_free_heap();
    memmgr_heap_enable_thread_trace(&some_thread);
    EXPECT_EQ(memmgr_heap_get_thread_memory(&some_thread), 0u);
    memmgr_heap_disable_thread_trace(&some_thread);
    EXPECT_EQ(memmgr_heap_get_thread_memory(&some_thread), SIZE_MAX);
    // The accounting's own maps went back to the heap.
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
}

TEST_F(HeapDeathTest, EnablingATracedThreadTwiceStops) {
    int some_thread;
    memmgr_heap_enable_thread_trace(&some_thread);
    EXPECT_EXIT(memmgr_heap_enable_thread_trace(&some_thread), kCrashed,
                report("vemo_check failed"));
}

TEST_F(HeapDeathTest, DisablingAnUntracedThreadStops) {
    int some_thread;
    EXPECT_EXIT(memmgr_heap_disable_thread_trace(&some_thread), kCrashed,
                report("vemo_check failed"));
}

// Allocations are attributed to the current kernel task. Before the scheduler starts, that is
// the first task created, so a created (never started) task serves as the traced thread.
class HeapThreadTraceTest : public HeapTest {
   protected:
    static void never_runs(void*) {}

    void SetUp() override {
        HeapTest::SetUp();
        task_ = k_task_create_static(never_runs, "Traced", kStackWords, nullptr, 1, stack_, &tcb_);
        if (k_task_current() != task_) {
            GTEST_SKIP() << "the kernel names no current task before the scheduler starts";
        }
    }
    void TearDown() override {
        k_task_delete(task_);
        HeapTest::TearDown();
    }

    static constexpr uint32_t kStackWords = 256;
    // Static: the kernel's host thread of a deleted task may still be on its way out.
    static inline KTaskStatic tcb_;
    static inline uint32_t stack_[kStackWords];
    KTaskHandle task_ = nullptr;
};

TEST_F(HeapThreadTraceTest, CountsWholeBlocksStillAllocated) {
    memmgr_heap_enable_thread_trace(task_);
    void* a = vemo_malloc(1);      // 16
    void* b = vemo_malloc(100);    // 112
    char* s = vemo_strdup("abc");  // 16
    EXPECT_EQ(memmgr_heap_get_thread_memory(task_), 16u + 112u + 16u);
    vemo_free(b);
    EXPECT_EQ(memmgr_heap_get_thread_memory(task_), 32u);
    vemo_free(a);
    vemo_free(s);
    EXPECT_EQ(memmgr_heap_get_thread_memory(task_), 0u);
    memmgr_heap_disable_thread_trace(task_);
    EXPECT_EQ(memmgr_heap_get_thread_memory(task_), SIZE_MAX);
}

TEST_F(HeapThreadTraceTest, ManyBlocksGrowTheMapsWithoutBeingCounted) {
    memmgr_heap_enable_thread_trace(task_);
    // Whole blocks are counted: a block may be 24 bytes when a hole left by the growing map
    // is too small to split.
    std::vector<void*> live;
    auto expected = [&] {
        size_t sum = 0;
        for (void* p : live) sum += block_size_of(p);
        return sum;
    };
    for (int i = 0; i < 40; i++) live.push_back(vemo_malloc(8));
    EXPECT_EQ(memmgr_heap_get_thread_memory(task_), expected());
    EXPECT_GE(expected(), 40u * 16u);
    std::vector<void*> kept;
    for (size_t i = 0; i < live.size(); i++) {
        if (i % 2 == 0) {
            vemo_free(live[i]);
        } else {
            kept.push_back(live[i]);
        }
    }
    live = kept;
    EXPECT_EQ(memmgr_heap_get_thread_memory(task_), expected());
    for (int i = 0; i < 30; i++) live.push_back(vemo_malloc(8));
    EXPECT_EQ(live.size(), 50u);
    EXPECT_EQ(memmgr_heap_get_thread_memory(task_), expected());
    const size_t free_with_maps = memmgr_get_free_heap();
    memmgr_heap_disable_thread_trace(task_);
    // Dropping the accounting returns its maps, and only them, to the heap.
    EXPECT_GT(memmgr_get_free_heap(), free_with_maps);
    for (void* p : live) vemo_free(p);
    EXPECT_EQ(memmgr_get_free_heap(), kInitialFree);
}

TEST_F(HeapThreadTraceTest, UntracedAllocationsAndOtherThreadsAreNotCounted) {
    void* before = vemo_malloc(32);  // before tracing: not counted
    memmgr_heap_enable_thread_trace(task_);
    void* mine = vemo_malloc(32);  // 40
    EXPECT_EQ(memmgr_heap_get_thread_memory(task_), 40u);
    vemo_free(before);  // never recorded: nothing changes
    EXPECT_EQ(memmgr_heap_get_thread_memory(task_), 40u);
    int other_thread;
    memmgr_heap_enable_thread_trace(&other_thread);
    EXPECT_EQ(memmgr_heap_get_thread_memory(&other_thread), 0u);
    vemo_free(mine);
    EXPECT_EQ(memmgr_heap_get_thread_memory(task_), 0u);
    memmgr_heap_disable_thread_trace(&other_thread);
    memmgr_heap_disable_thread_trace(task_);
}

// ---- the firmware's path: the board's region 0, laid out at the first allocation

TEST(HeapRegionZeroTest, FirstAllocationTakesTheBoardsRegionZero) {
    memmgr_heap_init_region(nullptr, 0);
    const VemoHalMemoryRegion* region = vemo_hal_memory_get_region(0);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->size_bytes, 410344u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region->start) % 8, 0u);
    EXPECT_EQ(vemo_hal_memory_get_region(1), nullptr);
    EXPECT_EQ(vemo_hal_memory_get_heap_track_mode(), VemoHalMemoryHeapTrackModeNone);

    auto* p = static_cast<uint8_t*>(vemo_malloc(100));
    EXPECT_EQ(p, static_cast<uint8_t*>(region->start) + 8);
    EXPECT_EQ(memmgr_get_total_heap(), 410344u);
    EXPECT_EQ(memmgr_get_free_heap(), 410344u - 8 - 112);
    vemo_free(p);
    EXPECT_EQ(memmgr_get_free_heap(), 410344u - 8);
    memmgr_heap_init_region(nullptr, 0);
}

}  // namespace
