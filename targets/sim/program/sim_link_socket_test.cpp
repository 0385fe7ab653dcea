// The simulator's link socket against a recording wire: what a client sends reaches the
// wire in order, what the coprocessor sends reaches the client, and malformed or vanishing
// clients leave a silent host behind and the endpoint ready for the next one; once the link
// has synced, the endpoint stays the host between clients and lets new ones join it.
#include "sim_link_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <services/wifi/wifi_messages.h>
#include <varo_link/link_socket_protocol.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kGuard = std::chrono::seconds(10);  // failure guard only

// Records the wire calls as text: "rts1", "rts0", "data:<bytes>" (runs merged), "attach".
class RecordingWire {
   public:
    SimLinkSocket::Wire wire() {
        SimLinkSocket::Wire w;
        w.post = [](std::function<void()> f) { f(); };
        w.attach = [this](SimWireFarEnd* far) { record("attach", far); };
        w.send = [this](const uint8_t* d, size_t n) {
            std::lock_guard<std::mutex> lock(mutex_);
            data_bytes += n;
            std::string bytes(reinterpret_cast<const char*>(d), n);
            if (!log_.empty() && log_.back().rfind("data:", 0) == 0) {
                log_.back() += bytes;
            } else {
                log_.push_back("data:" + bytes);
            }
            changed_.notify_all();
        };
        w.set_far_rts = [this](bool on) { record(on ? "rts1" : "rts0", nullptr); };
        w.coprocessor_rts = [this] { return coprocessor_rts; };
        w.pending_to_coprocessor = [this] { return pending_to_coprocessor.load(); };
        return w;
    }

    // Waits until the log ends with `tail`; returns the whole log for messages.
    bool wait_for_tail(const std::vector<std::string>& tail) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGuard, [&] {
            return log_.size() >= tail.size() &&
                   std::equal(tail.begin(), tail.end(),
                              log_.end() - static_cast<long>(tail.size()));
        });
    }

    // Waits until the last entry is data ending with `bytes`.
    bool wait_for_data_suffix(const std::string& bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::string suffix = "data:" + bytes;
        return changed_.wait_for(lock, kGuard, [&] {
            if (log_.empty() || log_.back().rfind("data:", 0) != 0) return false;
            const std::string& last = log_.back();
            return last.size() >= bytes.size() + 5 &&
                   last.compare(last.size() - bytes.size(), bytes.size(), bytes) == 0;
        });
    }

    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.clear();
    }

    std::string dump() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const std::string& entry : log_) text += "[" + entry + "] ";
        return text;
    }

    bool coprocessor_rts = true;
    std::atomic<size_t> pending_to_coprocessor{0};
    std::atomic<size_t> data_bytes{0};
    SimWireFarEnd* attached = nullptr;

   private:
    void record(const char* entry, SimWireFarEnd* far) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (far != nullptr) attached = far;
        log_.push_back(entry);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
};

int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void link_socket_bytes(std::vector<uint8_t>& out, uint8_t byte) {
    out.push_back(0);
    out.push_back(byte);
}

void send_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // the endpoint may already have closed on us
        done += static_cast<size_t>(n);
    }
}

// Reads exactly `count` bytes; fewer when the endpoint closes or the guard expires.
std::vector<uint8_t> read_bytes(int fd, size_t count) {
    std::vector<uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buffer[256];
        ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), count - got.size()), 0);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// True when the endpoint closed the connection (after any bytes it still had for us).
bool closed_by_endpoint(int fd) {
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buffer[256];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return true;
    }
    return false;
}

class SimLinkSocketTest : public testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/varo-sim-link-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/link.sock";
    }
    void TearDown() override {
        endpoint_.reset();
        std::filesystem::remove_all(dir_);
    }

    void start(const char* revision = nullptr) {
        endpoint_ = revision ? std::make_unique<SimLinkSocket>(path_, wire_.wire(), revision)
                             : std::make_unique<SimLinkSocket>(path_, wire_.wire());
        std::string error;
        ASSERT_TRUE(endpoint_->start(&error)) << error;
        ASSERT_TRUE(wire_.wait_for_tail({"rts0", "attach"})) << wire_.dump();
    }

    // A connected client that has read the line state the endpoint greets it with.
    int client() {
        int fd = connect_to(path_);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(read_bytes(fd, 2),
                  (std::vector<uint8_t>{1, wire_.coprocessor_rts ? uint8_t{1} : uint8_t{0}}));
        return fd;
    }

    std::string dir_;
    std::string path_;
    RecordingWire wire_;
    std::unique_ptr<SimLinkSocket> endpoint_;
};

