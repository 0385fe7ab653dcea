// pcapng blocks in the file's own byte order (this host's, announced by the section header's
// magic): section header, interface descriptions, enhanced packet blocks.
#include "pcapng_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr uint32_t kBlockSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kBlockInterface = 0x00000001;
constexpr uint32_t kBlockEnhancedPacket = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbOs = 3;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
constexpr uint16_t kIfTsResol = 9;
constexpr uint16_t kEpbFlags = 2;

// Flag bits of an enhanced packet block: bits 0-1 the direction, bit 24 a CRC error.
constexpr uint32_t kEpbFlagCrcError = 1u << 24;

// An option value is at most 65535 bytes; longer texts are cut.
constexpr size_t kMaxOptionBytes = 65532;

size_t padded(size_t size) { return (size + 3) & ~static_cast<size_t>(3); }

std::string host_os() {
    struct utsname name {};
    if (uname(&name) != 0) return "Linux";
    return std::string(name.sysname) + " " + name.release;
}

}  // namespace

PcapngWriter::~PcapngWriter() { close(); }

bool PcapngWriter::open(const std::string& path, std::string_view application) {
    close();
    error_.clear();
    // 0600: a capture taken with secrets must not be readable by others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(path + ": " + strerror(errno));
    return open_fd(fd, true, path, application);
}

bool PcapngWriter::open_fd(int fd, bool owned, std::string_view name, std::string_view application) {
    if (fd_ >= 0) close();
    error_.clear();
    fd_ = fd;
    owned_ = owned;
    name_ = name;
    interfaces_ = 0;
    bytes_written_ = 0;
    packets_written_ = 0;
    begin_block(kBlockSectionHeader);
    put_u32(kByteOrderMagic);
    put_u16(1);  // version 1.0
    put_u16(0);
    put_u64(UINT64_MAX);  // section length not given: the file is written as it goes
    put_text_option(kShbOs, host_os());
    put_text_option(kShbUserAppl, application);
    return end_block();
}

bool PcapngWriter::add_interface(const PcapngInterface& interface, uint32_t* id) {
    if (fd_ < 0 || failed()) return false;
    begin_block(kBlockInterface);
    put_u16(interface.link_type);
    put_u16(0);
    put_u32(0);  // no snap length
    if (!interface.name.empty()) put_text_option(kIfName, interface.name);
    if (!interface.description.empty()) put_text_option(kIfDescription, interface.description);
    const uint8_t nanoseconds = 9;  // time stamps in units of 10^-9 s
    put_option(kIfTsResol, &nanoseconds, 1);
    if (!end_block()) return false;
    *id = interfaces_++;
    return true;
}

bool PcapngWriter::write_packet(const PcapngPacket& packet) {
    if (fd_ < 0 || failed()) return false;
    if (packet.interface >= interfaces_) return fail(name_ + ": packet names an unknown interface");
    if (packet.size > kPcapngMaxPacket) return fail(name_ + ": packet larger than 256 KiB");
    begin_block(kBlockEnhancedPacket);
    put_u32(packet.interface);
    put_u32(static_cast<uint32_t>(packet.time_ns >> 32));
    put_u32(static_cast<uint32_t>(packet.time_ns));
    put_u32(static_cast<uint32_t>(packet.size));
    put_u32(static_cast<uint32_t>(packet.size));
    put_bytes(packet.data, packet.size);
    block_.resize(padded(block_.size()), 0);
    if (!packet.comment.empty()) put_text_option(kOptComment, packet.comment);
    const uint32_t flags = static_cast<uint32_t>(packet.direction) | (packet.crc_error ? kEpbFlagCrcError : 0);
    if (flags != 0) put_option(kEpbFlags, &flags, sizeof(flags));
    if (!end_block()) return false;
    ++packets_written_;
    return true;
}

void PcapngWriter::close() {
    if (fd_ >= 0 && owned_) ::close(fd_);
    fd_ = -1;
    owned_ = false;
}

void PcapngWriter::begin_block(uint32_t type) {
    block_.clear();
    put_u32(type);
    put_u32(0);  // total length, set by end_block
}

void PcapngWriter::put_u16(uint16_t value) { put_bytes(&value, sizeof(value)); }
void PcapngWriter::put_u32(uint32_t value) { put_bytes(&value, sizeof(value)); }
void PcapngWriter::put_u64(uint64_t value) { put_bytes(&value, sizeof(value)); }

void PcapngWriter::put_bytes(const void* data, size_t size) {
    if (size == 0) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    block_.insert(block_.end(), bytes, bytes + size);
}

void PcapngWriter::put_option(uint16_t code, const void* data, size_t size) {
    put_u16(code);
    put_u16(static_cast<uint16_t>(size));
    put_bytes(data, size);
    block_.resize(padded(block_.size()), 0);
}

void PcapngWriter::put_text_option(uint16_t code, std::string_view text) {
    if (text.size() > kMaxOptionBytes) text = text.substr(0, kMaxOptionBytes);
    put_option(code, text.data(), text.size());
}

// Closes the options, sets the length at both ends and writes the block whole.
bool PcapngWriter::end_block() {
    // Every block type written here carries options: close them even when there were none.
    put_u16(kOptEnd);
    put_u16(0);
    const uint32_t total = static_cast<uint32_t>(block_.size() + sizeof(uint32_t));
    memcpy(block_.data() + 4, &total, sizeof(total));
    put_u32(total);
    size_t done = 0;
    while (done < block_.size()) {
        const ssize_t n = ::write(fd_, block_.data() + done, block_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = name_ + ": " + (n < 0 ? strerror(errno) : "nothing written");
            // A block cut short would end what readers take: leave the file at its last whole
            // block where the descriptor allows it (a regular file; not a pipe).
            if (done != 0) {
                const off_t at = lseek(fd_, 0, SEEK_CUR);
                if (at >= static_cast<off_t>(done)) (void)!ftruncate(fd_, at - static_cast<off_t>(done));
            }
            return fail(why);
        }
        done += static_cast<size_t>(n);
    }
    bytes_written_ += block_.size();
    return true;
}

bool PcapngWriter::fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
}
