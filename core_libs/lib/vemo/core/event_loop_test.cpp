// Event loop: dispatch order, level and edge triggering, timers, deferred calls and custom
// events, run as firmware in virtual time.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/event_loop_tick.h>
#include <vemo/core/event_loop_timer.h>
#include <vemo/core/kernel.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/stream_buffer.h>
#include <vemo/core/thread.h>

#include <functional>
#include <string>
#include <vector>

#include "support/firmware_test.h"

namespace {

// A spare interrupt line whose handler runs a test's code in interrupt context.

// Callbacks append a letter to the trace so a test can compare the order of everything.
struct Trace {
    // Callbacks reach the loop through this field to stop it once the trace holds what they wait
    // for.
    VemoEventLoop* loop = nullptr;
    // Letters are appended in call order, so one string comparison checks the whole sequence.
    std::string order;
};

// Builds a queue of eight uint32_t slots, prefilled with the values 0 to messages minus one. More
// than eight messages would make a put fail its expectation.
VemoMessageQueue* queue_with(uint32_t messages) {
    VemoMessageQueue* queue = vemo_message_queue_alloc(8, sizeof(uint32_t));
    for (uint32_t i = 0; i < messages; ++i) {
        // A zero wait makes a full queue fail at once rather than block the test.
        EXPECT_EQ(vemo_message_queue_put(queue, &i, 0), VemoStatusOk);
    }
    return queue;
}

// Removes exactly one message without waiting, so a level-triggered subscription stays ready while
// any message is left.
void take_one(VemoMessageQueue* queue) {
    uint32_t value;
    EXPECT_EQ(vemo_message_queue_get(queue, &value, 0), VemoStatusOk);
}

}  // namespace

TEST(EventLoopQueue, LevelCallbackConsumingOneOfThreeRunsThreeTimes) {
    run_in_firmware([] {
        struct Context {
            VemoEventLoop* loop;
            int calls;
        } context = {vemo_event_loop_alloc(), 0};
        // Three messages are present before the loop runs.
        VemoMessageQueue* queue = queue_with(3);

        // Already holding messages: the first iteration calls without a new put.
        vemo_event_loop_subscribe_message_queue(
            context.loop, queue, VemoEventLoopEventIn,
            [](void* object, void* ctx) {
                auto* c = static_cast<Context*>(ctx);
                take_one(static_cast<VemoMessageQueue*>(object));
                // With level triggering, each call removes one message and the queue stays ready
                // until it is empty. Calls 1, 2 and 3 leave 2, 1 and 0 messages, so the third call
                // stops the loop.
                if (++c->calls == 3) vemo_event_loop_stop(c->loop);
            },
            &context);
        vemo_event_loop_run(context.loop);

        EXPECT_EQ(context.calls, 3);
        // The count of zero shows that every message was consumed, one per call.
        EXPECT_EQ(vemo_message_queue_get_count(queue), 0u);
        vemo_event_loop_unsubscribe(context.loop, queue);
        vemo_event_loop_free(context.loop);
        vemo_message_queue_free(queue);
    });
}

TEST(EventLoopQueue, EdgeCallbackRunsOncePerNotification) {
    run_in_firmware([] {
        struct Context {
            VemoEventLoop* loop;
            VemoMessageQueue* queue;
            int calls;
        } context = {vemo_event_loop_alloc(), queue_with(0), 0};

        // The edge callback reads nothing, so the queue's level alone would never change between
        // calls.
        vemo_event_loop_subscribe_message_queue(
            context.loop, context.queue, VemoEventLoopEventIn | VemoEventLoopEventFlagEdge,
            [](void*, void* ctx) {
                auto* c = static_cast<Context*>(ctx);
                if (++c->calls == 2) vemo_event_loop_stop(c->loop);
            },
            &context);
        // Two puts before the loop looks leave one waiting entry: one call.
        uint32_t value = 1;
        vemo_message_queue_put(context.queue, &value, 0);
        vemo_message_queue_put(context.queue, &value, 0);
        // A put after that call is a new notification, although data was left unread.
        vemo_event_loop_pend_callback(
            context.loop,
            [](void* ctx) {
                uint32_t v = 2;
                vemo_message_queue_put(static_cast<Context*>(ctx)->queue, &v, 0);
            },
            &context);
        vemo_event_loop_run(context.loop);

        // The two early puts gave one call and the pended put gave the second, which stops the
        // loop.
        EXPECT_EQ(context.calls, 2);
        // All three messages are still unread, so the calls came from notifications and not from
        // the queue's level.
        EXPECT_EQ(vemo_message_queue_get_count(context.queue), 3u);
        vemo_event_loop_unsubscribe(context.loop, context.queue);
        vemo_event_loop_free(context.loop);
        vemo_message_queue_free(context.queue);
    });
}