TEST_F(SimLinkSocketTest, ClientStreamReachesTheWireInOrderEvenByteByByte) {
    start();
    EXPECT_EQ(wire_.attached, endpoint_.get());
    int fd = client();
    std::vector<uint8_t> stream = {1, 1, 0, 'a', 0, 'b', 1, 0, 0, 0, 0, 0xFF, 1, 1};
    for (uint8_t byte : stream) send_all(fd, {byte});
    EXPECT_TRUE(wire_.wait_for_tail(
        {"rts1", std::string("data:ab"), "rts0", std::string("data:\x00\xFF", 7), "rts1"}))
        << wire_.dump();
    close(fd);
}

TEST_F(SimLinkSocketTest, CoprocessorBytesAndRtsReachOnlyAConnectedClient) {
    wire_.coprocessor_rts = false;
    start();
    endpoint_->on_byte('x');  // nobody listening: lost
    endpoint_->on_rts(true);
    int fd = connect_to(path_);
    ASSERT_GE(fd, 0);
    // The greeting carries the line's latest state.
    EXPECT_EQ(read_bytes(fd, 2), (std::vector<uint8_t>{1, 1}));
    endpoint_->on_byte(0x41);
    endpoint_->on_rts(false);
    endpoint_->on_byte(0x00);
    EXPECT_EQ(read_bytes(fd, 6), (std::vector<uint8_t>{0, 0x41, 1, 0, 0, 0x00}));
    close(fd);
}

TEST_F(SimLinkSocketTest, LargeBurstArrivesWhole) {
    start();
    int fd = client();
    std::vector<uint8_t> expected;
    for (int i = 0; i < 100000; ++i) {
        endpoint_->on_byte(static_cast<uint8_t>(i * 7));
        expected.push_back(0);
        expected.push_back(static_cast<uint8_t>(i * 7));
    }
    EXPECT_EQ(read_bytes(fd, expected.size()), expected);
    close(fd);
}

TEST_F(SimLinkSocketTest, AFloodingClientIsHeldOffWhileTheWireIsFull) {
    start();
    int fd = client();
    wire_.pending_to_coprocessor = 1u << 20;  // a coprocessor that does not receive
    std::vector<uint8_t> chunk;
    for (int i = 0; i < 4096; ++i) link_socket_bytes(chunk, static_cast<uint8_t>(i));
    size_t sent_bytes = 0;
    bool blocked = false;
    std::vector<uint8_t> rest;  // of a message cut by a short send
    // Guard: far more than the socket buffers hold.
    while (!blocked && sent_bytes < (256u << 20)) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            blocked = errno == EAGAIN;
            if (!blocked) break;
        } else {
            sent_bytes += static_cast<size_t>(n);
            if (n % 2 != 0) {
                rest = {chunk[static_cast<size_t>(n)]};
                blocked = true;
            }
        }
    }
    ASSERT_TRUE(blocked) << "the endpoint kept reading " << sent_bytes << " bytes";
    EXPECT_LT(wire_.data_bytes.load(), 1u << 20);
    // The coprocessor catches up: everything sent arrives.
    wire_.pending_to_coprocessor = 0;
    send_all(fd, rest);
    sent_bytes += rest.size();
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (wire_.data_bytes.load() < sent_bytes / 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(wire_.data_bytes.load(), sent_bytes / 2);
    close(fd);
}

TEST_F(SimLinkSocketTest, MalformedStreamClosesTheClientAfterDeliveringWhatCameBefore) {
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        std::vector<std::string> wire_tail;
    };
    const Case cases[] = {
        {"unknown kind", {1, 1, 7, 0}, {"rts1", "rts0"}},
        {"unknown kind without its value", {1, 1, 0xFF}, {"rts1", "rts0"}},
        {"RTS level other than 0 or 1", {1, 1, 1, 2}, {"rts1", "rts0"}},
        {"data then garbage in one read",
         {1, 1, 0, 'z', 2, 'q', 0, 'w'},
         {"rts1", "data:z", "rts0"}},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wire_.clear();
        int fd = client();
        send_all(fd, c.stream);
        EXPECT_TRUE(closed_by_endpoint(fd));
        EXPECT_TRUE(wire_.wait_for_tail(c.wire_tail)) << wire_.dump();
        close(fd);
    }
    // Still serving.
    int fd = client();
    send_all(fd, {0, '!'});
    EXPECT_TRUE(wire_.wait_for_tail({"data:!"})) << wire_.dump();
    close(fd);
}

