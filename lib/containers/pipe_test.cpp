// Pipe: blocking transfer both ways, the broken state seen from either side, event-loop
// callbacks, standard input and output, and misuse.
#include <cstring>
#include <functional>
#include <string>

#include <containers/pipe.h>
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/kernel.h>
#include <vemo/core/memmgr.h>
#include <vemo/core/thread.h>

#include "support/firmware_test.h"

namespace {

// A firmware thread running a test's lambda.
struct Worker {
    // Runs on the worker thread. Tests capture their locals by reference here, so those locals
    // must outlive the Worker; the joining destructor guarantees that.
    std::function<void()> body;
    VemoThread* thread = nullptr;

    // The thread starts at once with a 2048-byte stack, so body runs alongside the constructing
    // thread. Anything body reads must be ready before the Worker is built.
    explicit Worker(std::function<void()> b) : body(std::move(b)) {
        thread = vemo_thread_alloc_ex("Worker", 2048, run, this);
        vemo_thread_start(thread);
    }
    // Joining before freeing makes leaving a Worker's scope wait for body to return. Checks after
    // that scope therefore see everything the worker did.
    ~Worker() {
        vemo_thread_join(thread);
        vemo_thread_free(thread);
    }
    // Thread entry. The context is the Worker that passed itself at allocation.
    static int32_t run(void* context) {
        static_cast<Worker*>(context)->body();
        return 0;
    }
};

// Cycles through the lowercase alphabet, e.g. pattern(28) is "a" to "z" then "ab". A byte lost or
// reordered in a small buffer then shows up as a mismatch.
std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

}  // namespace

// 100 bytes cannot fit in a 16-byte buffer, so Alice's send finishes only as Bob's receive drains
// it. Each side sends only after its own receive or before waiting for a reply, so neither side is
// left blocked on a full buffer.
TEST(Pipe, MovesMoreThanItsCapacityBothWays) {
    run_in_firmware([] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        const std::string to_bob = pattern(100);
        const std::string to_alice = pattern(37);
        // A zero-length send returns 0 without blocking, although nobody is reading yet.
        EXPECT_EQ(pipe_send(pipe.alices_side, nullptr, 0), 0u);
        {
            Worker bob([&] {
                std::string got(to_bob.size(), '\0');
                EXPECT_EQ(pipe_receive(pipe.bobs_side, got.data(), got.size()), got.size());
                EXPECT_EQ(got, to_bob);
                EXPECT_EQ(pipe_send(pipe.bobs_side, to_alice.data(), to_alice.size()),
                          to_alice.size());
            });
            EXPECT_EQ(pipe_send(pipe.alices_side, to_bob.data(), to_bob.size()), to_bob.size());
            std::string got(to_alice.size(), '\0');
            EXPECT_EQ(pipe_receive(pipe.alices_side, got.data(), got.size()), got.size());
            EXPECT_EQ(got, to_alice);
        }
        // Bob's worker is joined by now but neither side is freed, so the pipe still reads as
        // open.
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

TEST(Pipe, SettingsPerDirection) {
    run_in_firmware([] {
        PipeSideBundle pipe = pipe_alloc_ex({8, 1}, {32, 1});
        // Alice sends into Bob's 32-byte buffer, Bob into Alice's 8-byte one.
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 32u);
        EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 8u);
        // Three bytes fit in Alice's 8-byte buffer, so the send returns with no reader waiting.
        // They show up only on Alice's receive side; Bob's own buffer stays empty.
        EXPECT_EQ(pipe_send(pipe.bobs_side, "xyz", 3), 3u);
        EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 3u);
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 0u);
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
    });
}

