// The plain byte-stream ports: --link values parsed (and refused) as a table; bytes pass
// both ways unchanged over TCP and a Unix socket, the coprocessor counts as ready at once,
// and a closed far end is reported; a pseudo-terminal, which has no modem lines, works as a
// serial port without flow control.
#include "raw_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bounds every pump loop, so a transport that never delivers fails the test instead of hanging it.
constexpr int kGuardMs = 10000;  // failure guard only

// Records the received bytes and each CTS report in order, so a test can require exactly one
// report of true.
struct Input : LinkPortInput {
    std::string bytes;
    std::vector<bool> cts;
    void on_bytes(const uint8_t* data, size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
    }
    void on_cts(bool asserted) override { cts.push_back(asserted); }
};

// Refused cases check only the result. "unix:" is not one of the raw prefixes, and "tcp::4444" is
// refused for its empty host.
TEST(RawLinkParse, ReadsTcpAndUnixTargetsAndRefusesBrokenOnes) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        const char* path;
    };
    const Case cases[] = {
        {"tcp:127.0.0.1:4444", true, "127.0.0.1", 4444, ""},
        {"tcp:localhost:1", true, "localhost", 1, ""},
        {"tcp:[::1]:65535", true, "::1", 65535, ""},
        {"raw-unix:/tmp/qemu.sock", true, "", 0, "/tmp/qemu.sock"},
        {"tcp:127.0.0.1:0", false, "", 0, ""},
        {"tcp:127.0.0.1:65536", false, "", 0, ""},
        {"tcp:127.0.0.1:12x", false, "", 0, ""},
        {"tcp:127.0.0.1:-1", false, "", 0, ""},
        {"tcp:127.0.0.1", false, "", 0, ""},
        {"tcp::4444", false, "", 0, ""},
        {"tcp:", false, "", 0, ""},
        {"raw-unix:", false, "", 0, ""},
        {"unix:/tmp/sim.sock", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host, path, error;
        uint16_t port = 0;
        ASSERT_EQ(raw_link_parse(c.text, &host, &port, &path, &error), c.ok) << error;
        // For refused cases the output fields are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(path, c.path);
    }
}

// A listening socket standing in for QEMU's character device.
class Listener {
   public:
    explicit Listener(bool tcp) {
        if (tcp) {
            // The zeroed address leaves port 0, so the kernel picks a free loopback port, which
            // getsockname reads back.
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            socklen_t len = sizeof(a);
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        } else {
            // mkdtemp fills in the X's of this buffer, giving the socket file a directory of its
            // own.
            char pattern[] = "/tmp/varo-raw-XXXXXX";
            dir_ = mkdtemp(pattern);
            path_ = dir_ + "/uart.sock";
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
        // A backlog of one is enough, since each test connects a single transport.
        listen(fd_, 1);
    }
    ~Listener() {
        if (peer_ >= 0) close(peer_);
        close(fd_);
        // The socket file is unlinked before rmdir, which only removes an empty directory.
        if (!path_.empty()) {
            unlink(path_.c_str());
            rmdir(dir_.c_str());
        }
    }
    std::unique_ptr<RawStreamTransport> transport() const {
        // An empty path means TCP to loopback on the chosen port; otherwise the transport uses the
        // Unix path, and port_ stays 0.
        return std::make_unique<RawStreamTransport>(path_.empty() ? "127.0.0.1" : "", port_, path_);
    }
    // Blocks until a transport connects, so call it only after open.
    int accept_peer() {
        peer_ = accept(fd_, nullptr, nullptr);
        return peer_;
    }
    void close_peer() {
        close(peer_);
        peer_ = -1;
    }

   private:
    int fd_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
    std::string dir_;
    std::string path_;
};

// Each round polls the port for 10 ms and then services it, even when poll timed out with revents
// 0. That is how the CTS report can arrive with no traffic at all. It returns false as soon as
// service fails, leaving *error set; otherwise it returns whether done held before the guard ran
// out.
bool pump(LinkPort& port, Input& input, const std::function<bool()>& done, std::string* error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{port.fd(), port.poll_events(), 0};
        poll(&p, 1, 10);
        if (!port.service(p.revents, input, error)) return false;
    }
    return done();
}