// Before sync one client is on the line; others wait for the link to sync, and nothing of
// theirs reaches the wire.
TEST_F(SimLinkSocketTest, BeforeSyncOneClientIsOnTheLineAndOthersWait) {
    start();
    int first = client();
    send_all(first, {1, 1});
    ASSERT_TRUE(wire_.wait_for_tail({"rts1"}));
    int second = client();
    send_all(second, {0, 'z', 1, 0});
    send_all(first, {0, 'k'});
    EXPECT_TRUE(wire_.wait_for_tail({"rts1", "data:k"})) << wire_.dump();
    // A waiting client that leaves changes nothing on the line.
    close(second);
    send_all(first, {0, 'm'});
    EXPECT_TRUE(wire_.wait_for_tail({"rts1", "data:km"})) << wire_.dump();
    close(first);
    EXPECT_TRUE(wire_.wait_for_tail({"data:km", "rts0"})) << wire_.dump();
    // A new client takes the gone one's place on the line.
    int third = client();
    send_all(third, {1, 1});
    EXPECT_TRUE(wire_.wait_for_tail({"rts0", "rts1"})) << wire_.dump();
    close(third);
}

TEST_F(SimLinkSocketTest, RandomClientBytesNeverHurtTheEndpoint) {
    start();
    std::mt19937 random(917);
    for (int round = 0; round < 100; ++round) {
        int fd = connect_to(path_);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> junk(random() % 300);
        for (uint8_t& b : junk)
            b = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 2);
        send_all(fd, junk);
        close(fd);
    }
    int fd = client();
    send_all(fd, {0, 'o', 0, 'k'});
    EXPECT_TRUE(wire_.wait_for_tail({"data:ok"})) << wire_.dump();
    close(fd);
}

TEST_F(SimLinkSocketTest, SocketPathIsClaimedOnlyWhenFree) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
        bool starts;
    };
    std::unique_ptr<SimLinkSocket> live;
    RecordingWire other_wire;
    const Case cases[] = {
        {"nothing there", [](const std::string&) {}, true},
        {"socket left by a killed simulator",
         [](const std::string& path) {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             close(fd);  // the file stays, nobody listens
         },
         true},
        {"regular file", [](const std::string& path) { std::ofstream(path) << "keep me"; }, false},
        {"another live simulator",
         [&](const std::string& path) {
             live = std::make_unique<SimLinkSocket>(path, other_wire.wire());
             std::string error;
             ASSERT_TRUE(live->start(&error)) << error;
         },
         false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_ + "/case" + std::to_string(index++);
        c.prepare(path);
        SimLinkSocket endpoint(path, wire_.wire());
        std::string error;
        EXPECT_EQ(endpoint.start(&error), c.starts) << error;
        if (!c.starts) {
            EXPECT_FALSE(error.empty());
            struct stat info;
            EXPECT_EQ(lstat(path.c_str(), &info), 0) << "the other owner's file must stay";
        }
        live.reset();
    }
    SimLinkSocket too_long(dir_ + "/" + std::string(200, 'p'), wire_.wire());
    std::string error;
    EXPECT_FALSE(too_long.start(&error));
    EXPECT_NE(error.find("socket path"), std::string::npos) << error;
}

// ---- after sync

const std::string kRevision = "r1";

std::string frame_of(uint8_t channel_id, const std::vector<uint8_t>& payload) {
    IntercomFrame frame{};
    intercom_build_frame(&frame, channel_id, payload.data(), payload.size());
    return std::string(reinterpret_cast<const char*>(&frame), sizeof(frame));
}

std::string ready_frame(uint8_t channel_id) {
    return frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, channel_id});
}

// What the endpoint sends, as the host, right after the handshake: every channel announced.
std::string all_channels_ready() {
    std::string frames;
    for (uint8_t id = 0; id < IntercomChannelIdMax; ++id) frames += ready_frame(id);
    return frames;
}

std::string cli_message(uint8_t header) { return frame_of(IntercomChannelIdCli, {header}); }
const std::string kSpawn = cli_message(0x00);
const std::string kDisconnect = cli_message(0x40);
const std::string kHeartbeat = frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeHeartbeat, 0});
// A frame of a client's that reaches the coprocessor (a Data message with no bytes): what came
// before it has been taken in. A client's heartbeats do not: the endpoint is the one host.
const std::string kMarker = cli_message(0x80);

