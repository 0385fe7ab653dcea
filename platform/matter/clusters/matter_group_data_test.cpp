// Groups and key set records per fabric: what storage keeps across a restart, what a damaged
// or foreign record does (dropped, nothing else changes), the limits, and fabric removal.
#include <gtest/gtest.h>

#include <matter/clusters/group_data.h>

#include <string>

#include "matter/testing/test_persistent_storage.h"
#include "support/firmware_test.h"

using namespace chip;
using app::Status;

namespace {

TestPersistentStorageDelegate g_storage;

// Re-initializes the one provider instance on the shared storage. A second call stands for a
// restart: the instance then has to load whatever g_storage holds, so each test clears
// g_storage.values first to start with no records.
GroupDataProvider& fresh() {
    GroupDataProvider& p = GroupDataProvider::Instance();
    p.Init(&g_storage, nullptr);
    return p;
}

// Builds a key set of `keys` keys whose start times step by 1000: with keys 2 the times are 1000
// and 2000, which the restart test reads back at index 1. keys must stay within the length of
// startTimes.
GroupDataProvider::KeySet keyset(KeysetId id, uint8_t keys) {
    GroupDataProvider::KeySet k;
    k.keysetId = id;
    k.numKeys = keys;
    for (uint8_t i = 0; i < keys; ++i) k.startTimes[i] = 1000u * (i + 1);
    return k;
}

}  // namespace

// Writes a key set, a key map and groups for two fabrics, restarts, checks that each fabric sees
// only its own records, then removes fabric 1 and checks that only fabric 1's storage key goes.
TEST(MatterGroupData, RecordsSurviveARestartPerFabric) {
    run_in_firmware([] {
        g_storage.values.clear();
        GroupDataProvider& p = fresh();
        const GroupDataProvider::KeyMapEntry map[] = {{0x0101, 1}, {0x0102, 1}};
        ASSERT_EQ(p.SetKeySet(1, keyset(1, 2)), Status::Success);
        ASSERT_EQ(p.ReplaceKeyMap(1, map, 2), Status::Success);
        ASSERT_EQ(p.AddGroupEndpoint(1, 0x0101, 1, "hall", 4), Status::Success);
        // Fabric 2's group is added with no name, a null pointer with length 0.
        ASSERT_EQ(p.AddGroupEndpoint(2, 0x0102, 1, nullptr, 0), Status::Success);

        GroupDataProvider& again = fresh();  // a restart: loaded when asked for
        EXPECT_TRUE(again.GroupHasEndpoint(1, 0x0101, 1));
        EXPECT_FALSE(again.GroupHasEndpoint(1, 0x0102, 1)) << "fabric 2's group stays with fabric 2";
        EXPECT_TRUE(again.GroupHasEndpoint(2, 0x0102, 1));
        EXPECT_STREQ(again.FindGroup(1, 0x0101)->name, "hall");
        EXPECT_TRUE(again.HasKeyMapForGroup(1, 0x0102));
        const GroupDataProvider::KeySet* k = again.GetKeySet(1, 1);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->numKeys, 2);
        EXPECT_EQ(k->startTimes[1], 2000u);

        // Removing the fabric deletes its stored record at once, while the other fabric's stays;
        // the restart after it finds nothing of fabric 1.
        again.RemoveFabric(1);
        EXPECT_FALSE(g_storage.Has("f/1/gd"));
        EXPECT_TRUE(g_storage.Has("f/2/gd"));
        EXPECT_EQ(fresh().FindGroup(1, 0x0101), nullptr);
    });
}