TEST(EventLoopQueue, EdgeOnceUnsubscribesAfterFirstCall) {
    run_in_firmware([] {
        VemoEventLoop* loop = vemo_event_loop_alloc();
        VemoMessageQueue* queue = queue_with(0);
        int calls = 0;
        vemo_event_loop_subscribe_message_queue(
            loop, queue,
            VemoEventLoopEventIn | VemoEventLoopEventFlagEdge | VemoEventLoopEventFlagOnce,
            [](void*, void* ctx) { ++*static_cast<int*>(ctx); }, &calls);
        uint32_t value = 0;
        vemo_message_queue_put(queue, &value, 0);
        // The pended stop ends the run after the once-subscription has had its chance to fire.
        vemo_event_loop_pend_callback(
            loop, [](void* l) { vemo_event_loop_stop(static_cast<VemoEventLoop*>(l)); }, loop);
        vemo_event_loop_run(loop);

        EXPECT_EQ(calls, 1);
        // The Once flag removed the subscription after its first call, with no unsubscribe from
        // the test.
        EXPECT_FALSE(vemo_event_loop_is_subscribed(loop, queue));
        // The slot is free again.
        vemo_message_queue_put(queue, &value, 0);
        vemo_event_loop_free(loop);
        vemo_message_queue_free(queue);
    });
}

TEST(EventLoopQueue, OneSubscriptionPerWakeUpWithOtherWorkBetween) {
    run_in_firmware([] {
        // The callbacks are captureless lambdas passed as C function pointers, so the state they
        // share lives in a static.
        static Trace trace;
        trace = {vemo_event_loop_alloc(), ""};
        VemoMessageQueue* a = queue_with(2);
        VemoMessageQueue* b = queue_with(2);

        vemo_event_loop_subscribe_message_queue(
            trace.loop, a, VemoEventLoopEventIn,
            [](void* object, void*) {
                trace.order += 'A';
                take_one(static_cast<VemoMessageQueue*>(object));
                // Only the first A pends the call, so P appears exactly once in the trace.
                if (trace.order == "A") {
                    vemo_event_loop_pend_callback(
                        trace.loop, [](void*) { trace.order += 'P'; }, nullptr);
                }
            },
            nullptr);
        vemo_event_loop_subscribe_message_queue(
            trace.loop, b, VemoEventLoopEventIn,
            [](void* object, void*) {
                trace.order += 'B';
                auto* queue = static_cast<VemoMessageQueue*>(object);
                take_one(queue);
                // Each queue starts with two messages, so B stops the loop on its second call,
                // after A has also run twice.
                if (vemo_message_queue_get_count(queue) == 0) vemo_event_loop_stop(trace.loop);
            },
            nullptr);
        VemoEventLoopTimer* timer = vemo_event_loop_timer_alloc(
            trace.loop, [](void*) { trace.order += 'T'; }, VemoEventLoopTimerTypeOnce, nullptr);
        // A zero interval makes the timer expire as soon as the loop applies the start.
        vemo_event_loop_timer_start(timer, 0);

        vemo_event_loop_run(trace.loop);

        // Iteration by iteration: A, then the timer applied and fired; B, then the call A
        // pended; A; B.
        EXPECT_EQ(trace.order, "ATBPAB");
        vemo_event_loop_timer_free(timer);
        vemo_event_loop_unsubscribe(trace.loop, a);
        vemo_event_loop_unsubscribe(trace.loop, b);
        vemo_event_loop_free(trace.loop);
        vemo_message_queue_free(a);
        vemo_message_queue_free(b);
    });
}

