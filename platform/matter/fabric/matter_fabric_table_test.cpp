// The fabric table: fabrics added under a fail-safe (commit and revert), what survives a
// reload from storage (and what a damaged store does to it), the limits, NOC updates and
// removal, and the lookups CASE relies on.
#include <gtest/gtest.h>

#include <matter/fabric/fabric_table.h>

#include <functional>
#include <string>
#include <vector>

#include "matter/testing/test_cert_issuer.h"
#include "matter/testing/test_persistent_storage.h"
#include "support/firmware_test.h"

using namespace chip;
using chip::testing::CertBytes;
using chip::testing::CertTimes;
using chip::testing::TestFabricCA;

namespace {

// Epoch key handed to every fabric these tests add; the IPK derived from it is only compared
// between two tables, never against a fixed value.
const uint8_t kEpochKey[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                               0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
// Vendor id given with every new fabric and read back after a reload.
constexpr VendorId kVendor = 0xFFF1;

// Records what the table told its delegates, in order.
struct Recorder : FabricTable::Delegate {
    // Each delegate callback appends one string of the form "<event> <index or count>", so a test
    // can compare the whole ordered sequence with a single vector; tests clear it to look only at
    // the events after a given point.
    std::vector<std::string> events;
    void FabricWillBeRemoved(const FabricTable&, FabricIndex i) override { events.push_back("will-remove " + std::to_string(i)); }
    void OnFabricRemoved(const FabricTable&, FabricIndex i) override { events.push_back("removed " + std::to_string(i)); }
    void OnFabricCommitted(const FabricTable&, FabricIndex i) override { events.push_back("committed " + std::to_string(i)); }
    void OnFabricUpdated(const FabricTable&, FabricIndex i) override { events.push_back("updated " + std::to_string(i)); }
    void OnFabricCountChanged(const FabricTable&, uint8_t n) override { events.push_back("count " + std::to_string(n)); }
};

// Large: kept off the firmware thread's stack.
FabricTable g_table, g_reloaded;
// Both g_table and g_reloaded are initialised on this one store, so a reload reads exactly what
// the other table wrote; Reset replaces it with an empty store.
TestPersistentStorageDelegate g_storage;

// Adds a fabric the way commissioning does (key, root, NOC) and leaves it pending.
CHIP_ERROR AddPending(FabricTable& table, const TestFabricCA& ca, NodeId node, FabricIndex& index,
                      std::vector<uint32_t> cats = {}) {
    // Receives the uncompressed P-256 public key of the new pending operational key; the NOC below
    // is issued for this key, which is what lets the add pass the key check.
    uint8_t pub[65];
    // kUndefinedFabricIndex asks for a key for a new fabric; passing an existing index instead
    // starts an NOC update, as the update test does.
    ReturnErrorOnFailure(table.AllocatePendingOperationalKey(kUndefinedFabricIndex, pub));
    // The key and root must both be pending before the NOC arrives: the bad-credentials cases show
    // a missing root fails with CHIP_ERROR_CERT_NOT_FOUND and a missing key with
    // CHIP_ERROR_INCORRECT_STATE.
    ReturnErrorOnFailure(table.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()));
    const CertBytes noc = ca.Noc(node, pub, cats);
    // On success the new fabric's index is written to index, and the fabric stays pending until
    // CommitPendingFabricData or RevertPendingFabricData.
    return table.AddNewPendingFabricWithOperationalKeystore(noc.data(), noc.size(), ca.icac.data(), ca.icac.size(),
                                                            kVendor, kEpochKey, &index);
}

// Adds and commits in one go; the first failure from either step is returned, and a failed add is
// never committed.
CHIP_ERROR AddCommitted(FabricTable& table, const TestFabricCA& ca, NodeId node, FabricIndex& index) {
    ReturnErrorOnFailure(AddPending(table, ca, node, index));
    return table.CommitPendingFabricData();
}

// Reads one stored certificate: kind 'r' is the root, 'i' the ICAC and any other character the
// NOC. The buffer starts at the largest certificate size and is trimmed to the length the table
// reports.
CertBytes Fetch(const FabricTable& table, FabricIndex index, char kind) {
    CertBytes out(Credentials::kMaxCHIPCertLength);
    size_t length = out.size();
    const CHIP_ERROR err = kind == 'r'   ? table.FetchRootCert(index, out.data(), length)
                           : kind == 'i' ? table.FetchICACert(index, out.data(), length)
                                         : table.FetchNOCCert(index, out.data(), length);
    EXPECT_EQ(err, CHIP_NO_ERROR);
    // On an error the test is marked failed and an empty vector comes back, so any comparison
    // against it fails as well.
    out.resize(err == CHIP_NO_ERROR ? length : 0);
    return out;
}

// Starts from an empty store and a freshly initialised g_table; g_reloaded is not touched here and
// is initialised again wherever a test reloads.
void Reset() {
    g_storage = TestPersistentStorageDelegate();
    ASSERT_EQ(g_table.Init(&g_storage), CHIP_NO_ERROR);
}

size_t StoredFabricKeys(FabricIndex index) {
    size_t n = 0;
    // Builds the key prefix "f/<index in lower-case hex>/", so index 17 gives "f/11/"; the
    // trailing slash keeps fabric 1's prefix "f/1/" from matching fabric 0x11's keys.
    const std::string prefix = "f/" + [&] { char b[8]; snprintf(b, sizeof b, "%x", index); return std::string(b); }() + "/";
    // rfind(prefix, 0) == 0 is a starts-with test, and each matching key adds one to the count.
    for (const auto& kv : g_storage.values) n += kv.first.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace

TEST(MatterFabricTable, CommittedFabricSurvivesReloadWithAndWithoutIntermediate) {
    run_in_firmware([] {
        // Each pass starts from Reset, so both passes get index 1 and the same event sequence.
        for (const bool withIcac : {false, true}) {
            SCOPED_TRACE(withIcac ? "with ICAC" : "without ICAC");
            Reset();
            Recorder recorder;
            ASSERT_EQ(g_table.AddFabricDelegate(&recorder), CHIP_NO_ERROR);
            TestFabricCA ca;
            // The first argument becomes the fabric id read back after the reload, and the second
            // decides whether the chain has an ICAC.
            ca.Init(0x1111222233334444ull, withIcac);
            FabricIndex index = 0;
            ASSERT_EQ(AddPending(g_table, ca, 0x0102030405060708ull, index), CHIP_NO_ERROR);
            // Indices start at 1 in an empty table.
            EXPECT_EQ(index, 1);

            // Pending: visible to lookups (CASE on the new fabric), not counted, nothing stored.
            const FabricInfo* pending = g_table.FindFabricWithIndex(index);
            ASSERT_NE(pending, nullptr);
            EXPECT_TRUE(pending->IsPending());
            EXPECT_EQ(g_table.FabricCount(), 0);
            EXPECT_TRUE(g_storage.values.empty());
            // The pending NOC can already be fetched, although storage is still empty.
            EXPECT_EQ(Fetch(g_table, index, 'n').size() > 0, true);

            ASSERT_EQ(g_table.CommitPendingFabricData(), CHIP_NO_ERROR);
            // Commit reports the committed index first and then the new count.
            EXPECT_EQ(recorder.events, (std::vector<std::string>{"committed 1", "count 1"}));
            EXPECT_EQ(g_table.FabricCount(), 1);
            EXPECT_FALSE(g_table.HasPendingFabricUpdate());

            const FabricInfo* before = g_table.FindFabricWithIndex(index);
            ASSERT_NE(before, nullptr);
            // g_reloaded reads only from g_storage, so every field checked below shows what the
            // commit persisted.
            ASSERT_EQ(g_reloaded.Init(&g_storage), CHIP_NO_ERROR);
            const FabricInfo* after = g_reloaded.FindFabricWithIndex(index);
            ASSERT_NE(after, nullptr);
            EXPECT_FALSE(after->IsPending());
            EXPECT_EQ(g_reloaded.FabricCount(), 1);
            EXPECT_EQ(after->GetNodeId(), 0x0102030405060708ull);
            EXPECT_EQ(after->GetFabricId(), 0x1111222233334444ull);
            EXPECT_EQ(after->GetVendorId(), kVendor);
            // The compressed fabric id and IPK are derived values, so they are compared with the
            // first table's values rather than with constants.
            EXPECT_EQ(after->GetCompressedFabricId(), before->GetCompressedFabricId());
            // The root public key read back equals the CA's key; 65 bytes is the uncompressed
            // P-256 point.
            EXPECT_EQ(0, memcmp(after->GetRootPubkey(), ca.rootKey.Pubkey(), 65));
            EXPECT_EQ(0, memcmp(after->GetIPK(), before->GetIPK(), kIPKSize));
            EXPECT_EQ(Fetch(g_reloaded, index, 'r'), ca.rcac);
            EXPECT_EQ(Fetch(g_reloaded, index, 'i'), ca.icac);
            EXPECT_EQ(Fetch(g_reloaded, index, 'n'), Fetch(g_table, index, 'n'));

            // The reloaded operational key is the one the NOC names.
            Credentials::ChipCertificateData noc;
            const CertBytes nocBytes = Fetch(g_reloaded, index, 'n');
            ASSERT_EQ(Credentials::DecodeChipCert(nocBytes.data(), nocBytes.size(), noc), CHIP_NO_ERROR);
            // sizeof message counts the trailing NUL, so 8 bytes are signed and verified.
            const uint8_t message[] = "sign me";
            uint8_t signature[64];
            // Signing with the reloaded table and verifying with the NOC's public key shows that
            // the stored operational key is the private half of the key the NOC certifies.
            ASSERT_EQ(g_reloaded.SignWithOpKeypair(index, message, sizeof message, signature), CHIP_NO_ERROR);
            EXPECT_EQ(Crypto::ECDSA_validate_msg_signature(noc.publicKey, message, sizeof message, signature),
                      CHIP_NO_ERROR);
            // recorder lives for one pass only, so it is unregistered before the next pass
            // registers a new one.
            g_table.RemoveFabricDelegate(&recorder);
        }
    });
}

TEST(MatterFabricTable, RevertLeavesNothingBehind) {
    run_in_firmware([] {
        Reset();
        Recorder recorder;
        ASSERT_EQ(g_table.AddFabricDelegate(&recorder), CHIP_NO_ERROR);
        TestFabricCA ca;
        ca.Init(7, false);
        FabricIndex index = 0;
        ASSERT_EQ(AddPending(g_table, ca, 0x55, index), CHIP_NO_ERROR);
        // Revert drops the pending fabric, root and key together; the fabric was never committed,
        // so the delegates see a removal but no count change.
        g_table.RevertPendingFabricData();
        EXPECT_EQ(g_table.FindFabricWithIndex(index), nullptr);
        EXPECT_FALSE(g_table.HasPendingFabricUpdate());
        EXPECT_FALSE(g_table.HasPendingRootCert());
        EXPECT_EQ(g_table.GetPendingOperationalKey(), nullptr);
        EXPECT_TRUE(g_storage.values.empty());
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"will-remove 1", "removed 1"}));

        // The same fabric can be added again from scratch, and a failed commit stays pending.
        ASSERT_EQ(AddPending(g_table, ca, 0x55, index), CHIP_NO_ERROR);
        // With writesLeft at 2 the commit must fail, and the table must still count no fabric
        // afterwards.
        g_storage.writesLeft = 2;
        EXPECT_NE(g_table.CommitPendingFabricData(), CHIP_NO_ERROR);
        EXPECT_EQ(g_table.FabricCount(), 0);
        // Set back to -1 so that the reload and the later writes are not refused.
        g_storage.writesLeft = -1;
        ASSERT_EQ(g_reloaded.Init(&g_storage), CHIP_NO_ERROR);
        EXPECT_EQ(g_reloaded.FabricCount(), 0) << "half-written records are not a fabric";
        // The failed commit left the fabric pending, and this revert clears it.
        g_table.RevertPendingFabricData();
        g_table.RemoveFabricDelegate(&recorder);
    });
}

