// Records: publishing, waiting for a name that is not there yet, holder counting.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/kernel.h>
#include <vemo/core/record.h>
#include <vemo/core/thread.h>

#include "support/firmware_test.h"

namespace {

// Only its address matters: it is the data that every test publishes.
int service_object;

}  // namespace

TEST(Record, OpenBeforeCreateBlocksUntilCreated) {
    run_in_firmware([] {
        struct Opened {
            void* data;
            uint32_t tick;
        };
        // Static so the capture-less thread lambda can write to it. Each opener thread gets its
        // own slot.
        static Opened opened[2];
        auto opener = [](void* slot) -> int32_t {
            auto* out = static_cast<Opened*>(slot);
            // Blocks here, because the name has no data yet.
            out->data = vemo_record_open("early");
            out->tick = vemo_get_tick();
            return 0;
        };
        VemoThread* threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = vemo_thread_alloc_ex("Opener", 1024, opener, &opened[i]);
            vemo_thread_start(threads[i]);
        }
        // Gives both openers time to start and block before the record is published.
        vemo_delay_tick(40);
        const uint32_t created = vemo_get_tick();
        vemo_record_create("early", &service_object);
        for (int i = 0; i < 2; ++i) {
            vemo_thread_join(threads[i]);
            vemo_thread_free(threads[i]);
            EXPECT_EQ(opened[i].data, &service_object);
            // Both waiters return in the same tick as the create, so the single Ready set released
            // both of them.
            EXPECT_EQ(opened[i].tick, created);
        }
        // Opening a published record returns at once.
        EXPECT_EQ(vemo_record_open_ex("early", 0), &service_object);
        // Three closes match the two thread opens and the zero-timeout open above.
        for (int i = 0; i < 3; ++i) vemo_record_close("early");
    });
}

TEST(Record, OpenWithTimeoutOnUnknownName) {
    run_in_firmware([] {
        // Even a failed open makes an entry for the name, with no data yet.
        EXPECT_EQ(vemo_record_open_ex("missing", 0), nullptr);
        const uint32_t start = vemo_get_tick();
        EXPECT_EQ(vemo_record_open_ex("missing", 15), nullptr);
        // A timed-out open waits its full timeout, 15 ticks here.
        EXPECT_EQ(vemo_get_tick() - start, 15u);
        // Names are compared as text, not by pointer.
        char name[] = "missing";
        // The create matches, by strcmp, the entry that the failed opens made, so data published
        // through the stack buffer is found under the literal name.
        vemo_record_create(name, &service_object);
        EXPECT_EQ(vemo_record_open_ex("missing", 0), &service_object);
        // Only one open succeeded, so a single close balances it.
        vemo_record_close("missing");
    });
}

TEST(RecordDeathTest, HolderCountingStops) {
    struct Case {
        const char* name;
        void (*body)();
        const char* report;
    };
    const Case cases[] = {
        // A failed open leaves no holder behind.
        {"close after timed-out open",
         [] {
             vemo_record_open_ex("absent", 0);
             // The timed-out open already took back its holder, so this close finds none.
             vemo_record_close("absent");
         },
         "Closed more times than opened"},
        {"close twice",
         [] {
             vemo_record_create("once", &service_object);
             vemo_record_open("once");
             vemo_record_close("once");
             vemo_record_close("once");
         },
         "Closed more times than opened"},
        {"create twice",
         [] {
             vemo_record_create("twice", &service_object);
             // The record already has data, so the second create stops on that check.
             vemo_record_create("twice", &service_object);
         },
         "vemo_check failed"},
        {"close unknown name", [] { vemo_record_close("never"); }, "vemo_check failed"},
        {"null name", [] { vemo_record_open(nullptr); }, "vemo_check failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_in_firmware(c.body), testing::ExitedWithCode(SIM_EXIT_CRASH), c.report);
    }
}
