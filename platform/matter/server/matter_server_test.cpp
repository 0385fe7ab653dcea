// The server's commissioning window and its DNS-SD records, in virtual time with a fake clock:
// opening needs good commissioning data, the window advertises while open and closes at its
// timeout, factory reset leaves no window; the mDNS responder answers questions about its
// names and ignores malformed or foreign messages.
#include <gtest/gtest.h>
#include <matter/crypto/crypto.h>
#include <matter/server/dnssd.h>
#include <matter/server/server.h>

#include <string>
#include <vector>

#include "matter/testing/test_persistent_storage.h"
#include "support/firmware_test.h"

using namespace chip;

namespace {

// The fake clock in milliseconds, which tests advance by hand before calling HandleTimers.
uint64_t g_now = 1000;
uint64_t fake_clock() { return g_now; }

// Discards every outgoing packet from the server and reports success.
struct NullWire : Transport::UDPEndpoint {
    CHIP_ERROR SendTo(const Transport::PeerAddress&, const uint8_t*, size_t) override { return CHIP_NO_ERROR; }
};

// Stores each sent mDNS message so that tests can count multicast and unicast replies.
struct Mdns : Dnssd::MdnsTransport {
    std::vector<std::vector<uint8_t>> multicast, unicast;
    CHIP_ERROR SendMulticast(const uint8_t* data, size_t length) override {
        multicast.emplace_back(data, data + length);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SendUnicast(const Transport::PeerAddress&, const uint8_t* data, size_t length) override {
        unicast.emplace_back(data, data + length);
        return CHIP_NO_ERROR;
    }
    // Always reports exactly one link-local address, so every response carries one AAAA record.
    void GetHostAddresses(uint8_t (*addresses)[16], size_t& count) override {
        uint8_t link_local[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0xFF, 0xFE, 0, 0, 1};
        memcpy(addresses[0], link_local, 16);
        count = 1;
    }
};

// Commissioning data backed by plain fields that tests change between calls. Clearing has_verifier
// makes the verifier lookup fail.
struct Provider : DeviceLayer::CommissionableDataProvider {
    uint32_t passcode = 20202021;
    uint16_t discriminator = 3840;
    std::vector<uint8_t> salt = std::vector<uint8_t>(16, 0x53);
    uint32_t iterations = 1000;
    bool has_verifier = true;
    CHIP_ERROR GetSetupDiscriminator(uint16_t& d) override {
        d = discriminator;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& i) override {
        i = iterations;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& out) override { return CopySpanToMutableSpan(ByteSpan(salt.data(), salt.size()), out); }
    // The verifier is recomputed from the passcode, salt and iterations on each call. It is
    // returned as 97 bytes: w0 (32 bytes) followed by L (65 bytes).
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& out, size_t& length) override {
        if (!has_verifier) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        Crypto::Spake2pVerifier v;
        ReturnErrorOnFailure(Crypto::Spake2pComputeVerifier(passcode, salt.data(), salt.size(), iterations, v));
        uint8_t bytes[97];
        memcpy(bytes, v.w0, 32);
        memcpy(bytes + 32, v.L, 65);
        length = 97;
        return CopySpanToMutableSpan(ByteSpan(bytes, 97), out);
    }
    CHIP_ERROR GetSetupPasscode(uint32_t& p) override {
        p = passcode;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
};

// Counts calls to the factory-reset callback. It is a global because that callback is a lambda
// with no capture.
int resets = 0;

// Bytes outside the printable ASCII range become '.', so label-length bytes show as dots while the
// label text stays searchable. A response of length 0 gives an empty string.
std::string records(Dnssd::Advertiser& advertiser) {
    uint8_t message[Dnssd::kMaxMessageSize];
    size_t length = advertiser.BuildResponse(message, sizeof(message));
    // Label bytes as text, for searching names in the records.
    std::string text;
    for (size_t i = 0; i < length; i++) text += (message[i] >= 0x20 && message[i] < 0x7F) ? char(message[i]) : '.';
    return text;
}

struct Fixture {
    NullWire wire;
    Mdns mdns;
    Provider provider;
    TestPersistentStorageDelegate storage;
    Dnssd::Advertiser advertiser;

