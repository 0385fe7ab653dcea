// Request and answer on one channel for varo-link's one-shot commands.
#include "channel_exchange.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "link_wait.h"

namespace {

// Each round waits at most this long, so done(), the stop signal and the time limit are rechecked
// every few milliseconds.
constexpr int kRoundMs = 10;

}  // namespace

ChannelExchange::ChannelExchange(LinkCommandContext& context, uint8_t channel)
    : context_(context), channel_(channel), session_(context.port, context.revision) {
    // The coprocessor answers only once this side has announced the channel.
    session_.link().open_channel(channel_, [this](const uint8_t* data, size_t size) {
        // Each message is copied in arrival order; take() hands them out oldest first.
        received_.emplace_back(data, data + size);
    });
}

// stop_ lets a signal end bring-up the same way it ends wait().
int ChannelExchange::bring_up() { return link_bring_up(context_, session_, channel_, &stop_); }

void ChannelExchange::send(const std::vector<uint8_t>& message) {
    session_.link().send(channel_, message.data(), message.size());
}

int ChannelExchange::wait(const std::function<bool()>& done, uint64_t limit_ms,
                          const std::string& what) {
    const uint64_t begin = link_monotonic_ms();
    pollfd stop_fd{stop_.fd(), POLLIN, 0};
    for (;;) {
        // An answer already received ends the wait before any round runs.
        if (done()) return kLinkExitOk;
        for (const LinkEvent& event : link_round(session_, context_.port, &stop_fd, 1, kRoundMs)) {
            // A lost link or a failed sync ends the wait at once; other events are left to the
            // session.
            if (event.kind == LinkEventKind::Lost || event.kind == LinkEventKind::SyncFailed) {
                fprintf(context_.err, "varo-link: %s while waiting for %s\n",
                        link_event_describe(event).c_str(), what.c_str());
                return kLinkExitFailed;
            }
        }
        if (stop_.caught()) return kLinkExitSignalBase + stop_.caught();
        // Checked again before the limit, so an answer that arrives in the last round still
        // counts. With limit_ms 0 exactly one round runs.
        if (done()) return kLinkExitOk;
        if (link_monotonic_ms() - begin >= limit_ms) {
            fprintf(context_.err, "varo-link: no %s within %llu ms\n", what.c_str(),
                    static_cast<unsigned long long>(limit_ms));
            return kLinkExitFailed;
        }
    }
}

bool ChannelExchange::take(std::vector<uint8_t>* message) {
    if (received_.empty()) return false;
    *message = std::move(received_.front());
    received_.pop_front();
    return true;
}

bool exchange_write_file(const std::string& path, const std::vector<uint8_t>& bytes, FILE* out,
                         std::string* why, bool owner_only) {
    if (path == "-") {
        // Standard output is flushed here so write errors show up before returning.
        if (fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || fflush(out) != 0) {
            *why = "cannot write the standard output";
            return false;
        }
        return true;
    }
    // Without owner_only the mode is 0666, narrowed by the process umask.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
    // An existing file keeps its mode through O_TRUNC: narrowed before anything is written.
    if (fd < 0 || (owner_only && fchmod(fd, 0600) != 0)) {
        *why = "cannot create " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Close is checked because a write error may only be reported when the file is closed.
    const bool closed = close(fd) == 0;
    if (done != bytes.size() || !closed) {
        *why = "cannot write " + path;
        return false;
    }
    return true;
}

std::string exchange_log_hint(const LinkOptions& options) {
    // A socket path means the link goes to varo-sim, not to a coprocessor.
    if (!options.socket_path.empty()) {
        return "varo-sim's log says why (the file given to varo-sim with --log, else its standard output)";
    }
    return "the coprocessor's log says why (its log UART)";
}

bool exchange_read_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    // Reads in binary, so the bytes come back unchanged; an empty file gives an empty vector.
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Only bad() counts as failure, because reaching end of file sets eof and fail.
    if (in.bad()) {
        *why = "cannot read " + path;
        return false;
    }
    return true;
}

std::string exchange_hex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    // High nibble first, in lowercase: {0x00, 0xFF} gives "00ff", and size 0 gives "".
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}
