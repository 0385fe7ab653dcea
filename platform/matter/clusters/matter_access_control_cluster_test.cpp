// The Access Control cluster server on its own: the ACL read per fabric (filtered or not),
// whole and chunked list writes applied all or nothing, and the limits.
#include <gtest/gtest.h>

#include <matter/clusters/access_control.h>

#include <functional>
#include <vector>

#include "matter/testing/test_cert_issuer.h"
#include "matter/testing/test_persistent_storage.h"
#include "support/firmware_test.h"

using namespace chip;
using namespace chip::app;
using chip::testing::CertBytes;
using chip::testing::TestFabricCA;
using Entry = Access::AccessControl::Entry;

namespace {

// Epoch key passed when each fabric is added.
const uint8_t kEpochKey[16] = {2};
FabricTable g_fabrics;
TestPersistentStorageDelegate g_storage;

void MakeFabrics() {
    // Fresh storage each time, so each test starts with an empty fabric table and an empty ACL.
    g_storage = TestPersistentStorageDelegate();
    ASSERT_EQ(g_fabrics.Init(&g_storage), CHIP_NO_ERROR);
    // Adds two fabrics from separate test CAs, with root IDs 0xA and 0xB. The tests address them
    // as fabric indices 1 and 2.
    for (uint64_t id : {0xAull, 0xBull}) {
        static TestFabricCA ca;
        // The one static CA is re-initialised for each root ID, so its rcac and Noc match the
        // fabric being added.
        ASSERT_TRUE(ca.Init(id, false));
        uint8_t pub[65];
        FabricIndex index = 0;
        ASSERT_EQ(g_fabrics.AllocatePendingOperationalKey(kUndefinedFabricIndex, pub), CHIP_NO_ERROR);
        ASSERT_EQ(g_fabrics.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
        // Node ID 0x1, which is the subject Admin presents.
        const CertBytes noc = ca.Noc(0x1, pub);
        ASSERT_EQ(g_fabrics.AddNewPendingFabricWithOperationalKeystore(noc.data(), noc.size(), nullptr, 0, 0xFFF1,
                                                                       kEpochKey, &index),
                  CHIP_NO_ERROR);
        ASSERT_EQ(g_fabrics.CommitPendingFabricData(), CHIP_NO_ERROR);
    }
    // Access control is initialised after the fabrics exist, on the same storage.
    ASSERT_EQ(Access::GetAccessControl().Init(&g_storage, g_fabrics), CHIP_NO_ERROR);
}

Access::SubjectDescriptor Admin(FabricIndex fabric) {
    Access::SubjectDescriptor s;
    s.fabricIndex = fabric;
    s.authMode = Access::AuthMode::kCase;
    // A CASE session from node 0x1, which every test writes and reads as.
    s.subject = 0x1;
    return s;
}

// One ACL entry as a controller writes it: { 1 privilege, 2 auth mode, 3 subjects, 4 targets,
// 0xFE fabric index } with the fields given.
struct Written {
    // The defaults make Written{} a CASE entry with privilege 5 for subject 0x1. The tests expect
    // it back as {fabric, 5}.
    uint8_t privilege = 5;
    uint8_t authMode = 2;
    std::vector<uint64_t> subjects = {0x1};
    // A nonzero value is written at tag 0xFE, letting a test claim another fabric's index.
    uint8_t fabricIndex = 0;  // 0: left out
    // When false, a bare uint8_t is written in place of the structure, to provoke InvalidDataType.
    bool asStructure = true;
};

void PutWritten(TLV::TLVWriter& w, const Written& e) {
    if (!e.asStructure) {
        ASSERT_EQ(w.Put(TLV::AnonymousTag(), uint8_t{1}), CHIP_NO_ERROR);
        return;
    }
    TLV::TLVType outer, list;
    ASSERT_EQ(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer), CHIP_NO_ERROR);
    ASSERT_EQ(w.Put(TLV::ContextTag(1), e.privilege), CHIP_NO_ERROR);
    ASSERT_EQ(w.Put(TLV::ContextTag(2), e.authMode), CHIP_NO_ERROR);
    ASSERT_EQ(w.StartContainer(TLV::ContextTag(3), TLV::kTLVType_Array, list), CHIP_NO_ERROR);
    for (uint64_t s : e.subjects) ASSERT_EQ(w.Put(TLV::AnonymousTag(), s), CHIP_NO_ERROR);
    ASSERT_EQ(w.EndContainer(list), CHIP_NO_ERROR);
    // Targets are always null.
    ASSERT_EQ(w.PutNull(TLV::ContextTag(4)), CHIP_NO_ERROR);
    if (e.fabricIndex != 0) {
        ASSERT_EQ(w.Put(TLV::ContextTag(0xFE), e.fabricIndex), CHIP_NO_ERROR);
    }
    ASSERT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
}

ConcreteDataAttributePath AclPath(ConcreteDataAttributePath::ListOperation op) {
    // Endpoint 0, cluster 0x001F, attribute 0: the ACL list.
    ConcreteDataAttributePath path(0, 0x001F, 0x0000);
    path.mListOp = op;
    return path;
}

// A list write: the whole list in one message, or an empty list then one item per message.
// Returns the status of each Write call.
std::vector<CHIP_ERROR> WriteAcl(FabricIndex fabric, const std::vector<Written>& entries, bool chunked) {
    AccessControlServer& server = AccessControlServer::Instance();
    const Access::SubjectDescriptor subject = Admin(fabric);
    std::vector<CHIP_ERROR> results;
    const ConcreteAttributePath path(0, 0x001F, 0x0000);
    // Each write is bracketed with OnListWriteBegin/End, as the interaction model does. The end
    // reports success only if every Write returned no error, so one failure discards the whole
    // staged list.
    server.OnListWriteBegin(path);
    const auto write = [&](ConcreteDataAttributePath::ListOperation op, const std::function<void(TLV::TLVWriter&)>& put) {
        uint8_t buffer[600];
        TLV::TLVWriter w;
        w.Init(buffer, sizeof buffer);
        put(w);
        TLV::TLVReader r;
        r.Init(buffer, w.GetLengthWritten());
        // The decoder expects the reader positioned on the value, so the first element is entered
        // before decoding.
        EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
        AttributeValueDecoder decoder(r, subject, fabric);
        results.push_back(server.Write(AclPath(op), decoder));
    };
    const auto list = [&](const std::vector<Written>& items) {
        // items is captured by copy because the argument may be a temporary, such as the empty
        // list for a chunked write.
        return [&, items](TLV::TLVWriter& w) {
            TLV::TLVType outer;
            ASSERT_EQ(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Array, outer), CHIP_NO_ERROR);
            for (const Written& e : items) PutWritten(w, e);
            ASSERT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
        };
    };
    if (!chunked) {
        write(ConcreteDataAttributePath::ListOperation::ReplaceAll, list(entries));
    } else {
        // A chunked write produces entries.size() + 1 results; a whole write produces exactly one.
        // Either way results.back() is the last message's status.
        write(ConcreteDataAttributePath::ListOperation::ReplaceAll, list({}));
        for (const Written& e : entries)
            write(ConcreteDataAttributePath::ListOperation::AppendItem, [&e](TLV::TLVWriter& w) { PutWritten(w, e); });
    }
    bool ok = true;
    for (CHIP_ERROR err : results) ok = ok && err == CHIP_NO_ERROR;
    server.OnListWriteEnd(path, ok);
    return results;
}

