// The C library's character I/O, replaced at link time by the calling thread's standard input and
// output. On the simulator the build renames these definitions (and the firmware's
// calls to them) to vemo_printf, vemo_puts and so on, so only firmware code reaches them.
#include <stddef.h>
#if __has_include(<features.h>)
// glibc defines getchar and putchar inline when optimising; this file defines them itself.
#include <features.h>
#undef __USE_EXTERN_INLINES
#endif
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <print/printf.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

namespace {

// printf output is gathered in a small block and written at every newline, so that a line
// usually reaches the thread's standard output in one write.
struct StdoutBlock {
    char data[32];
    size_t size;
};

void stdout_block_put(char c, void* context) {
    StdoutBlock* block = static_cast<StdoutBlock*>(context);
    block->data[block->size++] = c;
    if (c == '\n' || block->size == sizeof(block->data)) {
        vemo_thread_stdout_write(block->data, block->size);
        block->size = 0;
    }
}

int stdout_vprintf(const char* format, va_list args) {
    StdoutBlock block;
    block.size = 0;
    const int length = print_vformat(stdout_block_put, &block, format, args);
    if (block.size > 0) vemo_thread_stdout_write(block.data, block.size);
    return length;
}

int stdout_put(int c) {
    const char byte = (char)c;
    vemo_thread_stdout_write(&byte, 1);
    return (unsigned char)byte;
}

int stdout_write_text(const char* text) {
    const size_t length = strlen(text);
    if (length > 0) vemo_thread_stdout_write(text, length);
    return length < (size_t)INT32_MAX ? (int)length : INT32_MAX;
}

int stdin_get(FILE* stream) {
    if (stream != stdin) return -1;
    char byte;
    if (vemo_thread_stdin_read(&byte, 1, VemoWaitForever) != 1) return -1;
    return (unsigned char)byte;
}

}  // namespace

extern "C" {

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = stdout_vprintf(format, args);
    va_end(args);
    return length;
}

int vprintf(const char* format, va_list args) {
    return stdout_vprintf(format, args);
}

int sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = print_vsnprintf(buffer, SIZE_MAX, format, args);
    va_end(args);
    return length;
}

int snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = print_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return print_vsnprintf(buffer, size, format, args);
}

int puts(const char* text) {
    const int length = stdout_write_text(text);
    stdout_put('\n');
    return length < INT32_MAX ? length + 1 : INT32_MAX;
}

int putchar(int c) {
    return stdout_put(c);
}

// Every stream is the calling thread's standard output.
int putc(int c, FILE* stream) {
    (void)stream;
    return stdout_put(c);
}

int fputc(int c, FILE* stream) {
    (void)stream;
    return stdout_put(c);
}

int fputs(const char* text, FILE* stream) {
    (void)stream;
    return stdout_write_text(text);
}

// Every stream is the calling thread's standard output, as for putc and fputs.
int fprintf(FILE* stream, const char* format, ...) {
    (void)stream;
    va_list args;
    va_start(args, format);
    int n = stdout_vprintf(format, args);
    va_end(args);
    return n;
}

int vfprintf(FILE* stream, const char* format, va_list args) {
    (void)stream;
    return stdout_vprintf(format, args);
}

// The compiler turns fputs and fprintf of literals into fwrite.
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    (void)stream;
    if (size == 0 || count == 0) return 0;
    vemo_thread_stdout_write(static_cast<const char*>(data), size * count);
    return count;
}

int vsprintf(char* buffer, const char* format, va_list args) {
    return print_vsnprintf(buffer, SIZE_MAX, format, args);
}

int fflush(FILE* stream) {
    if (stream == stdout) vemo_thread_stdout_flush();
    return 0;
}

int fgetc(FILE* stream) {
    return stdin_get(stream);
}

int getchar(void) {
    return stdin_get(stdin);
}

// A failed standard assertion: the expression is the crash message; file, line and function
// are dropped.
__attribute__((noreturn)) void __assert_fail(const char* expression, const char* file,
                                             unsigned int line, const char* function) {
    (void)file;
    (void)line;
    (void)function;
    vemo_crash(expression);
}

}  // extern "C"