TEST(EventLoopQueue, UnsubscribeAndFreeInsideOwnCallback) {
    run_in_firmware([] {
        struct Context {
            VemoEventLoop* loop;
            int calls;
        } context = {vemo_event_loop_alloc(), 0};
        VemoMessageQueue* queue = queue_with(3);

        vemo_event_loop_subscribe_message_queue(
            context.loop, queue, VemoEventLoopEventIn,
            [](void* object, void* ctx) {
                auto* c = static_cast<Context*>(ctx);
                c->calls++;
                // Messages remain, but the object is gone before the loop asks its level.
                vemo_event_loop_unsubscribe(c->loop, object);
                // The unsubscribe comes first because freeing a queue that is still watched stops
                // the firmware, as FreeingWatchedQueueStops shows.
                vemo_message_queue_free(static_cast<VemoMessageQueue*>(object));
                // The stop is pended because the only subscription is gone and nothing else would
                // end the run.
                vemo_event_loop_pend_callback(
                    c->loop, [](void* l) { vemo_event_loop_stop(static_cast<VemoEventLoop*>(l)); },
                    c->loop);
            },
            &context);
        vemo_event_loop_run(context.loop);

        EXPECT_EQ(context.calls, 1);
        // The callback's unsubscribe removed the subscription even though messages were still
        // queued.
        EXPECT_FALSE(vemo_event_loop_is_subscribed(context.loop, queue));
        vemo_event_loop_free(context.loop);
    });
}

TEST(EventLoopQueue, StopBeforeWaitingSubscriptionsThenRunAgain) {
    run_in_firmware([] {
        struct Context {
            VemoEventLoop* loop;
            int calls;
        } context = {vemo_event_loop_alloc(), 0};
        VemoMessageQueue* queue = queue_with(1);
        vemo_event_loop_subscribe_message_queue(
            context.loop, queue, VemoEventLoopEventIn,
            [](void* object, void* ctx) {
                auto* c = static_cast<Context*>(ctx);
                c->calls++;
                take_one(static_cast<VemoMessageQueue*>(object));
                vemo_event_loop_stop(c->loop);
            },
            &context);

        // The stop comes before the run, so the first run returns without serving the ready queue.
        vemo_event_loop_stop(context.loop);
        vemo_event_loop_run(context.loop);
        // No call yet, although one message was waiting.
        EXPECT_EQ(context.calls, 0);

        // What the stop left waiting is served by the next run, without a new put.
        vemo_event_loop_run(context.loop);
        // The second run served the waiting message, and its callback stopped the loop again.
        EXPECT_EQ(context.calls, 1);

        vemo_event_loop_unsubscribe(context.loop, queue);
        vemo_event_loop_free(context.loop);
        vemo_message_queue_free(queue);
    });
}

TEST(EventLoopQueue, ProducerThreadWakesLoop) {
    run_in_firmware([] {
        struct Context {
            VemoEventLoop* loop;
            VemoMessageQueue* queue;
            std::vector<uint32_t> received;
        } context = {vemo_event_loop_alloc(), queue_with(0), {}};
        vemo_event_loop_subscribe_message_queue(
            context.loop, context.queue, VemoEventLoopEventIn,
            [](void* object, void* ctx) {
                auto* c = static_cast<Context*>(ctx);
                uint32_t value;
                vemo_message_queue_get(static_cast<VemoMessageQueue*>(object), &value, 0);
                c->received.push_back(value);
                if (value == 3) vemo_event_loop_stop(c->loop);
            },
            &context);

        // The producer runs on its own thread, so each put wakes a loop that is blocked waiting.
        VemoThread* producer = vemo_thread_alloc_ex(
            "Producer", 1024,
            [](void* q) -> int32_t {
                for (uint32_t i = 1; i <= 3; ++i) {
                    // The five-tick delay makes each message arrive while the loop is waiting, not
                    // all at once before it starts.
                    vemo_delay_tick(5);
                    // The queue holds eight messages and the loop drains each one, so this wait
                    // never blocks here.
                    vemo_message_queue_put(static_cast<VemoMessageQueue*>(q), &i, VemoWaitForever);
                }
                return 0;
            },
            context.queue);
        vemo_thread_start(producer);
        vemo_event_loop_run(context.loop);
        // Join after the run ends, which happens once value 3 has been received.
        vemo_thread_join(producer);
        vemo_thread_free(producer);

        EXPECT_EQ(context.received, (std::vector<uint32_t>{1, 2, 3}));
        vemo_event_loop_unsubscribe(context.loop, context.queue);
        vemo_event_loop_free(context.loop);
        vemo_message_queue_free(context.queue);
    });
}

