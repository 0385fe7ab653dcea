// The NWP model's key wrap against the published AES-256 key wrap vectors, and its integrity
// check against every kind of wrong input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_nwp_crypto_wrap.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped.
Bytes hex(const char* text) {
    Bytes out;
    for (; text[0] && text[1]; text += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text, 2), nullptr, 16)));
    return out;
}

// A 32-byte key-encryption key whose bytes count up from 0x00 to 0x1F, shared by every case.
const Bytes kKek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");

}  // namespace

TEST(SimKeyWrap, PublishedVectorsBothWays) {
    const struct {
        const char* plain;
        const char* wrapped;
    } cases[] = {
        {"00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"00112233445566778899AABBCCDDEEFF0001020304050607",
         "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {"00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    // Each case checks the exact wrapped bytes and also that unwrapping them gives the plain input
    // back; the plain sizes are 16, 24 and 32 bytes.
    for (const auto& c : cases) {
        const Bytes plain = hex(c.plain);
        // Wrapped output is always one block (8 bytes) longer than the input.
        Bytes wrapped(plain.size() + 8);
        ASSERT_TRUE(sim_key_wrap(kKek.data(), plain.data(), plain.size(), wrapped.data()));
        EXPECT_EQ(wrapped, hex(c.wrapped)) << c.plain;
        Bytes back(plain.size());
        ASSERT_TRUE(sim_key_unwrap(kKek.data(), wrapped.data(), wrapped.size(), back.data()));
        EXPECT_EQ(back, plain);
    }
}

TEST(SimKeyWrap, WrongKeyOrChangedBytesFailAndLeaveNothing) {
    const Bytes plain = hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
    Bytes wrapped(plain.size() + 8);
    ASSERT_TRUE(sim_key_wrap(kKek.data(), plain.data(), plain.size(), wrapped.data()));
    // A key that differs only in its last bit must still fail the integrity check.
    Bytes other_kek = kKek;
    other_kek[31] ^= 1;
    // Changing the first byte alters the stored check block, and changing the last byte alters key
    // data; both must be caught.
    Bytes flipped_first = wrapped, flipped_last = wrapped;
    flipped_first[0] ^= 0x80;
    flipped_last.back() ^= 0x01;
    const struct {
        const char* what;
        const Bytes& kek;
        const Bytes& data;
    } cases[] = {
        {"another device's key", other_kek, wrapped},
        {"check bytes changed", kKek, flipped_first},
        {"key bytes changed", kKek, flipped_last},
    };
    for (const auto& c : cases) {
        // Filled with 0x5A first, so the next check proves that a failed unwrap wrote zeros over
        // the whole buffer.
        Bytes out(plain.size(), 0x5A);
        EXPECT_FALSE(sim_key_unwrap(c.kek.data(), c.data.data(), c.data.size(), out.data())) << c.what;
        // After a failure the output must be all zeros, not the old 0x5A or partly unwrapped
        // bytes.
        EXPECT_EQ(out, Bytes(plain.size(), 0)) << c.what;
    }
    Bytes out(32);
    // 20 is not a multiple of 8, so the length check refuses it before any decryption.
    EXPECT_FALSE(sim_key_unwrap(kKek.data(), wrapped.data(), 20, out.data())) << "not whole blocks";
    // A single 8-byte block is below wrap's 16-byte minimum.
    EXPECT_FALSE(sim_key_wrap(kKek.data(), plain.data(), 8, out.data())) << "one block";
}
