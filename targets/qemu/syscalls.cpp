// Newlib's few system calls, for firmware code that reaches them.
#include <errno.h>
#include <sys/stat.h>

#include <vemo/core/check.h>

#include "qemu_board.h"

extern "C" {

int _write(int fd, const char* data, int size) {
    if (fd != 1 && fd != 2) {
        errno = EBADF;
        return -1;
    }
    qemu_log_uart_write(reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(size));
    return size;
}

int _read(int, char*, int) { return 0; }
int _close(int) { return -1; }
int _lseek(int, int, int) { return 0; }
int _isatty(int) { return 1; }

int _fstat(int, struct stat* st) {
    st->st_mode = S_IFCHR;
    return 0;
}

// Every allocation goes to the firmware heap; the C library must not grow one of its own.
void* _sbrk(int) {
    vemo_crash("sbrk");
}

[[noreturn]] void _exit(int) {
    vemo_crash("exit");
}

int _kill(int, int) {
    errno = EINVAL;
    return -1;
}

int _getpid(void) { return 1; }

}  // extern "C"
