// Publish-subscribe hub: delivery order, unsubscribing, misuse.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/pubsub.h>

#include <string>

#include "support/firmware_test.h"

namespace {

// Shared by the tests and cleared at the start of each one. Every callback appends its context
// name and then the message, so the string records both delivery order and payload.
std::string delivered;

void append_name(const void* message, void* context) {
    delivered += static_cast<const char*>(context);
    delivered += static_cast<const char*>(message);
}

}  // namespace

TEST(PubSub, NewestSubscriptionFirst) {
    run_in_firmware([] {
        delivered.clear();
        VemoPubSub* hub = vemo_pubsub_alloc();
        // Each subscription's context is its one-letter name. Each message is the publish number
        // followed by a space.
        VemoPubSubSubscription* first = vemo_pubsub_subscribe(hub, append_name, (void*)"a");
        VemoPubSubSubscription* second = vemo_pubsub_subscribe(hub, append_name, (void*)"b");
        VemoPubSubSubscription* third = vemo_pubsub_subscribe(hub, append_name, (void*)"c");
        vemo_pubsub_publish(hub, (void*)"1 ");
        // Subscribe pushes at the head, so the third subscription is called first: c, then b, then
        // a, each followed by "1 ".
        EXPECT_EQ(delivered, "c1 b1 a1 ");

        delivered.clear();
        // Removing the middle node checks that the links on both sides of it stay intact.
        vemo_pubsub_unsubscribe(hub, second);
        vemo_pubsub_publish(hub, (void*)"2 ");
        EXPECT_EQ(delivered, "c2 a2 ");

        vemo_pubsub_unsubscribe(hub, third);
        vemo_pubsub_unsubscribe(hub, first);
        delivered.clear();
        vemo_pubsub_publish(hub, (void*)"3 ");
        // With all three removed, the walk finds no node and nothing is appended.
        EXPECT_EQ(delivered, "");
        vemo_pubsub_free(hub);
    });
}

// Start-up code (vemo_init, board set-up) runs before the scheduler: no thread owns anything
// yet, and a hub works there as observable state does.
TEST(PubSub, WorksBeforeTheSchedulerStarts) {
    // This runs outside run_in_firmware, so hub_lock sees no owner and the mutex is used before
    // any thread exists.
    delivered.clear();
    VemoPubSub* hub = vemo_pubsub_alloc();
    VemoPubSubSubscription* subscription = vemo_pubsub_subscribe(hub, append_name, (void*)"a");
    vemo_pubsub_publish(hub, (void*)"1 ");
    vemo_pubsub_unsubscribe(hub, subscription);
    vemo_pubsub_free(hub);
    EXPECT_EQ(delivered, "a1 ");
}

TEST(PubSubDeathTest, MisuseStops) {
    static VemoPubSub* hub;
    const std::pair<const char*, void (*)()> cases[] = {
        {"unknown subscription",
         [] {
             VemoPubSub* other = vemo_pubsub_alloc();
             VemoPubSubSubscription* sub = vemo_pubsub_subscribe(other, append_name, nullptr);
             // This unsubscribes from a fresh hub that never held the node, so the walk reaches
             // the end and the check fails.
             vemo_pubsub_unsubscribe(vemo_pubsub_alloc(), sub);
         }},
        {"null callback", [] { vemo_pubsub_subscribe(vemo_pubsub_alloc(), nullptr, nullptr); }},
        // Would otherwise wait on its own lock forever.
        {"publishing from a callback",
         [] {
             hub = vemo_pubsub_alloc();
             vemo_pubsub_subscribe(
                 hub, [](const void*, void*) { vemo_pubsub_publish(hub, nullptr); }, nullptr);
             // The outer publish holds the lock while the callback publishes again. hub_lock sees
             // the current thread as the owner and stops.
             vemo_pubsub_publish(hub, nullptr);
         }},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(run_in_firmware(body), testing::ExitedWithCode(SIM_EXIT_CRASH),
                    "vemo_check failed");
    }
}
