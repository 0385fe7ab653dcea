// The serial transport on a pseudo-terminal: the port is configured raw at any rate, bytes
// pass both ways, data waits for CTS and a hung-up port is reported. A pty has no modem
// lines, so they alone are stood in for.
#include "serial_transport.h"

#include <gtest/gtest.h>

// The kernel's termios2, as the transport uses it.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

// Bounds how long pump() and master_read() wait, so a broken case ends instead of hanging.
constexpr int kGuardMs = 10000;  // failure guard only

// Records the received bytes and each CTS report in order, so the tests can check when and how
// often CTS was reported.
struct Input : LinkPortInput {
    std::string bytes;
    std::vector<bool> cts;
    void on_bytes(const uint8_t* data, size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
    }
    void on_cts(bool asserted) override { cts.push_back(asserted); }
};

// The modem lines are a plain int the test sets. set_modem_lines() stores back into it, so RTS
// changes made by the port can be read.
class PtyPort : public SerialTransport {
   public:
    using SerialTransport::SerialTransport;
    int lines = 0;

   protected:
    bool get_modem_lines(int* bits) override {
        *bits = lines;
        return true;
    }
    bool set_modem_lines(int bits) override {
        lines = bits;
        return true;
    }
};

class SerialTransportTest : public testing::Test {
   protected:
    void SetUp() override {
        // The master end stands for the coprocessor; the slave's path from ptsname() is the device
        // the port opens.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        device_ = ptsname(master_);
        // Keep the master's side raw too, so bytes pass unchanged.
        struct termios2 tio;
        ASSERT_EQ(ioctl(master_, TCGETS2, &tio), 0);
        tio.c_iflag = 0;
        tio.c_oflag = 0;
        tio.c_lflag = 0;
        ASSERT_EQ(ioctl(master_, TCSETS2, &tio), 0);
        // Built here but not opened; each test opens it after setting the lines it needs.
        port_ = std::make_unique<PtyPort>(device_, 11250000);
    }
    void TearDown() override {
        // Destroying the port closes the slave before the master is closed.
        port_.reset();
        if (master_ >= 0) close(master_);
    }

    void open_port() {
        std::string error;
        ASSERT_TRUE(port_->open(&error)) << error;
    }

    // Polls the port with a 10 ms timeout and calls service() each round, with no events on a
    // timeout, so CTS changes and held data are still handled. Returns false only when service()
    // fails; running out of the guard time also returns true, so callers check the outcome
    // afterwards.
    bool pump(const std::function<bool()>& done, std::string* error) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{port_->fd(), port_->poll_events(), 0};
            // A poll() error is treated like a timeout.
            short revents = poll(&p, 1, 10) > 0 ? p.revents : 0;
            if (!port_->service(revents, input_, error)) return false;
        }
        return true;
    }

    // Stops early when no byte comes within guard_ms, so a short result shows that bytes were
    // missing.
    std::string master_read(size_t count, int guard_ms = kGuardMs) {
        std::string got;
        while (got.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, guard_ms) <= 0) break;
            char buffer[256];
            // Asks for no more than is still wanted, so bytes beyond the count stay in the pty.
            ssize_t n = read(master_, buffer, std::min(sizeof(buffer), count - got.size()));
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    int master_ = -1;
    std::string device_;
    std::unique_ptr<PtyPort> port_;
    Input input_;
};

TEST_F(SerialTransportTest, PortIsRawEightBitsAtTheRequestedRateWithRtsCts) {
    // 11250000 is not one of the classic Bxxx rates, so it works only through BOTHER.
    for (uint32_t baud : {11250000u, 3000000u, 115200u}) {
        SCOPED_TRACE(baud);
        // Replaces the previous port, whose destructor closes its descriptor first.
        port_ = std::make_unique<PtyPort>(device_, baud);
        open_port();
        struct termios2 tio;
        ASSERT_EQ(ioctl(port_->fd(), TCGETS2, &tio), 0);
        EXPECT_EQ(tio.c_ospeed, baud);
        EXPECT_EQ(tio.c_ispeed, baud);
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    }
}

