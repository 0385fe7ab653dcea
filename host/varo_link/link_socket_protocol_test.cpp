// The link socket's message stream: runs and line changes come out in order however the
// stream is cut into reads, and the first malformed message ends it.
#include "link_socket_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "D:<bytes>" for data (consecutive runs merged, as a cut stream splits them), "R1"/"R0".
class Recorder : public LinkSocketSink {
   public:
    // Each delivery becomes one string in arrival order, and the whole vector is compared with
    // Case::delivered, so both the order and the count of runs, levels, syncs, notices and monitor
    // values must match.
    std::vector<std::string> log;
    // Appends to the last entry when that entry is already data, so a run that the parser hands
    // over in pieces at a cut reads the same as one handed over whole. For example, 'a' then 'b'
    // gives one "D:ab", not two entries.
    void on_data(const uint8_t* data, size_t size) override {
        std::string bytes(reinterpret_cast<const char*>(data), size);
        // rfind with a start position of 0 only matches at the front, so this is a prefix test for
        // "D:".
        if (!log.empty() && log.back().rfind("D:", 0) == 0) {
            log.back() += bytes;
        } else {
            log.push_back("D:" + bytes);
        }
    }
    // Each of these pushes a new entry that does not start with "D:", so it also ends a data run
    // and the next data bytes start a fresh entry.
    void on_rts(bool asserted) override { log.push_back(asserted ? "R1" : "R0"); }
    void on_synced(const std::string& revision) override { log.push_back("S:" + revision); }
    void on_notice(const std::string& text) override { log.push_back("N:" + text); }
    void on_monitor(uint8_t value) override { log.push_back("M" + std::to_string(value)); }
};

// One stream and what the parser must deliver from it. error is the exact text parser.error() must
// give. accept_synced goes to the parser's constructor: with it, kinds 2 and 3 are sync and notice
// messages and kind 4 takes flags 0 to 3; without it, 2 and 3 are unknown kinds and kind 4 takes
// only 1.
struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    // Everything delivered before the first malformed message; nothing after it may appear.
    std::vector<std::string> delivered;
    const char* error;  // nullptr: well formed
    bool accept_synced;
};

// Each message is a kind byte followed by one payload byte. Kind 0 carries one data byte and kind
// 1 an RTS level of 0 or 1. Kinds 2 and 3 spell a revision or notice one character per message,
// ended by a payload of 0; for example, {2,'a',2,'9',2,0} delivers "S:a9".
const Case kCases[] = {
    {"empty", {}, {}, nullptr, false},
    {"data run", {0, 'a', 0, 'b', 0, 0, 0, 0xFF}, {std::string("D:ab\0\xFF", 6)}, nullptr, false},
    {"line levels", {1, 1, 1, 0, 1, 1}, {"R1", "R0", "R1"}, nullptr, false},
    {"data and levels keep their order",
     {0, 'x', 1, 1, 0, 'y', 1, 0},
     {"D:x", "R1", "D:y", "R0"},
     nullptr,
     false},
    {"unknown kind after data", {0, 'a', 2, 0, 0, 'b'}, {"D:a"}, "unknown message kind 0x02", false},
    {"unknown kind 0xFF", {0xFF}, {}, "unknown message kind 0xFF", false},
    {"RTS level out of range", {1, 1, 1, 5, 1, 0}, {"R1"}, "bad RTS level 0x05", false},
    {"synced with revision, then data",
     {1, 1, 2, 'a', 2, '9', 2, 0, 0, 'x'},
     {"R1", "S:a9", "D:x"},
     nullptr,
     true},
    {"data before synced keeps its order", {0, 'x', 2, 'r', 2, 0}, {"D:x", "S:r"}, nullptr, true},
    {"synced without a revision", {2, 0, 0, 'x'}, {}, "empty revision in synced message 0x00", true},
    {"kind 5 even where synced is accepted", {1, 0, 5, 0}, {"R0"}, "unknown message kind 0x05",
     true},
    {"a monitor request", {1, 1, 4, 1, 0, 'x'}, {"R1", "M1", "D:x"}, nullptr, false},
    {"a monitor request other than 1", {4, 0}, {}, "bad monitor request 0x00", false},
    {"a monitor's frame flags, then the frame",
     {4, 3, 0, 'f', 4, 0, 0, 'g'},
     {"M3", "D:f", "M0", "D:g"},
     nullptr,
     true},
    {"monitor flags out of range", {4, 4}, {}, "bad monitor flags 0x04", true},
    {"a notice between data", {0, 'x', 3, 'n', 3, 'o', 3, 0, 0, 'y'}, {"D:x", "N:no", "D:y"}, nullptr, true},
    {"a notice towards the simulator", {3, 'n', 3, 0}, {}, "unknown message kind 0x03", false},
};

