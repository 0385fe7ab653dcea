// The H4 pseudo-terminal of the virtual HCI controller.
#include "sim_hci_pty.h"

#include <chip/sim_chip.h>
#include <errno.h>
#include <fcntl.h>
#include <hci/sim_hci_controller.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Bytes for the host beyond this wait for nobody: they are dropped.
constexpr size_t kMaxPending = 1u << 20;

struct Posted {
    SimHciController* controller;
    std::vector<uint8_t> bytes;  // empty: the host closed its end
};

void run_posted(void* context) {
    std::unique_ptr<Posted> p(static_cast<Posted*>(context));
    if (p->bytes.empty())
        p->controller->host_gone();
    else
        p->controller->receive(p->bytes.data(), p->bytes.size());
}

// The link is removed when a signal ends the simulator too.
char signal_link[512];
char signal_target[512];

void remove_link_and_die(int signal_number) {
    char target[512];
    const ssize_t n = readlink(signal_link, target, sizeof(target));
    if (n >= 0 && static_cast<size_t>(n) == strlen(signal_target) &&
        memcmp(target, signal_target, static_cast<size_t>(n)) == 0)
        unlink(signal_link);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Waits up to ms for the stop pipe; true when it was written.
bool stop_requested(int stop_fd, int ms) {
    struct pollfd fd = {stop_fd, POLLIN, 0};
    return poll(&fd, 1, ms) > 0;
}

}  // namespace

SimHciPty::SimHciPty(std::string link_path) : link_path_(std::move(link_path)) {}

SimHciPty::~SimHciPty() {
    stop();
}

bool SimHciPty::open_link(std::string* error) {
    struct stat info;
    if (lstat(link_path_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        *error = link_path_ + " exists and is not a symbolic link";
        return false;
    }
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = std::string("pseudo-terminal: ") + strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof(name)) != 0) {
        *error = std::string("pseudo-terminal: ") + strerror(errno);
        return false;
    }
    pty_path_ = name;
    struct termios t;
    if (tcgetattr(master_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    // A link left by an earlier run is replaced.
    if (lstat(link_path_.c_str(), &info) == 0) unlink(link_path_.c_str());
    if (symlink(pty_path_.c_str(), link_path_.c_str()) != 0) {
        *error = link_path_ + ": " + strerror(errno);
        return false;
    }
    linked_ = true;
    if (link_path_.size() < sizeof(signal_link) && pty_path_.size() < sizeof(signal_target)) {
        memcpy(signal_link, link_path_.c_str(), link_path_.size() + 1);
        memcpy(signal_target, pty_path_.c_str(), pty_path_.size() + 1);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action;
            memset(&action, 0, sizeof(action));
            action.sa_handler = remove_link_and_die;
            sigaction(s, &action, nullptr);
        }
    }
    return true;
}

void SimHciPty::start(uint64_t seed) {
    // A static random address would do as well; a public one from the seed keeps runs alike.
    uint8_t address[6];
    for (int i = 0; i < 6; ++i)
        address[i] = static_cast<uint8_t>((seed * 0x9E3779B97F4A7C15ull) >> (8 * i));
    address[5] = 0xC0;  // least significant first: this is the most significant octet
    SimHciController::Hooks hooks;
    hooks.to_host = [this](const uint8_t* data, size_t length) { to_host(data, length); };
    hooks.log = [](const std::string& line) {
        fprintf(stderr, "varo-sim: --ble-hci: %s\n", line.c_str());
    };
    controller_ = std::make_unique<SimHciController>(address, std::move(hooks));
    reader_ = std::thread([this] { read_loop(); });
    writer_ = std::thread([this] { write_loop(); });
}

void SimHciPty::stop() {
    if (reader_.joinable() || writer_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        const char stop = 1;
        (void)!write(stop_pipe_[1], &stop, 1);
        if (reader_.joinable()) reader_.join();
        if (writer_.joinable()) writer_.join();
    }
    if (linked_) {
        char target[256];
        const ssize_t n = readlink(link_path_.c_str(), target, sizeof(target) - 1);
        if (n >= 0 && pty_path_ == std::string(target, static_cast<size_t>(n)))
            unlink(link_path_.c_str());
        linked_ = false;
    }
    for (int* fd : {&master_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    // The controller may still be reached by posted work only while the simulation runs;
    // it is stopped by now.
    controller_.reset();
}

void SimHciPty::to_host(const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (out_.size() + length > kMaxPending) return;
        out_.insert(out_.end(), data, data + length);
    }
    wake_.notify_all();
}

void SimHciPty::read_loop() {
    uint8_t buffer[1024];
    bool host_open = false;
    for (;;) {
        struct pollfd fds[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t got = read(master_, buffer, sizeof(buffer));
            if (got > 0) {
                host_open = true;
                sim_post_external(
                    run_posted,
                    new Posted{controller_.get(), std::vector<uint8_t>(buffer, buffer + got)});
                continue;
            }
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            // No host has the terminal open: what waits for one is stale.
            if (host_open) {
                host_open = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    out_.clear();
                }
                tcflush(master_, TCIOFLUSH);
                sim_post_external(run_posted, new Posted{controller_.get(), {}});
            }
            if (stop_requested(stop_pipe_[0], 50)) return;
        }
    }
}

void SimHciPty::write_loop() {
    std::vector<uint8_t> chunk;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !out_.empty(); });
            if (stopping_) return;
            chunk.swap(out_);
        }
        size_t done = 0;
        while (done < chunk.size()) {
            const ssize_t n = write(master_, chunk.data() + done, chunk.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            // Nobody at the far end: the bytes were for a host that left.
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            // Full: wait a little.
            if (stop_requested(stop_pipe_[0], 10)) return;
        }
        chunk.clear();
    }
}
