// A pcapng file written as packets happen: every block reaches the file with its own write(2)
// before the call returns, so a process that dies (a crash, SIGKILL, the simulator's power
// cut) leaves a file that readers take up to its last whole packet. Memory is one block
// buffer, reused; nothing grows with the length of a capture. Not thread-safe: one writer,
// one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

// Link types of the interface description block (the tcpdump.org list).
constexpr uint16_t kPcapngLinkTypeEthernet = 1;
// The private range DLT_USER0..DLT_USER15 (147..162), for protocols of one's own.
constexpr uint16_t kPcapngLinkTypeUser0 = 147;
// Bluetooth LE link layer packets as on the air, with the pseudo-header that carries the
// channel and the direction (LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR).
constexpr uint16_t kPcapngLinkTypeBluetoothLeLlWithPhdr = 256;

// Larger packets are refused, which bounds the writer's memory.
constexpr size_t kPcapngMaxPacket = 256 * 1024;

enum class PcapngDirection : uint8_t {
    Unknown = 0,
    Inbound = 1,   // towards the capturing device
    Outbound = 2,  // sent by the capturing device
};

struct PcapngInterface {
    uint16_t link_type = kPcapngLinkTypeEthernet;
    std::string name;         // if_name, may be empty
    std::string description;  // if_description, may be empty
};

struct PcapngPacket {
    uint32_t interface = 0;  // as returned by add_interface()
    uint64_t time_ns = 0;    // nanoseconds since 1970-01-01 (or any origin the file documents)
    const uint8_t* data = nullptr;
    size_t size = 0;
    PcapngDirection direction = PcapngDirection::Unknown;
    bool crc_error = false;        // the packet failed its check (a flag bit readers show)
    std::string_view comment;      // shown by readers beside the packet; empty: none
};

class PcapngWriter {
   public:
    PcapngWriter() = default;
    ~PcapngWriter();
    PcapngWriter(const PcapngWriter&) = delete;
    PcapngWriter& operator=(const PcapngWriter&) = delete;

    // Creates (or truncates) the file, mode 0600, and writes the section header naming the
    // application. False with error() set when the file cannot be created or written.
    bool open(const std::string& path, std::string_view application);
    // The same on a descriptor already open for writing ("-" for standard output). The
    // writer closes it only when `owned`.
    bool open_fd(int fd, bool owned, std::string_view name, std::string_view application);

    // Describes an interface; packets name it by the returned number. Written at once, so
    // call it before the first packet on that interface. Returns false on a write error.
    bool add_interface(const PcapngInterface& interface, uint32_t* id);

    // One packet, on the file when this returns true. After the first failure every call
    // returns false: error() tells why, and the file is cut back to its last whole block
    // where it can be.
    bool write_packet(const PcapngPacket& packet);

    // Closes the file (also done by the destructor). Nothing is lost by not calling it.
    void close();

    bool is_open() const { return fd_ >= 0; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    uint64_t bytes_written() const { return bytes_written_; }
    uint64_t packets_written() const { return packets_written_; }

   private:
    void begin_block(uint32_t type);
    void put_u16(uint16_t value);
    void put_u32(uint32_t value);
    void put_u64(uint64_t value);
    void put_bytes(const void* data, size_t size);
    void put_option(uint16_t code, const void* data, size_t size);
    void put_text_option(uint16_t code, std::string_view text);
    bool end_block();
    bool fail(const std::string& why);

    int fd_ = -1;
    bool owned_ = false;
    std::string name_;
    std::string error_;
    std::vector<uint8_t> block_;
    uint32_t interfaces_ = 0;
    uint64_t bytes_written_ = 0;
    uint64_t packets_written_ = 0;
};