// What a read of the ACL by `fabric` gives: per entry, its fabric index and (when present)
// its privilege (0 when the entry shows only whose it is).
std::vector<std::pair<int, int>> ReadAcl(FabricIndex fabric, bool filtered) {
    uint8_t buffer[1200];
    TLV::TLVWriter w;
    w.Init(buffer, sizeof buffer);
    TLV::TLVType reports;
    EXPECT_EQ(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Array, reports), CHIP_NO_ERROR);
    const Access::SubjectDescriptor subject = Admin(fabric);
    ConcreteReadAttributePath path(0, 0x001F, 0x0000);
    // Data version 1 and no resumption index. filtered selects a fabric-filtered read.
    AttributeValueEncoder encoder(w, path, 1, subject, fabric, filtered, 0);
    EXPECT_EQ(AccessControlServer::Instance().Read(path, encoder), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(reports), CHIP_NO_ERROR);

    std::vector<std::pair<int, int>> out;
    TLV::TLVReader r;
    r.Init(buffer, w.GetLengthWritten());
    TLV::TLVType a, ib, data, list, entry;
    // Walks report array → attribute report → data structure at tag 1 → value list at tag 2 → each
    // entry.
    EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(a), CHIP_NO_ERROR);
    EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(ib), CHIP_NO_ERROR);
    EXPECT_EQ(r.Next(TLV::kTLVType_Structure, TLV::ContextTag(1)), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(data), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR) {
        if (r.GetTag() != TLV::ContextTag(2)) continue;
        EXPECT_EQ(r.EnterContainer(list), CHIP_NO_ERROR);
        while (r.Next() == CHIP_NO_ERROR) {
            // An entry with no tag 0xFE shows as index -1. An entry with no privilege, such as
            // another fabric's entry in an unfiltered read, shows as 0.
            int index = -1, privilege = 0;
            EXPECT_EQ(r.EnterContainer(entry), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR) {
                uint8_t v = 0;
                if (r.GetTag() == TLV::ContextTag(0xFE) && r.Get(v) == CHIP_NO_ERROR) index = v;
                if (r.GetTag() == TLV::ContextTag(1) && r.Get(v) == CHIP_NO_ERROR) privilege = v;
            }
            EXPECT_EQ(r.ExitContainer(entry), CHIP_NO_ERROR);
            out.push_back({index, privilege});
        }
        EXPECT_EQ(r.ExitContainer(list), CHIP_NO_ERROR);
    }
    return out;
}

