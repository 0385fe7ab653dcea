// Logging: line format, level filter, sinks, raw output and level names.
#include <vemo/core/log.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <board/sim_board.h>
#include <support/firmware_test.h>
#include <vemo/core/critical.h>
#include <vemo/core/kernel.h>
#include <vemo/core/mutex.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal_interrupt.h>

namespace {

// Keeps every write separately, so tests see where the sinks were called.
struct Capture {
    // Each sink call becomes one entry, so tests can count writes per line (three for a printed
    // line, one per raw call) as well as check their text.
    std::vector<std::string> writes;

    // Joins the writes in order, for tests that check content and not how the output was split.
    std::string text() const {
        std::string all;
        for (const std::string& write : writes) all += write;
        return all;
    }
    // The context is the Capture that handler() registered; the data is not null-terminated, so
    // the string is built from the pointer and the size.
    static void sink(const uint8_t* data, size_t size, void* context) {
        static_cast<Capture*>(context)->writes.emplace_back(reinterpret_cast<const char*>(data),
                                                            size);
    }
    // Two Captures give two distinct sinks: the callback is shared, but the context pointer
    // differs.
    VemoLogHandler handler() { return VemoLogHandler{&Capture::sink, this}; }
};

// Adds the capture sink for the duration of a body run as firmware.
void with_capture(Capture& capture, const std::function<void()>& body) {
    // A failed add returns from this lambda before the body runs; the remove result is ignored
    // because some bodies may already have removed the sink.
    run_in_firmware([&] {
        ASSERT_TRUE(vemo_log_add_handler(capture.handler()));
        body();
        vemo_log_remove_handler(capture.handler());
    });
}

// A regular expression matched against the crash output, so the brackets are escaped.
constexpr const char* kCrashInTest = "\\[CRASH\\]\\[Test\\] vemo_check failed";

TEST(LogLine, PrefixColourLetterTagMessageInThreeWrites) {
    struct Case {
        VemoLogLevel level;
        const char* colour;
        const char* letter;
    };
    // Each level has its own colour escape and letter. None gets the reset escape and a blank
    // letter, and is still printed when the level is Trace.
    const Case cases[] = {
        {VemoLogLevelError, "\033[0;31m", "E"}, {VemoLogLevelWarn, "\033[0;33m", "W"},
        {VemoLogLevelInfo, "\033[0;32m", "I"},  {VemoLogLevelDebug, "\033[0;34m", "D"},
        {VemoLogLevelTrace, "\033[0;35m", "T"}, {VemoLogLevelNone, "\033[0m", " "},
    };
    Capture capture;
    std::vector<uint32_t> ticks;
    with_capture(capture, [&] {
        vemo_log_set_level(VemoLogLevelTrace);
        vemo_delay_ms(5);  // a tick other than 0
        for (const Case& c : cases) {
            // The tick is read just before each line, so the expected prefix assumes the line is
            // stamped within the same tick.
            ticks.push_back(vemo_get_tick());
            vemo_log_print_format(c.level, "Orvik", "value %d of %s", 42, "x");
        }
    });
    // Three writes per line (prefix, formatted message, "\r\n"), so the six cases give 18 writes.
    ASSERT_EQ(capture.writes.size(), 3 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].letter);
        // With tick 5 and Error this is "5 \033[0;31m[E][Orvik] \033[0m": colour before the
        // brackets, reset after the tag and its space.
        const std::string prefix = std::to_string(ticks[i]) + " " + cases[i].colour + "[" +
                                   cases[i].letter + "][Orvik] \033[0m";
        EXPECT_EQ(capture.writes[3 * i], prefix);
        EXPECT_EQ(capture.writes[3 * i + 1], "value 42 of x");
        EXPECT_EQ(capture.writes[3 * i + 2], "\r\n");
    }
}

TEST(LogLine, LongMessageIsWrittenWhole) {
    Capture capture;
    // The 301-byte message must arrive as the single middle write, neither cut short nor split.
    const std::string long_text(300, 'q');
    with_capture(capture, [&] {
        vemo_log_print_format(VemoLogLevelError, "Tag", "%s|", long_text.c_str());
    });
    ASSERT_EQ(capture.writes.size(), 3u);
    EXPECT_EQ(capture.writes[1], long_text + "|");
}