TEST(EventLoopObjects, SemaphoreAndStreamBufferLevels) {
    run_in_firmware([] {
        struct Context {
            VemoEventLoop* loop;
            std::string order;
        } context = {vemo_event_loop_alloc(), ""};
        VemoSemaphore* semaphore = vemo_semaphore_alloc(2, 0);
        VemoStreamBuffer* stream = vemo_stream_buffer_alloc(8, 1);

        // Both objects are subscribed level-triggered, and each callback consumes one unit per
        // call.
        vemo_event_loop_subscribe_semaphore(
            context.loop, semaphore, VemoEventLoopEventIn,
            [](void* object, void* ctx) {
                static_cast<Context*>(ctx)->order += 'S';
                vemo_semaphore_acquire(static_cast<VemoSemaphore*>(object), 0);
            },
            &context);
        vemo_event_loop_subscribe_stream_buffer(
            context.loop, stream, VemoEventLoopEventIn,
            [](void* object, void* ctx) {
                auto* c = static_cast<Context*>(ctx);
                char byte;
                vemo_stream_buffer_receive(static_cast<VemoStreamBuffer*>(object), &byte, 1, 0);
                c->order += byte;
                if (byte == 'z') vemo_event_loop_stop(c->loop);
            },
            &context);

        // Both objects are made ready before the run, so the order comes from how the loop
        // dispatches them.
        vemo_semaphore_release(semaphore);
        // Two bytes give two calls, since the stream callback receives one byte at a time.
        vemo_stream_buffer_send(stream, "xz", 2, 0);
        vemo_event_loop_run(context.loop);

        // The semaphore's call comes first, and then each stream byte in the order it was sent.
        EXPECT_EQ(context.order, "Sxz");
        vemo_event_loop_unsubscribe(context.loop, semaphore);
        vemo_event_loop_unsubscribe(context.loop, stream);
        vemo_event_loop_free(context.loop);
        vemo_semaphore_free(semaphore);
        vemo_stream_buffer_free(stream);
    });
}

TEST(EventLoopTimer, PeriodicTimerSkipsMissedPeriods) {
    run_in_firmware([] {
        // Statics carry state into the captureless callbacks.
        static VemoEventLoop* loop;
        static std::vector<uint32_t> fired;
        static uint32_t start;
        static uint32_t remaining_after_first;
        static VemoEventLoopTimer* timer;
        loop = vemo_event_loop_alloc();
        fired.clear();

        timer = vemo_event_loop_timer_alloc(
            loop,
            [](void*) {
                fired.push_back(vemo_get_tick() - start);
                if (fired.size() == 1) {
                    // Recorded on the first firing, 350 ticks after start, when the next expiry is
                    // at 400: 400 minus 350 is 50.
                    remaining_after_first = vemo_event_loop_timer_get_remaining_time(timer);
                } else {
                    vemo_event_loop_stop(loop);
                }
            },
            VemoEventLoopTimerTypePeriodic, nullptr);
        // The start is only queued here, and the loop applies it before running the pended
        // callback.
        vemo_event_loop_timer_start(timer, 100);
        // Applied first in the same iteration, then the loop is blocked for 350 ticks.
        vemo_event_loop_pend_callback(
            loop,
            [](void*) {
                start = vemo_get_tick();
                vemo_delay_tick(350);
            },
            nullptr);
        vemo_event_loop_run(loop);

        // Worked through: after 350 elapsed ticks, start_time moves forward by 350 divided by 100,
        // times 100, which is 300. The next expiry is then 300 plus 100, or 400 ticks. The missed
        // periods at 200 and 300 never fire.
        EXPECT_EQ(fired, (std::vector<uint32_t>{350, 400}));
        EXPECT_EQ(remaining_after_first, 50u);
        // A periodic timer stays active after it fires; only the stop in the second callback ends
        // the run.
        EXPECT_TRUE(vemo_event_loop_timer_is_running(timer));
        vemo_event_loop_timer_free(timer);
        vemo_event_loop_free(loop);
    });
}

