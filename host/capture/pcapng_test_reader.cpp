// Reads section header, interface description and enhanced packet blocks in this host's byte
// order, which is the writer's.
#include "pcapng_test_reader.h"

#include <string.h>

#include <fstream>
#include <iterator>

namespace {

// Copies rather than casts, so unaligned offsets are fine; the value is in this host's byte order,
// and the caller must keep at + sizeof(T) inside `bytes`.
template <typename T>
T get(const std::vector<uint8_t>& bytes, size_t at) {
    T value;
    memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

// Options from `at` to `end`; calls take(code, value offset, length) for each.
template <typename Take>
bool read_options(const std::vector<uint8_t>& bytes, size_t at, size_t end, Take take) {
    // Each option is a 2-byte code and a 2-byte length, then a value padded to 4 bytes: a length
    // of 5 advances 4 + 8 = 12.
    while (at + 4 <= end) {
        const uint16_t code = get<uint16_t>(bytes, at);
        const uint16_t length = get<uint16_t>(bytes, at + 2);
        // Code 0 ends the options and must carry no value.
        if (code == 0) return length == 0;
        if (at + 4 + length > end) return false;
        take(code, at + 4, length);
        // The padded step keeps `at` on 4-byte bounds, so only options that exactly fill the area
        // end with at == end.
        at += 4 + ((length + 3u) & ~3u);
    }
    return at == end;
}

}  // namespace

// Reads the whole file into memory and parses it as bytes.
bool pcapng_read_file(const std::string& path, PcapngFile* file) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file->error = "cannot open " + path;
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return pcapng_read_bytes(bytes, file);
}

bool pcapng_read_bytes(const std::vector<uint8_t>& bytes, PcapngFile* file) {
    *file = PcapngFile{};
    size_t at = 0;
    auto fail = [&](const std::string& why) {
        file->error = why + " at offset " + std::to_string(at);
        return false;
    };
    bool first = true;
    while (at < bytes.size()) {
        // Twelve bytes is the smallest block: type, length and the trailing copy of the length.
        if (at + 12 > bytes.size()) return fail("block header cut short");
        const uint32_t type = get<uint32_t>(bytes, at);
        const uint32_t length = get<uint32_t>(bytes, at + 4);
        if (length < 12 || length % 4 != 0 || at + length > bytes.size()) return fail("bad block length");
        // The length is stored at both ends of the block; a mismatch means the block or its
        // neighbour is damaged.
        if (get<uint32_t>(bytes, at + length - 4) != length) return fail("trailing length differs");
        // `body` follows the type and length; `end` stops before the trailing length, so options
        // never read into it.
        const size_t body = at + 8, end = at + length - 4;
        if (first && type != 0x0A0D0D0A) return fail("no section header first");
        first = false;
        bool ok = true;
        if (type == 0x0A0D0D0A) {
            // The magic is read in host order, so a file written on a host of the other byte order
            // fails here. Options start 16 bytes in, after the magic, the version and the section
            // length.
            if (get<uint32_t>(bytes, body) != 0x1A2B3C4D) return fail("bad byte-order magic");
            ok = read_options(bytes, body + 16, end, [&](uint16_t code, size_t value, uint16_t size) {
                if (code == 4) file->application.assign(reinterpret_cast<const char*>(&bytes[value]), size);
            });
        } else if (type == 1) {
            PcapngReadInterface interface;
            // Options begin 8 bytes into the body, after the link type and the fields that follow
            // it.
            interface.link_type = get<uint16_t>(bytes, body);
            ok = read_options(bytes, body + 8, end, [&](uint16_t code, size_t value, uint16_t size) {
                const std::string text(reinterpret_cast<const char*>(&bytes[value]), size);
                if (code == 2) interface.name = text;
                if (code == 3) interface.description = text;
                // The timestamp resolution is taken only from a one-byte option.
                if (code == 9 && size == 1) interface.ts_resolution = bytes[value];
            });
            file->interfaces.push_back(interface);
        } else if (type == 6) {
            PcapngReadPacket packet;
            packet.interface = get<uint32_t>(bytes, body);
            // A packet may only name an interface described by an earlier block.
            if (packet.interface >= file->interfaces.size()) return fail("packet of an undescribed interface");
            // The timestamp is stored as its high 32 bits and then its low 32 bits.
            packet.time_ns = static_cast<uint64_t>(get<uint32_t>(bytes, body + 4)) << 32 | get<uint32_t>(bytes, body + 8);
            const uint32_t captured = get<uint32_t>(bytes, body + 12);
            packet.original_size = get<uint32_t>(bytes, body + 16);
            const size_t data = body + 20;
            if (data + captured > end) return fail("packet data beyond its block");
            packet.data.assign(bytes.begin() + static_cast<long>(data), bytes.begin() + static_cast<long>(data + captured));
            // Options follow the data padded to 4 bytes: 1024 captured bytes stay 1024, 10 become
            // 12.
            ok = read_options(bytes, data + ((captured + 3u) & ~3u), end, [&](uint16_t code, size_t value, uint16_t size) {
                if (code == 1) packet.comment.assign(reinterpret_cast<const char*>(&bytes[value]), size);
                // Flags are taken only from a four-byte option; any other option code is ignored.
                if (code == 2 && size == 4) packet.flags = get<uint32_t>(bytes, value);
            });
            file->packets.push_back(std::move(packet));
        }
        if (!ok) return fail("bad options");
        // Blocks of other types are stepped over by their length without being read.
        at += length;
    }
    // A file without even a section header is rejected.
    if (first) return fail("empty file");
    return true;
}
