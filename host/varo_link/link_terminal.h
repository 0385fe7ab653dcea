// The local side of varo-link's interactive commands: the terminal in raw mode, given back
// as it was found on every way out (return, exit, crash signal), and the signals that ask a
// command to stop, turned into a descriptor that the poll loop watches.
#pragma once

#include <termios.h>

#include <string>

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT while it lives; the previous handlers come
// back when it goes. One at a time.
class StopSignals {
   public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable once a signal has arrived.
    int fd() const { return read_fd_; }
    // The first signal caught, or 0.
    int caught() const;

   private:
    int read_fd_ = -1;
};

// Raw mode on a terminal: every key byte as typed (Ctrl+C, Ctrl+Z and Ctrl+S included), no
// local echo, output bytes unchanged. One at a time.
class RawTerminal {
   public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // False with the reason when fd is not a terminal or refused the mode.
    bool enter(std::string* error);
    // Back to the mode found by enter(); safe to call again.
    void restore();
    bool active() const { return active_; }

   private:
    int fd_;
    bool active_ = false;
};

// The mode raw mode sets, from any starting mode.
termios raw_terminal_mode(const termios& original);
