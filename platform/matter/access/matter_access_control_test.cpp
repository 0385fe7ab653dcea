// Access control: which requests the entries of a fabric allow, which entries are well
// formed, and how the entries persist, change (with their listeners told) and go with their
// fabric.
#include <gtest/gtest.h>

#include <matter/access/access_control.h>

#include <functional>
#include <string>
#include <vector>

#include "matter/testing/test_cert_issuer.h"
#include "matter/testing/test_persistent_storage.h"
#include "support/firmware_test.h"

using namespace chip;
using namespace chip::Access;
using chip::testing::CertBytes;
using chip::testing::TestFabricCA;
using Entry = AccessControl::Entry;
using Target = AccessControl::Target;

namespace {

// Passed as the epoch key of every fabric the tests add.
const uint8_t kEpochKey[16] = {1};

// Globals outlive each test, so every test starts from MakeTwoFabrics, which resets the store and
// re-initialises the table and g_acl.
FabricTable g_fabrics;
// g_reloaded reads the same store as g_acl, so it sees only what g_acl persisted, as a restarted
// node would.
AccessControl g_acl, g_reloaded;
TestPersistentStorageDelegate g_storage;

// Allocation fills pub and the NOC is issued over that key, so the pending key must come before
// the NOC; the root goes in before the NOC that chains to it, and the commit makes the fabric real
// and tells the table's delegates.
FabricIndex AddFabric(const TestFabricCA& ca, NodeId node) {
    uint8_t pub[65];
    FabricIndex index = 0;
    EXPECT_EQ(g_fabrics.AllocatePendingOperationalKey(kUndefinedFabricIndex, pub), CHIP_NO_ERROR);
    EXPECT_EQ(g_fabrics.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
    const CertBytes noc = ca.Noc(node, pub);
    EXPECT_EQ(g_fabrics.AddNewPendingFabricWithOperationalKeystore(noc.data(), noc.size(), nullptr, 0, 0xFFF1,
                                                                   kEpochKey, &index),
              CHIP_NO_ERROR);
    EXPECT_EQ(g_fabrics.CommitPendingFabricData(), CHIP_NO_ERROR);
    return index;
}

// Two fabrics (1 and 2) and an access control over them.
void MakeTwoFabrics() {
    // A fresh store each time, so no entries or fabrics from an earlier test or case are loaded by
    // the Init calls below.
    g_storage = TestPersistentStorageDelegate();
    ASSERT_EQ(g_fabrics.Init(&g_storage), CHIP_NO_ERROR);
    static TestFabricCA a, b;
    a.Init(0xA, false);
    b.Init(0xB, false);
    // Indexes go out in order on an empty table, so the CA 0xA fabric is 1 and the CA 0xB fabric
    // is 2, which every test relies on.
    ASSERT_EQ(AddFabric(a, 0x1), 1);
    ASSERT_EQ(AddFabric(b, 0x2), 2);
    // Init registers g_acl with the table; later Delete, Revert and Commit calls on g_fabrics
    // reach it through that.
    ASSERT_EQ(g_acl.Init(&g_storage, g_fabrics), CHIP_NO_ERROR);
}

// Copies into the fixed arrays without bounds checks, so callers keep subjects and targets within
// the Config limits; entries that need an overlong count set subjectCount by hand instead.
Entry MakeEntry(Privilege privilege, AuthMode mode, std::vector<NodeId> subjects = {}, std::vector<Target> targets = {}) {
    Entry e;
    e.privilege = privilege;
    e.authMode = mode;
    e.subjectCount = subjects.size();
    for (size_t i = 0; i < subjects.size(); ++i) e.subjects[i] = subjects[i];
    e.targetCount = targets.size();
    for (size_t i = 0; i < targets.size(); ++i) e.targets[i] = targets[i];
    return e;
}

// flags say which fields count; the unused ones stay 0. An empty flags value is the "empty target"
// case that validation rejects.
Target ClusterTarget(ClusterId c) { return Target{Target::kCluster, c, 0, 0}; }
Target EndpointTarget(EndpointId e) { return Target{Target::kEndpoint, 0, e, 0}; }
// Both flags set: the target matches only that cluster on that endpoint, so On/Off on endpoint 3
// is refused below.
Target ClusterOnEndpoint(ClusterId c, EndpointId e) { return Target{Target::kCluster | Target::kEndpoint, c, e, 0}; }

// Up to kMaxCATsPerSubject tags; slots left at 0 mean no tag.
SubjectDescriptor CaseSubject(FabricIndex fabric, NodeId node, std::vector<CASEAuthTag> cats = {}) {
    SubjectDescriptor s;
    s.fabricIndex = fabric;
    s.authMode = AuthMode::kCase;
    s.subject = node;
    for (size_t i = 0; i < cats.size(); ++i) s.cats[i] = cats[i];
    return s;
}

// Records each notification as text so a sequence of changes can be compared as one vector.
struct Listener : AccessControl::EntryListener {
    std::vector<std::string> events;
    void OnEntryChanged(const SubjectDescriptor*, FabricIndex fabric, size_t index, const Entry* entry,
                        AccessControl::ChangeType change) override {
        // Format is fabric:index:change:privilege, with ChangeType as a number (0 changed, 1
        // added, 2 removed) and 0 for a null entry; e.g. adding an Administer entry at position 0
        // of fabric 1 gives "1:0:1:5".
        events.push_back(std::to_string(fabric) + ":" + std::to_string(index) + ":" +
                         std::to_string(static_cast<int>(change)) + ":" +
                         std::to_string(entry ? static_cast<int>(entry->privilege) : 0));
    }
};

constexpr NodeId kAdmin = 0x1122334455667788ull;
constexpr NodeId kCat = 0xFFFFFFFD00010002ull;  // tag 1, version 2

}  // namespace

TEST(MatterAccessControl, CheckAnswersFromTheRequestersFabricEntries) {
    run_in_firmware([] {
        MakeTwoFabrics();
        // Fabric 1: an administrator node, an operator of On/Off on endpoint 1, viewers by CAT,
        // a device-type target. Fabric 2: nothing.
        ASSERT_EQ(g_acl.CreateEntry(nullptr, 1, MakeEntry(Privilege::kAdminister, AuthMode::kCase, {kAdmin}), nullptr),
                  CHIP_NO_ERROR);
        // Two targets: a request matches when either one does, so any cluster of endpoint 2 is
        // allowed but On/Off only on endpoint 1.
        ASSERT_EQ(g_acl.CreateEntry(nullptr, 1,
                                    MakeEntry(Privilege::kOperate, AuthMode::kCase, {0x5},
                                              {ClusterOnEndpoint(0x0006, 1), EndpointTarget(2)}),
                                    nullptr),
                  CHIP_NO_ERROR);
        ASSERT_EQ(g_acl.CreateEntry(nullptr, 1, MakeEntry(Privilege::kView, AuthMode::kCase, {kCat}), nullptr),
                  CHIP_NO_ERROR);
        ASSERT_EQ(g_acl.CreateEntry(nullptr, 1,
                                    MakeEntry(Privilege::kManage, AuthMode::kCase, {0x6},
                                              {Target{Target::kDeviceType, 0, 0, 0x0100}}),
                                    nullptr),
                  CHIP_NO_ERROR);

        // No fabric index is set; the commissioning flag with PASE is what makes it an
        // administrator.
        SubjectDescriptor pase;
        pase.authMode = AuthMode::kPase;
        pase.isCommissioning = true;
        // Same number as the operator's node id, but the operator's entry is CASE, so a Group
        // subject must not match it.
        SubjectDescriptor group;
        group.fabricIndex = 1;
        group.authMode = AuthMode::kGroup;
        group.subject = 0x5;
        const RequestPath onOff1{0x0006, 1, RequestType::kCommandInvokeRequest};
        const RequestPath onOff3{0x0006, 3, RequestType::kCommandInvokeRequest};
        const RequestPath basic2{0x0028, 2, RequestType::kAttributeReadRequest};
        const RequestPath acl0{0x001F, 0, RequestType::kAttributeWriteRequest};

        struct Case {
            const char* what;
            SubjectDescriptor subject;
            RequestPath path;
            Privilege privilege;
            bool allowed;
        };
        // CAT cases trace against kCat, tag 1 version 2: 0x00010002 is the same tag and version;
        // 0x00010005 is tag 1 version 5, so the second slot matches while 0x00020001 (tag 2)
        // matches nothing; 0x00010001 is version 1 < 2 and is refused. Operate is refused for
        // Operate-includes-View reasons reversed: the entry grants only View.
        const Case cases[] = {
            {"PASE commissioning is an administrator", pase, acl0, Privilege::kAdminister, true},
            {"administrator node, anything", CaseSubject(1, kAdmin), acl0, Privilege::kAdminister, true},
            {"administrator node, on another fabric", CaseSubject(2, kAdmin), acl0, Privilege::kView, false},
            {"administrator node, no fabric", CaseSubject(kUndefinedFabricIndex, kAdmin), acl0, Privilege::kView, false},
            {"unknown node", CaseSubject(1, 0x99), onOff1, Privilege::kView, false},
            {"operator on its cluster and endpoint", CaseSubject(1, 0x5), onOff1, Privilege::kOperate, true},
            {"operator views where it operates", CaseSubject(1, 0x5), onOff1, Privilege::kView, true},
            {"operator may not manage", CaseSubject(1, 0x5), onOff1, Privilege::kManage, false},
            {"operator may not proxy-view", CaseSubject(1, 0x5), onOff1, Privilege::kProxyView, false},
            {"operator, cluster on another endpoint", CaseSubject(1, 0x5), onOff3, Privilege::kOperate, false},
            {"operator, any cluster of endpoint 2", CaseSubject(1, 0x5), basic2, Privilege::kOperate, true},
            {"operator's node id as a group", group, onOff1, Privilege::kOperate, false},
            {"CAT of the same version", CaseSubject(1, 0x77, {0x00010002}), basic2, Privilege::kView, true},
            {"CAT of a later version", CaseSubject(1, 0x77, {0x00020001, 0x00010005}), basic2, Privilege::kView, true},
            {"CAT of an earlier version", CaseSubject(1, 0x77, {0x00010001}), basic2, Privilege::kView, false},
            {"CAT grants no more than view", CaseSubject(1, 0x77, {0x00010002}), basic2, Privilege::kOperate, false},
            {"device type targets grant nothing here", CaseSubject(1, 0x6), onOff1, Privilege::kView, false},
            {"unsecured subject", SubjectDescriptor{}, onOff1, Privilege::kView, false},
        };
        // SCOPED_TRACE labels each failure with the case text, since all cases share one EXPECT.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(g_acl.Check(c.subject, c.path, c.privilege),
                      c.allowed ? CHIP_NO_ERROR : CHIP_ERROR_ACCESS_DENIED);
        }
    });
}

