// Fabric identifiers against matter.js: the compressed fabric id, the IPK from an epoch key
// and the CASE destination id, for a table of inputs (live when node is there), and the
// values matter.js 0.17.9 gave for the first row, recorded.
#include <gtest/gtest.h>

#include <matter/fabric/operational_ids.h>

#include <string>
#include <vector>

#include "matter/testing/hex.h"
#include "matter/testing/matter_js.h"
#include "support/firmware_test.h"

using namespace chip;

namespace {

using matter_testing::Bytes;
using matter_testing::from_hex;
using matter_testing::to_hex;



// One row of derivation inputs: root, epoch and random are hex strings, while fabric and node are
// plain ids.
struct Input {
    const char* root;
    uint64_t fabric;
    const char* epoch;
    uint64_t node;
    const char* random;
};

const Input kInputs[] = {
    {"044a9f42b1ca4840d37292bbc7f6a7e11e22200c976fc900dbc98a7a383a641cb8254a2e56d4e295a847943b4e3897c4a773e930277b4d"
     "9fbede8a052686bfacfa",
     0x2906C908D115D362ull, "4a71cd6e70e4b4b1b9a5c5a9bd0a0fed", 0xCD5544AA7B13EF14ull,
     "7e171231568dfa17206b3accf8faec2f4d21b580113196f47c7c4deb810a73dc"},
    {"04f7c6b9c5a1e64a6bd9bcbc67bc4a9a8c3ef0a31c5b9e0d3a5b6e5b04f0fd7e66dc8e2b48e5d8cb38fc0e61e8b7bd1e6e0f2f9be3f8f44"
     "4f2c7af5c6ba07b1a1f",
     1, "000102030405060708090a0b0c0d0e0f", 0xFFFFFFEFFFFFFFFFull,
     "0000000000000000000000000000000000000000000000000000000000000000"},
};

struct Derived {
    std::string compressed, ipk, destination;
};

// Chains the three derivations: compressed id from root and fabric id, IPK from epoch key and
// compressed id, and destination id from that IPK with random, root, fabric and node. Each result
// comes back as lower-case hex.
Derived derive(const Input& in) {
    const Bytes root = from_hex(in.root), epoch = from_hex(in.epoch), random = from_hex(in.random);
    uint8_t compressed[kCompressedFabricIdentifierSize], ipk[kIPKSize], destination[32];
    EXPECT_EQ(GenerateCompressedFabricId(root.data(), in.fabric, compressed), CHIP_NO_ERROR);
    EXPECT_EQ(DeriveGroupOperationalKey(epoch.data(), compressed, ipk), CHIP_NO_ERROR);
    EXPECT_EQ(GenerateCaseDestinationId(ipk, random.data(), root.data(), in.fabric, in.node, destination), CHIP_NO_ERROR);
    return {to_hex(compressed, sizeof compressed), to_hex(ipk, sizeof ipk), to_hex(destination, sizeof destination)};
}

// Formats an id as "0x" plus unpadded hex for the JSON request, so 1 gives "0x1".
std::string hex_id(uint64_t v) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

TEST(MatterOperationalIds, MatchRecordedMatterJs) {
    run_in_firmware([] {
        // Recorded expected values for the first row only.
        const Derived d = derive(kInputs[0]);
        EXPECT_EQ(d.compressed, "87e1b004e235a130");
        EXPECT_EQ(d.ipk, "ff1405ffdfa4742651d624e7b1247bda");
        EXPECT_EQ(d.destination, "2b5f917b256d21f75facafa40d925fe944952765cc999577a24c0b643fcca77d");
        uint8_t bytes[8];
        const Bytes root = from_hex(kInputs[0].root);
        ASSERT_EQ(GenerateCompressedFabricId(root.data(), kInputs[0].fabric, bytes), CHIP_NO_ERROR);
        // The integer read from the 8 bytes equals the hex string read left to right, so the bytes
        // are big-endian.
        EXPECT_EQ(CompressedFabricIdFromBytes(bytes), 0x87E1B004E235A130ull);
        // A key without its uncompressed-point prefix is refused.
        Bytes bad = root;
        // 0x02 is a compressed-point prefix, and only 0x04 is accepted.
        bad[0] = 0x02;
        EXPECT_NE(GenerateCompressedFabricId(bad.data(), 1, bytes), CHIP_NO_ERROR);
    });
}

TEST(MatterOperationalIds, MatchMatterJs) {
    // Skips the test when the tool is not available.
    MATTER_JS_OR_SKIP();
    nlohmann::json requests = nlohmann::json::array();
    for (const Input& in : kInputs)
        requests.push_back({{"op", "fabric-ids"}, {"rootPublicKey", in.root}, {"fabricId", hex_id(in.fabric)},
                            {"epochKey", in.epoch}, {"nodeId", hex_id(in.node)}, {"random", in.random}});
    // All rows go in one batch request, and answers[i] belongs to kInputs[i].
    const nlohmann::json answers = matter_js::ask({{"op", "batch"}, {"requests", requests}});
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    // The request is made before run_in_firmware; only the comparison runs inside it.
    run_in_firmware([&] {
        for (size_t i = 0; i < std::size(kInputs); ++i) {
            SCOPED_TRACE(i);
            ASSERT_FALSE(answers[i].contains("error")) << answers[i].dump();
            const Derived d = derive(kInputs[i]);
            EXPECT_EQ(d.compressed, answers[i]["compressedFabricId"]);
            EXPECT_EQ(d.ipk, answers[i]["ipk"]);
            EXPECT_EQ(d.destination, answers[i]["destinationId"]);
        }
    });
}