TEST_F(SerialTransportTest, BytesPassBothWaysUnchanged) {
    // CTS is on before open(), so the first service() reports it and the write below is not held.
    port_->lines = TIOCM_CTS;
    open_port();
    // NUL, the XON/XOFF codes 0x11 and 0x13, CR, LF, DEL and 0xFF would all be changed or eaten by
    // a port that is not raw.
    const std::string from_coprocessor("\x00\x11\x13\r\n\x7f\xff", 7);
    ASSERT_EQ(write(master_, from_coprocessor.data(), from_coprocessor.size()), 7);
    std::string error;
    ASSERT_TRUE(pump([&] { return input_.bytes.size() == from_coprocessor.size(); }, &error))
        << error;
    EXPECT_EQ(input_.bytes, from_coprocessor);
    port_->write(reinterpret_cast<const uint8_t*>(from_coprocessor.data()),
                 from_coprocessor.size());
    EXPECT_EQ(master_read(from_coprocessor.size()), from_coprocessor);
}

TEST_F(SerialTransportTest, CtsIsReportedOnChangeAndHoldsDataWhileOff) {
    // open() clears the reported flag, so the first service() reports CTS once even though it is
    // off.
    open_port();  // CTS off
    std::string error;
    ASSERT_TRUE(pump([&] { return !input_.cts.empty(); }, &error)) << error;
    const uint8_t data[] = {'h', 'i'};
    // CTS is off, so write() only queues these bytes in held_.
    port_->write(data, sizeof(data));
    ASSERT_TRUE(pump([] { return true; }, &error));
    EXPECT_EQ(master_read(1, 200), "") << "sent while CTS was off";
    // The next service() sees CTS on, reports it, and moves the held bytes out.
    port_->lines |= TIOCM_CTS;
    ASSERT_TRUE(pump([&] { return input_.cts.size() == 2; }, &error)) << error;
    EXPECT_EQ(master_read(2), "hi");
    // Unchanged lines are not reported again.
    pollfd p{port_->fd(), port_->poll_events(), 0};
    port_->service(poll(&p, 1, 0) > 0 ? p.revents : 0, input_, &error);
    EXPECT_EQ(input_.cts, (std::vector<bool>{false, true}));
}

TEST_F(SerialTransportTest, RtsIsSetAndClearedAloneAndDroppedOnClose) {
    // DTR is also set, to show that set_rts() changes the RTS bit alone.
    port_->lines = TIOCM_DTR | TIOCM_CTS;
    open_port();
    port_->set_rts(true);
    EXPECT_EQ(port_->lines, TIOCM_DTR | TIOCM_CTS | TIOCM_RTS);
    port_->set_rts(false);
    EXPECT_EQ(port_->lines, TIOCM_DTR | TIOCM_CTS);
    // Leaving de-asserts it.
    port_->set_rts(true);
    // close() reads the lines and writes them back without RTS before closing the descriptor.
    port_->close();
    EXPECT_EQ(port_->lines, TIOCM_DTR | TIOCM_CTS);
}

TEST_F(SerialTransportTest, HangUpIsAFailedPort) {
    open_port();
    // Closing the master hangs up the slave, so poll() reports POLLHUP and service() fails.
    close(master_);
    master_ = -1;
    std::string error;
    // done() is never true, so pump() ends early only through a failed service().
    EXPECT_FALSE(pump([] { return false; }, &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(SerialTransportTest, WhatCannotBeALinkIsRefusedWithTheReason) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<SerialTransport>()> make;
        const char* reason;
        bool final;  // retrying cannot help
    };
    const Case cases[] = {
        {"missing device",
         [] { return std::make_unique<SerialTransport>("/dev/varo-no-such-port", 115200); },
         "cannot open /dev/varo-no-such-port", false},
        {"not a terminal", [] { return std::make_unique<SerialTransport>("/dev/null", 115200); },
         "is not a serial port", true},
        {"no modem lines", [&] { return std::make_unique<SerialTransport>(device_, 115200); },
         "cannot read the modem lines", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SerialTransport> port = c.make();
        std::string error;
        EXPECT_FALSE(port->open(&error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(port->open_failure_is_final(), c.final);
        EXPECT_FALSE(port->is_open());
    }
}

}  // namespace
