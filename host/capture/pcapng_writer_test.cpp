// The writer's files read back block by block, cut short, on a full disk, and by tshark.
#include "capture/pcapng_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/pcapng_test_reader.h"

namespace {

// Keeps only a unique path: mkstemp creates the file and its descriptor is closed at once, so the
// writer under test opens and truncates it by name. The destructor unlinks it, including when an
// assertion returns early.
class TempFile {
   public:
    TempFile() {
        char name[] = "/tmp/pcapng_test_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) ::close(fd);
        path_ = name;
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

   private:
    std::string path_;
};

// Byte i is seed + 7*i modulo 256, so seed 1 gives 1, 8, 15, 22 and so on. A different seed per
// packet makes a payload that landed in the wrong place fail the comparison.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

struct PacketCase {
    const char* name;
    size_t size;
    PcapngDirection direction;
    bool crc_error;
    const char* comment;
    uint64_t time_ns;
};

// Sizes 0, 1 and 3 exercise the padding to four bytes (a 1-byte packet gets 3 zero bytes). The
// last two times are above 2^32, so they check that the high and low words of time_ns are written
// in that order.
const PacketCase kPacketCases[] = {
    {"empty", 0, PcapngDirection::Unknown, false, "", 0},
    {"one byte, padded", 1, PcapngDirection::Inbound, false, "", 1},
    {"three bytes, padded", 3, PcapngDirection::Outbound, true, "check fails", 999999999},
    {"a whole link frame", 1024, PcapngDirection::Inbound, false, "odd comment.", 3600ull * 1000000000ull},
    {"time past 32 bits", 60, PcapngDirection::Outbound, false, "", 1700000000123456789ull},
};

TEST(PcapngWriter, EveryPacketReadsBackWithItsTimeDirectionFlagAndComment) {
    TempFile file;
    PcapngWriter writer;
    ASSERT_TRUE(writer.open(file.path(), "pcapng test")) << writer.error();
    uint32_t link = 0, air = 0;
    ASSERT_TRUE(writer.add_interface({kPcapngLinkTypeUser0, "link", "the link"}, &link));
    ASSERT_TRUE(writer.add_interface({kPcapngLinkTypeEthernet, "air", ""}, &air));
    EXPECT_EQ(link, 0u);
    EXPECT_EQ(air, 1u);
    std::vector<std::vector<uint8_t>> payloads;
    for (const PacketCase& c : kPacketCases) {
        payloads.push_back(pattern(c.size, static_cast<uint8_t>(payloads.size())));
        PcapngPacket packet;
        // payloads.size() is already one more than the case index here, so cases 0, 2 and 4 go to
        // link and cases 1 and 3 go to air. The check further down uses i + 1 for the same reason.
        packet.interface = payloads.size() % 2 ? link : air;
        packet.time_ns = c.time_ns;
        packet.data = payloads.back().data();
        packet.size = c.size;
        packet.direction = c.direction;
        packet.crc_error = c.crc_error;
        packet.comment = c.comment;
        ASSERT_TRUE(writer.write_packet(packet)) << c.name << ": " << writer.error();
    }
    writer.close();

    PcapngFile read;
    ASSERT_TRUE(pcapng_read_file(file.path(), &read)) << read.error;
    EXPECT_EQ(read.application, "pcapng test");
    ASSERT_EQ(read.interfaces.size(), 2u);
    EXPECT_EQ(read.interfaces[0].link_type, kPcapngLinkTypeUser0);
    EXPECT_EQ(read.interfaces[0].name, "link");
    EXPECT_EQ(read.interfaces[0].description, "the link");
    // The writer always writes the resolution option with 9, so the reader's default of 6 must
    // have been overridden.
    EXPECT_EQ(read.interfaces[0].ts_resolution, 9);
    EXPECT_EQ(read.interfaces[1].link_type, kPcapngLinkTypeEthernet);
    ASSERT_EQ(read.packets.size(), std::size(kPacketCases));
    for (size_t i = 0; i < read.packets.size(); ++i) {
        const PacketCase& c = kPacketCases[i];
        const PcapngReadPacket& p = read.packets[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p.interface, (i + 1) % 2 ? link : air);
        EXPECT_EQ(p.time_ns, c.time_ns);
        EXPECT_EQ(p.data, payloads[i]);
        EXPECT_EQ(p.original_size, c.size);
        // Direction sits in flag bits 0-1 and the CRC error in bit 24. The writer leaves the flags
        // option out when both are zero, so the "empty" case expects the reader's default of 0.
        EXPECT_EQ(p.flags & 3u, static_cast<uint32_t>(c.direction));
        EXPECT_EQ((p.flags >> 24) & 1u, c.crc_error ? 1u : 0u);
        EXPECT_EQ(p.comment, c.comment);
    }
}

// A process that dies without closing (kill, crash, power cut) leaves every packet written.
TEST(PcapngWriter, PacketsAreInTheFileBeforeTheWriterCloses) {
    TempFile file;
    PcapngWriter writer;
    ASSERT_TRUE(writer.open(file.path(), "test"));
    uint32_t id = 0;
    ASSERT_TRUE(writer.add_interface({kPcapngLinkTypeEthernet, "", ""}, &id));
    const std::vector<uint8_t> bytes = pattern(100, 3);
    // Reading the file after each write, while the writer is still open, shows that the block
    // reached the file within write_packet itself.
    for (int i = 1; i <= 3; ++i) {
        PcapngPacket packet;
        packet.interface = id;
        packet.data = bytes.data();
        packet.size = bytes.size();
        ASSERT_TRUE(writer.write_packet(packet));
        PcapngFile read;
        ASSERT_TRUE(pcapng_read_file(file.path(), &read)) << read.error;
        EXPECT_EQ(read.packets.size(), static_cast<size_t>(i));
    }
    EXPECT_EQ(writer.packets_written(), 3u);
}

// The error joins the path and strerror's text. After a failed open the descriptor stays at -1, so
// add_interface must refuse.
TEST(PcapngWriter, RefusesWhatItCannotWriteWithTheReason) {
    struct Case {
        const char* path;
        const char* reason;
    } cases[] = {
        {"/nonexistent-dir/x.pcapng", "No such file or directory"},
        {"/tmp", "Is a directory"},
    };
    for (const Case& c : cases) {
        PcapngWriter writer;
        EXPECT_FALSE(writer.open(c.path, "test"));
        EXPECT_NE(writer.error().find(c.path), std::string::npos) << writer.error();
        EXPECT_NE(writer.error().find(c.reason), std::string::npos) << writer.error();
        uint32_t id = 0;
        EXPECT_FALSE(writer.add_interface({}, &id));
    }
}

// The section header's write fails with ENOSPC, so open itself returns false. write_packet then
// returns false on failed() before it looks at the default packet, and the first error is kept.
TEST(PcapngWriter, AFullDeviceFailsOnceAndStaysFailed) {
    PcapngWriter writer;
    EXPECT_FALSE(writer.open("/dev/full", "test"));
    EXPECT_NE(writer.error().find("No space left on device"), std::string::npos) << writer.error();
    PcapngPacket packet;
    EXPECT_FALSE(writer.write_packet(packet));
    EXPECT_TRUE(writer.failed());
}

// Each case uses a fresh writer whose only interface is 0, so interface 1 is unknown.
// kPcapngMaxPacket + 1 is one byte past the limit, and both cases point at big's storage.
TEST(PcapngWriter, PacketsOnAnUnknownInterfaceOrTooLargeAreRefused) {
    TempFile file;
    const std::vector<uint8_t> big(kPcapngMaxPacket + 1);
    struct Case {
        const char* name;
        uint32_t interface;
        size_t size;
    } cases[] = {{"unknown interface", 1, 10}, {"too large", 0, big.size()}};
    for (const Case& c : cases) {
        PcapngWriter writer;
        ASSERT_TRUE(writer.open(file.path(), "test"));
        uint32_t id = 0;
        ASSERT_TRUE(writer.add_interface({}, &id));
        PcapngPacket packet;
        packet.interface = c.interface;
        packet.data = big.data();
        packet.size = c.size;
        EXPECT_FALSE(writer.write_packet(packet)) << c.name;
        EXPECT_FALSE(writer.error().empty()) << c.name;
    }
}

// The disk fills in the middle of a block (a file size limit stands in for it): the file is
// cut back to its last whole block, which readers take without complaint.
TEST(PcapngWriter, ABlockCutShortIsTakenBackOut) {
    // This runs in a child so that RLIMIT_FSIZE does not limit the test process. The child reports
    // through the pipe, and _exit skips destructors, so the child does not unlink the shared
    // temporary file.
    TempFile file;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // With SIGXFSZ ignored, a write past the limit returns EFBIG ("File too large") instead of
        // killing the child.
        signal(SIGXFSZ, SIG_IGN);
        PcapngWriter writer;
        bool ok = writer.open(file.path(), "test");
        uint32_t id = 0;
        ok = ok && writer.add_interface({}, &id);
        // The limit is set after the headers are written. Each 1000-byte packet makes a 1036-byte
        // block: 28 header bytes, the data, 4 for the end of options and 4 for the trailing
        // length. The limit therefore falls partway into some block, and end_block must truncate
        // it back.
        const struct rlimit limit = {5000, 5000};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::vector<uint8_t> bytes = pattern(1000, 1);
        PcapngPacket packet;
        packet.interface = id;
        packet.data = bytes.data();
        packet.size = bytes.size();
        while (ok) ok = writer.write_packet(packet);
        // The report is the packet count, a space, then the error; the parent splits it at the
        // first space.
        const std::string report = std::to_string(writer.packets_written()) + " " + writer.error();
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) report.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(report.find("File too large"), std::string::npos) << report;
    PcapngFile read;
    ASSERT_TRUE(pcapng_read_file(file.path(), &read)) << read.error;
    // The reader must find exactly as many packets as the writer counted as written, so the
    // cut-back file ends at the last whole block.
    EXPECT_EQ(std::to_string(read.packets.size()), report.substr(0, report.find(' ')));
    EXPECT_GE(read.packets.size(), 3u);
}

// Wireshark's reader agrees: tshark sees the packets with their direction and check flag.
TEST(PcapngWriter, TsharkReadsTheFile) {
    // The test is skipped where tshark is not on the PATH.
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    TempFile file;
    PcapngWriter writer;
    ASSERT_TRUE(writer.open(file.path(), "test"));
    uint32_t id = 0;
    ASSERT_TRUE(writer.add_interface({kPcapngLinkTypeEthernet, "eth", ""}, &id));
    // An Ethernet frame: broadcast ARP request.
    std::vector<uint8_t> frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x06};
    const uint8_t arp[] = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 192, 168, 7, 1,
                           0, 0, 0, 0, 0, 0, 192, 168, 7, 2};
    frame.insert(frame.end(), std::begin(arp), std::end(arp));
    const PcapngDirection directions[] = {PcapngDirection::Inbound, PcapngDirection::Outbound};
    for (PcapngDirection direction : directions) {
        PcapngPacket packet;
        packet.interface = id;
        // 1500000000 ns is 1.5 s after the epoch, which tshark prints as 1.500000000.
        packet.time_ns = 1500000000ull;
        packet.data = frame.data();
        packet.size = frame.size();
        packet.direction = direction;
        // Only the outbound packet carries the CRC flag, so the two output lines differ in both
        // direction and check fields.
        packet.crc_error = direction == PcapngDirection::Outbound;
        packet.comment = "hello";
        ASSERT_TRUE(writer.write_packet(packet));
    }
    const std::string out = file.path() + ".txt";
    // The fields come out comma-separated in the order given, one line per packet; stderr is
    // dropped so that only the fields reach the file being compared.
    const std::string command = "tshark -r " + file.path() +
                                " -T fields -E separator=, -e frame.time_epoch -e frame.packet_flags_direction"
                                " -e frame.packet_flags_crc_error -e frame.comment -e arp.dst.proto_ipv4 > " +
                                out + " 2>/dev/null";
    ASSERT_EQ(system(command.c_str()), 0);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(out.c_str());
    EXPECT_EQ(text,
              "1.500000000,0x00000001,0,hello,192.168.7.2\n"
              "1.500000000,0x00000002,1,hello,192.168.7.2\n");
}

}  // namespace