using Pairs = std::vector<std::pair<int, int>>;

}  // namespace

TEST(MatterAccessControlCluster, ReadsPerFabricAndWritesWholeOrChunked) {
    run_in_firmware([] {
        MakeFabrics();
        // Both rounds share one ACL, which is why each round empties both fabrics' lists at its
        // end.
        for (const bool chunked : {false, true}) {
            SCOPED_TRACE(chunked ? "chunked" : "whole");
            // Fabric 1 writes two entries, one claiming to be fabric 2's: both are fabric 1's.
            const auto r1 = WriteAcl(1, {Written{}, Written{3, 3, {0x0101}, 2}}, chunked);
            for (CHIP_ERROR e : r1) EXPECT_EQ(e, CHIP_NO_ERROR);
            const auto r2 = WriteAcl(2, {Written{4}}, chunked);
            for (CHIP_ERROR e : r2) EXPECT_EQ(e, CHIP_NO_ERROR);
            EXPECT_EQ(ReadAcl(1, true), (Pairs{{1, 5}, {1, 3}}));
            EXPECT_EQ(ReadAcl(2, true), (Pairs{{2, 4}}));
            // Unfiltered, fabric 2 sees fabric 1's two entries reduced to their fabric index,
            // followed by its own full entry.
            EXPECT_EQ(ReadAcl(2, false), (Pairs{{1, 0}, {1, 0}, {2, 4}})) << "another fabric's entries show only whose";
            Access::SubjectDescriptor group;
            group.fabricIndex = 1;
            group.authMode = Access::AuthMode::kGroup;
            group.subject = 0x0101;
            // Group 0x0101 on fabric 1 is granted Operate for the requested path by the second
            // entry, whose targets are null.
            EXPECT_EQ(Access::GetAccessControl().Check(group, {6, 1, Access::RequestType::kCommandInvokeRequest},
                                                       Access::Privilege::kOperate),
                      CHIP_NO_ERROR);
            // Emptied again for the next round.
            WriteAcl(1, {}, chunked);
            WriteAcl(2, {}, chunked);
            EXPECT_EQ(ReadAcl(2, false), Pairs{});
        }
    });
}

