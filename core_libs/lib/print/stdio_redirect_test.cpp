// Standard I/O redirection: the C library's character I/O of firmware code reaches the calling
// thread's standard input and output. The build renames the firmware's definitions (printf is
// vemo_printf here), so the tests call them by those names on a firmware thread.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <board/sim_board.h>
#include <support/firmware_test.h>
#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

extern "C" {
// Each of these is a definition from stdio_redirect.cpp under its renamed symbol; the ones that
// write or read go to the calling thread's standard streams, so the tests call them inside
// run_in_firmware.
int vemo_printf(const char* format, ...);
int vemo_vprintf(const char* format, va_list args);
int vemo_sprintf(char* buffer, const char* format, ...);
int vemo_snprintf(char* buffer, size_t size, const char* format, ...);
int vemo_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int vemo_puts(const char* text);
int vemo_putchar(int c);
int vemo_putc(int c, FILE* stream);
int vemo_fputc(int c, FILE* stream);
int vemo_fputs(const char* text, FILE* stream);
int vemo_fflush(FILE* stream);
int vemo_fgetc(FILE* stream);
int vemo_getchar(void);
void vemo_assert_fail(const char* expression, const char* file, unsigned int line,
                      const char* function);
}

namespace {

// The thread's standard output sink: keeps every call separately.
struct Sink {
    // One string per call of the sink, so a test can check both the joined text and how the output
    // was split into writes.
    std::vector<std::string> writes;

    std::string text() const {
        std::string all;
        for (const std::string& write : writes) all += write;
        return all;
    }
    // Has the shape of the thread stdout callback; context is the Sink that with_stdout passes to
    // vemo_thread_set_stdout_callback.
    static void write(const char* data, size_t size, void* context) {
        static_cast<Sink*>(context)->writes.emplace_back(data, size);
    }
};

// Standard input from a fixed text; counts the reads and remembers their time limit.
struct Source {
    std::string text;
    size_t position = 0;
    int reads = 0;
    uint32_t last_timeout = 0;

    // Gives out at most size bytes from position onward; once the text is used up it returns 0,
    // which stdin_get turns into -1. Every call is counted, including one that finds nothing left.
    static size_t read(char* buffer, size_t size, uint32_t timeout, void* context) {
        Source* source = static_cast<Source*>(context);
        source->reads++;
        source->last_timeout = timeout;
        // position only grows by n, which never exceeds the bytes left, so this subtraction never
        // goes below zero.
        size_t n = source->text.size() - source->position;
        if (n > size) n = size;
        std::memcpy(buffer, source->text.data() + source->position, n);
        source->position += n;
        return n;
    }
};

// The sink is installed before the body and the thread's stdout is flushed after it, so everything
// the body wrote is in the sink once run_in_firmware returns.
void with_stdout(Sink& sink, const std::function<void()>& body) {
    run_in_firmware([&] {
        vemo_thread_set_stdout_callback(&Sink::write, &sink);
        body();
        vemo_thread_stdout_flush();
    });
}

// Turns varargs into a va_list so the test can reach vemo_vprintf; call_vsnprintf does the same
// for vemo_vsnprintf.
int call_vprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vemo_vprintf(format, args);
    va_end(args);
    return length;
}

int call_vsnprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vemo_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

// Expected lengths: "answer=42\n" is 10; "no newline " (11) plus the pointer as eight zero-padded
// hex digits "00001234" is 19; " then 2.50\n" is 11.
TEST(StdioRedirect, PrintfWritesWholeLinesToTheThreadStdout) {
    Sink sink;
    int lengths[3] = {};
    with_stdout(sink, [&] {
        lengths[0] = vemo_printf("%s=%d\n", "answer", 42);
        lengths[1] = vemo_printf("no newline %p", (void*)0x1234);
        lengths[2] = call_vprintf(" then %.2f\n", 2.5);
    });
    EXPECT_EQ(lengths[0], 10);
    EXPECT_EQ(lengths[1], 19);
    EXPECT_EQ(lengths[2], 11);
    EXPECT_EQ(sink.text(), "answer=42\nno newline 00001234 then 2.50\n");
    ASSERT_GE(sink.writes.size(), 1u);
    EXPECT_EQ(sink.writes[0], "answer=42\n");  // a short line arrives in one write
}

// 300 + 1 + 300 + 1 = 602 characters, far more than the 32-byte block, so the line goes out in
// many writes that must join up in order.
TEST(StdioRedirect, LongOutputArrivesComplete) {
    Sink sink;
    const std::string line(300, 'x');
    with_stdout(sink, [&] {
        EXPECT_EQ(vemo_printf("%s|%s\n", line.c_str(), line.c_str()), 602);
    });
    EXPECT_EQ(sink.text(), line + "|" + line + "\n");
}

