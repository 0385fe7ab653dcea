// NOR flash model with write-through file backing and power cuts.
#include "sim_nor_flash.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

// Program and erase operations counted across every SimNorFlash instance. sim_flash_power_cut_at
// and sim_flash_power_restore reset it to 0.
uint64_t operations = 0;
// A value of 0 means no cut is planned. count_operation tests for equality, so exactly one
// operation is cut. After that, powered is false, so program and erase return before they count
// again.
uint64_t cut_at = 0;
bool powered = true;
// Called from cut_power with the operation count at the cut. It is not called when no handler is
// set.
void (*cut_handler)(uint64_t) = nullptr;

// Counts one operation; true when this one is cut.
bool count_operation() {
    // Example: with cut_at 3, the first two calls return false and the third returns true.
    ++operations;
    return cut_at != 0 && operations == cut_at;
}

// powered is cleared before the handler runs, so the handler already sees the flash as off. From
// then on, read, program and erase return PowerLost until sim_flash_power_restore.
void cut_power() {
    powered = false;
    if (cut_handler) cut_handler(operations);
}

}  // namespace

// Only restarts the count. powered is left as it is, so after a cut the flash stays off until
// sim_flash_power_restore.
void sim_flash_power_cut_at(uint64_t n) {
    operations = 0;
    cut_at = n;
}

uint64_t sim_flash_operations(void) { return operations; }
bool sim_flash_powered(void) { return powered; }

void sim_flash_power_restore(void) {
    powered = true;
    cut_at = 0;
    operations = 0;
}

void sim_flash_set_power_cut_handler(void (*handler)(uint64_t)) { cut_handler = handler; }

// The image starts fully erased (all 0xFF) and stays that way until attach loads a file.
SimNorFlash::SimNorFlash(std::string name, uint32_t size, uint32_t sector_size)
    : name_(std::move(name)), size_(size), sector_size_(sector_size), image_(size, 0xFF) {}

// With a negative fd, reload returns true and the image stays erased, so the flash runs from
// memory only.
bool SimNorFlash::attach(int fd, uint64_t file_offset, std::string* error) {
    fd_ = fd;
    file_offset_ = file_offset;
    return reload(error);
}

// Reads exactly size_ bytes at file_offset_. A read error reports the errno text and a short read
// reports a short file; both write *error, which must not be null then.
bool SimNorFlash::reload(std::string* error) {
    if (fd_ < 0) return true;
    ssize_t got = pread(fd_, image_.data(), size_, static_cast<off_t>(file_offset_));
    if (got != static_cast<ssize_t>(size_)) {
        *error = got < 0 ? strerror(errno) : "file too short for the " + name_;
        return false;
    }
    return true;
}

bool SimNorFlash::in_range(uint32_t address, size_t length) const {
    // Written as length <= size_ - address so address + length cannot overflow. Example: size
    // 4096, address 4000, length 100 gives 100 > 96, so false. address == size_ with length 0
    // passes.
    return address <= size_ && length <= size_ - address;
}

// Copies only the touched range of the image to the same offset in the file, so the file mirrors
// what reached the flash.
void SimNorFlash::write_through(uint32_t address, size_t length) {
    if (fd_ < 0 || length == 0) return;
    // A failed write leaves the file behind the image; the next start reports a mismatch
    // only if it matters, so the model keeps running as the chip would.
    (void)!pwrite(fd_, image_.data() + address, length, static_cast<off_t>(file_offset_ + address));
}

SimFlashResult SimNorFlash::read(uint32_t address, void* out, size_t length) const {
    // The range is checked before power, so a bad range reports OutOfRange even while power is
    // off. Reads are never counted as operations.
    if (!in_range(address, length)) return SimFlashResult::OutOfRange;
    if (!powered) return SimFlashResult::PowerLost;
    memcpy(out, image_.data() + address, length);
    return SimFlashResult::Ok;
}

// Looks only at the image and ignores power, so it still answers after a cut.
bool SimNorFlash::is_erased(uint32_t address, size_t length) const {
    if (!in_range(address, length)) return false;
    for (size_t i = 0; i < length; ++i) {
        if (image_[address + i] != 0xFF) return false;
    }
    return true;
}

SimFlashResult SimNorFlash::program(uint32_t address, const void* data, size_t length) {
    if (!in_range(address, length)) return SimFlashResult::OutOfRange;
    if (!powered) return SimFlashResult::PowerLost;
    // The operation is counted only after range and power pass, so rejected calls never advance
    // the cut point.
    bool cut = count_operation();
    // Example: length 7 with a cut programs 3 bytes (7 / 2). Because of the AND, those bytes can
    // only lose bits.
    size_t done = cut ? length / 2 : length;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < done; ++i) image_[address + i] &= bytes[i];
    bytes_programmed_ += done;
    // The half-written bytes reach the file before power drops, so reload after the cut sees
    // exactly them.
    write_through(address, done);
    if (cut) {
        cut_power();
        return SimFlashResult::PowerLost;
    }
    return SimFlashResult::Ok;
}

SimFlashResult SimNorFlash::erase(uint32_t address, size_t length) {
    if (!in_range(address, length)) return SimFlashResult::OutOfRange;
    // Alignment is checked before power, so a misaligned request is Unaligned even while off.
    // Example: sector 4096, address 0, length 12288, cut_at 2: sector 0 is erased, sector 4096
    // gets its first 2048 bytes erased, sector 8192 is untouched.
    if (address % sector_size_ != 0 || length % sector_size_ != 0) return SimFlashResult::Unaligned;
    if (!powered) return SimFlashResult::PowerLost;
    // One operation per sector: a cut can fall between the sectors of one request.
    for (uint32_t sector = address; sector < address + length; sector += sector_size_) {
        bool cut = count_operation();
        size_t done = cut ? sector_size_ / 2 : sector_size_;
        memset(image_.data() + sector, 0xFF, done);
        ++sectors_erased_;
        write_through(sector, done);
        if (cut) {
            cut_power();
            return SimFlashResult::PowerLost;
        }
    }
    return SimFlashResult::Ok;
}