std::vector<uint8_t> as_data(const std::string& bytes) {
    std::vector<uint8_t> out;
    link_socket_append_data(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return out;
}

// Event sequences against the tracker: "c" and "h" prefix bytes from the coprocessor and
// the host; the result marks each byte F (frame) or - (handshake or noise).
TEST(SimLinkTracker, FollowsTheHandshakeAsTheCoprocessorDoes) {
    struct Case {
        const char* name;
        std::vector<std::pair<char, char>> events;
        std::string marks;
        bool host_done;
    };
    const Case cases[] = {
        {"in order", {{'c', 'r'}, {'h', 'r'}, {'c', '1'}, {'h', '1'}, {'h', 'x'}, {'c', 'y'}},
         "----FF", true},
        {"echo before the character left does not count",
         {{'h', 'r'}, {'c', 'r'}, {'h', '1'}},
         "---", false},
        {"noise between echoes",
         {{'c', 'r'}, {'h', 'z'}, {'h', 'r'}, {'c', '1'}, {'h', '\0'}, {'h', '1'}, {'h', 'r'}},
         "------F", true},
        {"host done, coprocessor not heard since", {{'c', 'r'}, {'h', 'r'}, {'c', '1'}, {'h', '1'}},
         "----", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimLinkTracker tracker(kRevision);
        std::string marks;
        for (const auto& [side, byte] : c.events) {
            const uint8_t b = static_cast<uint8_t>(byte);
            marks += (side == 'c' ? tracker.from_coprocessor(b) : tracker.from_host(b)) ? 'F' : '-';
        }
        EXPECT_EQ(marks, c.marks);
        EXPECT_EQ(tracker.host_done(), c.host_done);
    }
}

TEST(SimLinkTracker, RemembersEachAnnouncedChannelOnceAndIgnoresOtherFrames) {
    SimLinkTracker tracker(kRevision);
    std::string stream = kRevision + ready_frame(IntercomChannelIdCli) +
                         frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeHeartbeat, 0}) +
                         frame_of(IntercomChannelIdCli, {IntercomMetaFrameTypeChannelReady, 3}) +
                         ready_frame(IntercomChannelIdInput) + ready_frame(IntercomChannelIdCli);
    std::string broken = ready_frame(IntercomChannelIdBle);
    broken[4] ^= 1;  // fails the check
    stream += broken + frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, 11});
    EXPECT_FALSE(tracker.synced());
    for (char byte : stream) tracker.from_coprocessor(static_cast<uint8_t>(byte));
    EXPECT_TRUE(tracker.synced());
    EXPECT_EQ(tracker.frame_offset(), 0u);
    EXPECT_EQ(tracker.announced(),
              (std::vector<uint8_t>{IntercomChannelIdCli, IntercomChannelIdInput}));
}

class SyncedLinkTest : public SimLinkSocketTest {
   protected:
    // A first client syncs the link; the coprocessor announces Cli and StatusLights.
    int sync_first_client() {
        start(kRevision.c_str());
        int fd = client();
        send_all(fd, {1, 1});
        for (char c : kRevision) {
            endpoint_->on_byte(static_cast<uint8_t>(c));
            EXPECT_EQ(read_bytes(fd, 2), (std::vector<uint8_t>{0, static_cast<uint8_t>(c)}));
            send_all(fd, as_data(std::string(1, c)));
        }
        EXPECT_TRUE(wire_.wait_for_tail({"rts1", "data:" + kRevision + all_channels_ready()}))
            << wire_.dump();
        coprocessor(ready_frame(IntercomChannelIdCli) + ready_frame(IntercomChannelIdStatusLights));
        EXPECT_EQ(read_bytes(fd, 2 * 2 * INTERCOM_FRAME_SIZE).size(), 4 * INTERCOM_FRAME_SIZE);
        return fd;
    }
    void coprocessor(const std::string& bytes) {
        for (char c : bytes) endpoint_->on_byte(static_cast<uint8_t>(c));
    }
    // A client joins the synced link, reads what the endpoint greets it with and takes Cli.
    int join_and_take_cli() {
        int fd = connect_to(path_);
        EXPECT_GE(fd, 0);
        std::vector<uint8_t> greeting = {1, 1};
        link_socket_append_synced(greeting, kRevision);
        const size_t replayed = 2 * INTERCOM_FRAME_SIZE * 2;  // Cli and StatusLights
        EXPECT_EQ(read_bytes(fd, greeting.size() + replayed).size(), greeting.size() + replayed);
        send_all(fd, as_data(ready_frame(IntercomChannelIdCli) + kMarker));
        EXPECT_TRUE(wire_.wait_for_data_suffix(kMarker)) << wire_.entries().size();
        return fd;
    }
    // The coprocessor's frames, and what a connected client gets of them before a heartbeat.
    std::string client_gets(int fd, const std::string& frames) {
        coprocessor(frames + kHeartbeat);
        std::string got;
        for (;;) {
            std::vector<uint8_t> bytes = read_bytes(fd, 2 * INTERCOM_FRAME_SIZE);
            std::string frame;
            for (size_t i = 1; i < bytes.size(); i += 2) frame += static_cast<char>(bytes[i]);
            if (frame == kHeartbeat || bytes.size() != 2 * INTERCOM_FRAME_SIZE) return got;
            got += frame;
        }
    }
};