// putchar(0xE9) sends the single byte 0xE9, because stdout_put keeps only the low byte; fputs
// returns 2 and puts returns 3, and the test only checks that neither is negative.
TEST(StdioRedirect, CharacterAndStringOutput) {
    Sink sink;
    int results[5] = {};
    with_stdout(sink, [&] {
        results[0] = vemo_putchar('a');
        results[1] = vemo_putc('b', stdout);
        results[2] = vemo_fputc('c', stderr);  // every stream is the thread's stdout
        results[3] = vemo_fputs("de", stderr);
        results[4] = vemo_puts("fg");
        vemo_putchar(0xE9);
    });
    EXPECT_EQ(results[0], 'a');
    EXPECT_EQ(results[1], 'b');
    EXPECT_EQ(results[2], 'c');
    EXPECT_GE(results[3], 0);
    EXPECT_GE(results[4], 0);
    EXPECT_EQ(sink.text(), "abcdefg\n\xE9");
}

// "pending" has no newline; stdout_vprintf still hands it to the thread's stdout, which holds it
// until fflush(stdout), while fflush(stderr) delivers nothing and still returns 0.
TEST(StdioRedirect, FflushFlushesOnlyStdout) {
    Sink sink;
    size_t after_stderr = 99;
    size_t after_stdout = 99;
    int results[2] = {-1, -1};
    with_stdout(sink, [&] {
        vemo_printf("pending");
        results[0] = vemo_fflush(stderr);
        after_stderr = sink.writes.size();
        results[1] = vemo_fflush(stdout);
        after_stdout = sink.writes.size();
    });
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(after_stderr, 0u);
    EXPECT_EQ(after_stdout, 1u);
    EXPECT_EQ(sink.text(), "pending");
}

// 0xFF comes back as 255 and not -1 because stdin_get returns the byte as unsigned char. The
// fourth read finds nothing and gives -1; fgetc(stdout) returns -1 without reading, so reads is 4,
// not 5.
TEST(StdioRedirect, FgetcReadsStdinWaitingForever) {
    Source source;
    source.text = "hi\xFF";
    std::vector<int> got;
    run_in_firmware([&] {
        vemo_thread_set_stdin_callback(&Source::read, &source);
        got.push_back(vemo_fgetc(stdin));
        got.push_back(vemo_getchar());
        got.push_back(vemo_getchar());
        got.push_back(vemo_getchar());  // nothing left
        got.push_back(vemo_fgetc(stdout));  // not standard input
    });
    EXPECT_EQ(got, (std::vector<int>{'h', 'i', 0xFF, -1, -1}));
    EXPECT_EQ(source.reads, 4);
    EXPECT_EQ(source.last_timeout, VemoWaitForever);
}

// No stdin callback is installed on this thread, and getchar is expected to report that as -1.
TEST(StdioRedirect, GetcharWithoutStdinIsMinusOne) {
    int got = 0;
    run_in_firmware([&] { got = vemo_getchar(); });
    EXPECT_EQ(got, -1);
}

// Without a redirection a thread's stdout ends in the log sinks, without a log prefix.
TEST(StdioRedirect, UnredirectedOutputGoesToTheLog) {
    run_in_firmware([] { vemo_printf("plain %s\n", "words"); });
    EXPECT_NE(captured_log().find("plain words\n"), std::string::npos);
}

// "%05.1f" of 2.25 gives "002.2", so 5 + 1 + 2 = 8. A size of 4 keeps "tru" plus the terminator
// but returns the full length 9. sprintf writes with SIZE_MAX as its bound.
TEST(StdioRedirect, BufferVariantsNeedNoThread) {
    char buffer[16];
    EXPECT_EQ(vemo_snprintf(buffer, sizeof(buffer), "%05.1f|%X", 2.25, 255u), 8);
    EXPECT_STREQ(buffer, "002.2|FF");
    EXPECT_EQ(vemo_snprintf(buffer, 4, "%s", "truncated"), 9);
    EXPECT_STREQ(buffer, "tru");
    EXPECT_EQ(vemo_sprintf(buffer, "%d-%c", -7, 'z'), 4);
    EXPECT_STREQ(buffer, "-7-z");
    EXPECT_EQ(call_vsnprintf(buffer, sizeof(buffer), "%lu", 123456UL), 6);
    EXPECT_STREQ(buffer, "123456");
}

// vemo_assert_fail is the renamed __assert_fail: file, line and function are dropped, and the
// expression becomes the crash message after the task context "[Test]".
TEST(StdioRedirectDeath, FailedAssertionCrashesWithTheExpression) {
    EXPECT_EXIT(run_in_firmware([] {
                    vemo_assert_fail("count < limit", "file.c", 12, "function");
                }),
                testing::ExitedWithCode(SIM_EXIT_CRASH),
                "\\[CRASH\\]\\[Test\\] count < limit\r\n");
}

}  // namespace
