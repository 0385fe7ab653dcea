// NVM3 object store on a NOR flash model: objects, counters, deletion, garbage collection,
// the object cache, and power cuts at every program and erase of a workload.
#include "nvm3_store.h"

#include <gtest/gtest.h>

#include <chip/nwp/sim_nor_flash.h>

#include <map>
#include <optional>
#include <vector>

namespace {

// The region is 40960 bytes, five 8 KiB store pages of two 4096-byte erase sectors each, so page 3
// starts at 3 * 8192 = 24576.
constexpr uint32_t kRegion = 40960;
constexpr uint32_t kSector = 4096;

// A flash region as the board offers it, over the NOR model.
struct TestFlash {
    SimNorFlash nor{"NVM3 flash", kRegion, kSector};
    // The three static callbacks get `this` back as their context pointer `c`. That is how a flash
    // call from the store reaches this object's NOR model.
    Nvm3Flash flash{kRegion, kSector, read, program, erase, this};
    uint64_t programmed = 0;

    // Each callback turns the model's SimFlashResult into the int convention the Nvm3Flash
    // callbacks use: Ok becomes 0 and any other result becomes -1.
    static int read(void* c, uint32_t offset, void* data, size_t length) {
        return static_cast<TestFlash*>(c)->nor.read(offset, data, length) == SimFlashResult::Ok ? 0 : -1;
    }
    static int program(void* c, uint32_t offset, const void* data, size_t length) {
        return static_cast<TestFlash*>(c)->nor.program(offset, data, length) == SimFlashResult::Ok ? 0 : -1;
    }
    // Each call erases exactly one 4096-byte sector starting at `offset`.
    static int erase(void* c, uint32_t offset) {
        return static_cast<TestFlash*>(c)->nor.erase(offset, kSector) == SimFlashResult::Ok ? 0 : -1;
    }
};

// Byte i is key * 31 + version * 7 + i, truncated to 8 bits. For key 1 and version 1 that is 38,
// 39, 40, and so on. Versions of one key differ, so a stale copy read back fails the comparison.
std::vector<uint8_t> pattern(uint32_t key, uint32_t version, size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(key * 31 + version * 7 + i);
    return data;
}

// Returns nullopt when object_info fails, as for a missing or deleted key. Otherwise it checks
// that the object is data and reads exactly the size reported. EXPECT rather than ASSERT lets the
// caller still compare the result.
std::optional<std::vector<uint8_t>> read_object(Nvm3Store& store, uint32_t key) {
    uint32_t type = 0;
    size_t size = 0;
    if (store.object_info(key, &type, &size) != ECODE_NVM3_OK) return std::nullopt;
    EXPECT_EQ(type, NVM3_OBJECTTYPE_DATA);
    std::vector<uint8_t> data(size);
    EXPECT_EQ(store.read_data(key, data.data(), size), ECODE_NVM3_OK);
    return data;
}

class Nvm3StoreTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The power state lives in the simulation's free functions, not in TestFlash, so it is
        // restored before the store touches flash.
        sim_flash_power_restore();
        ASSERT_EQ(store.open(&flash.flash), ECODE_NVM3_OK);
    }
    void reopen() {
        store.close();
        // Assigning a fresh Nvm3Store drops the cache and page tables. The open that follows must
        // rebuild everything from what is on flash.
        store = Nvm3Store();
        ASSERT_EQ(store.open(&flash.flash), ECODE_NVM3_OK);
    }
    TestFlash flash;
    Nvm3Store store;
};

}  // namespace

TEST_F(Nvm3StoreTest, ObjectsAndCountersRoundTripAndSurviveReopen) {
    struct Case {
        uint32_t key;
        size_t size;
    } cases[] = {{0x10001, 118}, {0x87200, 0}, {0x87201, 1}, {0x88000, 4092}, {0, 3}, {0xFFFFFF, 17}};
    for (const Case& c : cases) {
        ASSERT_EQ(store.write_data(c.key, pattern(c.key, 1, c.size).data(), c.size), ECODE_NVM3_OK) << c.key;
    }
    ASSERT_EQ(store.write_counter(0x10002, 7), ECODE_NVM3_OK);
    // Pass 0 checks the store that did the writes, and pass 1 checks it after one reopen. The
    // seven objects are six data objects plus one counter.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) EXPECT_EQ(read_object(store, c.key), pattern(c.key, 1, c.size)) << c.key;
        uint32_t value = 0;
        EXPECT_EQ(store.read_counter(0x10002, &value), ECODE_NVM3_OK);
        EXPECT_EQ(value, 7u);
        EXPECT_EQ(store.count_objects(), 7u);
        reopen();
    }
}