TEST(MatterFabricTable, AddingAFabricIsRefusedForBadCredentials) {
    run_in_firmware([] {
        // other shares ca's fabric id but has its own root, so in "chain of another root" only the
        // root differs.
        TestFabricCA ca, other;
        ca.Init(0xF00D, true);
        other.Init(0xF00D, true);
        struct Case {
            const char* what;
            CHIP_ERROR expected;
            std::function<CHIP_ERROR(FabricTable&)> run;
        };
        // Issues a NOC for node 0x42 bound to the table's pending operational key, so only the
        // deliberate fault remains. It must be called only after AllocatePendingOperationalKey,
        // since it dereferences the pending key; times defaults to CertTimes{}.
        const auto noc_for = [](const TestFabricCA& issuer, FabricTable& t, CertTimes times = {}) {
            return issuer.Noc(0x42, t.GetPendingOperationalKey()->Pubkey(), {}, times);
        };
        // Runs the final add step with the given NOC and ICAC and returns its error; the assigned
        // index is discarded.
        const auto add = [&](FabricTable& t, const CertBytes& noc, const CertBytes& icac) {
            FabricIndex index = 0;
            return t.AddNewPendingFabricWithOperationalKeystore(noc.data(), noc.size(), icac.data(), icac.size(),
                                                                kVendor, kEpochKey, &index);
        };
        // Each case sets up only part of the add sequence or feeds one bad input, and returns the
        // error of the step that is expected to fail.
        const Case cases[] = {
            {"no root given", CHIP_ERROR_CERT_NOT_FOUND,
             [&](FabricTable& t) {
                 // A null output buffer is accepted when the caller does not need the public key;
                 // noc_for reads it from the pending key instead.
                 EXPECT_EQ(t.AllocatePendingOperationalKey(kUndefinedFabricIndex, nullptr), CHIP_NO_ERROR);
                 return add(t, noc_for(ca, t), ca.icac);
             }},
            {"no key asked for", CHIP_ERROR_INCORRECT_STATE,
             [&](FabricTable& t) {
                 EXPECT_EQ(t.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
                 uint8_t pub[65];
                 Crypto::P256Keypair k;
                 EXPECT_EQ(k.Initialize(), CHIP_NO_ERROR);
                 memcpy(pub, k.Pubkey(), 65);
                 // The NOC is valid for ca but no pending key exists at all, so the state check
                 // fails rather than the key comparison.
                 return add(t, ca.Noc(0x42, pub), ca.icac);
             }},
            {"NOC for another key", CHIP_ERROR_INVALID_PUBLIC_KEY,
             [&](FabricTable& t) {
                 EXPECT_EQ(t.AllocatePendingOperationalKey(kUndefinedFabricIndex, nullptr), CHIP_NO_ERROR);
                 EXPECT_EQ(t.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
                 Crypto::P256Keypair k;
                 EXPECT_EQ(k.Initialize(), CHIP_NO_ERROR);
                 // Here a pending key exists, but the NOC certifies a different one.
                 return add(t, ca.Noc(0x42, k.Pubkey()), ca.icac);
             }},
            {"chain of another root", CHIP_ERROR_CERT_PATH_INVALID,
             [&](FabricTable& t) {
                 EXPECT_EQ(t.AllocatePendingOperationalKey(kUndefinedFabricIndex, nullptr), CHIP_NO_ERROR);
                 EXPECT_EQ(t.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
                 return add(t, noc_for(other, t), other.icac);
             }},
            {"expired NOC", CHIP_ERROR_CERT_EXPIRED,
             [&](FabricTable& t) {
                 EXPECT_EQ(t.SetLastKnownGoodChipEpochTime(900000000), CHIP_NO_ERROR);
                 EXPECT_EQ(t.AllocatePendingOperationalKey(kUndefinedFabricIndex, nullptr), CHIP_NO_ERROR);
                 EXPECT_EQ(t.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
                 // The NOC is valid from 700000000 to 800000000, which ends before the
                 // last-known-good time of 900000000 set above, so by the table's clock it has
                 // already expired.
                 return add(t, noc_for(ca, t, CertTimes{700000000, 800000000}), ca.icac);
             }},
            {"a NOC as root", CHIP_ERROR_WRONG_CERT_TYPE,
             [&](FabricTable& t) {
                 EXPECT_EQ(t.AllocatePendingOperationalKey(kUndefinedFabricIndex, nullptr), CHIP_NO_ERROR);
                 const CertBytes noc = noc_for(ca, t);
                 // A NOC offered as the trusted root is rejected by its certificate type.
                 return t.AddNewPendingTrustedRootCert(noc.data(), noc.size());
             }},
            {"the same fabric twice", CHIP_ERROR_FABRIC_EXISTS,
             [&](FabricTable& t) {
                 FabricIndex index = 0;
                 // The same root and fabric id as a committed fabric is refused even with a
                 // different node id (0x41 and then 0x42).
                 EXPECT_EQ(AddCommitted(t, ca, 0x41, index), CHIP_NO_ERROR);
                 EXPECT_EQ(t.AllocatePendingOperationalKey(kUndefinedFabricIndex, nullptr), CHIP_NO_ERROR);
                 EXPECT_EQ(t.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
                 return add(t, noc_for(ca, t), ca.icac);
             }},
            {"a second root in one fail-safe", CHIP_ERROR_INCORRECT_STATE,
             [&](FabricTable& t) {
                 EXPECT_EQ(t.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
                 // Only one pending root is allowed per fail-safe; the second call fails even
                 // though it names a different root.
                 return t.AddNewPendingTrustedRootCert(other.rcac.data(), other.rcac.size());
             }},
            {"truncated NOC", CHIP_ERROR_TLV_UNDERRUN,
             [&](FabricTable& t) {
                 EXPECT_EQ(t.AllocatePendingOperationalKey(kUndefinedFabricIndex, nullptr), CHIP_NO_ERROR);
                 EXPECT_EQ(t.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
                 CertBytes noc = noc_for(ca, t);
                 // Halving the NOC cuts its TLV encoding short.
                 noc.resize(noc.size() / 2);
                 return add(t, noc, ca.icac);
             }},
        };
        // Every case starts from an empty table. Afterwards no pending fabric may remain, and
        // FabricAt must show only counted fabrics, so a failed add leaves nothing visible.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Reset();
            const CHIP_ERROR err = c.run(g_table);
            EXPECT_EQ(err.AsInteger(), c.expected.AsInteger());
            // No fabric became pending or visible beyond the committed ones.
            EXPECT_FALSE(g_table.HasPendingFabricUpdate());
            size_t visible = 0;
            // Counts every occupied slot up to full capacity; a leftover pending fabric would show
            // up here without being counted, because pending fabrics are not counted.
            for (size_t i = 0; i < FabricTable::MaxFabrics(); ++i) visible += g_table.FabricAt(i) != nullptr;
            EXPECT_EQ(visible, g_table.FabricCount());
            // Clears any pending key or root a case left behind before the next Reset.
            g_table.RevertPendingFabricData();
        }
    });
}

TEST(MatterFabricTable, FiveFabricsIndicesAdvanceAndKeysStayApart) {
    run_in_firmware([] {
        Reset();
        // One CA per slot, plus one spare for the fabric added once the table is full.
        TestFabricCA cas[CHIP_CONFIG_MAX_FABRICS + 1];
        std::vector<FabricIndex> indices;
        for (size_t i = 0; i < CHIP_CONFIG_MAX_FABRICS; ++i) {
            // Odd slots get an ICAC, so both chain shapes are stored side by side.
            cas[i].Init(100 + i, i % 2 == 1);
            FabricIndex index = 0;
            ASSERT_EQ(AddCommitted(g_table, cas[i], 0x10 + i, index), CHIP_NO_ERROR);
            indices.push_back(index);
        }
        // Indices run from 1 to 5 in order; this expectation holds only with
        // CHIP_CONFIG_MAX_FABRICS at 5.
        EXPECT_EQ(indices, (std::vector<FabricIndex>{1, 2, 3, 4, 5}));
        cas[CHIP_CONFIG_MAX_FABRICS].Init(999, false);
        // With every slot taken, even the first step of an add fails.
        EXPECT_EQ(g_table.AllocatePendingOperationalKey(kUndefinedFabricIndex, nullptr), CHIP_ERROR_NO_MEMORY)
            << "the table is full";

        // A freed index is not handed out again at once; the next one is, and survives a reload.
        ASSERT_EQ(g_table.Delete(2), CHIP_NO_ERROR);
        // Delete removes every stored key under "f/2/".
        EXPECT_EQ(StoredFabricKeys(2), 0u);
        FabricIndex index = 0;
        ASSERT_EQ(AddCommitted(g_table, cas[CHIP_CONFIG_MAX_FABRICS], 0x99, index), CHIP_NO_ERROR);
        // Index 2 is free, yet the next index after 5 is used instead.
        EXPECT_EQ(index, 6);
        ASSERT_EQ(g_table.Delete(6), CHIP_NO_ERROR);
        ASSERT_EQ(g_reloaded.Init(&g_storage), CHIP_NO_ERROR);
        ASSERT_EQ(AddCommitted(g_reloaded, cas[CHIP_CONFIG_MAX_FABRICS], 0x99, index), CHIP_NO_ERROR);
        // 6 was deleted before the reload, yet the reloaded table hands out 7, so the next index
        // is persisted and not recomputed from the fabrics present.
        EXPECT_EQ(index, 7);

        // Walk the index up to 0x11 so that fabrics 1 and 0x11 sit side by side in storage.
        for (int i = 0; i < 9; ++i) {
            ASSERT_EQ(g_reloaded.Delete(index), CHIP_NO_ERROR);
            ASSERT_EQ(AddCommitted(g_reloaded, cas[CHIP_CONFIG_MAX_FABRICS], 0x99, index), CHIP_NO_ERROR);
        }
        ASSERT_EQ(index, 0x10);
        ASSERT_EQ(g_reloaded.Delete(index), CHIP_NO_ERROR);
        ASSERT_EQ(AddCommitted(g_reloaded, cas[CHIP_CONFIG_MAX_FABRICS], 0x99, index), CHIP_NO_ERROR);
        ASSERT_EQ(index, 0x11);
        ASSERT_EQ(g_table.Init(&g_storage), CHIP_NO_ERROR);
        // The fabrics left are 1, 3, 4, 5 and 0x11, five in all.
        EXPECT_EQ(g_table.FabricCount(), CHIP_CONFIG_MAX_FABRICS);
        ASSERT_NE(g_table.FindFabricWithIndex(1), nullptr);
        ASSERT_NE(g_table.FindFabricWithIndex(0x11), nullptr);
        // Fabric 1 came from cas[0] with node 0x10 + 0, and fabric 0x11 has the spare CA's node
        // 0x99, so the records under "f/1/" and "f/11/" were kept apart.
        EXPECT_EQ(g_table.FindFabricWithIndex(1)->GetNodeId(), 0x10u);
        EXPECT_EQ(g_table.FindFabricWithIndex(0x11)->GetNodeId(), 0x99u);
        EXPECT_EQ(Fetch(g_table, 1, 'r'), cas[0].rcac);
        EXPECT_EQ(Fetch(g_table, 0x11, 'r'), cas[CHIP_CONFIG_MAX_FABRICS].rcac);
    });
}

TEST(MatterFabricTable, DamagedStorageLeavesOutOnlyTheDamagedFabric) {
    run_in_firmware([] {
        struct Case {
            const char* what;
            std::function<void(TestPersistentStorageDelegate&)> damage;
            size_t expectedFabrics;
        };
        // Each case stores fabric 1 from a and fabric 2 from b, damages the store and reloads.
        // expectedFabrics is 1 when only fabric 1's records are hit, and 0 when the index list is
        // broken.
        const Case cases[] = {
            {"operational key one byte short", [](auto& s) { s.values["f/1/o"].pop_back(); }, 1},
            {"operational key one byte long", [](auto& s) { s.values["f/1/o"].push_back(0); }, 1},
            {"NOC longer than any certificate", [](auto& s) { s.values["f/1/n"].resize(2000, 0x18); }, 1},
            {"NOC missing", [](auto& s) { s.values.erase("f/1/n"); }, 1},
            {"NOC of the other fabric", [](auto& s) { s.values["f/1/n"] = s.values["f/2/n"]; }, 1},
            {"IPK truncated", [](auto& s) { s.values["f/1/k"].resize(8); }, 1},
            {"label over 32 bytes", [](auto& s) {
                 // { 0: vendor, 1: "xxxx..." (40) }
                 std::vector<uint8_t> m = {0x15, 0x25, 0x00, 0xf1, 0xff, 0x2c, 0x01, 40};
                 // Appends the 40 label characters and then the closing byte.
                 m.insert(m.end(), 40, 'x');
                 m.push_back(0x18);
                 s.values["f/1/m"] = m;
             }, 1},
            {"index list not TLV", [](auto& s) { s.values["g/fidx"] = {0xff, 0xff, 0xff}; }, 0},
            {"index list names a fabric twice", [](auto& s) {
                 s.values["g/fidx"] = {0x15, 0x24, 0x00, 0x03, 0x36, 0x01, 0x04, 0x01, 0x04, 0x01, 0x18, 0x18};
             }, 0},
            {"index list names index 0", [](auto& s) {
                 s.values["g/fidx"] = {0x15, 0x24, 0x00, 0x03, 0x36, 0x01, 0x04, 0x00, 0x18, 0x18};
             }, 0},
            {"index list names a fabric never stored", [](auto& s) {
                 // The reload still yields fabric 2 and no fabric 1, as checked below.
                 s.values["g/fidx"] = {0x15, 0x24, 0x00, 0x03, 0x36, 0x01, 0x04, 0x02, 0x04, 0x09, 0x18, 0x18};
             }, 1},
        };
        // a has no ICAC and b has one, so the surviving fabric 2 carries an ICAC.
        TestFabricCA a, b;
        a.Init(1, false);
        b.Init(2, true);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Reset();
            FabricIndex index = 0;
            ASSERT_EQ(AddCommitted(g_table, a, 0x1A, index), CHIP_NO_ERROR);
            ASSERT_EQ(AddCommitted(g_table, b, 0x1B, index), CHIP_NO_ERROR);
            c.damage(g_storage);
            // Init succeeds in every case, because damage drops fabrics rather than failing the
            // whole load.
            ASSERT_EQ(g_reloaded.Init(&g_storage), CHIP_NO_ERROR);
            EXPECT_EQ(g_reloaded.FabricCount(), c.expectedFabrics);
            if (c.expectedFabrics == 1) {
                ASSERT_NE(g_reloaded.FindFabricWithIndex(2), nullptr) << "the intact fabric is still there";
                EXPECT_EQ(g_reloaded.FindFabricWithIndex(2)->GetNodeId(), 0x1Bu);
                EXPECT_EQ(g_reloaded.FindFabricWithIndex(1), nullptr);
            }
        }
    });
}

TEST(MatterFabricTable, NocUpdateCommitsOrReverts) {
    run_in_firmware([] {
        Reset();
        Recorder recorder;
        ASSERT_EQ(g_table.AddFabricDelegate(&recorder), CHIP_NO_ERROR);
        TestFabricCA ca;
        ca.Init(0xABC, true);
        FabricIndex index = 0;
        ASSERT_EQ(AddCommitted(g_table, ca, 0x100, index), CHIP_NO_ERROR);
        // The original NOC, which the revert pass restores and the commit pass replaces.
        const CertBytes oldNoc = Fetch(g_table, index, 'n');
        // Drops the add's events so that only events from the updates remain.
        recorder.events.clear();

        // Revert runs first, so the commit pass starts again from the original NOC and node 0x100.
        for (const bool commit : {false, true}) {
            SCOPED_TRACE(commit ? "commit" : "revert");
            uint8_t pub[65];
            // Without a pending key for this index, the update is refused even with a valid NOC.
            EXPECT_EQ(g_table.UpdatePendingFabricWithOperationalKeystore(index, oldNoc.data(), oldNoc.size(),
                                                                         ca.icac.data(), ca.icac.size()),
                      CHIP_ERROR_INCORRECT_STATE)
                << "no new key asked for";
            // Passing the fabric's own index asks for a replacement key for that fabric.
            ASSERT_EQ(g_table.AllocatePendingOperationalKey(index, pub), CHIP_NO_ERROR);
            // Same CA and pending key but fabric id 0xDEF, so the refusal can only come from the
            // fabric id; the failed update leaves the pending key usable for the valid update
            // next.
            const CertBytes foreign = ca.Noc(0x200, pub, {}, {}, 0xDEF);
            EXPECT_NE(g_table.UpdatePendingFabricWithOperationalKeystore(index, foreign.data(), foreign.size(),
                                                                         ca.icac.data(), ca.icac.size()),
                      CHIP_NO_ERROR)
                << "another fabric id";
            const CertBytes newNoc = ca.Noc(0x200, pub);
            ASSERT_EQ(g_table.UpdatePendingFabricWithOperationalKeystore(index, newNoc.data(), newNoc.size(),
                                                                         ca.icac.data(), ca.icac.size()),
                      CHIP_NO_ERROR);
            // Before the commit, lookups already return the updated node id and NOC.
            EXPECT_EQ(g_table.FindFabricWithIndex(index)->GetNodeId(), 0x200u) << "lookups see the update";
            EXPECT_EQ(Fetch(g_table, index, 'n'), newNoc);
            if (commit) ASSERT_EQ(g_table.CommitPendingFabricData(), CHIP_NO_ERROR);
            else g_table.RevertPendingFabricData();
            // g_table shows the live state and g_reloaded shows what storage holds after the
            // decision, and both must agree.
            ASSERT_EQ(g_reloaded.Init(&g_storage), CHIP_NO_ERROR);
            for (const FabricTable* t : {&g_table, &g_reloaded}) {
                ASSERT_NE(t->FindFabricWithIndex(index), nullptr);
                EXPECT_EQ(t->FindFabricWithIndex(index)->GetNodeId(), commit ? 0x200u : 0x100u);
                EXPECT_EQ(Fetch(*t, index, 'n'), commit ? newNoc : oldNoc);
            }
            // The key signs for the NOC in force.
            Credentials::ChipCertificateData noc;
            const CertBytes inForce = commit ? newNoc : oldNoc;
            ASSERT_EQ(Credentials::DecodeChipCert(inForce.data(), inForce.size(), noc), CHIP_NO_ERROR);
            uint8_t signature[64];
            // Signs the bytes of pub as an arbitrary message. After the revert the key must be the
            // original one, and after the commit the new one, each matching the NOC in force.
            ASSERT_EQ(g_reloaded.SignWithOpKeypair(index, pub, sizeof pub, signature), CHIP_NO_ERROR);
            EXPECT_EQ(Crypto::ECDSA_validate_msg_signature(noc.publicKey, pub, sizeof pub, signature), CHIP_NO_ERROR);
        }
        // Revert notifies no delegate, and the commit gives a single update event with no commit
        // or count event.
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"updated 1"}));
        g_table.RemoveFabricDelegate(&recorder);
    });
}

TEST(MatterFabricTable, DeleteLabelAndLastKnownGoodTime) {
    run_in_firmware([] {
        Reset();
        Recorder recorder;
        ASSERT_EQ(g_table.AddFabricDelegate(&recorder), CHIP_NO_ERROR);
        TestFabricCA a, b;
        a.Init(1, false);
        b.Init(2, false);
        FabricIndex first = 0, second = 0;
        ASSERT_EQ(AddCommitted(g_table, a, 0xA, first), CHIP_NO_ERROR);
        ASSERT_EQ(AddCommitted(g_table, b, 0xB, second), CHIP_NO_ERROR);
        // After the commits, the last-known-good time equals the NOCs' default start time,
        // CertTimes{}.notBefore.
        EXPECT_EQ(g_table.GetLastKnownGoodChipEpochTime(), CertTimes{}.notBefore) << "moved up to the NOC's start";

        EXPECT_EQ(g_table.SetFabricLabel(first, "kitchen"), CHIP_NO_ERROR);
        // 33 characters is one over the 32-byte limit, and the failed call leaves the earlier
        // label in place.
        EXPECT_EQ(g_table.SetFabricLabel(first, std::string(33, 'x').c_str()), CHIP_ERROR_INVALID_STRING_LENGTH);
        EXPECT_STREQ(g_table.FindFabricWithIndex(first)->GetFabricLabel(), "kitchen");

        // With no writes allowed, the delete fails and the fabric stays visible.
        g_storage.writesLeft = 0;
        EXPECT_NE(g_table.Delete(first), CHIP_NO_ERROR) << "storage refused";
        EXPECT_NE(g_table.FindFabricWithIndex(first), nullptr);
        g_storage.writesLeft = -1;
        recorder.events.clear();
        ASSERT_EQ(g_table.Delete(first), CHIP_NO_ERROR);
        // Delete notifies before and after the removal, and then reports the new count of 1.
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"will-remove 1", "removed 1", "count 1"}));
        EXPECT_EQ(StoredFabricKeys(first), 0u);
        // A second delete of the same index is an index error.
        EXPECT_EQ(g_table.Delete(first), CHIP_ERROR_INVALID_FABRIC_INDEX);

        // The call succeeds but does not lower the stored value, as the reload below shows.
        ASSERT_EQ(g_table.SetLastKnownGoodChipEpochTime(100), CHIP_NO_ERROR);
        ASSERT_EQ(g_reloaded.Init(&g_storage), CHIP_NO_ERROR);
        EXPECT_EQ(g_reloaded.GetLastKnownGoodChipEpochTime(), CertTimes{}.notBefore) << "never moves back";
        EXPECT_EQ(g_reloaded.FabricCount(), 1);
        EXPECT_EQ(g_reloaded.FindFabricWithIndex(first), nullptr);
        // A label written through g_reloaded is read back by re-initialising g_table on the same
        // store.
        ASSERT_EQ(g_reloaded.SetFabricLabel(second, "hall"), CHIP_NO_ERROR);
        ASSERT_EQ(g_table.Init(&g_storage), CHIP_NO_ERROR);
        EXPECT_STREQ(g_table.FindFabricWithIndex(second)->GetFabricLabel(), "hall");
        g_table.RemoveFabricDelegate(&recorder);
    });
}

