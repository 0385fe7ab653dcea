// Raw mode on a real pseudo-terminal and its restoration, and stop signals turned into a
// readable descriptor.
#include "link_terminal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

namespace {

class Pty {
   public:
    // Opens a pseudo-terminal pair. terminal() is the end that RawTerminal works on, and mode()
    // reads that end's current settings.
    Pty() { openpty(&master_, &terminal_, nullptr, nullptr, nullptr); }
    ~Pty() {
        close(master_);
        close(terminal_);
    }
    int terminal() const { return terminal_; }
    termios mode() const {
        termios now{};
        tcgetattr(terminal_, &now);
        return now;
    }

   private:
    int master_ = -1;
    int terminal_ = -1;
};

// Compares the four flag words and the VMIN and VTIME entries only, not the speeds or the other
// control characters.
bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(RawTerminal, PassesEveryKeyAndGivesTheModeBack) {
    Pty pty;
    const termios initial = pty.mode();
    ASSERT_NE(initial.c_lflag & ICANON, 0u) << "a new terminal starts in line mode";
    {
        RawTerminal terminal(pty.terminal());
        std::string why;
        ASSERT_TRUE(terminal.enter(&why)) << why;
        const termios raw = pty.mode();
        // Ctrl+C, Ctrl+Z, Ctrl+S and Enter reach the coprocessor as bytes; nothing is echoed
        // or rewritten here.
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
        EXPECT_EQ(raw.c_oflag & OPOST, 0u);
        EXPECT_EQ(raw.c_cc[VMIN], 1);

        // Restoring and then entering again shows that one RawTerminal can go round more than
        // once. The check after the scope shows that the destructor restores the mode.
        terminal.restore();
        EXPECT_TRUE(same_mode(pty.mode(), initial));
        ASSERT_TRUE(terminal.enter(&why)) << why;
        EXPECT_FALSE(same_mode(pty.mode(), initial));
    }
    EXPECT_TRUE(same_mode(pty.mode(), initial)) << "given back when it goes";
}

// A pipe end fails tcgetattr, so enter() must give a reason and stay inactive.
TEST(RawTerminal, RefusesWhatIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    RawTerminal terminal(fds[0]);
    std::string why;
    EXPECT_FALSE(terminal.enter(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(terminal.active());
    close(fds[0]);
    close(fds[1]);
}

TEST(StopSignals, ACaughtSignalWakesThePollAndTheOldHandlerComesBack) {
    struct sigaction before {};
    sigaction(SIGTERM, nullptr, &before);
    {
        StopSignals stop;
        EXPECT_EQ(stop.caught(), 0);
        // Both handlers run, and each writes a byte. poll with a zero timeout therefore finds the
        // read end readable at once, and caught() keeps SIGTERM because only the first signal is
        // recorded.
        raise(SIGTERM);
        raise(SIGINT);
        pollfd fd{stop.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&fd, 1, 0), 1);
        EXPECT_EQ(stop.caught(), SIGTERM) << "the first one counts";
    }
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