TEST_F(Nvm3StoreTest, RefusalsAndTypeRules) {
    std::vector<uint8_t> big(4093, 1);
    EXPECT_EQ(store.write_data(1, big.data(), big.size()), ECODE_NVM3_ERR_WRITE_DATA_SIZE);
    EXPECT_EQ(store.write_data(0xFFFFFFFF, big.data(), 4), ECODE_NVM3_ERR_KEY_INVALID);
    ASSERT_EQ(store.write_counter(5, 1), ECODE_NVM3_OK);
    ASSERT_EQ(store.write_data(6, big.data(), 10), ECODE_NVM3_OK);
    uint8_t buffer[16];
    uint32_t value;
    EXPECT_EQ(store.read_data(5, buffer, 4), ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA);
    EXPECT_EQ(store.read_counter(6, &value), ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER);
    // The object holds 10 bytes. Reading 11 fails, and a partial read at offset 8 fits only for up
    // to 2 bytes (8 + 2 = 10).
    EXPECT_EQ(store.read_data(6, buffer, 11), ECODE_NVM3_ERR_READ_DATA_SIZE);
    EXPECT_EQ(store.read_partial(6, buffer, 8, 3), ECODE_NVM3_ERR_READ_DATA_SIZE);
    EXPECT_EQ(store.read_partial(6, buffer, 8, 2), ECODE_NVM3_OK);
    EXPECT_EQ(store.read_data(7, buffer, 1), ECODE_NVM3_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(store.delete_object(7), ECODE_NVM3_ERR_KEY_NOT_FOUND);
    uint32_t after = 0;
    EXPECT_EQ(store.increment_counter(5, &after), ECODE_NVM3_OK);
    EXPECT_EQ(after, 2u);
}

TEST_F(Nvm3StoreTest, DeletedObjectsStayDeletedThroughCollections) {
    for (uint32_t key = 1; key <= 5; ++key) {
        ASSERT_EQ(store.write_data(key, pattern(key, 1, 300).data(), 300), ECODE_NVM3_OK);
    }
    ASSERT_EQ(store.delete_object(3), ECODE_NVM3_OK);
    // Enough rewriting to pass every page through a collection several times.
    for (uint32_t round = 0; round < 200; ++round) {
        uint32_t key = 1 + round % 5;
        if (key == 3) continue;
        ASSERT_EQ(store.write_data(key, pattern(key, round, 1000).data(), 1000), ECODE_NVM3_OK);
    }
    EXPECT_GT(store.collections(), 5u);
    reopen();
    EXPECT_EQ(read_object(store, 3), std::nullopt);
    EXPECT_EQ(store.count_objects(), 4u);
    // The last round, 199, wrote key 1 + 199 % 5 = 5.
    EXPECT_EQ(read_object(store, 5), pattern(5, 199, 1000));
}

TEST_F(Nvm3StoreTest, FullStoreRefusesAndKeepsWhatItHas) {
    uint32_t key = 0;
    Ecode_t status = ECODE_NVM3_OK;
    while ((status = store.write_data(key, pattern(key, 0, 4000).data(), 4000)) == ECODE_NVM3_OK) ++key;
    EXPECT_EQ(status, ECODE_NVM3_ERR_STORAGE_FULL);
    EXPECT_GE(key, 6u);
    // Replacing an object still works when the store is full, and nothing was lost.
    for (uint32_t round = 1; round <= 3; ++round) {
        // Each replacement must succeed in a full store. This only works if the superseded copy's
        // space can be reclaimed by collection.
        for (uint32_t k = 0; k < key; ++k) {
            ASSERT_EQ(store.write_data(k, pattern(k, round, 4000).data(), 4000), ECODE_NVM3_OK) << k;
        }
    }
    reopen();
    for (uint32_t k = 0; k < key; ++k) EXPECT_EQ(read_object(store, k), pattern(k, 3, 4000)) << k;
}

TEST_F(Nvm3StoreTest, MoreKeysThanCacheEntriesStillFound) {
    const uint32_t count = Nvm3Store::kCacheEntries + 50;
    for (uint32_t key = 0; key < count; ++key) {
        ASSERT_EQ(store.write_counter(0x87000 + key, key), ECODE_NVM3_OK);
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t key = 0; key < count; key += 7) {
            uint32_t value = 0;
            ASSERT_EQ(store.read_counter(0x87000 + key, &value), ECODE_NVM3_OK) << key;
            EXPECT_EQ(value, key);
        }
        EXPECT_EQ(store.count_objects(), count);
        reopen();
    }
}