TEST_F(SyncedLinkTest, AGoneClientLeavesTheHostReadyAndItsUnfinishedFrameUnsent) {
    int first = sync_first_client();
    const std::string whole = frame_of(IntercomChannelIdCli, {'h', 'i'});
    send_all(first, as_data(whole + whole.substr(0, 300)));
    const std::string sent = "data:" + kRevision + all_channels_ready() + whole;
    ASSERT_TRUE(wire_.wait_for_tail({sent})) << wire_.dump();
    close(first);
    EXPECT_TRUE(wire_.wait_for_tail({sent, "rts1"})) << wire_.dump();
    // The coprocessor goes on sending with nobody attached; nothing breaks.
    coprocessor(frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeHeartbeat, 0}));
    EXPECT_EQ(wire_.data_bytes.load(), sent.size() - 5);
}

TEST_F(SyncedLinkTest, ANewClientJoinsAtAFrameStartWithTheAnnouncementsReplayed) {
    close(sync_first_client());
    ASSERT_TRUE(wire_.wait_for_tail({"rts1"})) << wire_.dump();
    const std::string heartbeat = frame_of(IntercomChannelIdMax, {IntercomMetaFrameTypeHeartbeat, 0});
    coprocessor(ready_frame(IntercomChannelIdInput) + heartbeat.substr(0, 100));

    int fd = connect_to(path_);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> expected = {1, 1};
    link_socket_append_synced(expected, kRevision);
    for (uint8_t id : {IntercomChannelIdCli, IntercomChannelIdStatusLights, IntercomChannelIdInput}) {
        const std::vector<uint8_t> frame = as_data(ready_frame(id));
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(read_bytes(fd, expected.size()), expected);
    // The rest of the frame under way is not for this client; the next frame is, on a channel
    // the client has taken.
    send_all(fd, as_data(ready_frame(IntercomChannelIdCli) + kMarker));
    ASSERT_TRUE(wire_.wait_for_data_suffix(kMarker)) << wire_.dump().size();
    coprocessor(heartbeat.substr(100));
    const std::string data_frame = frame_of(IntercomChannelIdCli, {'$', ' '});
    coprocessor(data_frame);
    EXPECT_EQ(read_bytes(fd, 2 * INTERCOM_FRAME_SIZE), as_data(data_frame));

    // What the joined client sends reaches the coprocessor a whole frame at a time, even
    // when it trickles in.
    wire_.clear();
    const std::string frame = frame_of(IntercomChannelIdCli, {'l', 's', '\r'});
    const std::vector<uint8_t> stream = as_data(frame);
    for (size_t at = 0; at < stream.size(); at += 333) {
        send_all(fd, std::vector<uint8_t>(stream.begin() + static_cast<long>(at),
                                          stream.begin() + static_cast<long>(std::min(at + 333, stream.size()))));
    }
    EXPECT_TRUE(wire_.wait_for_tail({"data:" + frame})) << wire_.dump();
    close(fd);
}

// The endpoint announced every channel: a client's own announcements do not reach the
// coprocessor a second time, and a client gets the coprocessor's frames only on the channels
// it has taken (and the meta frames); the rest are read and dropped.
TEST_F(SyncedLinkTest, AClientGetsOnlyTheChannelsItHasTaken) {
    close(sync_first_client());
    ASSERT_TRUE(wire_.wait_for_tail({"rts1"})) << wire_.dump();
    wire_.clear();
    int fd = join_and_take_cli();
    const std::string input_event = frame_of(IntercomChannelIdInput, {0, 0, 1, 0});
    const std::string shell_output = frame_of(IntercomChannelIdCli, {0x81, '$'});
    EXPECT_EQ(client_gets(fd, input_event + shell_output + ready_frame(IntercomChannelIdBle)),
              shell_output + ready_frame(IntercomChannelIdBle));
    send_all(fd, as_data(kSpawn));
    EXPECT_TRUE(wire_.wait_for_data_suffix(kSpawn)) << wire_.entries().size();
    EXPECT_TRUE(wire_.entries() == (std::vector<std::string>{"data:" + kMarker + kSpawn}));
    close(fd);
}

// A client that spawned a shell and left without a Disconnect: the endpoint sends one, and the
// old shell's last output and its Disconnect never reach the next client, whose own shell
// output does.
TEST_F(SyncedLinkTest, AShellLeftBehindIsDisconnectedForTheNextClient) {
    struct Case {
        const char* name;
        bool client_disconnects;  // the client sent its own Disconnect before leaving
    };
    for (const Case& c : {Case{"killed client", false}, Case{"client that said goodbye", true}}) {
        SCOPED_TRACE(c.name);
        endpoint_.reset();
        wire_.clear();
        close(sync_first_client());
        ASSERT_TRUE(wire_.wait_for_tail({"rts1"})) << wire_.dump();
        wire_.clear();
        int first = join_and_take_cli();
        const std::string goodbye = c.client_disconnects ? kDisconnect : "";
        send_all(first, as_data(kSpawn + goodbye));
        ASSERT_TRUE(wire_.wait_for_data_suffix(kSpawn + goodbye)) << wire_.dump();
        close(first);
        std::vector<std::string> expected = {"data:" + kMarker + kSpawn + goodbye, "rts1"};
        if (!c.client_disconnects) expected.push_back("data:" + kDisconnect);
        EXPECT_TRUE(wire_.wait_for_tail(expected)) << wire_.entries().size();

        int second = join_and_take_cli();
        send_all(second, as_data(kSpawn));
        ASSERT_TRUE(wire_.wait_for_data_suffix(kMarker + kSpawn)) << wire_.entries().size();
        // The second client's frames follow at once (one run of data with a Disconnect).
        if (c.client_disconnects) {
            expected.push_back("data:" + kMarker + kSpawn);
        } else {
            expected.back() += kMarker + kSpawn;
        }
        EXPECT_TRUE(wire_.entries() == expected) << wire_.entries().size();
        const std::string old_output = frame_of(IntercomChannelIdCli, {0x81, 'x'});
        const std::string new_output = frame_of(IntercomChannelIdCli, {0x81, 'y'});
        EXPECT_EQ(client_gets(second, old_output + kDisconnect + new_output), new_output);
        // The second client leaves too: its shell is disconnected in turn.
        wire_.clear();
        close(second);
        EXPECT_TRUE(wire_.wait_for_tail({"rts1", "data:" + kDisconnect})) << wire_.entries().size();
    }
}

TEST_F(SyncedLinkTest, RandomBytesFromJoinedClientsNeverHurtTheEndpoint) {
    close(sync_first_client());
    std::mt19937 random(4242);
    for (int round = 0; round < 50; ++round) {
        int fd = connect_to(path_);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> junk(random() % 3000);
        for (uint8_t& b : junk)
            b = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 2);
        send_all(fd, junk);
        coprocessor(std::string(static_cast<size_t>(random() % 2000), '\x55'));
        close(fd);
    }
    int fd = connect_to(path_);
    ASSERT_GE(fd, 0);
    send_all(fd, as_data(ready_frame(IntercomChannelIdCli) + kMarker));
    EXPECT_TRUE(wire_.wait_for_data_suffix(kMarker)) << wire_.entries().size();
    close(fd);
}

