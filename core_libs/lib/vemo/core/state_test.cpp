// Observable state: the first call on subscribe, notification order, the lock rules.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/kernel.h>
#include <vemo/core/state.h>
#include <vemo/core/thread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/firmware_test.h"

namespace {

// Two fields of different widths, logged as a/b.
struct Value {
    uint32_t a;
    uint16_t b;
};

// Per-subscriber context: a label and the shared log that each call appends to.
struct Seen {
    const char* name;
    std::vector<std::string>* log;
};

// Logs label=a/b on every call, so the order and value of notifications can be compared as
// strings.
void remember(const void* item, void* context) {
    auto* seen = static_cast<Seen*>(context);
    const auto* value = static_cast<const Value*>(item);
    seen->log->push_back(std::string(seen->name) + "=" + std::to_string(value->a) + "/" +
                         std::to_string(value->b));
}

}  // namespace

TEST(State, SubscribersSeeEveryRelease) {
    run_in_firmware([] {
        std::vector<std::string> log;
        Seen first{"first", &log};
        Seen second{"second", &log};
        VemoState* state = vemo_state_alloc(sizeof(Value));
        EXPECT_EQ(vemo_state_get_item_size(state), sizeof(Value));

        // Called at once with the all-zero initial value.
        VemoStateSub* sub_first = vemo_state_subscribe(state, remember, &first);
        EXPECT_EQ(log, (std::vector<std::string>{"first=0/0"}));
        // The second subscriber's own first call is cleared just below.
        VemoStateSub* sub_second = vemo_state_subscribe(state, remember, &second);

        log.clear();
        auto* value = static_cast<Value*>(vemo_state_acquire(state));
        value->a = 7;
        value->b = 9;
        vemo_state_release(state);
        // One release notifies both subscribers with 7/9, oldest first.
        EXPECT_EQ(log, (std::vector<std::string>{"first=7/9", "second=7/9"}));

        Value copy{};
        vemo_state_get(state, &copy);
        EXPECT_EQ(copy.a, 7u);
        EXPECT_EQ(copy.b, 9u);

        log.clear();
        vemo_state_unsubscribe(sub_first);
        // An acquire and release with no change still notifies, and now only the second
        // subscriber.
        vemo_state_acquire(state);
        vemo_state_release(state);
        EXPECT_EQ(log, (std::vector<std::string>{"second=7/9"}));
        vemo_state_unsubscribe(sub_second);
        vemo_state_free(state);
    });
}

TEST(StateDeathTest, LockRulesStop) {
    static VemoState* state;
    // Each case crashes through a vemo_check. The own-lock wait times out, a release without an
    // acquire fails the owner check, and size zero fails the size check.
    const std::pair<const char*, void (*)()> cases[] = {
        // Waits the full 5000 ms for its own lock, then stops.
        {"subscriber touching its own state",
         [] {
             state = vemo_state_alloc(4);
             // Subscribe calls the callback with the lock held. The get inside it waits for that
             // same lock until the limit runs out, and then the check fails.
             vemo_state_subscribe(
                 state,
                 [](const void*, void*) {
                     uint32_t out;
                     vemo_state_get(state, &out);
                 },
                 nullptr);
         }},
        {"release without acquire", [] { vemo_state_release(vemo_state_alloc(4)); }},
        {"zero size", [] { vemo_state_alloc(0); }},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(run_in_firmware(body), testing::ExitedWithCode(SIM_EXIT_CRASH),
                    "vemo_check failed");
    }
}

TEST(StateDeathTest, StuckWriterStopsReaderAfter5000Ms) {
    EXPECT_EXIT(run_in_firmware([] {
                    static VemoState* state;
                    state = vemo_state_alloc(4);
                    // The main thread takes the lock and never releases it, so the reader's get
                    // can only time out.
                    vemo_state_acquire(state);
                    VemoThread* reader = vemo_thread_alloc_ex(
                        "Reader", 1024,
                        [](void*) -> int32_t {
                            uint32_t out;
                            vemo_state_get(state, &out);
                            return 0;
                        },
                        nullptr);
                    vemo_thread_start(reader);
                    // The output must show "still waiting" before the check failure, so the reader
                    // must not give up within these 4999 ticks. The crash must then come within
                    // the next 10 ticks, or _Exit(3) gives the wrong exit code.
                    vemo_delay_tick(4999);
                    fprintf(stderr, "still waiting\n");
                    vemo_delay_tick(10);
                    std::_Exit(3);  // the lock was never given up
                }),
                testing::ExitedWithCode(SIM_EXIT_CRASH), "still waiting.*vemo_check failed");
}
