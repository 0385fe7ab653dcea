// TLV: our encodings against matter.js's codec (which must decode them and encode the same
// elements to the same bytes), reading back by copying, and malformed input from the network.
#include <gtest/gtest.h>

#include <matter/tlv/tlv.h>

#include <functional>
#include <string>
#include <vector>

#include "matter/testing/hex.h"
#include "matter/testing/matter_js.h"

using namespace chip::TLV;

namespace {

using matter_testing::Bytes;
using matter_testing::from_hex;
using matter_testing::to_hex;



// One encoding case. The hex field gives the exact expected bytes, or nullptr when only round-trip
// checks apply.
struct WriteCase {
    const char* name;
    std::function<void(TLVWriter&)> write;
    const char* hex;
    bool matter_js = true;  // matter.js reads no 32-bit fully qualified tags
};

// An ASSERT inside a case lambda returns from that lambda only. The test goes on and fails later
// through the byte comparisons.
#define OK(expr) ASSERT_EQ((expr), CHIP_NO_ERROR)

// Built once. Later tests index this vector: [1] is the unsigned array, [2] the signed one and [3]
// the tag mix, so reordering breaks them.
const std::vector<WriteCase>& write_cases() {
    static const std::vector<WriteCase> cases = {
        {"struct of uint and string",
         [](TLVWriter& w) {
             TLVType outer;
             OK(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
             OK(w.Put(ContextTag(1), uint8_t{42}));
             OK(w.PutString(ContextTag(2), "hi!"));
             OK(w.EndContainer(outer));
         },
         "1524012a2c020368692118"},
        {"unsigned widths",
         [](TLVWriter& w) {
             TLVType outer;
             OK(w.StartContainer(AnonymousTag(), kTLVType_Array, outer));
             // The writer must pick the smallest width: 0 and 255 in one byte (04), 256 in two
             // (05), 65536 in four (06) and 2^32 in eight (07), little-endian.
             for (uint64_t v : {uint64_t{0}, uint64_t{255}, uint64_t{256}, uint64_t{65536}, uint64_t{1} << 32})
                 OK(w.Put(AnonymousTag(), v));
             OK(w.EndContainer(outer));
         },
         "160400" "04ff" "050001" "0600000100" "070000000001000000" "18"},
        {"signed widths",
         [](TLVWriter& w) {
             TLVType outer;
             OK(w.StartContainer(AnonymousTag(), kTLVType_Array, outer));
             // The value -129 needs two bytes (7fff). The value 40000 needs four because it
             // exceeds 32767. INT64_MIN needs all eight.
             for (int64_t v : {int64_t{-1}, int64_t{127}, int64_t{-129}, int64_t{40000}, INT64_MIN})
                 OK(w.Put(AnonymousTag(), v));
             OK(w.EndContainer(outer));
         },
         "1600ff" "007f" "017fff" "02409c0000" "030000000000000080" "18"},
        {"bool, null, bytes and profile tags",
         [](TLVWriter& w) {
             TLVType outer;
             OK(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
             OK(w.PutBoolean(ContextTag(0), true));
             OK(w.PutBoolean(ContextTag(1), false));
             OK(w.PutNull(ContextTag(2)));
             const uint8_t bytes[] = {0xde, 0xad};
             OK(w.PutBytes(ContextTag(3), bytes, 2));
             // Common-profile tags take a 2-byte id (0x1234) or a 4-byte one (0x12345678). The
             // next line writes a fully qualified tag with profile and 16-bit id.
             OK(w.Put(CommonTag(0x1234), uint8_t{1}));
             OK(w.Put(CommonTag(0x12345678), uint8_t{2}));
             OK(w.Put(ProfileTag(0xFFF1DEED, 0xAA55), uint8_t{3}));
             OK(w.EndContainer(outer));
         },
         "15" "2900" "2801" "3402" "300302dead" "443412" "01" "6478563412" "02" "c4eddef1ff55aa" "03" "18"},
        {"fully qualified 32-bit tag",
         [](TLVWriter& w) { OK(w.Put(ProfileTag(0xFFF1DEED, 0x12345678), uint8_t{4})); },
         "e4eddef1ff7856341204", false},
        {"list and nested containers",
         [](TLVWriter& w) {
             TLVType outer, inner, innermost;
             OK(w.StartContainer(AnonymousTag(), kTLVType_List, outer));
             OK(w.StartContainer(ContextTag(0), kTLVType_Array, inner));
             OK(w.StartContainer(AnonymousTag(), kTLVType_Structure, innermost));
             OK(w.Put(ContextTag(7), uint16_t{0x1234}));
             OK(w.EndContainer(innermost));
             OK(w.EndContainer(inner));
             OK(w.Put(AnonymousTag(), uint8_t{1}));
             OK(w.EndContainer(outer));
         },
         "17" "3600" "15" "25073412" "18" "18" "0401" "18"},
        {"floats and a long string",
         [](TLVWriter& w) {
             TLVType outer;
             OK(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
             OK(w.Put(ContextTag(0), 1.5));
             OK(w.Put(ContextTag(1), 0.25f));
             const std::string text(300, 'a');
             OK(w.PutString(ContextTag(2), text.c_str()));
             OK(w.EndContainer(outer));
         },
         nullptr},
    };
    return cases;
}

Bytes encode(const WriteCase& c) {
    // 1024 bytes is enough for the largest case, the 300-character string. Finalize failing is
    // reported but does not stop the test.
    Bytes buffer(1024);
    TLVWriter writer;
    writer.Init(buffer.data(), buffer.size());
    c.write(writer);
    EXPECT_EQ(writer.Finalize(), CHIP_NO_ERROR);
    buffer.resize(writer.GetLengthWritten());
    return buffer;
}

// Reads the whole stream and writes every element again: the same bytes come out.
Bytes copy_through_reader(const Bytes& in) {
    TLVReader reader;
    reader.Init(in.data(), in.size());
    // 16 spare bytes, so an output that grows beyond the input fails the comparison instead of the
    // write.
    Bytes out(in.size() + 16);
    TLVWriter writer;
    writer.Init(out.data(), out.size());
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) EXPECT_EQ(writer.CopyElement(reader.GetTag(), reader), CHIP_NO_ERROR);
    EXPECT_EQ(err, CHIP_ERROR_END_OF_TLV);
    out.resize(writer.GetLengthWritten());
    return out;
}

}  // namespace

TEST(MatterTlv, KnownEncodingsAndReadBack) {
    for (const WriteCase& c : write_cases()) {
        const Bytes bytes = encode(c);
        // The bytes are compared only when the case gives them. Every case must survive the round
        // trip.
        if (c.hex != nullptr) {
            EXPECT_EQ(to_hex(bytes), c.hex) << c.name;
        }
        EXPECT_EQ(copy_through_reader(bytes), bytes) << c.name;
    }
}

TEST(MatterTlv, MatterJsDecodesAndReencodesTheSameBytes) {
    MATTER_JS_OR_SKIP();
    // All cases go in one batch, so node runs once. The answers come back in request order and
    // each carries matter.js's re-encoding as hex.
    nlohmann::json batch = nlohmann::json::array();
    std::vector<std::string> ours;
    for (const WriteCase& c : write_cases()) {
        if (!c.matter_js) continue;
        ours.push_back(to_hex(encode(c)));
        batch.push_back({{"op", "tlv"}, {"hex", ours.back()}});
    }
    const nlohmann::json answers = matter_js::ask({{"op", "batch"}, {"requests", batch}});
    ASSERT_EQ(answers.size(), ours.size()) << answers.dump();
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_FALSE(answers[i].contains("error")) << ours[i] << ": " << answers[i].dump();
        EXPECT_EQ(answers[i]["hex"], ours[i]);
    }
    // Values, as matter.js reads them.
    const nlohmann::json answer = matter_js::ask({{"op", "tlv"}, {"hex", to_hex(encode(write_cases()[3]))}});
    const auto& e = answer["elements"];
    ASSERT_EQ(e.size(), 9u);  // the structure, seven members and its end
    EXPECT_EQ(e[4]["value"], "hex:dead");
    EXPECT_EQ(e[7]["profile"], 0xFFF1DEED);
    EXPECT_EQ(e[7]["id"], 0xAA55);
}

TEST(MatterTlv, ReaderGetsValuesAndNarrowsSafely) {
    // The first Get reads 0. The third element, 256, does not fit uint8, so u8 keeps 255 and the
    // error is reported.
    const Bytes bytes = encode(write_cases()[1]);  // array of 0, 255, 256, 65536, 2^32
    TLVReader reader;
    reader.Init(bytes.data(), bytes.size());
    TLVType outer;
    OK(reader.Next(kTLVType_Array, AnonymousTag()));
    OK(reader.EnterContainer(outer));
    uint8_t u8 = 0;
    OK(reader.Next());
    OK(reader.Get(u8));
    OK(reader.Next());
    OK(reader.Get(u8));
    EXPECT_EQ(u8, 255);
    OK(reader.Next());
    EXPECT_EQ(reader.Get(u8), CHIP_ERROR_INVALID_INTEGER_VALUE);
    EXPECT_EQ(u8, 255);
    uint16_t u16 = 0;
    OK(reader.Get(u16));
    EXPECT_EQ(u16, 256);
    int64_t s = 0;
    // Reading an unsigned element into a signed type is a type error, not a narrowing.
    EXPECT_EQ(reader.Get(s), CHIP_ERROR_WRONG_TLV_TYPE);
    // Leaving early skips the rest; the stream then ends.
    OK(reader.ExitContainer(outer));
    EXPECT_EQ(reader.Next(), CHIP_ERROR_END_OF_TLV);

    const Bytes signs = encode(write_cases()[2]);
    reader.Init(signs.data(), signs.size());
    OK(reader.Next());
    OK(reader.EnterContainer(outer));
    // Each signed width reads back exactly, including INT64_MIN.
    for (int64_t want : {int64_t{-1}, int64_t{127}, int64_t{-129}, int64_t{40000}, INT64_MIN}) {
        OK(reader.Next());
        OK(reader.Get(s));
        EXPECT_EQ(s, want);
    }
}

TEST(MatterTlv, MalformedInputIsRefusedWithinBounds) {
    std::string deep;
    // Twenty anonymous arrays opened inside each other and never closed.
    for (int i = 0; i < 20; ++i) deep += "16";
    struct Case {
        const char* name;
        std::string hex;
        CHIP_ERROR error;
    };
    const Case cases[] = {
        {"integer cut short", "05ff", CHIP_ERROR_TLV_UNDERRUN},
        {"string longer than the input", "0c05616263", CHIP_ERROR_TLV_UNDERRUN},
        {"string length of 2^32", "0effffffff", CHIP_ERROR_TLV_UNDERRUN},
        {"string length of 2^64-1", "0fffffffffffffffff", CHIP_ERROR_TLV_UNDERRUN},
        {"tag cut short", "e4f1ff", CHIP_ERROR_TLV_UNDERRUN},
        {"end of container at the top", "18", CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"tagged end of container", "1538", CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"implicit profile tag", "840100", CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG},
        {"reserved element type", "19", CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"anonymous structure member", "150418", CHIP_ERROR_INVALID_TLV_TAG},
        {"tagged array member", "1624010518", CHIP_ERROR_INVALID_TLV_TAG},
        {"container never closed", "152401ff", CHIP_ERROR_TLV_UNDERRUN},
        {"nesting too deep", deep, CHIP_ERROR_INVALID_TLV_ELEMENT},
    };
    for (const Case& c : cases) {
        const Bytes bytes = from_hex(c.hex);
        // A heap copy of the exact size: a read past it is caught by the sanitizer builds.
        std::vector<uint8_t> exact(bytes.begin(), bytes.end());
        TLVReader reader;
        reader.Init(exact.data(), exact.size());
        CHIP_ERROR err = reader.Next();
        // Skip moves past the whole first element, so a container's members are read. The next
        // Next then meets whatever follows. The error is whichever step fails first: a top-level
        // "18" fails at the first Next, while "1538" fails inside the Skip.
        if (err == CHIP_NO_ERROR) err = reader.Skip();
        if (err == CHIP_NO_ERROR) err = reader.Next();
        EXPECT_EQ(err, c.error) << c.name << " gave 0x" << std::hex << err.AsInteger();
    }
}

TEST(MatterTlv, WriterRefusesWhatCannotBeEncoded) {
    uint8_t small[4];
    TLVWriter writer;
    writer.Init(small, sizeof small);
    // "four" needs a control byte, a tag byte, a length byte and 4 characters, 7 bytes against 4.
    // Init starts the writer over for the next part.
    EXPECT_EQ(writer.PutString(ContextTag(1), "four"), CHIP_ERROR_BUFFER_TOO_SMALL);
    writer.Init(small, sizeof small);
    TLVType outer;
    OK(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    // Structure members need a tag, so an anonymous one is refused and writes nothing.
    EXPECT_EQ(writer.Put(AnonymousTag(), uint8_t{1}), CHIP_ERROR_INVALID_TLV_TAG);
    EXPECT_EQ(writer.Finalize(), CHIP_ERROR_TLV_CONTAINER_OPEN);
    OK(writer.EndContainer(outer));
    // No container is open any more, so a second close is refused.
    EXPECT_EQ(writer.EndContainer(outer), CHIP_ERROR_INCORRECT_STATE);
    // Only the structure start and its end were written.
    EXPECT_EQ(writer.GetLengthWritten(), 2u);
}