TEST(EventLoopTimer, EqualTimersFireInStartOrder) {
    run_in_firmware([] {
        static Trace trace;
        trace = {vemo_event_loop_alloc(), ""};
        // One callback serves all three timers, and the context pointer says which letter to
        // append.
        auto fire = [](void* name) {
            trace.order += *static_cast<const char*>(name);
            if (trace.order.size() == 3) vemo_event_loop_stop(trace.loop);
        };
        static const char names[] = "xyz";
        VemoEventLoopTimer* x = vemo_event_loop_timer_alloc(
            trace.loop, fire, VemoEventLoopTimerTypeOnce, (void*)&names[0]);
        VemoEventLoopTimer* y = vemo_event_loop_timer_alloc(
            trace.loop, fire, VemoEventLoopTimerTypeOnce, (void*)&names[1]);
        VemoEventLoopTimer* z = vemo_event_loop_timer_alloc(
            trace.loop, fire, VemoEventLoopTimerTypeOnce, (void*)&names[2]);
        // The start order y, z, x differs from the allocation order, to show that start order
        // decides the firing order.
        vemo_event_loop_timer_start(y, 20);
        vemo_event_loop_timer_start(z, 20);
        vemo_event_loop_timer_start(x, 20);
        const uint32_t start = vemo_get_tick();
        vemo_event_loop_run(trace.loop);

        // With equal remaining times, each insert goes behind the timers already queued, so the
        // firing order follows the start order.
        EXPECT_EQ(trace.order, "yzx");
        // All three timers fire in the same iteration, 20 ticks after start.
        EXPECT_EQ(vemo_get_tick() - start, 20u);
        for (VemoEventLoopTimer* timer : {x, y, z}) {
            EXPECT_FALSE(vemo_event_loop_timer_is_running(timer));
            vemo_event_loop_timer_free(timer);
        }
        vemo_event_loop_free(trace.loop);
    });
}

TEST(EventLoopTimer, OnlyTheLastRequestCounts) {
    run_in_firmware([] {
        static VemoEventLoop* loop;
        static std::vector<uint32_t> fired;
        static uint32_t start;
        loop = vemo_event_loop_alloc();
        fired.clear();
        auto record = [](void* name) {
            fired.push_back(vemo_get_tick() - start);
            if (*static_cast<const char*>(name) == 'r') vemo_event_loop_stop(loop);
        };
        static const char names[] = "sr";
        VemoEventLoopTimer* stopped =
            vemo_event_loop_timer_alloc(loop, record, VemoEventLoopTimerTypeOnce, (void*)&names[0]);
        VemoEventLoopTimer* restarted =
            vemo_event_loop_timer_alloc(loop, record, VemoEventLoopTimerTypeOnce, (void*)&names[1]);

        // Each call below only queues a request, and a later request for the same timer replaces
        // the earlier one. The 5-tick start is therefore dropped by the stop, and the 10-tick
        // start by the 30-tick start.
        vemo_event_loop_timer_start(stopped, 5);
        vemo_event_loop_timer_stop(stopped);
        vemo_event_loop_timer_start(restarted, 10);
        vemo_event_loop_timer_start(restarted, 30);
        start = vemo_get_tick();
        vemo_event_loop_run(loop);

        // Only the 30-tick start took effect, and the stopped timer never fired.
        EXPECT_EQ(fired, (std::vector<uint32_t>{30}));
        EXPECT_FALSE(vemo_event_loop_timer_is_running(stopped));
        vemo_event_loop_timer_free(stopped);
        vemo_event_loop_timer_free(restarted);
        vemo_event_loop_free(loop);
    });
}

TEST(EventLoopTick, TickRunsEveryInterval) {
    run_in_firmware([] {
        static VemoEventLoop* loop;
        static std::vector<uint32_t> ticks;
        static uint32_t start;
        loop = vemo_event_loop_alloc();
        ticks.clear();
        // The interval starts counting here, so the ticks are due at 10, 20 and 30 after start.
        vemo_event_loop_tick_set(
            loop, 10,
            [](void*) {
                ticks.push_back(vemo_get_tick() - start);
                if (ticks.size() == 3) vemo_event_loop_stop(loop);
            },
            nullptr);
        start = vemo_get_tick();
        vemo_event_loop_run(loop);
        // No timers exist, so the tick is served in every iteration where it is due.
        EXPECT_EQ(ticks, (std::vector<uint32_t>{10, 20, 30}));
        vemo_event_loop_free(loop);
    });
}