    // The advertiser is initialized before the server is given it, so the server's window changes
    // reach an advertiser that already has its transport and names.
    void start() {
        const uint8_t host[8] = {1, 2, 3, 4, 5, 6, 7, 8}, instance[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        advertiser.Init(&mdns, host, instance);
        ServerInitParams params;
        params.persistentStorageDelegate = &storage;
        params.udpEndpoint = &wire;
        params.commissionableDataProvider = &provider;
        params.clock = fake_clock;
        params.advertiser = &advertiser;
        params.scheduleFactoryReset = [] { resets++; };
        ASSERT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
    }
};

}  // namespace

TEST(MatterServer, TheWindowOpensOnlyWithGoodDataAndClosesAtItsTimeout) {
    run_in_firmware([] {
        Fixture f;
        f.start();
        auto& window = Server::GetInstance().GetCommissioningWindowManager();
        // Timeouts of 0 and 901 are refused, while 900 and 300 are accepted further down.
        EXPECT_EQ(window.OpenBasicCommissioningWindow(0), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(window.OpenBasicCommissioningWindow(901), CHIP_ERROR_INVALID_ARGUMENT);
        f.provider.has_verifier = false;
        EXPECT_EQ(window.OpenBasicCommissioningWindow(900), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_FALSE(window.IsCommissioningWindowOpen());
        EXPECT_FALSE(f.advertiser.IsCommissionable());
        f.provider.has_verifier = true;
        f.provider.discriminator = 0x1000;  // 13 bits: not a discriminator
        EXPECT_EQ(window.OpenBasicCommissioningWindow(900), CHIP_ERROR_INVALID_ARGUMENT);
        f.provider.discriminator = 3840;

        ASSERT_EQ(window.OpenBasicCommissioningWindow(900), CHIP_NO_ERROR);
        EXPECT_TRUE(window.IsCommissioningWindowOpen());
        std::string text = records(f.advertiser);
        // "_S15" is 3840 >> 8. "CM=1" is the basic window's mode.
        for (const char* part : {"_L3840", "_S15", "_CM", "_matterc", "D=3840", "CM=1", "VP=65521+32768"}) {
            EXPECT_NE(text.find(part), std::string::npos) << part;
        }
        // Opened with 900, the window is still open 899000 ms later and closed at 900000 ms, when
        // HandleTimers runs.
        g_now += 899 * 1000;
        Server::GetInstance().HandleTimers();
        EXPECT_TRUE(window.IsCommissioningWindowOpen());
        g_now += 1000;
        Server::GetInstance().HandleTimers();
        EXPECT_FALSE(window.IsCommissioningWindowOpen());
        EXPECT_FALSE(f.advertiser.IsCommissionable());
        // An empty string means BuildResponse returned 0: with no window and no fabric, there is
        // nothing to advertise.
        EXPECT_EQ(records(f.advertiser), "");

        // Factory reset: no window, and the stores are erased after.
        ASSERT_EQ(window.OpenBasicCommissioningWindow(300), CHIP_NO_ERROR);
        // Scheduling a factory reset closes the open window, calls the callback once, and leaves
        // no fabrics.
        Server::GetInstance().ScheduleFactoryReset();
        EXPECT_FALSE(window.IsCommissioningWindowOpen());
        EXPECT_EQ(resets, 1);
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 0);
    });
}

namespace {

// Builds a one-question query with id 0x1234, type PTR (12) and the given class and flags. The
// name is written uncompressed from the labels.
std::vector<uint8_t> query(const std::vector<std::string>& labels, uint16_t klass = 1, uint16_t flags = 0) {
    std::vector<uint8_t> q = {0x12, 0x34, uint8_t(flags >> 8), uint8_t(flags), 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string& l : labels) {
        q.push_back(uint8_t(l.size()));
        q.insert(q.end(), l.begin(), l.end());
    }
    q.push_back(0);
    q.insert(q.end(), {0, 12, uint8_t(klass >> 8), uint8_t(klass)});
    return q;
}

}  // namespace

TEST(MatterDnssd, AnswersItsOwnNamesAndIgnoresTheRest) {
    run_in_firmware([] {
        Mdns mdns;
        Dnssd::Advertiser advertiser;
        const uint8_t id[8] = {};
        advertiser.Init(&mdns, id, id);
        Dnssd::CommissionableNodeParams params;
        params.longDiscriminator = 3840;
        advertiser.SetCommissionable(params);
        Transport::PeerAddress group;
        group.port = Dnssd::kMdnsPort;
        Transport::PeerAddress one_shot;
        one_shot.port = 40000;

        // loop holds a pointer at offset 12 back to offset 12. forward points to offset 20, past
        // itself. ReadName refuses both.
        std::vector<uint8_t> loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1};
        std::vector<uint8_t> forward = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 20, 0, 12, 0, 1};
        // Dropping the last 3 bytes leaves the name whole but cuts the type and class short.
        std::vector<uint8_t> truncated = query({"_L3840", "_sub", "_matterc", "_udp", "local"});
        truncated.resize(truncated.size() - 3);
        struct Case {
            const char* what;
            std::vector<uint8_t> message;
            Transport::PeerAddress from;
            size_t multicast, unicast;
        } cases[] = {
            {"our subtype", query({"_L3840", "_sub", "_matterc", "_udp", "local"}), group, 1, 0},
            {"our service, unicast bit", query({"_matterc", "_udp", "local"}, 0x8001), group, 0, 1},
            {"a one-shot querier", query({"_services", "_dns-sd", "_udp", "local"}), one_shot, 0, 1},
            {"another service", query({"_ipp", "_tcp", "local"}), group, 0, 0},
            {"a response", query({"_matterc", "_udp", "local"}, 1, 0x8400), group, 0, 0},
            {"a pointer to itself", loop, group, 0, 0},
            {"a pointer forward", forward, group, 0, 0},
            {"cut short", truncated, group, 0, 0},
            {"a header only", std::vector<uint8_t>(12, 0), group, 0, 0},
            {"a label past the end", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 63, 'a'}, group, 0, 0},
        };
        for (const Case& c : cases) {
            mdns.multicast.clear();
            mdns.unicast.clear();
            advertiser.OnMessage(c.from, c.message.data(), c.message.size());
            EXPECT_EQ(mdns.multicast.size(), c.multicast) << c.what;
            EXPECT_EQ(mdns.unicast.size(), c.unicast) << c.what;
        }
        // A one-shot answer carries the question's id.
        mdns.unicast.clear();
        std::vector<uint8_t> q = query({"_matterc", "_udp", "local"});
        advertiser.OnMessage(one_shot, q.data(), q.size());
        ASSERT_EQ(mdns.unicast.size(), 1u);
        // The unicast reply echoes the query's id bytes, 0x12 and 0x34.
        EXPECT_EQ(mdns.unicast[0][0], 0x12);
        EXPECT_EQ(mdns.unicast[0][1], 0x34);
        // Nothing to offer: no answer at all.
        advertiser.ClearCommissionable();
        mdns.multicast.clear();
        q = query({"_L3840", "_sub", "_matterc", "_udp", "local"});
        advertiser.OnMessage(group, q.data(), q.size());
        EXPECT_TRUE(mdns.multicast.empty());
        // An operational record names the fabric and the node.
        Dnssd::OperationalNodeParams node;
        node.compressedFabricId = 0x87E1B004E235A130ull;
        node.nodeId = 0x8FC7772401CD0696ull;
        ASSERT_EQ(advertiser.AddOperational(node), CHIP_NO_ERROR);
        uint8_t message[Dnssd::kMaxMessageSize];
        size_t length = advertiser.BuildResponse(message, sizeof(message));
        // Names are written uncompressed, so the instance label appears whole in the raw bytes:
        // each id as 16 upper-case hex digits, joined by '-'.
        std::string text(reinterpret_cast<const char*>(message), length);
        EXPECT_NE(text.find("87E1B004E235A130-8FC7772401CD0696"), std::string::npos);
    });
}
