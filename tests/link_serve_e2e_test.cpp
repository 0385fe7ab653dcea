// varo-link serve in front of a simulator's plain byte stream, as it stands in front of a
// board or QEMU: host tools side by side on its socket, a killed one releasing its channels,
// a claim on an owned channel refused, a client's bad frame kept from the coprocessor, and a
// capture through it read back by tshark.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <services/intercom/intercom_frame.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "varo_link/link_socket_protocol.h"

namespace {

int unix_socket(const std::string& path, bool listening) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const int done = listening ? bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))
                               : connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (done != 0 || (listening && listen(fd, 1) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The simulator's USART0 as a plain byte stream on a Unix socket, as QEMU offers its UART:
// once serve connects, the bridge joins the simulator's socket with its RTS asserted and
// passes data bytes both ways (line levels go nowhere, as on a raw stream).
class RawBridge {
   public:
    RawBridge(std::string sim_path, const std::string& raw_path)
        : sim_path_(std::move(sim_path)), listen_fd_(unix_socket(raw_path, true)) {
        thread_ = std::thread([this] { run(); });
    }
    ~RawBridge() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    bool listening() const { return listen_fd_ >= 0; }

   private:
    void run() {
        int raw = -1;
        while (!stop_ && raw < 0) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) raw = accept(listen_fd_, nullptr, nullptr);
        }
        if (raw < 0) return;
        int sim = unix_socket(sim_path_, false);
        if (sim < 0 || !send_all(sim, {kLinkSocketKindRts, 1})) {
            close(raw);
            return;
        }
        LinkSocketParser parser(true);
        struct Sink : LinkSocketSink {
            std::vector<uint8_t> bytes;
            void on_data(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
            void on_rts(bool) override {}
        } sink;
        while (!stop_) {
            pollfd fds[2] = {{raw, POLLIN, 0}, {sim, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) continue;
            uint8_t buffer[65536];
            if (fds[0].revents) {
                ssize_t n = recv(raw, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                std::vector<uint8_t> messages;
                link_socket_append_data(messages, buffer, static_cast<size_t>(n));
                if (!send_all(sim, messages)) break;
            }
            if (fds[1].revents) {
                ssize_t n = recv(sim, buffer, sizeof(buffer), 0);
                if (n <= 0 || !parser.feed(buffer, static_cast<size_t>(n), sink)) break;
                if (!send_all(raw, sink.bytes)) break;
                sink.bytes.clear();
            }
        }
        close(raw);
        close(sim);
    }

    const std::string sim_path_;
    const int listen_fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class LinkServeTest : public testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/varo-serve-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        link_ = "unix:" + dir_ + "/serve.sock";
        sim_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{VARO_SIM_PATH, "--time", "realtime", "--link", "unix:" + dir_ + "/sim.sock"},
            dir_ + "/sim.log");
        for (int i = 0; i < 200 && !std::filesystem::exists(dir_ + "/sim.sock"); ++i) usleep(10000);
        bridge_ = std::make_unique<RawBridge>(dir_ + "/sim.sock", dir_ + "/raw.sock");
        ASSERT_TRUE(bridge_->listening());
        serve_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{VARO_LINK_PATH, "--link", "raw-unix:" + dir_ + "/raw.sock", "serve", "--listen",
                                     link_},
            dir_ + "/serve.out");
        ASSERT_TRUE(serve_->wait_for("synced: revision")) << serve_->out() << "\nsimulator:\n" << sim_->out();
    }
    void TearDown() override {
        serve_.reset();
        bridge_.reset();
        sim_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::unique_ptr<ChildProcess> link(const std::vector<std::string>& args, const std::string& name) {
        std::vector<std::string> argv = {VARO_LINK_PATH, "--link", link_};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, dir_ + "/" + name + ".out");
    }
    std::string context() const { return "\nserve:\n" + serve_->out() + "\nsimulator:\n" + sim_->out(); }

    std::string dir_;
    std::string link_;
    std::unique_ptr<ChildProcess> sim_;
    std::unique_ptr<RawBridge> bridge_;
    std::unique_ptr<ChildProcess> serve_;
};