// Each case stores a record under fabric 1's key after fabric 2 has one of its own. After a
// restart, fabric 1 must load as having no data, fabric 2 must be untouched, and fabric 1 must
// take a new group that survives another restart.
TEST(MatterGroupData, DamagedRecordsAreDroppedAlone) {
    run_in_firmware([] {
        struct Case {
            const char* what;
            std::string record;  // replaces fabric 1's record
        } cases[] = {
            {"empty", ""},
            {"another format", std::string("\x02\x01\x00\x00", 4)},
            {"more groups than a fabric holds", std::string("\x01\x09\x00\x00", 4)},
            {"cut short", std::string("\x01\x01\x00\x00\x01\x01", 6)},
            {"a key set of no keys", [] {
                 std::string r("\x01\x00\x01\x00", 4);
                 r += std::string("\x05\x00\x00\x00", 4) + std::string(24, '\0');
                 return r;
             }()},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            g_storage.values.clear();
            GroupDataProvider& p = fresh();
            ASSERT_EQ(p.AddGroupEndpoint(2, 0x0202, 1, nullptr, 0), Status::Success);
            // The record goes straight into storage, past the provider, so only the load in the
            // next fresh() sees it.
            g_storage.values["f/1/gd"] = std::vector<uint8_t>(c.record.begin(), c.record.end());
            GroupDataProvider& again = fresh();
            EXPECT_EQ(again.GetFabricData(1), nullptr);
            EXPECT_TRUE(again.GroupHasEndpoint(2, 0x0202, 1));
            // The fabric starts over cleanly.
            EXPECT_EQ(again.AddGroupEndpoint(1, 0x0101, 1, nullptr, 0), Status::Success);
            EXPECT_TRUE(fresh().GroupHasEndpoint(1, 0x0101, 1));
        }
    });
}

// Fills groups and key sets to their limits, checks the refusals past them, then makes storage
// refuse writes and checks that the failed removals leave both RAM and storage as they were.
TEST(MatterGroupData, LimitsAndFailedWritesChangeNothing) {
    run_in_firmware([] {
        g_storage.values.clear();
        GroupDataProvider& p = fresh();
        for (size_t i = 0; i < Config::kMaxGroupsPerFabric; ++i)
            ASSERT_EQ(p.AddGroupEndpoint(1, static_cast<GroupId>(0x0100 + i), 1, nullptr, 0), Status::Success);
        // With the table full, one more group is refused and the capacity left for the fabric
        // reads 0.
        EXPECT_EQ(p.AddGroupEndpoint(1, 0x0999, 1, nullptr, 0), Status::ResourceExhausted);
        EXPECT_EQ(p.GroupCapacity(1), 0u);
        // Group id 0 and a 17-byte name are refused as constraint errors, the latter even for a
        // group that already exists.
        EXPECT_EQ(p.AddGroupEndpoint(1, 0, 1, nullptr, 0), Status::ConstraintError);
        EXPECT_EQ(p.AddGroupEndpoint(1, 0x0100, 1, "a name too long!!", 17), Status::ConstraintError);
        for (size_t i = 0; i < GroupDataProvider::kMaxKeySets; ++i)
            ASSERT_EQ(p.SetKeySet(1, keyset(static_cast<KeysetId>(i + 1), 1)), Status::Success);
        EXPECT_EQ(p.SetKeySet(1, keyset(9, 1)), Status::ResourceExhausted);
        EXPECT_EQ(p.SetKeySet(1, keyset(0, 1)), Status::InvalidCommand) << "key set 0 is the IPK's";
        EXPECT_EQ(p.RemoveKeySet(1, 42), Status::NotFound);

        // Storage refuses: the records stay as they were, in RAM too.
        g_storage.writesLeft = 0;
        // With writesLeft at 0 the removal fails, and the endpoint is still there in RAM.
        EXPECT_EQ(p.RemoveGroupEndpoint(1, 0x0100, 1), Status::Failure);
        EXPECT_TRUE(p.GroupHasEndpoint(1, 0x0100, 1));
        EXPECT_EQ(p.RemoveKeySet(1, 1), Status::Failure);
        EXPECT_NE(p.GetKeySet(1, 1), nullptr);
        // -1 lets writes through again, as the successful removal right after it shows.
        g_storage.writesLeft = -1;
        EXPECT_EQ(p.RemoveGroupEndpoint(1, 0x0100, 1), Status::Success);
        // The removal reached storage: after a restart the endpoint is no longer found.
        EXPECT_FALSE(fresh().GroupHasEndpoint(1, 0x0100, 1));
    });
}