// A client that takes WifiControl learns the station's state at once: disconnected before any
// report, then the coprocessor's last report.
TEST_F(SyncedLinkTest, AClientTakingWifiControlGetsTheLastLinkReport) {
    close(sync_first_client());
    ASSERT_TRUE(wire_.wait_for_tail({"rts1"})) << wire_.dump();
    const auto report = [](uint8_t state, uint8_t channel) {
        std::vector<uint8_t> response(sizeof(WifiResponse), 0);
        response[0] = WifiRequestTypeBackendInfo;
        response[4] = state;
        response[16] = channel;
        return frame_of(IntercomChannelIdWifiControl, response);
    };
    const auto take_wifi = [&](int fd) {
        send_all(fd, as_data(ready_frame(IntercomChannelIdWifiControl)));
        std::string frame;
        const std::vector<uint8_t> bytes = read_bytes(fd, 2 * INTERCOM_FRAME_SIZE);
        for (size_t i = 1; i < bytes.size(); i += 2) frame += static_cast<char>(bytes[i]);
        return frame;
    };
    int first = join_and_take_cli();
    EXPECT_TRUE(take_wifi(first) == report(WifiBackendStateDisconnected, 0));
    const std::string connected = report(WifiBackendStateConnected, 6);
    EXPECT_TRUE(client_gets(first, connected) == connected);
    close(first);
    int second = join_and_take_cli();
    EXPECT_TRUE(take_wifi(second) == connected);
    close(second);
}

