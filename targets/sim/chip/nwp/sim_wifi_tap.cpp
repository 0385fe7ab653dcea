// TAP bridge of the simulated access point. The reader thread hands every frame to the
// simulation with sim_post_external, so it enters the AP on the simulated timeline.
#include "sim_wifi_tap.h"

#include <errno.h>
#include <fcntl.h>
#include <chip/sim_chip.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// Owns a copy of the bytes, because read_loop reuses its buffer for the next read.
struct TapFrame {
    std::vector<uint8_t> data;
};

// Runs inside the simulation once sim_post_external's queue is drained, then frees the frame that
// read_loop allocated.
void deliver(void* context) {
    TapFrame* frame = static_cast<TapFrame*>(context);
    sim_wifi_distribution_send(frame->data.data(), frame->data.size());
    delete frame;
}

}  // namespace

SimWifiTap::SimWifiTap(std::string name) : name_(std::move(name)) {}

// The byte in the stop pipe wakes the poll in read_loop, which returns. The thread is joined
// before any descriptor is closed, so it never polls a closed one.
SimWifiTap::~SimWifiTap() {
    if (thread_ != nullptr) {
        const char stop = 1;
        (void)!write(stop_pipe_[1], &stop, 1);
        std::thread* thread = static_cast<std::thread*>(thread_);
        thread->join();
        delete thread;
    }
    if (fd_ >= 0) close(fd_);
    for (int fd : stop_pipe_) {
        if (fd >= 0) close(fd);
    }
}

bool SimWifiTap::start(std::string* error) {
    // If a later step fails, fd_ stays open and the destructor closes it.
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        *error = std::string("/dev/net/tun: ") + strerror(errno);
        return false;
    }
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    // IFF_NO_PI drops the packet-information header, so each read and write is a bare Ethernet
    // frame.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    // Copies at most IFNAMSIZ - 1 bytes, so the last byte stays zero from the memset.
    strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &request) < 0) {
        *error = name_ + ": " + strerror(errno);
        return false;
    }
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    thread_ = new std::thread([this] { read_loop(); });
    return true;
}

void SimWifiTap::on_frame(const uint8_t* data, size_t size) { (void)!write(fd_, data, size); }

void SimWifiTap::read_loop() {
    uint8_t buffer[2048];
    for (;;) {
        // No timeout: the loop wakes only for a frame, a device error or the stop byte.
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop byte is checked before data, so a stop ends the loop even while frames are
        // waiting.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) {
            // The device reported an error or hangup with nothing to read, so reading stops for
            // good.
            if (fds[0].revents != 0) return;
            continue;
        }
        const ssize_t got = read(fd_, buffer, sizeof(buffer));
        // The 14-byte lower bound is the Ethernet header: destination, source and type.
        if (got <= 0) continue;
        // Larger than an Ethernet frame without FCS: not one the air could carry.
        if (got < 14 || got > 1514) continue;
        sim_post_external(deliver, new TapFrame{std::vector<uint8_t>(buffer, buffer + got)});
    }
}
