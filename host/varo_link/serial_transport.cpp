// The serial port: raw 8N1 through termios2 (BOTHER takes any rate), modem lines by ioctl.
#include "serial_transport.h"

// The kernel's termios2 and the C library's termios cannot share a translation unit.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

SerialTransport::SerialTransport(std::string device, uint32_t baud)
    : device_(std::move(device)), baud_(baud) {}

SerialTransport::~SerialTransport() {
    close();
}

bool SerialTransport::open(std::string* error) {
    close();
    open_failure_final_ = false;
    fd_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        // A missing or busy device may come back (an adapter plugged in again).
        *error = "cannot open " + device_ + ": " + strerror(errno);
        return false;
    }
    ioctl(fd_, TIOCEXCL);  // best effort: keep other programs off the link
    int bits = 0;
    if (!configure(error)) {
        close();
        open_failure_final_ = true;
        return false;
    }
    if (!get_modem_lines(&bits)) {
        *error = device_ + ": cannot read the modem lines (RTS/CTS): " + strerror(errno);
        close();
        open_failure_final_ = true;
        return false;
    }
    cts_ = (bits & TIOCM_CTS) != 0;
    cts_reported_ = false;
    return true;
}

bool SerialTransport::configure(std::string* error) {
    struct termios2 tio;
    if (ioctl(fd_, TCGETS2, &tio) != 0) {
        *error = device_ + " is not a serial port: " + strerror(errno);
        return false;
    }
    // Raw bytes both ways: no echo, no line editing, no XON/XOFF, no CR/NL mapping.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    if (hardware_flow_control()) tio.c_cflag |= CRTSCTS;
    tio.c_ispeed = baud_;
    tio.c_ospeed = baud_;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd_, TCSETS2, &tio) != 0) {
        *error = device_ + ": cannot set " + std::to_string(baud_) + " baud 8N1" +
                 (hardware_flow_control() ? " with RTS/CTS: " : ": ") + strerror(errno);
        return false;
    }
    // A driver that cannot reach the rate reports what it chose; 2 % is beyond what a
    // UART tolerates.
    struct termios2 got;
    if (ioctl(fd_, TCGETS2, &got) == 0 && got.c_ospeed != 0) {
        uint64_t diff = got.c_ospeed > baud_ ? got.c_ospeed - baud_ : baud_ - got.c_ospeed;
        if (diff * 50 > baud_) {
            *error = device_ + " cannot run at " + std::to_string(baud_) + " baud (it offers " +
                     std::to_string(got.c_ospeed) + "); choose a rate with --baud";
            return false;
        }
    }
    ioctl(fd_, TCFLSH, TCIOFLUSH);
    return true;
}

void SerialTransport::close() {
    if (fd_ >= 0) {
        // A host that has gone is a silent one: the coprocessor's next frame stalls and it
        // notices, instead of talking into a closed port.
        int bits = 0;
        if (get_modem_lines(&bits)) set_modem_lines(bits & ~TIOCM_RTS);
        ::close(fd_);
    }
    fd_ = -1;
    cts_ = false;
    cts_reported_ = false;
    held_.clear();
    out_.clear();
    out_sent_ = 0;
    failure_.clear();
}

bool SerialTransport::get_modem_lines(int* bits) {
    return ioctl(fd_, TIOCMGET, bits) == 0;
}

bool SerialTransport::set_modem_lines(int bits) {
    return ioctl(fd_, TIOCMSET, &bits) == 0;
}

void SerialTransport::write(const uint8_t* data, size_t size) {
    if (fd_ < 0) return;
    held_.insert(held_.end(), data, data + size);
    release_held();
    flush();
}

void SerialTransport::set_rts(bool asserted) {
    if (fd_ < 0) return;
    int bits = 0;
    if (!get_modem_lines(&bits)) {
        failure_ = std::string("cannot read the modem lines: ") + strerror(errno);
        return;
    }
    bits = asserted ? (bits | TIOCM_RTS) : (bits & ~TIOCM_RTS);
    if (!set_modem_lines(bits)) failure_ = std::string("cannot set RTS: ") + strerror(errno);
}

short SerialTransport::poll_events() const {
    return static_cast<short>(POLLIN | (out_sent_ < out_.size() ? POLLOUT : 0));
}

bool SerialTransport::service(short revents, LinkPortInput& input, std::string* error) {
    if (fd_ < 0) {
        *error = "not open";
        return false;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buffer[65536];
        ssize_t got = read(fd_, buffer, sizeof(buffer));
        if (got > 0) {
            input.on_bytes(buffer, static_cast<size_t>(got));
        } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
            *error = "serial port error: " + std::string(strerror(errno));
            return false;
        } else if (revents & (POLLHUP | POLLERR)) {
            // With VMIN 0 an empty read is no data, so a hang-up shows only in poll().
            *error = "serial port hung up";
            return false;
        }
    }
    int bits = 0;
    if (!get_modem_lines(&bits)) {
        *error = std::string("cannot read the modem lines: ") + strerror(errno);
        return false;
    }
    bool cts = (bits & TIOCM_CTS) != 0;
    if (cts != cts_ || !cts_reported_) {
        cts_ = cts;
        cts_reported_ = true;
        input.on_cts(cts);
    }
    release_held();
    flush();
    if (!failure_.empty()) {
        *error = failure_;
        return false;
    }
    return true;
}

void SerialTransport::release_held() {
    if (!cts_ || held_.empty()) return;
    out_.insert(out_.end(), held_.begin(), held_.end());
    held_.clear();
}

void SerialTransport::flush() {
    while (out_sent_ < out_.size() && failure_.empty()) {
        ssize_t sent = ::write(fd_, out_.data() + out_sent_, out_.size() - out_sent_);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EINTR)
                failure_ = "serial port error: " + std::string(strerror(errno));
            break;
        }
        out_sent_ += static_cast<size_t>(sent);
    }
    if (out_sent_ == out_.size() || out_sent_ > 65536) {
        out_.erase(out_.begin(), out_.begin() + static_cast<long>(out_sent_));
        out_sent_ = 0;
    }
}
