// varo-link's socket transport against a stand-in simulator on a real Unix socket: what
// HostLink writes is encoded and held for CTS, what the simulator sends is decoded in
// order, and a closed or babbling simulator is reported as a failed port.
#include "socket_transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bounds every wait in these tests so a broken transport fails the test instead of hanging it.
constexpr int kGuardMs = 10000;  // failure guard only

// Records what the transport decodes: data bytes appended in arrival order, and each CTS change as
// it comes.
struct Input : LinkPortInput {
    std::string bytes;
    std::vector<bool> cts;
    void on_bytes(const uint8_t* data, size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
    }
    void on_cts(bool asserted) override { cts.push_back(asserted); }
};

class SocketTransportTest : public testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so dir_ takes the real directory name only after the
        // call.
        char pattern[] = "/tmp/varo-link-socket-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/link.sock";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
        ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // The backlog of 2 leaves room for the reconnections made in the failure test.
        ASSERT_EQ(listen(listen_fd_, 2), 0);
    }
    void TearDown() override {
        transport_.reset();
        if (sim_fd_ >= 0) close(sim_fd_);
        close(listen_fd_);
        std::filesystem::remove_all(dir_);
    }

    void connect_transport() {
        std::string error;
        ASSERT_TRUE(transport_->open(&error)) << error;
        // connect() completes against the listen backlog, so open() returns before this accept
        // picks up the simulator's end.
        sim_fd_ = accept(listen_fd_, nullptr, nullptr);
        ASSERT_GE(sim_fd_, 0);
    }

    void sim_send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(send(sim_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Returns fewer than count bytes when the guard expires or the peer closes, which the caller's
    // comparison then reports.
    std::vector<uint8_t> sim_read(size_t count) {
        std::vector<uint8_t> got;
        while (got.size() < count) {
            pollfd p{sim_fd_, POLLIN, 0};
            if (poll(&p, 1, kGuardMs) <= 0) break;
            uint8_t buffer[256];
            // Reads no more than is still wanted, so bytes meant for a later sim_read stay in the
            // socket.
            ssize_t n = recv(sim_fd_, buffer, std::min(sizeof(buffer), count - got.size()), 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // Services the transport until done() or it fails; returns service()'s last result.
    bool pump(const std::function<bool()>& done, std::string* error) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{transport_->fd(), transport_->poll_events(), 0};
            // On a timeout revents is 0, but service() is still called every pass.
            short revents = poll(&p, 1, 10) > 0 ? p.revents : 0;
            // A false from service() ends the pump at once with its reason in error.
            if (!transport_->service(revents, input_, error)) return false;
        }
        return true;
    }

    std::string dir_;
    std::string path_;
    int listen_fd_ = -1;
    int sim_fd_ = -1;
    std::unique_ptr<SocketTransport> transport_;
    Input input_;
};

// A path nobody listens on must give a readable error, and the closed transport must accept calls
// without failing.
TEST_F(SocketTransportTest, NoSimulatorIsAReasonNotACrash) {
    SocketTransport nowhere(dir_ + "/missing.sock");
    std::string error;
    EXPECT_FALSE(nowhere.open(&error));
    EXPECT_NE(error.find("cannot connect to " + dir_ + "/missing.sock"), std::string::npos)
        << error;
    EXPECT_FALSE(nowhere.is_open());
    const uint8_t byte = 1;
    // write() and set_rts() both return early when the port is not open.
    nowhere.write(&byte, 1);  // dropped while closed
    nowhere.set_rts(true);
    EXPECT_EQ(nowhere.name(), "unix:" + dir_ + "/missing.sock");
}

class ConnectedTransportTest : public SocketTransportTest {
   protected:
    void SetUp() override {
        SocketTransportTest::SetUp();
        transport_ = std::make_unique<SocketTransport>(path_);
        // Each test here starts with an open transport and the accepted simulator end in sim_fd_.
        connect_transport();
    }
};

// After open() CTS is off, so data is held while RTS levels, encoded as {1, level}, go out at
// once.
TEST_F(ConnectedTransportTest, DataWaitsForCtsWhileRtsGoesStraightOut) {
    transport_->set_rts(true);
    EXPECT_EQ(sim_read(2), (std::vector<uint8_t>{1, 1}));
    const uint8_t data[] = {'a', 'b'};
    transport_->write(data, sizeof(data));
    transport_->set_rts(false);
    // The level overtook the held data.
    EXPECT_EQ(sim_read(2), (std::vector<uint8_t>{1, 0}));
    // The simulator raises its RTS, which is this transport's CTS; received() then releases the
    // held bytes.
    sim_send({1, 1});
    std::string error;
    ASSERT_TRUE(pump([&] { return !input_.cts.empty(); }, &error)) << error;
    EXPECT_EQ(input_.cts, std::vector<bool>{true});
    // Each data byte is sent as {0, byte}.
    EXPECT_EQ(sim_read(4), (std::vector<uint8_t>{0, 'a', 0, 'b'}));
    // With CTS on, data leaves at once.
    transport_->write(data, 1);
    EXPECT_EQ(sim_read(2), (std::vector<uint8_t>{0, 'a'}));
}

TEST_F(ConnectedTransportTest, SimulatorStreamArrivesDecodedInOrder) {
    // Traced: {1,1} turns CTS on, {0,'x'} and {0,'y'} are data, {1,0} turns CTS off, and {0,0} is
    // a zero data byte, giving "xy\0" and CTS changes {true, false}.
    sim_send({1, 1, 0, 'x', 0, 'y', 1, 0, 0, 0});
    std::string error;
    ASSERT_TRUE(pump([&] { return input_.bytes.size() == 3; }, &error)) << error;
    EXPECT_EQ(input_.bytes, std::string("xy\0", 3));
    EXPECT_EQ(input_.cts, (std::vector<bool>{true, false}));
}

TEST_F(ConnectedTransportTest, LargeWriteArrivesWhole) {
    sim_send({1, 1});
    std::string error;
    ASSERT_TRUE(pump([&] { return !input_.cts.empty(); }, &error)) << error;
    std::vector<uint8_t> data(300000);
    // i * 13 truncated to a byte, so the values vary and a lost or reordered byte shows up at its
    // index.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    transport_->write(data.data(), data.size());
    std::vector<uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (got.size() < data.size() * 2 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{transport_->fd(), transport_->poll_events(), 0};
        short revents = poll(&p, 1, 1) > 0 ? p.revents : 0;
        ASSERT_TRUE(transport_->service(revents, input_, &error)) << error;
        uint8_t buffer[65536];
        // MSG_DONTWAIT keeps the loop alternating between servicing the transport and draining the
        // socket, since the 600000 encoded bytes can exceed what the socket holds at once.
        ssize_t n = recv(sim_fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    ASSERT_EQ(got.size(), data.size() * 2);
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(got[2 * i], 0) << i;
        ASSERT_EQ(got[2 * i + 1], data[i]) << i;
    }
}

TEST_F(ConnectedTransportTest, SimulatorFailuresEndTheConnectionWithTheReason) {
    struct Case {
        const char* name;
        std::function<void(int sim_fd)> act;
        const char* reason;
    };
    const Case cases[] = {
        {"closed", [](int fd) { shutdown(fd, SHUT_RDWR); }, "the simulator closed the connection"},
        {"unknown kind", [](int fd) { send(fd, "\x00z\x09\x00", 4, MSG_NOSIGNAL); },
         "unknown message kind 0x09"},
        {"bad RTS level", [](int fd) { send(fd, "\x01\x07", 2, MSG_NOSIGNAL); },
         "bad RTS level 0x07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input_ = Input();
        c.act(sim_fd_);
        std::string error;
        // done() never becomes true, so the pump ends only by failure or by the guard; only
        // failure passes.
        EXPECT_FALSE(pump([] { return false; }, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // A fresh connection starts clean.
        transport_->close();
        close(sim_fd_);
        // The listener accepts the new connection, and open() resets the parser, so the next case
        // starts clean.
        connect_transport();
    }
    // A data byte arrives even though this fresh connection never saw CTS: decoding input does not
    // depend on it.
    sim_send({0, 'k'});
    std::string error;
    EXPECT_TRUE(pump([&] { return !input_.bytes.empty(); }, &error)) << error;
    EXPECT_EQ(input_.bytes.back(), 'k');
}

}  // namespace