TEST(MatterAccessControl, OnlyWellFormedEntriesAreTaken) {
    run_in_firmware([] {
        MakeTwoFabrics();
        struct Case {
            const char* what;
            Entry entry;
            bool valid;
        };
        // subjectCount exceeds the array but the slots are never filled, so only the count can
        // make the entry invalid.
        Entry tooMany = MakeEntry(Privilege::kView, AuthMode::kCase);
        tooMany.subjectCount = Config::kSubjectsPerAccessControlEntry + 1;
        Entry badPrivilege = MakeEntry(Privilege::kView, AuthMode::kCase);
        // One past kAdminister, the highest value Privilege defines.
        badPrivilege.privilege = static_cast<Privilege>(6);
        // Traces: 0xFFFFFFFB00000001 is above kMaxOperationalNodeId and below
        // kMinCASEAuthTagNodeId, so it is neither kind; 0xFFFFFFFD00010000 has 0 in its low 16
        // bits, which IsCASEAuthTagNodeId rejects; 0x10000 does not fit the 16-bit GroupId.
        const Case cases[] = {
            {"CASE, anyone", MakeEntry(Privilege::kView, AuthMode::kCase), true},
            {"group operators", MakeEntry(Privilege::kOperate, AuthMode::kGroup, {0x0101}), true},
            {"PASE entries do not exist", MakeEntry(Privilege::kView, AuthMode::kPase), false},
            {"no auth mode", MakeEntry(Privilege::kView, AuthMode::kNone), false},
            {"group administrators", MakeEntry(Privilege::kAdminister, AuthMode::kGroup), false},
            {"privilege out of range", badPrivilege, false},
            {"node id 0", MakeEntry(Privilege::kView, AuthMode::kCase, {0}), false},
            {"a temporary node id", MakeEntry(Privilege::kView, AuthMode::kCase, {0xFFFFFFFB00000001ull}), false},
            {"CAT of version 0", MakeEntry(Privilege::kView, AuthMode::kCase, {0xFFFFFFFD00010000ull}), false},
            {"group id 0", MakeEntry(Privilege::kView, AuthMode::kGroup, {0}), false},
            {"group id over 16 bits", MakeEntry(Privilege::kView, AuthMode::kGroup, {0x10000}), false},
            {"too many subjects", tooMany, false},
            {"empty target", MakeEntry(Privilege::kView, AuthMode::kCase, {}, {Target{}}), false},
            {"endpoint and device type together",
             MakeEntry(Privilege::kView, AuthMode::kCase, {}, {Target{Target::kEndpoint | Target::kDeviceType, 0, 1, 1}}),
             false},
            {"cluster id outside any range", MakeEntry(Privilege::kView, AuthMode::kCase, {}, {ClusterTarget(0x8000)}), false},
            {"vendor cluster", MakeEntry(Privilege::kView, AuthMode::kCase, {}, {ClusterTarget(0xFFF1FC01)}), true},
            {"endpoint 0xFFFF", MakeEntry(Privilege::kView, AuthMode::kCase, {}, {EndpointTarget(0xFFFF)}), false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Rejected entries must come back as CHIP_ERROR_INVALID_ARGUMENT, not any other
            // failure.
            const CHIP_ERROR err = g_acl.CreateEntry(nullptr, 1, c.entry, nullptr);
            EXPECT_EQ(err, c.valid ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT);
            // Removes the accepted entry so fabric 1 is empty again for the next case and the
            // count check below holds for every case.
            if (err == CHIP_NO_ERROR) {
                ASSERT_EQ(g_acl.DeleteEntry(nullptr, 1, 0), CHIP_NO_ERROR);
            }
            // 99 is a sentinel: the check fails unless GetEntryCount really writes 0.
            size_t count = 99;
            ASSERT_EQ(g_acl.GetEntryCount(1, count), CHIP_NO_ERROR);
            EXPECT_EQ(count, 0u);
        }
        // Only fabrics 1 and 2 are in the table.
        EXPECT_EQ(g_acl.CreateEntry(nullptr, 9, MakeEntry(Privilege::kView, AuthMode::kCase), nullptr),
                  CHIP_ERROR_INVALID_FABRIC_INDEX)
            << "no such fabric";
    });
}

TEST(MatterAccessControl, EntriesPersistChangeAndGoWithTheirFabric) {
    run_in_firmware([] {
        MakeTwoFabrics();
        Listener listener;
        g_acl.AddEntryListener(&listener);
        const Entry admin = MakeEntry(Privilege::kAdminister, AuthMode::kCase, {kAdmin});
        // Group subjects here are group ids, not node ids.
        const Entry ops = MakeEntry(Privilege::kOperate, AuthMode::kGroup, {0x10, 0x11}, {ClusterOnEndpoint(6, 1)});
        // Sentinel; CreateEntry writes the new entry's 0-based position.
        size_t index = 99;
        ASSERT_EQ(g_acl.CreateEntry(nullptr, 1, admin, &index), CHIP_NO_ERROR);
        EXPECT_EQ(index, 0u);
        ASSERT_EQ(g_acl.CreateEntry(nullptr, 1, ops, &index), CHIP_NO_ERROR);
        EXPECT_EQ(index, 1u);
        // Fabric 2's list is separate, so this does not count toward fabric 1's limit.
        ASSERT_EQ(g_acl.CreateEntry(nullptr, 2, admin, nullptr), CHIP_NO_ERROR);
        // Starts at 2 because fabric 1 already holds admin and ops; after the loop it has exactly
        // kAccessControlEntriesPerFabric entries.
        for (size_t i = 2; i < Config::kAccessControlEntriesPerFabric; ++i)
            ASSERT_EQ(g_acl.CreateEntry(nullptr, 1, MakeEntry(Privilege::kView, AuthMode::kCase), nullptr), CHIP_NO_ERROR);
        EXPECT_EQ(g_acl.CreateEntry(nullptr, 1, admin, nullptr), CHIP_ERROR_NO_MEMORY) << "the fabric's list is full";
        // The first notification is the admin entry added at position 0 of fabric 1 with privilege
        // 5.
        EXPECT_EQ(listener.events.front(), "1:0:1:5");

        // A store that refuses writes changes nothing, in RAM either.
        g_storage.writesLeft = 0;
        // Each of these would alter entry 0 of fabric 1 (demote it, remove it, or replace it with
        // the group entry); with writes refused each must fail and leave RAM as it was.
        EXPECT_NE(g_acl.UpdateEntry(nullptr, 1, 0, MakeEntry(Privilege::kView, AuthMode::kCase)), CHIP_NO_ERROR);
        EXPECT_NE(g_acl.DeleteEntry(nullptr, 1, 0), CHIP_NO_ERROR);
        EXPECT_NE(g_acl.ReplaceEntries(nullptr, 1, &ops, 1), CHIP_NO_ERROR);
        g_storage.writesLeft = -1;
        // The admin node still holds Administer, so entry 0 survived all three refused changes in
        // RAM.
        EXPECT_EQ(g_acl.Check(CaseSubject(1, kAdmin), {0x1F, 0, RequestType::kAttributeWriteRequest}, Privilege::kAdminister),
                  CHIP_NO_ERROR);

        // What was stored comes back the same.
        ASSERT_EQ(g_reloaded.Init(&g_storage, g_fabrics), CHIP_NO_ERROR);
        // g_reloaded was just loaded from the store g_acl wrote, so matching counts and fields
        // show each change was persisted.
        for (FabricIndex f : {FabricIndex{1}, FabricIndex{2}}) {
            size_t a = 0, b = 0;
            ASSERT_EQ(g_acl.GetEntryCount(f, a), CHIP_NO_ERROR);
            ASSERT_EQ(g_reloaded.GetEntryCount(f, b), CHIP_NO_ERROR);
            EXPECT_EQ(a, b);
            for (size_t i = 0; i < a; ++i) {
                Entry x, y;
                ASSERT_EQ(g_acl.ReadEntry(f, i, x), CHIP_NO_ERROR);
                ASSERT_EQ(g_reloaded.ReadEntry(f, i, y), CHIP_NO_ERROR);
                EXPECT_EQ(x.privilege, y.privilege);
                EXPECT_EQ(x.authMode, y.authMode);
                // Both sides carry the fabric's index: CreateEntry sets it, and loading restores
                // it from the list's fabric.
                EXPECT_EQ(x.fabricIndex, f);
                EXPECT_EQ(y.fabricIndex, f);
                ASSERT_EQ(x.subjectCount, y.subjectCount);
                for (size_t s = 0; s < x.subjectCount; ++s) EXPECT_EQ(x.subjects[s], y.subjects[s]);
                ASSERT_EQ(x.targetCount, y.targetCount);
                for (size_t t = 0; t < x.targetCount; ++t) {
                    EXPECT_EQ(x.targets[t].flags, y.targets[t].flags);
                    EXPECT_EQ(x.targets[t].cluster, y.targets[t].cluster);
                    EXPECT_EQ(x.targets[t].endpoint, y.targets[t].endpoint);
                }
            }
        }

        // A list write: all or nothing; listeners hear the old entries go and the new ones come.
        Entry lists[2] = {ops, MakeEntry(Privilege::kAdminister, AuthMode::kGroup)};
        // The second entry is a group Administer entry, which is invalid, so the whole write is
        // refused and fabric 2 keeps its single admin entry.
        EXPECT_EQ(g_acl.ReplaceEntries(nullptr, 2, lists, 2), CHIP_ERROR_INVALID_ARGUMENT);
        size_t count = 0;
        ASSERT_EQ(g_acl.GetEntryCount(2, count), CHIP_NO_ERROR);
        EXPECT_EQ(count, 1u);
        // Cleared so only the notifications of the next write are compared.
        listener.events.clear();
        // Count 1 writes only ops, the valid entry.
        ASSERT_EQ(g_acl.ReplaceEntries(nullptr, 2, lists, 1), CHIP_NO_ERROR);
        // The old admin entry's removal ("2:0:2:5") comes before the new ops entry's addition
        // ("2:0:1:3", Operate is 3), both at position 0.
        EXPECT_EQ(listener.events, (std::vector<std::string>{"2:0:2:5", "2:0:1:3"}));

        // The fabric goes, its entries with it: in RAM and in storage.
        ASSERT_EQ(g_fabrics.Delete(1), CHIP_NO_ERROR);
        // The table's removal reached g_acl through the delegate Init registered, emptying fabric
        // 1 in RAM.
        ASSERT_EQ(g_acl.GetEntryCount(1, count), CHIP_NO_ERROR);
        EXPECT_EQ(count, 0u);
        // Fabric 1's stored list is gone while fabric 2's stays.
        EXPECT_FALSE(g_storage.Has("f/1/acl"));
        EXPECT_TRUE(g_storage.Has("f/2/acl"));
        // With fabric 1's entries gone, even View is refused to its former administrator.
        EXPECT_EQ(g_acl.Check(CaseSubject(1, kAdmin), {0x1F, 0, RequestType::kAttributeReadRequest}, Privilege::kView),
                  CHIP_ERROR_ACCESS_DENIED);
        // listener is local and g_acl is global, so it must be detached before it goes out of
        // scope.
        g_acl.RemoveEntryListener(&listener);
    });
}

TEST(MatterAccessControl, DamagedStoredEntriesAreDropped) {
    run_in_firmware([] {
        struct Case {
            const char* what;
            std::vector<uint8_t> stored;
        };
        const Case cases[] = {
            {"not TLV", {0xff, 0x00}},
            {"a structure, not a list", {0x15, 0x18}},
            {"entry without auth mode", {0x16, 0x15, 0x24, 0x01, 0x05, 0x18, 0x18}},
            {"entry with PASE", {0x16, 0x15, 0x24, 0x01, 0x05, 0x24, 0x02, 0x01, 0x34, 0x03, 0x34, 0x04, 0x18, 0x18}},
            {"five subjects",
             {0x16, 0x15, 0x24, 0x01, 0x01, 0x24, 0x02, 0x02, 0x36, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x04, 0x04,
              0x04, 0x05, 0x18, 0x34, 0x04, 0x18, 0x18}},
            {"cut short", {0x16, 0x15, 0x24, 0x01, 0x05}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Fresh store and fabrics per case, so one damaged blob cannot affect the next case.
            MakeTwoFabrics();
            // Gives fabric 2 a valid stored list, to show that a bad list on fabric 1 does not
            // stop the other fabric from loading.
            ASSERT_EQ(g_acl.CreateEntry(nullptr, 2, MakeEntry(Privilege::kView, AuthMode::kCase), nullptr), CHIP_NO_ERROR);
            // Overwrites fabric 1's stored list with the raw bytes of the case.
            g_storage.values["f/1/acl"] = c.stored;
            // Init still succeeds; the damaged list is dropped rather than failing the load.
            ASSERT_EQ(g_reloaded.Init(&g_storage, g_fabrics), CHIP_NO_ERROR);
            size_t count = 99;
            ASSERT_EQ(g_reloaded.GetEntryCount(1, count), CHIP_NO_ERROR);
            EXPECT_EQ(count, 0u);
            ASSERT_EQ(g_reloaded.GetEntryCount(2, count), CHIP_NO_ERROR);
            EXPECT_EQ(count, 1u) << "the other fabric's entries load";
        }
    });
}

TEST(MatterAccessControl, EntriesOfAFabricThatNeverCommittedDoNotReachTheNextOne) {
    run_in_firmware([] {
        MakeTwoFabrics();
        static TestFabricCA c;
        c.Init(0xC, false);
        // Creates a pending fabric from CA c and gives it an administrator entry before any
        // commit, as a commissioner would under the fail-safe.
        const auto addPendingWithAdmin = [&](NodeId admin) {
            uint8_t pub[65];
            FabricIndex index = 0;
            EXPECT_EQ(g_fabrics.AllocatePendingOperationalKey(kUndefinedFabricIndex, pub), CHIP_NO_ERROR);
            EXPECT_EQ(g_fabrics.AddNewPendingTrustedRootCert(c.rcac.data(), c.rcac.size()), CHIP_NO_ERROR);
            const CertBytes noc = c.Noc(0x3, pub);
            EXPECT_EQ(g_fabrics.AddNewPendingFabricWithOperationalKeystore(noc.data(), noc.size(), nullptr, 0, 0xFFF1,
                                                                           kEpochKey, &index),
                      CHIP_NO_ERROR);
            EXPECT_EQ(g_acl.CreateEntry(nullptr, index, MakeEntry(Privilege::kAdminister, AuthMode::kCase, {admin}),
                                        nullptr),
                      CHIP_NO_ERROR);
            return index;
        };
        const SubjectDescriptor oldAdmin = CaseSubject(3, 0xAAAA);

        // The fail-safe expires: the fabric and its entries go.
        ASSERT_EQ(addPendingWithAdmin(0xAAAA), 3);
        // The revert reaches g_acl as a removal, so fabric 3's entries go from RAM and storage.
        g_fabrics.RevertPendingFabricData();
        EXPECT_FALSE(g_storage.Has("f/3/acl"));

        // A power cut under the fail-safe: the stored list outlives the fabric; the next fabric
        // with that index, committed without entries, does not inherit it.
        ASSERT_EQ(addPendingWithAdmin(0xAAAA), 3);
        // Re-initialising both from the same store stands for a restart: the uncommitted fabric is
        // not in the table, so index 3 is free again and g_acl skips the stored list for it.
        ASSERT_EQ(g_fabrics.Init(&g_storage), CHIP_NO_ERROR);
        ASSERT_EQ(g_acl.Init(&g_storage, g_fabrics), CHIP_NO_ERROR);
        uint8_t pub[65];
        FabricIndex index = 0;
        ASSERT_EQ(g_fabrics.AllocatePendingOperationalKey(kUndefinedFabricIndex, pub), CHIP_NO_ERROR);
        ASSERT_EQ(g_fabrics.AddNewPendingTrustedRootCert(c.rcac.data(), c.rcac.size()), CHIP_NO_ERROR);
        const CertBytes noc = c.Noc(0x4, pub);
        ASSERT_EQ(g_fabrics.AddNewPendingFabricWithOperationalKeystore(noc.data(), noc.size(), nullptr, 0, 0xFFF1,
                                                                       kEpochKey, &index),
                  CHIP_NO_ERROR);
        ASSERT_EQ(index, 3);
        // The commit reaches g_acl, which starts the fabric with an empty list, so the old
        // administrator entry is not inherited.
        ASSERT_EQ(g_fabrics.CommitPendingFabricData(), CHIP_NO_ERROR);
        const RequestPath path{0x1F, 0, RequestType::kAttributeWriteRequest};
        // oldAdmin is node 0xAAAA on fabric 3, the admin of the fabric that never committed.
        EXPECT_EQ(g_acl.Check(oldAdmin, path, Privilege::kAdminister), CHIP_ERROR_ACCESS_DENIED);
        // A second restart shows the stale list was removed from storage too, not only hidden in
        // RAM.
        ASSERT_EQ(g_fabrics.Init(&g_storage), CHIP_NO_ERROR);
        ASSERT_EQ(g_reloaded.Init(&g_storage, g_fabrics), CHIP_NO_ERROR);
        EXPECT_EQ(g_reloaded.Check(oldAdmin, path, Privilege::kAdminister), CHIP_ERROR_ACCESS_DENIED)
            << "not after a restart either";
        g_reloaded.Finish();
    });
}
