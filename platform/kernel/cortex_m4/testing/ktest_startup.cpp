// Reset path, vector table and C library calls of the kernel's test image for QEMU's
// mps2-an386: output on CMSDK UART0, newlib's heap on the heap region, faults end the run.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "../port_cortex_m4.h"

extern "C" {
// Linker symbols: the reset path copies .data from its load address, zeroes .bss and runs the
// constructors between the init-array bounds, and _sbrk hands out the heap region.
extern uint32_t __data_start[], __data_end[], __data_load[], __bss_start[], __bss_end[];
extern uint8_t __heap_start[], __heap_end[];
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
[[noreturn]] void qemu_reset_handler(void);
[[noreturn]] void ktest_m4_main(void);
void ktest_m4_irq_kernel(void);
void ktest_m4_irq_above_ceiling(void);
void ktest_m4_fault(void);
void ktest_m4_systick(void);
void ktest_m4_unused(void);
}

namespace {

constexpr uintptr_t kUart0 = 0x40004000;
using Handler = void (*)(void);

volatile uint32_t& word(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

// Busy-waits on bit 0 of the word at offset 4 before each byte. There is no buffering, so a long
// print holds the caller until the last byte is written.
void uart_write(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        while (word(kUart0 + 4) & 1u) {
        }
        word(kUart0) = static_cast<uint8_t>(data[i]);
    }
}

// This value is set from a linker symbol as part of .data, so it is valid only after the reset
// path has copied .data, and _sbrk must not run earlier.
uint8_t* heap_top = __heap_start;

}  // namespace

extern "C" __attribute__((section(".vectors"), used)) const Handler ktest_vectors[16 + 32] = {
    reinterpret_cast<Handler>(__main_stack_top), qemu_reset_handler,
    ktest_m4_fault, ktest_m4_fault, ktest_m4_fault, ktest_m4_fault, ktest_m4_fault,
    nullptr, nullptr, nullptr, nullptr, port_m4_svc_handler, ktest_m4_fault, nullptr,
    port_m4_pendsv_handler, ktest_m4_systick,
    ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused,
    ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused,
    ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused,
    ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused,
    ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused,
    ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused, ktest_m4_unused,
    ktest_m4_irq_kernel, ktest_m4_irq_above_ceiling,
};

// The header requires this order: the cycle counter takes the reload before the kernel tick reads
// time.
void ktest_m4_systick(void) {
    port_m4_systick_wrapped();
    port_m4_systick_tick();
}

void ktest_m4_unused(void) {}

// Prints the active exception number from the low bits of IPSR. It then ends the run by
// semihosting with the same failing reason as leave(false).
void ktest_m4_fault(void) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    char text[48];
    int n = snprintf(text, sizeof(text), "\r\nFault: exception %lu\r\n",
                     static_cast<unsigned long>(ipsr & 0x1FF));
    uart_write(text, static_cast<size_t>(n));
    register uint32_t op __asm("r0") = 0x18;
    register uint32_t reason __asm("r1") = 0x20023;
    __asm volatile("bkpt #0xAB" : : "r"(op), "r"(reason) : "memory");
    for (;;) {
    }
}

void qemu_reset_handler(void) {
    // Enabled before any other code, so floating-point instructions in later code do not trap.
    word(0xE000ED88) |= 0xFu << 20;  // FPU on
    __asm volatile("dsb\n\tisb" : : : "memory");
    word(0xE000ED08) = reinterpret_cast<uintptr_t>(ktest_vectors);
    // .data is filled before .bss is zeroed, and both happen before the constructors below, which
    // may read either.
    memcpy(__data_start, __data_load,
           static_cast<size_t>(reinterpret_cast<uint8_t*>(__data_end) -
                               reinterpret_cast<uint8_t*>(__data_start)));
    memset(__bss_start, 0,
           static_cast<size_t>(reinterpret_cast<uint8_t*>(__bss_end) -
                               reinterpret_cast<uint8_t*>(__bss_start)));
    // 25000000 / 115200 truncates to 217. The UART is set up before the constructors run, so they
    // can already print.
    word(kUart0 + 0x10) = 25000000u / 115200u;
    word(kUart0 + 0x08) = 3;
    for (auto** f = __init_array_start; f != __init_array_end; ++f) (**f)();
    ktest_m4_main();
}

extern "C" {

// Every newlib write, to any descriptor, goes to the UART and reports all bytes as written.
int _write(int, const char* data, int size) {
    uart_write(data, static_cast<size_t>(size));
    return size;
}
// Input always reads as end of file.
int _read(int, char*, int) { return 0; }
int _close(int) { return -1; }
int _lseek(int, int, int) { return 0; }
// Every descriptor claims to be a terminal, and _fstat likewise reports a character device.
int _isatty(int) { return 1; }
int _fstat(int, struct stat* st) {
    st->st_mode = S_IFCHR;
    return 0;
}
// Bumps heap_top within the heap region. A negative step, or one larger than what is left (e.g.
// 128 bytes asked with 100 left), fails with ENOMEM and (void*)-1.
void* _sbrk(int increment) {
    if (increment < 0 || __heap_end - heap_top < increment) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    uint8_t* previous = heap_top;
    heap_top += increment;
    return previous;
}
// Status 0 exits QEMU as an application exit and any other status as a failure, matching leave().
[[noreturn]] void _exit(int status) {
    register uint32_t op __asm("r0") = 0x18;
    register uint32_t reason __asm("r1") = status == 0 ? 0x20026u : 0x20023u;
    __asm volatile("bkpt #0xAB" : : "r"(op), "r"(reason) : "memory");
    for (;;) {
    }
}
int _kill(int, int) {
    errno = EINVAL;
    return -1;
}
int _getpid(void) { return 1; }
int _stat(const char*, struct stat*) {
    errno = ENOENT;
    return -1;
}
// Static destructors register against this; the image never exits back to them.
void* __dso_handle = nullptr;
// Reports the root as the working directory. A buffer under 2 bytes cannot hold '/' and its
// terminator.
char* getcwd(char* buffer, size_t size) {
    if (size < 2) return nullptr;
    buffer[0] = '/';
    buffer[1] = '\0';
    return buffer;
}
// Clears 16 bytes at tv, so the time of day reads as zero.
int _gettimeofday(void* tv, void*) {
    memset(tv, 0, 16);
    return 0;
}
int mkdir(const char*, mode_t) { return -1; }
int _unlink(const char*) { return -1; }
int _open(const char*, int, ...) { return -1; }
}