TEST(MatterAccessControlCluster, BadListWritesChangeNothing) {
    run_in_firmware([] {
        MakeFabrics();
        // Baseline of one entry on fabric 1; each rejected write below must leave exactly this.
        WriteAcl(1, {Written{}}, false);
        Written pase;
        pase.authMode = 1;
        Written groupAdmin;
        groupAdmin.authMode = 3;
        groupAdmin.subjects = {0x0101};
        Written tooManySubjects;
        tooManySubjects.subjects = {1, 2, 3, 4, 5};
        Written notAStructure;
        notAStructure.asStructure = false;
        struct Case {
            const char* what;
            std::vector<Written> entries;
            Status status;
        };
        // Each case places its offending item last, so results.back() is the rejection. Rejection
        // covers a PASE entry, group Administer, too many subjects or entries, and a non-structure
        // item.
        const Case cases[] = {
            {"a PASE entry", {Written{}, pase}, Status::ConstraintError},
            {"group administrators", {groupAdmin}, Status::ConstraintError},
            {"five subjects", {tooManySubjects}, Status::ResourceExhausted},
            {"five entries", {Written{}, Written{}, Written{}, Written{}, Written{}}, Status::ResourceExhausted},
            {"an item that is no entry", {notAStructure}, Status::InvalidDataType},
        };
        for (const bool chunked : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (chunked ? ", chunked" : ", whole"));
                const auto results = WriteAcl(1, c.entries, chunked);
                EXPECT_EQ(results.back(), StatusToError(c.status));
                // A rejected whole list, or a chunked write ended with failure, leaves the
                // previous list in place.
                EXPECT_EQ(ReadAcl(1, true), (Pairs{{1, 5}})) << "the list stays as it was";
            }
        }
        // An item appended without the list begun by the same fabric.
        AccessControlServer& server = AccessControlServer::Instance();
        uint8_t buffer[64];
        TLV::TLVWriter w;
        w.Init(buffer, sizeof buffer);
        PutWritten(w, Written{});
        TLV::TLVReader r;
        r.Init(buffer, w.GetLengthWritten());
        ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
        const Access::SubjectDescriptor subject = Admin(2);
        AttributeValueDecoder decoder(r, subject, 2);
        // Fabric 2 begins a list write but appends without a ReplaceAll first. The append gets
        // InvalidAction and fabric 2 stays empty.
        server.OnListWriteBegin(ConcreteAttributePath(0, 0x001F, 0));
        EXPECT_EQ(server.Write(AclPath(ConcreteDataAttributePath::ListOperation::AppendItem), decoder),
                  StatusToError(Status::InvalidAction));
        server.OnListWriteEnd(ConcreteAttributePath(0, 0x001F, 0), false);
        EXPECT_EQ(ReadAcl(2, true), Pairs{});
    });
}

TEST(MatterAccessControlCluster, LimitsAreTheStacksPoolSizes) {
    run_in_firmware([] {
        MakeFabrics();
        // Attributes 2, 3 and 4 must report the per-entry subject and target limits and the
        // per-fabric entry limit from Config.
        for (const auto& [attribute, expected] : std::vector<std::pair<AttributeId, uint64_t>>{
                 {0x0002, Config::kSubjectsPerAccessControlEntry},
                 {0x0003, Config::kTargetsPerAccessControlEntry},
                 {0x0004, Config::kAccessControlEntriesPerFabric}}) {
            uint8_t buffer[100];
            TLV::TLVWriter w;
            w.Init(buffer, sizeof buffer);
            TLV::TLVType reports;
            ASSERT_EQ(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Array, reports), CHIP_NO_ERROR);
            const Access::SubjectDescriptor subject = Admin(1);
            ConcreteReadAttributePath path(0, 0x001F, attribute);
            // A filtered read by fabric 1, with data version 1.
            AttributeValueEncoder encoder(w, path, 1, subject, 1, true, 0);
            ASSERT_EQ(AccessControlServer::Instance().Read(path, encoder), CHIP_NO_ERROR);
            ASSERT_EQ(w.EndContainer(reports), CHIP_NO_ERROR);
            // The value is the last element: report { data { version, path, value } }.
            TLV::TLVReader r;
            r.Init(buffer, w.GetLengthWritten());
            uint64_t value = 0;
            bool found = false;
            TLV::TLVType a, ib, data;
            ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
            ASSERT_EQ(r.EnterContainer(a), CHIP_NO_ERROR);
            ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
            ASSERT_EQ(r.EnterContainer(ib), CHIP_NO_ERROR);
            ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
            ASSERT_EQ(r.EnterContainer(data), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR) {
                // The value is taken from tag 2 inside the data structure.
                if (r.GetTag() == TLV::ContextTag(2)) found = r.Get(value) == CHIP_NO_ERROR;
            }
            EXPECT_TRUE(found);
            EXPECT_EQ(value, expected) << "attribute " << attribute;
        }
    });
}
