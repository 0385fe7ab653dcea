// The --ble-hci terminal's link: made over nothing or a stale link, refused over anything
// else, removed at the end only while it still points to this terminal; the far end is a
// raw terminal.
#include "sim_hci_pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Each test gets a fresh temporary directory, so the link path holds nothing until a test puts
// something there.
class SimHciPtyLink : public testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp fills in the six X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/varo-hci-pty-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        link_ = dir_ + "/hci";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    bool is_link() const {
        struct stat info;
        // lstat examines the link itself rather than its target, so a link to a vanished terminal
        // still counts as a link.
        return lstat(link_.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    }
    std::string dir_, link_;
};

}  // namespace

TEST_F(SimHciPtyLink, LinksARawTerminalAndRemovesTheLinkAtTheEnd) {
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "over a stale link" : "over nothing");
        if (stale) {
            // The second pass leaves a dangling link at the path first; open_link must replace it,
            // not refuse it.
            ASSERT_EQ(symlink("/dev/pts/gone", link_.c_str()), 0);
        }
        SimHciPty pty(link_);
        std::string error;
        ASSERT_TRUE(pty.open_link(&error)) << error;
        ASSERT_TRUE(is_link());
        // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
        const int fd = open(link_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0) << "the link leads to no terminal";
        EXPECT_TRUE(isatty(fd));
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "not raw: H4 bytes would be edited or echoed";
        close(fd);
        // The link still points to this terminal here, so stop removes it.
        pty.stop();
        EXPECT_FALSE(is_link());
    }
}

TEST_F(SimHciPtyLink, RefusesAPathThatIsNoLinkAndLeavesIt) {
    std::ofstream(link_) << "a plain file";
    SimHciPty pty(link_);
    std::string error;
    EXPECT_FALSE(pty.open_link(&error));
    EXPECT_NE(error.find("is not a symbolic link"), std::string::npos) << error;
    // stop after a refused open_link must leave the plain file and its contents as they were.
    pty.stop();
    std::ifstream in(link_);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "a plain file");
}

TEST_F(SimHciPtyLink, LeavesALinkThatWasPointedElsewhere) {
    SimHciPty pty(link_);
    std::string error;
    ASSERT_TRUE(pty.open_link(&error)) << error;
    // Another simulator took the path over.
    ASSERT_EQ(unlink(link_.c_str()), 0);
    // The path now points to another terminal, so stop must leave this link in place.
    ASSERT_EQ(symlink("/dev/pts/other", link_.c_str()), 0);
    pty.stop();
    char target[PATH_MAX];
    // readlink writes no terminating null, so the target is compared using exactly n bytes.
    const ssize_t n = readlink(link_.c_str(), target, sizeof(target));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "/dev/pts/other");
}