TEST(EventLoopCustom, BitsFromInterruptBeforeRegistrationAreDelivered) {
    run_in_firmware([] {
        static VemoEventLoop* loop;
        static std::vector<uint32_t> delivered;
        loop = vemo_event_loop_alloc();
        delivered.clear();

        // Both bits are raised from interrupt context before any callback is set.
        run_in_interrupt([] { vemo_event_loop_set_custom_event(loop, 0x1); });
        run_in_interrupt([] { vemo_event_loop_set_custom_event(loop, 0x4); });
        // The callback set after the raises still receives them; the bits were kept, not dropped.
        vemo_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t events, void*) {
                delivered.push_back(events);
                vemo_event_loop_stop(loop);
            },
            nullptr);
        vemo_event_loop_run(loop);

        // Both raises are delivered together, once.
        EXPECT_EQ(delivered, (std::vector<uint32_t>{0x5}));
        vemo_event_loop_free(loop);
    });
}

TEST(EventLoopCustom, BitsFromAnotherThread) {
    run_in_firmware([] {
        static VemoEventLoop* loop;
        static uint32_t delivered;
        loop = vemo_event_loop_alloc();
        vemo_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t events, void*) {
                // The bits are ORed because the two raises, three ticks apart, can arrive in one
                // callback or in two.
                delivered |= events;
                // The loop stops only after both 0x10 and 0x20 have been seen.
                if (delivered == 0x30) vemo_event_loop_stop(loop);
            },
            nullptr);
        VemoThread* sender = vemo_thread_alloc_ex(
            "Sender", 1024,
            [](void*) -> int32_t {
                vemo_event_loop_set_custom_event(loop, 0x10);
                vemo_delay_tick(3);
                vemo_event_loop_set_custom_event(loop, 0x20);
                return 0;
            },
            nullptr);
        vemo_thread_start(sender);
        vemo_event_loop_run(loop);
        vemo_thread_join(sender);
        vemo_thread_free(sender);
        EXPECT_EQ(delivered, 0x30u);
        vemo_event_loop_free(loop);
    });
}

TEST(EventLoopLifecycle, ExitSignalStopsLoop) {
    run_in_firmware([] {
        VemoEventLoop* loop = vemo_event_loop_alloc();
        VemoThread* self = vemo_thread_get_current();
        // Allocating the loop installed the loop's signal callback on the current thread.
        EXPECT_EQ(vemo_thread_get_signal_callback(self), vemo_event_loop_signal_callback);
        vemo_event_loop_pend_callback(
            loop,
            [](void*) {
                VemoThread* thread = vemo_thread_get_current();
                // AboutToExit is reported as not handled.
                EXPECT_FALSE(vemo_thread_signal(thread, VemoSignalAboutToExit, nullptr));
                // Exit is handled; since nothing else stops the loop here, the run returns because
                // of it.
                EXPECT_TRUE(vemo_thread_signal(thread, VemoSignalExit, nullptr));
            },
            nullptr);
        vemo_event_loop_run(loop);
        vemo_event_loop_free(loop);
        // Freeing the loop removed the signal callback from the thread.
        EXPECT_EQ(vemo_thread_get_signal_callback(self), nullptr);
    });
}

TEST(EventLoopLifecycle, FreeReportsUnprocessedEvents) {
    run_in_firmware([] {
        VemoEventLoop* loop = vemo_event_loop_alloc();
        vemo_event_loop_set_custom_event(loop, 0x1);
        // The raised event is never processed because the loop never runs, so the free has
        // something to report.
        vemo_event_loop_free(loop);
    });
    // The log is read after run_in_firmware returns, once the message has been captured.
    EXPECT_NE(captured_log().find("Some events were not processed: 0x10"), std::string::npos);
}

using EventLoopDeathTest = testing::Test;

TEST_F(EventLoopDeathTest, FreeingWatchedQueueStops) {
    EXPECT_EXIT(run_in_firmware([] {
                    VemoEventLoop* loop = vemo_event_loop_alloc();
                    VemoMessageQueue* queue = queue_with(0);
                    vemo_event_loop_subscribe_message_queue(
                        loop, queue, VemoEventLoopEventIn, [](void*, void*) {}, nullptr);
                    // Freeing a queue that a loop still watches must stop the firmware.
                    vemo_message_queue_free(queue);
                }),
                testing::ExitedWithCode(SIM_EXIT_CRASH), "vemo_check failed");
}