TEST_F(Nvm3StoreTest, GarbageInTheRegionIsSkippedNotTrusted) {
    ASSERT_EQ(store.write_data(1, pattern(1, 1, 40).data(), 40), ECODE_NVM3_OK);
    // Random bits over the rest of the first page and a whole other page.
    std::vector<uint8_t> noise(8192);
    // The noise bytes are computed (i * 131 + 17), so reruns see the same garbage. Object 1 ends
    // well before offset 1024, so the noise starts after it in page 0 and also covers the whole of
    // page 3.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 17);
    ASSERT_EQ(flash.nor.program(1024, noise.data(), 8192 - 1024), SimFlashResult::Ok);
    ASSERT_EQ(flash.nor.program(3 * 8192, noise.data(), 8192), SimFlashResult::Ok);
    reopen();
    EXPECT_EQ(read_object(store, 1), pattern(1, 1, 40));
    // The new object must land on erased flash and not on the noise, or the reopen below would not
    // find it intact.
    ASSERT_EQ(store.write_data(2, pattern(2, 1, 40).data(), 40), ECODE_NVM3_OK);
    reopen();
    EXPECT_EQ(read_object(store, 2), pattern(2, 1, 40));
    EXPECT_EQ(read_object(store, 1), pattern(1, 1, 40));
}

// ---------------------------------------------------------------- power cuts

namespace {

// One step of the workload: a data write, a counter increment or a deletion.
struct Step {
    enum Kind { Write, Increment, Delete } kind;
    uint32_t key;
    size_t size;
};

// The workload has 90 rounds. Each round writes key 1 + i % 6 with 200 to 1999 bytes (for example
// i = 1 gives 200 + 373 = 573) and increments counter 100. At i = 7, 22, 37, 52, 67 and 82, keys 1
// through 6 are deleted in turn, for 186 steps in all.
std::vector<Step> workload() {
    std::vector<Step> steps;
    for (uint32_t i = 0; i < 90; ++i) {
        steps.push_back({Step::Write, 1 + i % 6, static_cast<size_t>(200 + (i * 373) % 1800)});
        steps.push_back({Step::Increment, 100, 0});
        if (i % 15 == 7) steps.push_back({Step::Delete, 1 + (i / 15) % 6, 0});
    }
    return steps;
}

// The expected store contents: data by key plus the value of counter 100.
struct Model {
    std::map<uint32_t, std::vector<uint8_t>> data;
    uint32_t counter = 0;
};

// The model changes only when the store reports success. Deleting an absent key is treated as
// success, so it does not count as the step that failed.
Ecode_t apply(Nvm3Store& store, const Step& step, uint32_t version, Model* model) {
    Ecode_t status = ECODE_NVM3_OK;
    switch (step.kind) {
        case Step::Write: {
            auto value = pattern(step.key, version, step.size);
            status = store.write_data(step.key, value.data(), value.size());
            if (status == ECODE_NVM3_OK) model->data[step.key] = value;
            break;
        }
        case Step::Increment: {
            uint32_t value = 0;
            status = store.increment_counter(step.key, &value);
            if (status == ECODE_NVM3_OK) model->counter = value;
            break;
        }
        case Step::Delete:
            status = store.delete_object(step.key);
            if (status == ECODE_NVM3_OK) model->data.erase(step.key);
            if (status == ECODE_NVM3_ERR_KEY_NOT_FOUND) status = ECODE_NVM3_OK;
            break;
    }
    return status;
}

}  // namespace