TEST(MatterFabricTable, DestinationIdFindsItsFabric) {
    run_in_firmware([] {
        Reset();
        TestFabricCA a, b;
        a.Init(0x77, false);
        b.Init(0x77, false);  // same fabric id, another root
        FabricIndex first = 0, second = 0;
        ASSERT_EQ(AddCommitted(g_table, a, 0xA, first), CHIP_NO_ERROR);
        // b stays pending; the lookup must find pending fabrics too.
        ASSERT_EQ(AddPending(g_table, b, 0xB, second), CHIP_NO_ERROR);
        uint8_t random[32];
        // Fixed bytes 0 to 31 make the random repeatable.
        for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<uint8_t>(i);
        for (FabricIndex index : {first, second}) {
            const FabricInfo* info = g_table.FindFabricWithIndex(index);
            uint8_t destination[32];
            // Computes the destination id as an initiator would, from the fabric's own IPK, root
            // key, fabric id and node id.
            ASSERT_EQ(GenerateCaseDestinationId(info->GetIPK(), random, info->GetRootPubkey(), info->GetFabricId(),
                                                info->GetNodeId(), destination),
                      CHIP_NO_ERROR);
            // Both fabrics share fabric id 0x77, so the lookup must tell them apart by the other
            // inputs.
            EXPECT_EQ(g_table.FindFabricByDestinationId(destination, random), info);
            // Flipping one random bit changes the HMAC, so no fabric matches; flipping it back
            // restores the bytes for the next fabric.
            random[0] ^= 1;
            EXPECT_EQ(g_table.FindFabricByDestinationId(destination, random), nullptr);
            random[0] ^= 1;
        }
        // Drops the pending fabric b.
        g_table.RevertPendingFabricData();
    });
}