// Two clients at once: each owns the channels it claims; a claim on the other's channel is
// refused with a notice naming the owner and its frames there go nowhere; heartbeats from
// clients never reach the coprocessor; a client that leaves frees its channels.
TEST_F(SyncedLinkTest, ClientsShareTheLinkEachOwningItsChannels) {
    close(sync_first_client());
    ASSERT_TRUE(wire_.wait_for_tail({"rts1"})) << wire_.dump();
    int first = join_and_take_cli();
    // The second is not told of Cli, which is the first's, and its claim is refused.
    int second = connect_to(path_);
    ASSERT_GE(second, 0);
    std::vector<uint8_t> greeting = {1, 1};
    link_socket_append_synced(greeting, kRevision);
    const std::vector<uint8_t> lights_ready = as_data(ready_frame(IntercomChannelIdStatusLights));
    greeting.insert(greeting.end(), lights_ready.begin(), lights_ready.end());
    EXPECT_EQ(read_bytes(second, greeting.size()), greeting);
    send_all(second, as_data(ready_frame(IntercomChannelIdCli)));
    std::vector<uint8_t> notice;
    link_socket_append_notice(notice, "channel Cli is in use by pid " + std::to_string(getpid()) + " (");
    notice.resize(notice.size() - 2);  // its end: the command line
    EXPECT_EQ(read_bytes(second, notice.size()), notice);
    std::vector<uint8_t> rest;
    while (rest.size() < 2 || rest[rest.size() - 2] != kLinkSocketKindNotice || rest.back() != 0) {
        const std::vector<uint8_t> two = read_bytes(second, 2);
        ASSERT_EQ(two.size(), 2u);
        rest.insert(rest.end(), two.begin(), two.end());
    }
    wire_.clear();
    const std::string lights = frame_of(IntercomChannelIdStatusLights, {1, 2});
    send_all(second, as_data(kHeartbeat + kSpawn + ready_frame(IntercomChannelIdStatusLights) + lights));
    ASSERT_TRUE(wire_.wait_for_data_suffix(lights)) << wire_.entries().size();
    EXPECT_TRUE(wire_.entries() == std::vector<std::string>{"data:" + lights});
    // Each gets its own channel's frames; both get the meta frames.
    const std::string shell_output = frame_of(IntercomChannelIdCli, {0x81, '$'});
    const std::string lights_answer = frame_of(IntercomChannelIdStatusLights, {0});
    coprocessor(shell_output + lights_answer + kHeartbeat);
    std::vector<uint8_t> to_first = as_data(shell_output + kHeartbeat);
    std::vector<uint8_t> to_second = as_data(lights_answer + kHeartbeat);
    EXPECT_EQ(read_bytes(first, to_first.size()), to_first);
    EXPECT_EQ(read_bytes(second, to_second.size()), to_second);
    close(first);
    send_all(second, as_data(ready_frame(IntercomChannelIdCli) + kMarker));
    EXPECT_TRUE(wire_.wait_for_data_suffix(kMarker)) << wire_.entries().size();
    close(second);
}

}  // namespace

namespace {

// The frames a monitor is sent, with their flags, as "<flags>:<frame bytes>".
class MonitorReader : public LinkSocketSink {
   public:
    std::vector<std::string> records;
    void on_data(const uint8_t* data, size_t size) override {
        if (records.empty() || records.back().size() >= 2 + INTERCOM_FRAME_SIZE) return;  // not a copy
        records.back().append(reinterpret_cast<const char*>(data), size);
    }
    void on_rts(bool) override {}
    void on_monitor(uint8_t flags) override { records.push_back(std::to_string(flags) + ":"); }