TEST(Nvm3PowerCut, EveryProgramAndEraseOfWritesIncrementsAndCollections) {
    const std::vector<Step> steps = workload();
    // The flash operations of the whole workload without a cut.
    uint64_t total = 0;
    {
        sim_flash_power_restore();
        TestFlash flash;
        Nvm3Store store;
        ASSERT_EQ(store.open(&flash.flash), ECODE_NVM3_OK);
        // Arming the count after open leaves open's own flash operations out of `total`, matching
        // the cut runs, which also arm after open.
        sim_flash_power_cut_at(0);  // counts from here, as the runs below do
        Model model;
        for (size_t i = 0; i < steps.size(); ++i) ASSERT_EQ(apply(store, steps[i], i, &model), ECODE_NVM3_OK) << i;
        total = sim_flash_operations();
        ASSERT_GT(store.collections(), 3u);
        RecordProperty("flash_operations", static_cast<int>(total));
    }
    // Every flash operation of the workload is cut once, each time on fresh flash, so all program
    // and erase points, including those inside collections, get interrupted.
    for (uint64_t cut = 1; cut <= total; ++cut) {
        SCOPED_TRACE("power cut at flash operation " + std::to_string(cut));
        sim_flash_power_restore();
        TestFlash flash;
        Nvm3Store store;
        ASSERT_EQ(store.open(&flash.flash), ECODE_NVM3_OK);
        sim_flash_power_cut_at(cut);
        Model before;
        // steps.size() means no step failed. Since cut <= total, some step must fail, which the
        // assertion below requires.
        size_t failed = steps.size();
        for (size_t i = 0; i < steps.size(); ++i) {
            // The step is applied to a copy, so `before` stays at the last completed state when
            // the step fails.
            Model after = before;
            if (apply(store, steps[i], i, &after) != ECODE_NVM3_OK) {
                failed = i;
                break;
            }
            before = after;
        }
        ASSERT_LT(failed, steps.size());
        // The failure must come from the power cut, not from a store error on a powered flash.
        ASSERT_FALSE(sim_flash_powered());
        // What the interrupted step would have left.
        Model done = before;
        sim_flash_power_restore();
        const Step& step = steps[failed];
        // apply used the step index as the pattern version, so `failed` reproduces the value the
        // interrupted write carried.
        if (step.kind == Step::Write) done.data[step.key] = pattern(step.key, failed, step.size);
        if (step.kind == Step::Increment) done.counter = before.counter + 1;
        if (step.kind == Step::Delete) done.data.erase(step.key);

        Nvm3Store restarted;
        ASSERT_EQ(restarted.open(&flash.flash), ECODE_NVM3_OK);
        for (uint32_t key = 1; key <= 6; ++key) {
            auto value = read_object(restarted, key);
            auto old_value = before.data.count(key) ? std::optional(before.data[key]) : std::nullopt;
            auto new_value = done.data.count(key) ? std::optional(done.data[key]) : std::nullopt;
            // Only the interrupted step's key may show its new state. Every other key must match
            // the state before that step exactly.
            EXPECT_TRUE(value == old_value || (key == step.key && value == new_value)) << "key " << key;
        }
        uint32_t counter = 0;
        Ecode_t counter_status = restarted.read_counter(100, &counter);
        // Before the first completed increment the counter may not exist yet, so it is checked
        // only once `before` has a value. It may then be old or one higher.
        if (before.counter > 0) {
            ASSERT_EQ(counter_status, ECODE_NVM3_OK);
            EXPECT_TRUE(counter == before.counter || counter == done.counter) << counter;
        }
        // The store goes on working after the cut.
        auto fresh = pattern(9, 9, 500);
        // A write after the restart, read back through another fresh store, shows the recovered
        // write position accepts new objects that persist.
        ASSERT_EQ(restarted.write_data(9, fresh.data(), fresh.size()), ECODE_NVM3_OK);
        Nvm3Store again;
        ASSERT_EQ(again.open(&flash.flash), ECODE_NVM3_OK);
        EXPECT_EQ(read_object(again, 9), fresh);
        // The first failing cut ends the loop, so one broken cut point does not flood the output.
        if (::testing::Test::HasFailure()) break;
    }
}
