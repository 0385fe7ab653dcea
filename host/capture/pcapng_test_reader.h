// A strict reader of the pcapng files this writer makes, for tests: every block must be whole
// and well formed, or the read fails with the offset and the reason.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct PcapngReadInterface {
    uint16_t link_type = 0;
    std::string name;
    std::string description;
    uint8_t ts_resolution = 6;  // the format's default: microseconds
};

struct PcapngReadPacket {
    uint32_t interface = 0;
    uint64_t time_ns = 0;  // raw units of its interface's resolution
    uint32_t original_size = 0;
    std::vector<uint8_t> data;
    uint32_t flags = 0;
    std::string comment;
};

struct PcapngFile {
    std::string application;
    std::vector<PcapngReadInterface> interfaces;
    std::vector<PcapngReadPacket> packets;
    std::string error;
};

bool pcapng_read_file(const std::string& path, PcapngFile* file);
bool pcapng_read_bytes(const std::vector<uint8_t>& bytes, PcapngFile* file);