    // Reads until `count` whole copies have come.
    bool read(int fd, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t whole = 0;
            for (const std::string& record : records) whole += record.size() == 2 + INTERCOM_FRAME_SIZE;
            if (whole >= count) return true;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0 || !parser_.feed(buffer, static_cast<size_t>(n), *this)) return false;
        }
        return false;
    }

   private:
    LinkSocketParser parser_{true};
};

}  // namespace

// A client whose frame fails its check, or breaks the frame rules, is told so and the frame
// never reaches the coprocessor, which would end the link for every client; a monitor gets a
// copy of every frame both ways, the dropped one marked.
TEST_F(SyncedLinkTest, ABadFrameFromAClientIsDroppedAndAMonitorSeesEveryFrame) {
    close(sync_first_client());
    ASSERT_TRUE(wire_.wait_for_tail({"rts1"})) << wire_.dump();
    int monitor = connect_to(path_);
    ASSERT_GE(monitor, 0);
    std::vector<uint8_t> request;
    link_socket_append_monitor_request(request);
    send_all(monitor, request);
    int fd = join_and_take_cli();
    wire_.clear();
    std::string broken = kSpawn;
    broken[3] ^= 1;  // its one payload byte: the check no longer holds
    const std::string unknown_channel = frame_of(12, {1});
    send_all(fd, as_data(broken + unknown_channel + kSpawn));
    ASSERT_TRUE(wire_.wait_for_data_suffix(kSpawn)) << wire_.dump();
    EXPECT_TRUE(wire_.entries() == std::vector<std::string>{"data:" + kSpawn}) << wire_.entries().size();
    for (const char* told : {"failed its check", "breaks the frame rules"}) {
        std::string notice;
        for (;;) {
            const std::vector<uint8_t> two = read_bytes(fd, 2);
            ASSERT_EQ(two.size(), 2u);
            ASSERT_EQ(two[0], kLinkSocketKindNotice);
            if (two[1] == 0) break;
            notice += static_cast<char>(two[1]);
        }
        EXPECT_NE(notice.find(told), std::string::npos) << notice;
    }
    const std::string shell_output = frame_of(IntercomChannelIdCli, {0x81, '$'});
    coprocessor(shell_output);
    MonitorReader reader;
    ASSERT_TRUE(reader.read(monitor, 5));
    const std::string from_host = std::to_string(kLinkSocketMonitorFromHost) + ":";
    const std::string bad = std::to_string(kLinkSocketMonitorFromHost | kLinkSocketMonitorBad) + ":";
    EXPECT_TRUE(reader.records == (std::vector<std::string>{from_host + kMarker, bad + broken, bad + unknown_channel,
                                                            from_host + kSpawn, "0:" + shell_output}))
        << reader.records.size();
    // The monitor's own frames go nowhere, and it took no channel.
    send_all(monitor, as_data(kDisconnect));
    send_all(fd, as_data(kDisconnect));
    EXPECT_TRUE(wire_.wait_for_tail({"data:" + kSpawn + kDisconnect})) << wire_.dump();
    close(fd);
    close(monitor);
}

// Before sync, when the client on the line leaves, the longest waiting one takes its place
// with its own RTS, and its bytes reach the line.
TEST_F(SimLinkSocketTest, AWaitingClientTakesTheLineWhenTheClientOnItLeaves) {
    start();
    int first = client();
    send_all(first, {1, 1});
    ASSERT_TRUE(wire_.wait_for_tail({"rts1"}));
    int second = client();
    int third = client();
    send_all(second, {1, 0, 0, 'z', 1, 1});
    send_all(third, {1, 0});
    send_all(first, {0, 'k'});
    ASSERT_TRUE(wire_.wait_for_tail({"rts1", "data:k"})) << wire_.dump();
    close(first);
    EXPECT_TRUE(wire_.wait_for_tail({"data:k", "rts1"})) << wire_.dump();
    // The waiting client's byte goes first, so that the endpoint has read (and dropped) it by
    // the time the line client's byte is on the wire.
    send_all(third, {0, 'x'});
    send_all(second, {0, 'q'});
    EXPECT_TRUE(wire_.wait_for_tail({"data:k", "rts1", "data:q"})) << wire_.dump();
    close(second);
    EXPECT_TRUE(wire_.wait_for_tail({"data:q", "rts0"})) << wire_.dump();
    close(third);
}