TEST(LogLine, LevelFilter) {
    struct Case {
        VemoLogLevel current;
        VemoLogLevel line;
        bool written;
    };
    // A line passes when its level value is at most the current one: Debug (5) under Info (4) is
    // dropped, and under None (1) even Error (2) is dropped.
    const Case cases[] = {
        {VemoLogLevelInfo, VemoLogLevelDebug, false}, {VemoLogLevelInfo, VemoLogLevelInfo, true},
        {VemoLogLevelInfo, VemoLogLevelError, true},  {VemoLogLevelError, VemoLogLevelWarn, false},
        {VemoLogLevelNone, VemoLogLevelError, false}, {VemoLogLevelTrace, VemoLogLevelTrace, true},
    };
    Capture capture;
    std::vector<size_t> counts;
    with_capture(capture, [&] {
        for (const Case& c : cases) {
            vemo_log_set_level(c.current);
            const size_t before = capture.writes.size();
            vemo_log_print_format(c.line, "Filter", "line");
            // Either 0 for a filtered line or 3 for a printed one.
            counts.push_back(capture.writes.size() - before);
        }
    });
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(counts[i], cases[i].written ? 3u : 0u);
    }
}

// A filtered line returns at once even while another thread holds the log lock; a line
// that passes waits for it.
TEST(LogLine, FilteredLineTakesNoLock) {
    // Static because the thread body is a captureless lambda turned into a function pointer;
    // volatile because another thread writes it.
    static volatile bool holder_released;
    holder_released = false;
    bool released_after_debug = true;
    bool released_after_info = false;
    run_in_firmware([&] {
        vemo_log_set_level(VemoLogLevelInfo);
        // The holder takes the log mutex and keeps it for 50 ms, as a thread in the middle of a
        // line would.
        VemoThread* holder = vemo_thread_alloc_ex(
            "Holder", 1024,
            [](void*) -> int32_t {
                vemo_mutex_acquire(vemo_log.mutex, VemoWaitForever);
                vemo_delay_ms(50);
                holder_released = true;
                vemo_mutex_release(vemo_log.mutex);
                return 0;
            },
            nullptr);
        vemo_thread_start(holder);
        // Gives the holder time to take the mutex before the lines below.
        vemo_delay_ms(5);
        vemo_log_print_format(VemoLogLevelDebug, "Lock", "filtered");
        // Still false: the Debug line was filtered before any lock was taken, so it did not wait
        // for the holder.
        released_after_debug = holder_released;
        vemo_log_print_format(VemoLogLevelInfo, "Lock", "passes");
        // True by now: the Info line blocked on the mutex until the holder released it.
        released_after_info = holder_released;
        vemo_thread_join(holder);
        vemo_thread_free(holder);
    });
    EXPECT_FALSE(released_after_debug);
    EXPECT_TRUE(released_after_info);
}

// A thread with interrupts masked cannot wait for the lock: its line is written when nobody
// else is in the middle of one, and dropped only when another thread holds the lock.
TEST(LogLine, LineWithInterruptsMaskedIsWrittenWhenTheLockIsFree) {
    struct Case {
        bool other_holds_lock;
        bool written;
    };
    Capture captures[2];
    // Case 0 has the lock free and expects the line; case 1 has another thread holding it and
    // expects nothing.
    const Case cases[] = {{false, true}, {true, false}};
    run_in_firmware([&] {
        for (size_t i = 0; i < 2; ++i) {
            const Case& c = cases[i];
            Capture& capture = captures[i];
            // A fresh capture per case, so text from the first case cannot satisfy the second.
            ASSERT_TRUE(vemo_log_add_handler(capture.handler()));
            VemoThread* holder = nullptr;
            if (c.other_holds_lock) {
                holder = vemo_thread_alloc_ex(
                    "Holder", 1024,
                    [](void*) -> int32_t {
                        vemo_mutex_acquire(vemo_log.mutex, VemoWaitForever);
                        vemo_delay_ms(50);
                        vemo_mutex_release(vemo_log.mutex);
                        return 0;
                    },
                    nullptr);
                vemo_thread_start(holder);
                vemo_delay_ms(5);
            }
            {
                // Interrupts stay masked for this scope, so the line cannot wait for the mutex.
                vemo::CriticalSection masked;
                vemo_log_print_format(VemoLogLevelError, "Masked", "line");
            }
            if (holder) {
                vemo_thread_join(holder);
                vemo_thread_free(holder);
            }
            vemo_log_remove_handler(capture.handler());
        }
    });
    for (size_t i = 0; i < 2; ++i) {
        // Only the tail of the line is searched for, because the tick in the prefix varies.
        EXPECT_EQ(captures[i].text().find("[Masked] \033[0mline\r\n") != std::string::npos,
                  cases[i].written)
            << i << ": " << captures[i].text();
    }
}