TEST_F(EventLoopDeathTest, MisuseStops) {
    struct Case {
        const char* name;
        void (*body)();
        // The name of the thread expected in the crash message; the default "Test" is replaced
        // only where the failing call runs on another thread.
        const char* thread = "Test";
    };
    static const Case cases[] = {
        {"double subscription",
         [] {
             VemoEventLoop* loop = vemo_event_loop_alloc();
             VemoMessageQueue* queue = queue_with(0);
             vemo_event_loop_subscribe_message_queue(
                 loop, queue, VemoEventLoopEventIn, [](void*, void*) {}, nullptr);
             vemo_event_loop_subscribe_message_queue(
                 loop, queue, VemoEventLoopEventOut, [](void*, void*) {}, nullptr);
         }},
        {"slot taken by another loop",
         [] {
             // Static, so the captureless thread body can reach the same queue.
             static VemoMessageQueue* queue = queue_with(0);
             VemoThread* other = vemo_thread_alloc_ex(
                 "Other", 1024,
                 [](void*) -> int32_t {
                     vemo_event_loop_subscribe_message_queue(
                         vemo_event_loop_alloc(), queue, VemoEventLoopEventIn, [](void*, void*) {},
                         nullptr);
                     return 0;
                 },
                 nullptr);
             vemo_thread_start(other);
             vemo_thread_join(other);
             // The queue is already subscribed by the other thread's loop, so a second loop's
             // subscription must fail.
             vemo_event_loop_subscribe_message_queue(
                 vemo_event_loop_alloc(), queue, VemoEventLoopEventIn, [](void*, void*) {},
                 nullptr);
         }},
        {"unsubscribing an unknown object",
         [] {
             VemoEventLoop* loop = vemo_event_loop_alloc();
             VemoMessageQueue* queue = queue_with(0);
             vemo_event_loop_unsubscribe(loop, queue);
         }},
        {"level with a flag",
         [] {
             VemoEventLoop* loop = vemo_event_loop_alloc();
             VemoMessageQueue* queue = queue_with(1);
             // A level subscription (no Edge flag) that also carries Once is rejected.
             vemo_event_loop_subscribe_message_queue(
                 loop, queue, VemoEventLoopEventIn | VemoEventLoopEventFlagOnce,
                 [](void*, void*) {}, nullptr);
         }},
        {"use from another thread",
         [] {
             // The loop belongs to the test thread; a call to it from "Other" fails the owner
             // check, so the message names that thread.
             static VemoEventLoop* loop = vemo_event_loop_alloc();
             VemoThread* other = vemo_thread_alloc_ex(
                 "Other", 1024,
                 [](void*) -> int32_t {
                     vemo_event_loop_pend_callback(
                         loop, [](void*) {}, nullptr);
                     return 0;
                 },
                 nullptr);
             vemo_thread_start(other);
             vemo_thread_join(other);
         },
         "Other"},
        {"freeing with an active timer",
         [] {
             VemoEventLoop* loop = vemo_event_loop_alloc();
             VemoEventLoopTimer* timer = vemo_event_loop_timer_alloc(
                 loop, [](void*) {}, VemoEventLoopTimerTypeOnce, nullptr);
             // The start only queues a request, and the loop is freed with that request still
             // pending.
             vemo_event_loop_timer_start(timer, 10);
             vemo_event_loop_free(loop);
         }},
        {"freeing with a subscription",
         [] {
             VemoEventLoop* loop = vemo_event_loop_alloc();
             vemo_event_loop_subscribe_message_queue(
                 loop, queue_with(0), VemoEventLoopEventIn, [](void*, void*) {}, nullptr);
             vemo_event_loop_free(loop);
         }},
        {"request after free",
         [] {
             VemoEventLoop* loop = vemo_event_loop_alloc();
             VemoEventLoopTimer* timer = vemo_event_loop_timer_alloc(
                 loop, [](void*) {}, VemoEventLoopTimerTypeOnce, nullptr);
             // The free is only queued, because the loop never runs; the timer memory remains and
             // its request is Free. The start that follows then fails the check on that request.
             vemo_event_loop_timer_free(timer);
             vemo_event_loop_timer_start(timer, 10);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pattern escapes the bracket, so it matches "[<thread>] vemo_check failed" with the
        // thread name from the case.
        EXPECT_EXIT(run_in_firmware(c.body), testing::ExitedWithCode(SIM_EXIT_CRASH),
                    std::string("\\[") + c.thread + "\\] vemo_check failed");
    }
}