// A shell session stays open while other tools come and go on their own channels; a second
// claim on an owned channel is refused naming its owner; a client killed with SIGKILL frees
// its channels (and its shell) for the next one.
TEST_F(LinkServeTest, ClientsSideBySideEachOnItsChannels) {
    // The device key, for tls sign below.
    std::unique_ptr<ChildProcess> key = link({"run", "crypto gen_csr 0 11 0 CN=varo-device"}, "key");
    ASSERT_EQ(key->wait_exit(), 0) << key->out() << context();
    {
        std::ofstream message(dir_ + "/message.txt");
        message << "a TLS handshake's transcript";
    }
    std::unique_ptr<ChildProcess> shell = link({"run", "log"}, "shell");
    ASSERT_TRUE(sim_->wait_for("ProtocolSpawn")) << shell->out() << context();
    std::unique_ptr<ChildProcess> input = link({"input", "--follow"}, "input");
    ASSERT_TRUE(serve_->wait_for("input --follow)")) << context();

    struct Case {
        std::vector<std::string> args;
        const char* answer;
    };
    const Case cases[] = {
        {{"wifi", "scan"}, "VaroLab"},
        {{"lights", "preset", "static", "00FF00"}, ""},
        {{"info"}, "sl_firmware_commit"},
        {{"status"}, "heartbeats: 1"},
        {{"tls", "sign", dir_ + "/message.txt"}, "30"},  // a DER signature in hexadecimal
    };
    std::vector<std::unique_ptr<ChildProcess>> running;
    for (const Case& c : cases) running.push_back(link(c.args, c.args[0]));
    for (size_t i = 0; i < running.size(); ++i) {
        SCOPED_TRACE(cases[i].args[0]);
        EXPECT_EQ(running[i]->wait_exit(), 0) << running[i]->out() << context();
        EXPECT_NE(running[i]->out().find(cases[i].answer), std::string::npos) << running[i]->out();
    }

    // Input is taken: a second claim is refused, naming the owner.
    std::unique_ptr<ChildProcess> second_input = link({"input", "--follow"}, "second_input");
    EXPECT_EQ(second_input->wait_exit(), 1) << second_input->out();
    EXPECT_NE(second_input->out().find("channel Input is in use by pid"), std::string::npos) << second_input->out();
    EXPECT_NE(second_input->out().find("input --follow)"), std::string::npos) << second_input->out();

    // Killed, the shell's client frees Cli; the next gets a fresh shell of its own.
    shell->kill_now(SIGKILL);
    input->kill_now(SIGKILL);
    std::unique_ptr<ChildProcess> after = link({"run", "echo after"}, "after");
    EXPECT_EQ(after->wait_exit(), 0) << after->out() << context();
    EXPECT_NE(after->out().find("after\n"), std::string::npos) << after->out();
    EXPECT_NE(serve_->out().find("the client left its shell running; disconnecting it"), std::string::npos)
        << context();
    std::unique_ptr<ChildProcess> input_again = link({"input", "--follow"}, "input_again");
    std::unique_ptr<ChildProcess> check = link({"status"}, "check");
    EXPECT_EQ(check->wait_exit(), 0) << check->out();
    EXPECT_EQ(input_again->out().find("in use"), std::string::npos) << input_again->out();
}

// A frame whose check fails, from one faulty client, is dropped with a notice to it: the
// coprocessor never sees it (it would end the link for everyone) and the others go on. A
// capture through serve holds the session's frames both ways and the bad one, marked.
TEST_F(LinkServeTest, ABadFrameFromAClientIsKeptFromTheCoprocessorAndCapturedMarked) {
    const bool tshark = system("command -v tshark >/dev/null 2>&1") == 0;
    const std::string pcap = dir_ + "/link.pcapng";
    std::unique_ptr<ChildProcess> capture = link({"capture", "-w", pcap}, "capture");
    ASSERT_TRUE(capture->wait_for("capturing", 1)) << capture->out();
    ASSERT_TRUE(serve_->wait_for("a client is a monitor")) << context();

    int faulty = unix_socket(dir_ + "/serve.sock", false);
    ASSERT_GE(faulty, 0);
    IntercomFrame frame{};
    const uint8_t spawn = 0x00;
    intercom_build_frame(&frame, IntercomChannelIdCli, &spawn, 1);
    frame.data[0] ^= 0x40;  // the check no longer holds
    std::vector<uint8_t> messages;
    link_socket_append_data(messages, reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
    ASSERT_TRUE(send_all(faulty, messages));
    ASSERT_TRUE(serve_->wait_for("failed its check")) << context();
    // The notice reached the faulty client.
    std::string notice;
    LinkSocketParser parser(true);
    struct Sink : LinkSocketSink {
        std::string* notice;
        void on_data(const uint8_t*, size_t) override {}
        void on_rts(bool) override {}
        void on_notice(const std::string& text) override { *notice = text; }
    } sink;
    sink.notice = &notice;
    for (int i = 0; i < 100 && notice.empty(); ++i) {
        pollfd p{faulty, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buffer[8192];
        ssize_t n = recv(faulty, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        parser.feed(buffer, static_cast<size_t>(n), sink);
    }
    EXPECT_NE(notice.find("did not reach the coprocessor"), std::string::npos) << notice;
    close(faulty);

    std::unique_ptr<ChildProcess> run = link({"run", "echo still here"}, "run");
    EXPECT_EQ(run->wait_exit(), 0) << run->out() << context();
    EXPECT_NE(run->out().find("still here\n"), std::string::npos) << run->out();
    EXPECT_EQ(sim_->out().find("Corrupt frame received"), std::string::npos) << sim_->out();
    capture->signal(SIGTERM);
    EXPECT_EQ(capture->wait_exit(), 0) << capture->out();
    if (!tshark) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it): the capture is not read back";

    const std::string fields = dir_ + "/fields.txt";
    const std::string command = "tshark -X lua_script:" VARO_DISSECTOR_PATH " -r " + pcap +
                                " -T fields -E separator=/s -e varo.channel -e varo.from_host -e varo.check.good > " +
                                fields + " 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << read_file(fields);
    // Rows "channel from_host check_good" (1 true, 0 false): the bad frame marked, and the shell both ways.
    const std::string rows = read_file(fields);
    struct Expected {
        const char* row;
        const char* what;
    };
    for (const Expected& e : {Expected{"4 1 0", "the bad frame from the host, its check failing"},
                              Expected{"4 1 1", "the shell's frames from the host"},
                              Expected{"4 0 1", "the shell's output"}}) {
        EXPECT_NE(("\n" + rows).find(std::string("\n") + e.row + "\n"), std::string::npos) << e.what << "\n" << rows;
    }
}

}  // namespace
