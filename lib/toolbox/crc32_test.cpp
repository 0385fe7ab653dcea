// CRC-32: the standard check value, chaining, and a comparison with a bit-by-bit reference.
#include <toolbox/crc32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The textbook definition, one bit at a time.
uint32_t reference_crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        // The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only when a 1 bit shifts out.
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

TEST(Crc32, CheckValue) {
    // This is the standard check value for this CRC over the nine ASCII digits.
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u);
}

TEST(Crc32, KnownValues) {
    // With no bytes, the two inversions cancel and the start value 0 comes back unchanged.
    EXPECT_EQ(crc32_calc_buffer(0, "", 0), 0x00000000u);
    // The loop body never runs for size 0, so the null buffer is never read.
    EXPECT_EQ(crc32_calc_buffer(0, nullptr, 0), 0x00000000u);
    EXPECT_EQ(crc32_calc_buffer(0, "a", 1), 0xE8B7BE43u);
    const char* fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(crc32_calc_buffer(0, fox, std::strlen(fox)), 0x414FA339u);
    const uint8_t zeros[32] = {};
    EXPECT_EQ(crc32_calc_buffer(0, zeros, sizeof(zeros)), 0x190A55ADu);
}

TEST(Crc32, ChainingEqualsOneCall) {
    const char* text = "123456789";
    // split runs from 0 to 9 inclusive, so both an empty first piece and an empty second piece are
    // tried.
    for (size_t split = 0; split <= 9; split++) {
        const uint32_t first = crc32_calc_buffer(0, text, split);
        // Chaining works because the function inverts on entry and on return, undoing the previous
        // call's final inversion.
        EXPECT_EQ(crc32_calc_buffer(first, text + split, 9 - split), 0xCBF43926u) << split;
    }
}

TEST(Crc32, MatchesBitwiseReferenceOnRandomData) {
    std::mt19937 random(917);
    std::vector<uint8_t> data(1024);
    for (uint8_t& byte : data) byte = (uint8_t)random();
    for (size_t size : {1u, 2u, 3u, 15u, 16u, 17u, 255u, 1023u, 1024u}) {
        EXPECT_EQ(crc32_calc_buffer(0, data.data(), size), reference_crc32(data.data(), size))
            << size;
    }
    // In three pieces, as a frame header, payload and trailer would be fed.
    uint32_t crc = crc32_calc_buffer(0, data.data(), 10);
    // The pieces of 10, 1000 and 14 bytes are contiguous and cover all 1024 bytes.
    crc = crc32_calc_buffer(crc, data.data() + 10, 1000);
    crc = crc32_calc_buffer(crc, data.data() + 1010, 14);
    EXPECT_EQ(crc, reference_crc32(data.data(), 1024));
}

}  // namespace