// Splits each stream into two reads at every position from 0 to its length, including an empty
// first or second read. This covers a cut between a kind byte and its payload. A fresh parser and
// recorder per cut keep the cuts independent.
TEST(LinkSocketParser, DeliversTheSameWhetherWholeOrCutAtAnyPoint) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            LinkSocketParser parser(c.accept_synced);
            Recorder recorder;
            // The && skips the second read once the first reports a failure, so ok is false when
            // either read failed.
            bool ok = parser.feed(c.stream.data(), cut, recorder) &&
                      parser.feed(c.stream.data() + cut, c.stream.size() - cut, recorder);
            EXPECT_EQ(recorder.log, c.delivered) << "cut at " << cut;
            EXPECT_EQ(ok, c.error == nullptr) << "cut at " << cut;
            // error() must be empty for a well-formed stream, and its text must not depend on
            // where the cut fell.
            EXPECT_EQ(parser.error(), c.error ? c.error : "") << "cut at " << cut;
        }
    }
}

// Feeds one byte per call and ignores the results, then feeds a data byte and an RTS level. A
// parser that is still healthy accepts them; one that has failed returns false and delivers
// nothing more.
TEST(LinkSocketParser, ByteAtATimeAndNothingAfterAnError) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        LinkSocketParser parser(c.accept_synced);
        Recorder recorder;
        for (uint8_t byte : c.stream) parser.feed(&byte, 1, recorder);
        EXPECT_EQ(recorder.log, c.delivered);
        const uint8_t more[] = {0, 'z', 1, 1};
        EXPECT_EQ(parser.feed(more, sizeof(more), recorder), c.error == nullptr);
        if (c.error != nullptr) {
            EXPECT_EQ(recorder.log, c.delivered);
        }
    }
}

TEST(LinkSocketParser, ReadsWhatTheEncodersWrite) {
    std::vector<uint8_t> stream;
    std::vector<uint8_t> all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<uint8_t>(i));
    link_socket_append_rts(stream, true);
    link_socket_append_data(stream, all_bytes.data(), all_bytes.size());
    link_socket_append_rts(stream, false);
    link_socket_append_synced(stream, "1a2b3c4d");
    // Every encoded unit is a kind byte plus one byte. The 256 data bytes take 512, each RTS
    // change takes 2, and the 8-character revision takes 8 pairs plus a 0-terminator pair, which
    // makes 18.
    EXPECT_EQ(stream.size(), 2u + 512u + 2u + 18u);
    LinkSocketParser parser(true);
    Recorder recorder;
    ASSERT_TRUE(parser.feed(stream.data(), stream.size(), recorder));
    EXPECT_EQ(recorder.log,
              (std::vector<std::string>{"R1",
                                        "D:" + std::string(all_bytes.begin(), all_bytes.end()),
                                        "R0", "S:1a2b3c4d"}));
}

// The limit is inclusive: kLinkSocketRevisionMax characters are accepted and one more is refused.
// Both parsers share one recorder, so a log size of 1 (the first parser's sync) shows that the
// refused stream delivered nothing.
TEST(LinkSocketParser, ARevisionLongerThanTheLimitIsGarbage) {
    std::vector<uint8_t> stream;
    link_socket_append_synced(stream, std::string(kLinkSocketRevisionMax, 'f'));
    LinkSocketParser accepted(true);
    Recorder recorder;
    ASSERT_TRUE(accepted.feed(stream.data(), stream.size(), recorder));
    stream.clear();
    link_socket_append_synced(stream, std::string(kLinkSocketRevisionMax + 1, 'f'));
    LinkSocketParser refused(true);
    EXPECT_FALSE(refused.feed(stream.data(), stream.size(), recorder));
    EXPECT_EQ(recorder.log.size(), 1u);
}

}  // namespace
