#include <gtest/gtest.h>

#include <matter/fabric/fabric_table.h>
#include <matter/testing/test_persistent_storage.h>

namespace {

TEST(MatterFabricTable, StartsEmpty) {
    chip::TestPersistentStorageDelegate storage;
    chip::FabricTable table;
    ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
    EXPECT_EQ(table.FabricCount(), 0);
}

}  // namespace
