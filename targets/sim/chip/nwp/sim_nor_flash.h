// NOR flash model of the simulated NWP: erased bytes read 0xFF, programming only clears
// bits (new = old & data), erasing works on whole sectors. The image is kept in memory and
// written through to a file, so a restart on the same file is a power cycle.
//
// Power cuts: every program or erase of every flash counts as one operation (a count shared
// by all flashes, since one supply feeds them). When the count reaches the cut point, the
// operation is done halfway (the first half of the bytes programmed, or the first half of
// the sector erased), the flash loses power and every later operation fails until
// sim_flash_power_restore().
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum class SimFlashResult { Ok, OutOfRange, Unaligned, PowerLost };

class SimNorFlash {
   public:
    SimNorFlash(std::string name, uint32_t size, uint32_t sector_size);
    SimNorFlash(const SimNorFlash&) = delete;
    SimNorFlash& operator=(const SimNorFlash&) = delete;

    // Backs the image with an open file at file_offset (the file holds exactly size bytes
    // there); the image is read from it now.
    bool attach(int fd, uint64_t file_offset, std::string* error);
    // Reloads the image from the file (after a power cut: what really reached the flash).
    bool reload(std::string* error);

    const std::string& name() const { return name_; }
    uint32_t size() const { return size_; }
    uint32_t sector_size() const { return sector_size_; }
    const uint8_t* data() const { return image_.data(); }

    SimFlashResult read(uint32_t address, void* out, size_t length) const;
    // True when every byte of the range reads 0xFF (false outside the flash).
    bool is_erased(uint32_t address, size_t length) const;
    SimFlashResult program(uint32_t address, const void* data, size_t length);
    // address and length must cover whole sectors.
    SimFlashResult erase(uint32_t address, size_t length);
    // Bytes programmed and erased over the flash's life in this process (benchmarks).
    uint64_t bytes_programmed() const { return bytes_programmed_; }
    uint64_t sectors_erased() const { return sectors_erased_; }

   private:
    bool in_range(uint32_t address, size_t length) const;
    void write_through(uint32_t address, size_t length);

    std::string name_;
    uint32_t size_;
    uint32_t sector_size_;
    std::vector<uint8_t> image_;
    int fd_ = -1;
    uint64_t file_offset_ = 0;
    uint64_t bytes_programmed_ = 0;
    uint64_t sectors_erased_ = 0;
};

// Cut power at the n-th program or erase from now on (1 = the next one); 0: never.
void sim_flash_power_cut_at(uint64_t n);
// Program and erase operations since the last sim_flash_power_cut_at / restore.
uint64_t sim_flash_operations(void);
bool sim_flash_powered(void);
// Power returns (the cut point is cleared).
void sim_flash_power_restore(void);
// Called once when power is cut (varo-sim ends the run there).
void sim_flash_set_power_cut_handler(void (*handler)(uint64_t operation));