TEST(Pipe, FreeingOneSideBreaksThePipeForTheOther) {
    run_in_firmware([] {
        PipeSideBundle pipe = pipe_alloc(8, 1);
        // Bob is freed before anything is sent, so Alice finds the pipe already broken.
        pipe_free(pipe.bobs_side);
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
        // What still fits goes in; the rest is refused at once, as nobody will read it.
        const uint32_t start = vemo_get_tick();
        // Alice sends into Bob's 8-byte buffer: 8 of the 10 bytes fit and 2 come back unsent.
        EXPECT_EQ(pipe_send(pipe.alices_side, "0123456789", 10), 8u);
        char byte;
        // Nothing was ever sent to Alice, so on a broken pipe receive returns 0 instead of
        // waiting.
        EXPECT_EQ(pipe_receive(pipe.alices_side, &byte, 1), 0u);
        // An unchanged tick shows that neither the short send nor the empty receive waited.
        EXPECT_EQ(vemo_get_tick(), start);
        pipe_free(pipe.alices_side);
    });
}

TEST(Pipe, ReceiverGetsBytesLeftBehindByAFreedWriter) {
    run_in_firmware([] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        // Bob's 4 bytes are already buffered for Alice before the worker starts.
        EXPECT_EQ(pipe_send(pipe.bobs_side, "abcd", 4), 4u);
        Worker bob([&] {
            // The delay makes sure Alice is already blocked, asking for 10 bytes, when Bob's side
            // is freed.
            vemo_delay_ms(30);
            pipe_free(pipe.bobs_side);
        });
        const uint32_t start = vemo_get_tick();
        char got[10] = {};
        // Alice gets the 4 buffered bytes as a short count instead of waiting for the other 6.
        EXPECT_EQ(pipe_receive(pipe.alices_side, got, sizeof(got)), 4u);
        // Noticed within one state check period.
        EXPECT_LE(vemo_get_tick() - start, 130u);
        EXPECT_EQ(std::string(got, 4), "abcd");
        pipe_free(pipe.alices_side);
    });
}

