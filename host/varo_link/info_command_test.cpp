// varo-link info: one SlInfo frame into a property; malformed frames are refused.
#include "info_command.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

std::vector<uint8_t> frame(const std::string& key, const std::string& value, bool last) {
    std::vector<uint8_t> f(259, 0x55);  // bytes after the terminators are unspecified
    memcpy(&f[0], key.c_str(), key.size() + 1);
    memcpy(&f[129], value.c_str(), value.size() + 1);
    f[258] = last ? 1 : 0;
    return f;
}

TEST(InfoUnpack, Frames) {
    InfoProperty p;
    ASSERT_TRUE(info_unpack(frame("sl_mbr_variant", "0a", true), &p));
    EXPECT_EQ(p.key, "sl_mbr_variant");
    EXPECT_EQ(p.value, "0a");
    EXPECT_TRUE(p.last);

    ASSERT_TRUE(info_unpack(frame("sl_wifi_mac", "", false), &p));
    EXPECT_EQ(p.value, "");
    EXPECT_FALSE(p.last);

    // A field without its terminator ends at the field's edge, never in the next one.
    std::vector<uint8_t> unterminated(259, 'k');
    ASSERT_TRUE(info_unpack(unterminated, &p));
    EXPECT_EQ(p.key.size(), 129u);
    EXPECT_EQ(p.value.size(), 129u);

    EXPECT_FALSE(info_unpack(std::vector<uint8_t>(258), &p));
    EXPECT_FALSE(info_unpack(std::vector<uint8_t>(260), &p));
}

}  // namespace
