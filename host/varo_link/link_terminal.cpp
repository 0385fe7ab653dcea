// Raw terminal mode and stop signals for varo-link's interactive commands. The signal
// handlers touch only the globals below and call async-signal-safe functions.
#include "link_terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Each signal's previous action is kept at the same index in g_stop_previous, which is sized from
// this array.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Write end of the pipe whose read end StopSignals::fd() returns. It is -1 while no StopSignals
// exists, so the handler then writes nothing.
volatile sig_atomic_t g_stop_write_fd = -1;
// Number of the first stop signal, 0 until one arrives. Later signals leave it as it is.
volatile sig_atomic_t g_stop_caught = 0;
struct sigaction g_stop_previous[sizeof(kStopSignals) / sizeof(kStopSignals[0])];

// The terminal to give back, for the crash handlers and exit().
volatile sig_atomic_t g_raw_fd = -1;
// Set by RawTerminal::enter before g_raw_fd, which marks it as ready for restore_saved_mode and
// the crash handlers to apply.
termios g_raw_saved;
struct sigaction g_crash_previous[sizeof(kCrashSignals) / sizeof(kCrashSignals[0])];
// Keeps atexit from registering restore_saved_mode a second time when enter() runs again.
bool g_atexit_registered = false;

// Applies the saved mode once and then clears g_raw_fd, so a later call from exit() or restore()
// does nothing.
void restore_saved_mode() {
    const int fd = g_raw_fd;
    if (fd < 0) return;
    tcsetattr(fd, TCSANOW, &g_raw_saved);
    g_raw_fd = -1;
}

// errno is kept so the interrupted code does not see the write's result. The pipe is nonblocking,
// so a full pipe makes the write fail instead of blocking inside the handler, and a byte already
// waiting is enough to wake poll.
void on_stop_signal(int signal_number) {
    const int saved_errno = errno;
    if (g_stop_caught == 0) g_stop_caught = signal_number;
    const int fd = g_stop_write_fd;
    if (fd >= 0) {
        const char byte = 1;
        (void)!write(fd, &byte, 1);
    }
    errno = saved_errno;
}

// The terminal first, then the signal's own default action (a core dump, say).
void on_crash_signal(int signal_number) {
    const int fd = g_raw_fd;
    if (fd >= 0) tcsetattr(fd, TCSANOW, &g_raw_saved);
    // Back to the default action before re-raising, so the signal does not come back into this
    // handler.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

}  // namespace

StopSignals::StopSignals() {
    int fds[2];
    // On failure read_fd_ stays -1, no handlers are installed, and the destructor returns at once.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = fds[0];
    g_stop_write_fd = fds[1];
    g_stop_caught = 0;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by a stop signal are restarted instead of failing with EINTR; the poll
    // loop learns of the signal through the pipe.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof(kStopSignals) / sizeof(kStopSignals[0]); ++i)
        sigaction(kStopSignals[i], &action, &g_stop_previous[i]);
}

StopSignals::~StopSignals() {
    if (read_fd_ < 0) return;
    for (size_t i = 0; i < sizeof(kStopSignals) / sizeof(kStopSignals[0]); ++i)
        sigaction(kStopSignals[i], &g_stop_previous[i], nullptr);
    // The global is cleared before the descriptor is closed, so the handler cannot write to a
    // closed or reused descriptor.
    const int write_fd = g_stop_write_fd;
    g_stop_write_fd = -1;
    close(write_fd);
    close(read_fd_);
}

int StopSignals::caught() const {
    return g_stop_caught;
}

termios raw_terminal_mode(const termios& original) {
    termios mode = original;
    mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                           ICRNL | IXON | IXOFF);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    mode.c_cflag |= CS8;
    // A read returns as soon as one byte has arrived, with no inter-byte timer.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

RawTerminal::RawTerminal(int fd) : fd_(fd) {}

RawTerminal::~RawTerminal() {
    restore();
}

bool RawTerminal::enter(std::string* error) {
    if (active_) return true;
    termios original;
    if (tcgetattr(fd_, &original) != 0) {
        *error = std::string("not a terminal: ") + strerror(errno);
        return false;
    }
    // The mode is saved and the crash handlers are installed before raw mode is set, so a crash
    // right after the change still gives the terminal back.
    g_raw_saved = original;
    g_raw_fd = fd_;
    struct sigaction action {};
    action.sa_handler = on_crash_signal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(kCrashSignals) / sizeof(kCrashSignals[0]); ++i)
        sigaction(kCrashSignals[i], &action, &g_crash_previous[i]);
    if (!g_atexit_registered) {
        g_atexit_registered = true;
        atexit(restore_saved_mode);
    }
    // Set before tcsetattr so that restore() on failure also puts back the crash handlers and
    // clears the saved descriptor.
    active_ = true;
    const termios raw = raw_terminal_mode(original);
    if (tcsetattr(fd_, TCSANOW, &raw) != 0) {
        *error = std::string("cannot set raw mode: ") + strerror(errno);
        restore();
        return false;
    }
    return true;
}

void RawTerminal::restore() {
    if (!active_) return;
    active_ = false;
    restore_saved_mode();
    for (size_t i = 0; i < sizeof(kCrashSignals) / sizeof(kCrashSignals[0]); ++i)
        sigaction(kCrashSignals[i], &g_crash_previous[i], nullptr);
}