TEST(Pipe, LastSideFreesEverything) {
    run_in_firmware([] {
        const size_t before = memmgr_get_free_heap();
        PipeSideBundle pipe = pipe_alloc(64, 1);
        // The heap is sampled before allocation, after it, and after one side is freed, so each
        // step's cost can be compared.
        const size_t allocated = memmgr_get_free_heap();
        pipe_free(pipe.alices_side);
        const size_t one_freed = memmgr_get_free_heap();
        // Only the side record went; buffers and shared state stay for Bob.
        EXPECT_GT(one_freed, allocated);
        // The two 64-byte buffers alone come to 128 bytes, so a smaller gain shows they stayed
        // allocated.
        EXPECT_LT(one_freed - allocated, 128u);
        EXPECT_EQ(pipe_send(pipe.bobs_side, "hi", 2), 2u);
        pipe_free(pipe.bobs_side);
        // Once the last side is freed the heap is back exactly at its starting level, so the pipe
        // leaves nothing behind.
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

TEST(Pipe, EventLoopCallbacks) {
    run_in_firmware([] {
        struct Seen {
            VemoEventLoop* loop;
            std::string order;
        } seen = {vemo_event_loop_alloc(), ""};
        // With 4-byte buffers, Alice's 4-byte send below fills Bob's buffer exactly. Bob's receive
        // then frees space and fires the space-freed callback.
        PipeSideBundle pipe = pipe_alloc(4, 1);
        PipeSide* alice = pipe.alices_side;
        pipe_attach_to_event_loop(alice, seen.loop);
        pipe_set_callback_context(alice, &seen);
        // Takes one byte per call and appends it, so each arrival shows up in order as the byte
        // itself.
        pipe_set_data_arrived_callback(
            alice,
            [](PipeSide* side, void* context) {
                auto* s = static_cast<Seen*>(context);
                char byte;
                EXPECT_EQ(pipe_receive(side, &byte, 1), 1u);
                s->order += byte;
            },
            VemoEventLoopEventFlagEdge);
        pipe_set_space_freed_callback(
            alice, [](PipeSide*, void* context) { static_cast<Seen*>(context)->order += '+'; },
            VemoEventLoopEventFlagEdge);
        // Checks that the side already reports broken, then stops the loop so vemo_event_loop_run
        // returns.
        pipe_set_broken_callback(
            alice,
            [](PipeSide* side, void* context) {
                auto* s = static_cast<Seen*>(context);
                EXPECT_EQ(pipe_state(side), PipeStateBroken);
                s->order += '!';
                vemo_event_loop_stop(s->loop);
            },
            VemoEventLoopEventFlagEdge);
        EXPECT_EQ(pipe_send(alice, "full", 4), 4u);

        // Three events, spaced by delays so they reach the loop in order: draining the buffer
        // ('+'), sending 'x', then freeing the side ('!').
        Worker bob([&] {
            char got[4];
            EXPECT_EQ(pipe_receive(pipe.bobs_side, got, 4), 4u);
            vemo_delay_ms(5);
            EXPECT_EQ(pipe_send(pipe.bobs_side, "x", 1), 1u);
            vemo_delay_ms(5);
            pipe_free(pipe.bobs_side);
        });
        vemo_event_loop_run(seen.loop);
        // Expects exactly one callback per event, e.g. '+' once although 4 bytes of space were
        // freed at a time.
        EXPECT_EQ(seen.order, "+x!");

        // The side is detached before it is freed; freeing an attached side fails a check (see the
        // death test).
        pipe_detach_from_event_loop(alice);
        pipe_free(alice);
        vemo_event_loop_free(seen.loop);
    });
}

TEST(Pipe, StandardInputAndOutput) {
    run_in_firmware([] {
        PipeSideBundle pipe = pipe_alloc(32, 1);
        {
            // Only this worker thread gets Bob's side as its standard input and output; Alice uses
            // the pipe directly.
            Worker command([&] {
                pipe_install_as_stdio(pipe.bobs_side);
                char line[6] = {};
                // Blocks until all 5 bytes of "hello" arrive through the pipe.
                EXPECT_EQ(vemo_thread_stdin_read(line, 5, 0), 5u);
                vemo_thread_stdout_write("got ", 4);
                vemo_thread_stdout_write(line, 5);
                vemo_thread_stdout_write("\r\n", 2);
                // Takes the pipe off this thread's standard output and input before the body
                // returns.
                vemo_thread_set_stdout_callback(nullptr, nullptr);
                vemo_thread_set_stdin_callback(nullptr, nullptr);
            });
            vemo_delay_ms(10);
            EXPECT_EQ(pipe_send(pipe.alices_side, "hello", 5), 5u);
        }
        char reply[12] = {};
        // "got " (4) + "hello" (5) + "\r\n" (2) = 11 bytes. All of them are already in Alice's
        // 32-byte buffer, because the worker was joined.
        EXPECT_EQ(pipe_receive(pipe.alices_side, reply, 11), 11u);
        EXPECT_STREQ(reply, "got hello\r\n");
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

// EXPECT_EXIT runs each case in its own child process, and the case must crash the simulator with
// a vemo_check failure. What a case allocates is never freed, since the process ends.
TEST(PipeDeathTest, CallbackMisuseStops) {
    struct Case {
        const char* name;
        void (*body)();
    };
    static const Case cases[] = {
        {"direction bit in the flags",
         [] {
             PipeSideBundle pipe = pipe_alloc(4, 1);
             pipe_attach_to_event_loop(pipe.alices_side, vemo_event_loop_alloc());
             // VemoEventLoopEventIn is not one of the two flags the setters accept, so the check
             // fires.
             pipe_set_data_arrived_callback(
                 pipe.alices_side, [](PipeSide*, void*) {}, VemoEventLoopEventIn);
         }},
        {"callback on a detached side",
         [] {
             PipeSideBundle pipe = pipe_alloc(4, 1);
             // No pipe_attach_to_event_loop before the callback is set, which breaks the setters'
             // precondition.
             pipe_set_broken_callback(
                 pipe.alices_side, [](PipeSide*, void*) {}, VemoEventLoopEventFlagEdge);
         }},
        {"freeing an attached side",
         [] {
             PipeSideBundle pipe = pipe_alloc(4, 1);
             pipe_attach_to_event_loop(pipe.alices_side, vemo_event_loop_alloc());
             // The side is still attached when freed, which breaks pipe_free's precondition.
             pipe_free(pipe.alices_side);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_in_firmware(c.body), testing::ExitedWithCode(SIM_EXIT_CRASH),
                    "vemo_check failed");
    }
}