TEST(RawStreamTransport, CarriesBytesBothWaysOverTcpAndUnixSockets) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "raw-unix");
        Listener listener(tcp);
        auto port = listener.transport();
        EXPECT_EQ(port->name().rfind(tcp ? "tcp:127.0.0.1:" : "raw-unix:/tmp/", 0), 0u)
            << port->name();
        std::string error;
        ASSERT_TRUE(port->open(&error)) << error;
        int peer = listener.accept_peer();
        ASSERT_GE(peer, 0);

        Input input;
        // Ready at once: nothing holds our bytes back, RTS goes nowhere.
        port->set_rts(true);
        // The length is given explicitly, so the embedded NUL counts: 9 bytes, including 0x00 and
        // 0xff.
        const std::string sent("\x00\x01sync\xff\r\n", 9);
        // write flushes at once, so the bytes can be read at the peer before any pump.
        port->write(reinterpret_cast<const uint8_t*>(sent.data()), sent.size());
        ASSERT_TRUE(pump(*port, input, [&] { return !input.cts.empty(); }, &error)) << error;
        EXPECT_EQ(input.cts, std::vector<bool>{true});
        std::string got(sent.size(), '\0');
        size_t have = 0;
        // A stream socket may deliver the 9 bytes in pieces, so reads repeat until all have
        // arrived.
        while (have < got.size()) {
            ssize_t n = read(peer, got.data() + have, got.size() - have);
            ASSERT_GT(n, 0);
            have += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, sent);

        const std::string answer("\x7e\x00frame", 7);
        ASSERT_EQ(write(peer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        ASSERT_TRUE(pump(*port, input, [&] { return input.bytes.size() == answer.size(); }, &error))
            << error;
        EXPECT_EQ(input.bytes, answer);

        // The peer's close shows up as end of stream. A never-done pump then returns false from
        // service, with an error carrying the name given to StreamSocketPort.
        listener.close_peer();
        EXPECT_FALSE(pump(*port, input, [] { return false; }, &error));
        EXPECT_EQ(error, "the other end closed the connection");
    }
}

// Each case fails inside open and must leave the port closed.
TEST(RawStreamTransport, ReportsWhatItCannotReach) {
    struct Case {
        const char* host;
        uint16_t port;
        const char* path;
        const char* error_start;
    };
    const Case cases[] = {
        {"", 0, "/nonexistent/varo/uart.sock", "cannot connect to /nonexistent/varo/uart.sock"},
        {"", 0, "/tmp/" "0123456789012345678901234567890123456789012345678901234567890123456789"
                "0123456789012345678901234567890123456789", "socket path must be"},
        {"host.invalid", 4444, "", "cannot resolve host.invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_start);
        RawStreamTransport port(c.host, c.port, c.path);
        std::string error;
        EXPECT_FALSE(port.open(&error));
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
        EXPECT_FALSE(port.is_open());
    }
}

// A pseudo-terminal has no modem lines: with flow control none it opens, counts the
// coprocessor as ready and passes bytes.
TEST(SerialTransportNoFlow, WorksOnAPseudoTerminal) {
    // grantpt and unlockpt must succeed before the slave side can be opened by its ptsname.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    struct termios2 tio;
    ASSERT_EQ(ioctl(master, TCGETS2, &tio), 0);
    // Clearing the input, output and local flags stops echo, newline translation and line
    // buffering, so "5" and "4" cross as single bytes.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    ASSERT_EQ(ioctl(master, TCSETS2, &tio), 0);
    {
        SerialTransportNoFlow port(ptsname(master), 115200);
        std::string error;
        ASSERT_TRUE(port.open(&error)) << error;
        Input input;
        // This port's modem-line calls are overridden to do nothing, since a pseudo-terminal has
        // no such lines.
        port.set_rts(true);
        const std::string sent = "5";
        port.write(reinterpret_cast<const uint8_t*>(sent.data()), sent.size());
        // CTS comes from the fixed value of get_modem_lines.
        ASSERT_TRUE(pump(port, input, [&] { return !input.cts.empty(); }, &error)) << error;
        EXPECT_EQ(input.cts, std::vector<bool>{true});
        char got = 0;
        ASSERT_EQ(read(master, &got, 1), 1);
        EXPECT_EQ(got, '5');
        ASSERT_EQ(write(master, "4", 1), 1);
        ASSERT_TRUE(pump(port, input, [&] { return input.bytes == "4"; }, &error)) << error;
        // The port's settings carry no hardware flow control.
        struct termios2 slave;
        // Reads the settings of the slave side the port holds.
        ASSERT_EQ(ioctl(port.fd(), TCGETS2, &slave), 0);
        EXPECT_EQ(slave.c_cflag & CRTSCTS, 0u);
    }
    // The master is closed after the block, so the port has already closed its side.
    close(master);
}

}  // namespace
