// varo-link backup: argument rules, the message layout and the checks on what comes back.
#include "backup_command.h"

#include <gtest/gtest.h>

namespace {

// Each case runs through backup_parse; accepted cases must match action and file, and refused
// cases are checked only on how their reason begins.
TEST(BackupParse, AcceptsAndRefuses) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        BackupArgs::Action action;
        std::string file;
        std::string why;  // start of the reason for a refusal
    };
    // The Action column matters only for accepted rows, so refused rows carry Save as filler.
    // Matching a prefix lets the text after "; " change without breaking these rows.
    const Case cases[] = {
        {{"save", "k.bin"}, true, BackupArgs::Action::Save, "k.bin", ""},
        {{"save", "-"}, true, BackupArgs::Action::Save, "-", ""},
        {{"restore", "k.bin", "--json"}, true, BackupArgs::Action::Restore, "k.bin", ""},
        {{"wipe"}, true, BackupArgs::Action::Wipe, "", ""},
        {{}, false, BackupArgs::Action::Save, "", "backup needs an action; "},
        {{"save"}, false, BackupArgs::Action::Save, "", "backup save needs a FILE; "},
        {{"restore"}, false, BackupArgs::Action::Save, "", "backup restore needs a FILE; "},
        {{"restore", "-"}, false, BackupArgs::Action::Save, "", "backup restore reads a FILE, not the standard input"},
        {{"wipe", "now"}, false, BackupArgs::Action::Save, "", "backup wipe takes no FILE (got `now`)"},
        {{"save", "a", "b"}, false, BackupArgs::Action::Save, "", "backup save takes one FILE, not 2; "},
        {{"save", "-", "--json"}, false, BackupArgs::Action::Save, "", "--json and a dump"},
        {{"wipe", "--force"}, false, BackupArgs::Action::Save, "", "unknown option `--force`"},
        {{"load", "k.bin"}, false, BackupArgs::Action::Save, "", "unknown backup action `load`"},
    };
    for (const Case& c : cases) {
        BackupArgs parsed;
        std::string why;
        std::string line;
        // The joined words, with a trailing space, only label a failing assertion.
        for (const auto& a : c.args) line += a + " ";
        ASSERT_EQ(backup_parse(c.args, &parsed, &why), c.ok) << line << why;
        if (!c.ok) {
            // rfind with start position 0 can only match at the very beginning, so this is a
            // starts-with test.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << line << why;
            continue;
        }
        EXPECT_EQ(parsed.action, c.action) << line;
        EXPECT_EQ(parsed.file, c.file) << line;
    }
}

// Writes 512 bytes of 0x5A at 0x4E00. The bytes show a 12-byte head: command at 0, address at 4
// (00 4E, little-endian) and size at 8 (00 02 = 0x200 = 512). Data runs from 12 to 523, so 12 +
// 512 = 524.
TEST(BackupMessage, LayoutAndUnpack) {
    const std::vector<uint8_t> m =
        backup_message(CryptoBackupCmdWrite, 0x4E00, std::vector<uint8_t>(512, 0x5A));
    ASSERT_EQ(m.size(), 524u);
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ(m[4], 0x00);
    EXPECT_EQ(m[5], 0x4E);
    EXPECT_EQ(m[8], 0x00);
    EXPECT_EQ(m[9], 0x02);
    EXPECT_EQ(m[12], 0x5A);
    EXPECT_EQ(m[523], 0x5A);

    uint32_t cmd = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(backup_unpack(m, &cmd, &data));
    EXPECT_EQ(cmd, 1u);
    EXPECT_EQ(data.size(), 512u);

    // Only the size field's high byte changes, to 0x300 = 768, so the length check still passes
    // and the size check must refuse it.
    std::vector<uint8_t> oversize = m;
    oversize[9] = 0x03;  // 0x300 bytes: above the data room
    EXPECT_FALSE(backup_unpack(oversize, &cmd, &data));
    // 523 bytes, one short of 524, so the length check refuses it.
    std::vector<uint8_t> truncated(m.begin(), m.end() - 1);
    EXPECT_FALSE(backup_unpack(truncated, &cmd, &data));
}

// Only 20480 bytes (40 messages of 512) passes, and each refusal's reason must name the size it
// was given, in decimal.
TEST(BackupImage, OnlyTheRegionsSize) {
    std::string why;
    EXPECT_TRUE(backup_check_image(std::vector<uint8_t>(20480), &why));
    // Empty, one message's worth, one byte either side of the region, and twice the region.
    for (size_t size : {0u, 512u, 20479u, 20481u, 40960u}) {
        EXPECT_FALSE(backup_check_image(std::vector<uint8_t>(size), &why)) << size;
        EXPECT_NE(why.find(std::to_string(size)), std::string::npos) << why;
    }
}

}  // namespace