TEST(LogSinks, AddRemoveAndOrder) {
    Capture first;
    Capture second;
    bool added_twice = true;
    bool removed_unknown = true;
    bool removed = false;
    Capture never_added;
    run_in_firmware([&] {
        EXPECT_TRUE(vemo_log_add_handler(first.handler()));
        // A second add of the same callback and context returns false and leaves one entry, so
        // first receives "a" only once.
        added_twice = vemo_log_add_handler(first.handler());
        // Same callback, other context: another sink.
        EXPECT_TRUE(vemo_log_add_handler(second.handler()));
        vemo_log_puts("a");
        // Removing a sink that was never added returns false and changes nothing.
        removed_unknown = vemo_log_remove_handler(never_added.handler());
        removed = vemo_log_remove_handler(first.handler());
        vemo_log_puts("b");
        vemo_log_remove_handler(second.handler());
        // No capture is registered any more, so "c" appears nowhere.
        vemo_log_puts("c");
    });
    EXPECT_FALSE(added_twice);
    EXPECT_FALSE(removed_unknown);
    EXPECT_TRUE(removed);
    EXPECT_EQ(first.writes, (std::vector<std::string>{"a"}));
    EXPECT_EQ(second.writes, (std::vector<std::string>{"a", "b"}));
}

TEST(LogSinks, MostRecentSinkFirst) {
    std::vector<int> order;
    // Each sink appends its id to the shared vector, recording the order in which sinks are
    // called.
    struct Tagged {
        std::vector<int>* order;
        int id;
        static void sink(const uint8_t*, size_t, void* context) {
            auto* self = static_cast<Tagged*>(context);
            self->order->push_back(self->id);
        }
    };
    Tagged older{&order, 1};
    Tagged newer{&order, 2};
    run_in_firmware([&] {
        vemo_log_add_handler({&Tagged::sink, &older});
        vemo_log_add_handler({&Tagged::sink, &newer});
        vemo_log_puts("x");
        vemo_log_remove_handler({&Tagged::sink, &older});
        vemo_log_remove_handler({&Tagged::sink, &newer});
    });
    // The sink added last is called first.
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(LogRaw, NumbersWithoutLeadingZeros) {
    struct Case {
        void (*put)(uint32_t);
        uint32_t value;
        const char* text;
    };
    // Hex output is lower-case with no leading zeros, so 0x0A0B0C0D gives "a0b0c0d". 0 prints as
    // one digit, and the 32-bit maxima print as eight and ten digits.
    const Case cases[] = {
        {vemo_log_puthex32, 26, "1a"},
        {vemo_log_puthex32, 0, "0"},
        {vemo_log_puthex32, 0x0A0B0C0D, "a0b0c0d"},
        {vemo_log_puthex32, 0xFFFFFFFF, "ffffffff"},
        {vemo_log_putu32, 0, "0"},
        {vemo_log_putu32, 1000, "1000"},
        {vemo_log_putu32, 4294967295u, "4294967295"},
    };
    Capture capture;
    with_capture(capture, [&] {
        for (const Case& c : cases) c.put(c.value);
    });
    // Each raw number is handed to the sinks as one write.
    ASSERT_EQ(capture.writes.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(capture.writes[i], cases[i].text);
    }
}

// Raw output from an interrupt must not enter the sinks while a thread is mid-line.
TEST(LogRaw, InterruptOutputDroppedWhileThreadHoldsLock) {
    Capture capture;
    // Static so that the captureless ISR lambda can set it.
    static bool line_from_isr_returned;
    line_from_isr_returned = false;
    run_in_firmware([&] {
        vemo_hal_interrupt_init();
        ASSERT_TRUE(vemo_log_add_handler(capture.handler()));
        vemo_hal_interrupt_set_isr(
            VemoHalInterruptIdTimer0,
            [](void*) {
                vemo_log_puts("<isr>");
                // Lines are for threads: from an interrupt this is dropped, not a crash.
                vemo_log_print_format(VemoLogLevelError, "Isr", "line");
                line_from_isr_returned = true;
            },
            nullptr);
        // The test thread holds the log mutex itself, as if it were in the middle of a line.
        ASSERT_EQ(vemo_mutex_acquire(vemo_log.mutex, VemoWaitForever), VemoStatusOk);
        vemo_log_puts("held ");
        // While the lock is held, the ISR's raw output is dropped and its line is ignored, so
        // nothing from it is captured here.
        sim_irq_pend(2);
        ASSERT_EQ(vemo_mutex_release(vemo_log.mutex), VemoStatusOk);
        vemo_log_puts("free ");
        sim_irq_pend(2);
        // Clears the ISR so that a later interrupt does not run this test's lambda.
        vemo_hal_interrupt_set_isr(VemoHalInterruptIdTimer0, nullptr, nullptr);
    });
    EXPECT_TRUE(line_from_isr_returned);
    // "<isr>" appears only after "free ", from the interrupt raised once the lock was released.
    EXPECT_EQ(capture.text(), "held free <isr>");
}

TEST(LogLevel, SetGetAndNames) {
    // Starting from None makes a missed store show up as a failure.
    VemoLogLevel stored_default = VemoLogLevelNone;
    VemoLogLevel stored_warn = VemoLogLevelNone;
    run_in_firmware([&] {
        // Default is not kept: it reads back as Info.
        vemo_log_set_level(VemoLogLevelDefault);
        stored_default = vemo_log_get_level();
        vemo_log_set_level(VemoLogLevelWarn);
        stored_warn = vemo_log_get_level();
    });
    EXPECT_EQ(stored_default, VemoLogLevelInfo);
    EXPECT_EQ(stored_warn, VemoLogLevelWarn);

    for (const VemoLogLevelDescription& description : VEMO_LOG_LEVEL_DESCRIPTIONS) {
        const char* name = nullptr;
        VemoLogLevel level = VemoLogLevelNone;
        ASSERT_TRUE(vemo_log_level_to_string(description.level, &name));
        EXPECT_STREQ(name, description.name);
        ASSERT_TRUE(vemo_log_level_from_string(description.name, &level));
        EXPECT_EQ(level, description.level);
    }
    const char* name = nullptr;
    // 7 is one past Trace (the table has VEMO_LOG_LEVEL_COUNT entries), so there is no name for
    // it.
    EXPECT_FALSE(vemo_log_level_to_string(static_cast<VemoLogLevel>(7), &name));

    VemoLogLevel level = VemoLogLevelTrace;
    // Matching is exact and case-sensitive, so capitalised names, prefixes, longer text, the empty
    // string and null are all rejected.
    const char* const unknown[] = {"Debug", "DEBUG", "debu", "debugx", "", nullptr};
    for (const char* text : unknown) {
        EXPECT_FALSE(vemo_log_level_from_string(text, &level)) << (text ? text : "(null)");
    }
    // A failed parse leaves the output untouched.
    EXPECT_EQ(level, VemoLogLevelTrace);
}

TEST(LogDeath, MisuseStopsTheSystem) {
    // Each misuse must stop the system rather than return: a level above Trace, a null string and
    // a null callback.
    const std::function<void()> misuses[] = {
        [] { vemo_log_set_level(static_cast<VemoLogLevel>(7)); },
        [] { vemo_log_puts(nullptr); },
        [] {
            vemo_log_add_handler({nullptr, nullptr});
        },
    };
    for (const auto& misuse : misuses) {
        // EXPECT_EXIT runs each misuse in a child process, which must exit with the simulator's
        // crash code and print a matching crash line.
        EXPECT_EXIT(run_in_firmware(misuse), testing::ExitedWithCode(SIM_EXIT_CRASH), kCrashInTest);
    }
}

}  // namespace
