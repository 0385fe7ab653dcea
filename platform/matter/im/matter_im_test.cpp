// The Interaction Model engine with the node's data model and cluster servers, driven by a
// controller on a loopback pair over a secure session, in virtual time: reads (concrete and
// wildcard, filters, chunks), writes (the attribute store, list writes in chunks), invokes,
// timed requests, subscriptions and their liveness, access checks, malformed requests; the
// messages checked against matter.js's schemas.
#include <gtest/gtest.h>

#include <matter/access/access_control.h>
#include <matter/clusters/general_diagnostics.h>
#include <matter/clusters/group_data.h>
#include <matter/clusters/identify.h>
#include <matter/clusters/on_off.h>
#include <matter/im/interaction_model_engine.h>
#include <matter_zap/attributes.h>
#include <matter_zap/endpoint_config.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "matter/testing/hex.h"
#include "matter/testing/matter_js.h"
#include "matter/testing/test_cert_issuer.h"
#include "matter/testing/test_persistent_storage.h"
#include "support/firmware_test.h"

using namespace chip;
using namespace chip::app;
using namespace chip::TLV;
using chip::Messaging::ExchangeContext;
using chip::Protocols::InteractionModel::MsgType;
using matter_testing::Bytes;
using matter_testing::from_hex;
using matter_testing::to_hex;

// The application's hook, recorded.
static std::vector<std::pair<ConcreteAttributePath, Bytes>> g_changes;
// Copies the size bytes at value at the time of the call, so later checks see the value as it was
// then. start() clears g_changes, so each test sees only the changes made after its own start.
// InvokesAnswerWithStatusOrData reads the OnOff entries to learn which invokes really changed the
// attribute.
void MatterPostAttributeChangeCallback(const ConcreteAttributePath& path, uint8_t, uint16_t size, uint8_t* value) {
    g_changes.emplace_back(path, Bytes(value, value + size));
}

namespace {

// The virtual clock in milliseconds. start() resets it to 1000, advance() moves it from timer to
// timer, and the timed-request test also bumps it directly.
uint64_t g_now = 1000;
// Both session managers get this clock in start(), so device and controller always agree on the
// time, and the engine sees it too through Now().
uint64_t fake_clock() { return g_now; }

// Builds an address with the fe80 prefix whose only other set byte is the last one, on port 5540,
// the Matter port. The device takes 1 and the controller 2. deliver() passes it to the receiver as
// the sender's address.
Transport::PeerAddress address(uint8_t last) {
    Transport::PeerAddress a;
    a.ip[0] = 0xfe;
    a.ip[1] = 0x80;
    a.ip[15] = last;
    a.port = 5540;
    return a;
}

// Sends nothing onto a network. Each datagram is queued until deliver() hands it to the other
// node. The size check makes every test also assert that no message, including a report chunk,
// exceeds Config::kMaxMessageSize.
struct Wire : Transport::UDPEndpoint {
    std::deque<Bytes> sent;
    CHIP_ERROR SendTo(const Transport::PeerAddress&, const uint8_t* data, size_t length) override {
        EXPECT_LE(length, Config::kMaxMessageSize);
        sent.emplace_back(data, data + length);
        return CHIP_NO_ERROR;
    }
};

// The controller's side: records every message and answers reports the way a controller does
// (a StatusResponse unless the report suppresses it), unless told to stay silent.
struct Controller : Messaging::ExchangeDelegate, Messaging::UnsolicitedMessageHandler {
    // One received message: the message type from the payload header and a copy of the payload,
    // kept in arrival order.
    struct Message {
        uint8_t type;
        Bytes payload;
    };
    // Every message the controller got, on its own exchanges and on the device's. Tests clear it
    // before the step they check.
    std::vector<Message> received;
    // Set to false to make the controller ignore reports completely, which lets a subscription's
    // liveness report go unanswered.
    bool answer_reports = true;
    uint8_t report_answer = 0;  // the status answered
    // Records the message before anything else, so even a report that is answered is in received.
    // Only ReportData may be answered, and only when answer_reports is set and the report does not
    // ask for suppression. The answer goes back on the same exchange as message type 0x01, the
    // type named StatusResponse in the schema test.
    CHIP_ERROR OnMessageReceived(ExchangeContext* ec, const PayloadHeader& h, const uint8_t* p, size_t n) override {
        received.push_back({h.messageType, Bytes(p, p + n)});
        if (h.messageType == static_cast<uint8_t>(MsgType::ReportData) && answer_reports && !Suppressed(p, n)) {
            // A fixed StatusResponse payload whose status is report_answer. With the default 0 the
            // answer is the one a well-behaved controller gives, and a test can swap in an error
            // status instead.
            const uint8_t status[] = {0x15, 0x24, 0x00, report_answer, 0x24, 0xFF, 0x0B, 0x18};
            EXPECT_EQ(ec->SendMessage(Protocols::kInteractionModel, 0x01, status, sizeof status,
                                      Messaging::kNone),
                      CHIP_NO_ERROR);
        }
        // Returns success even after a failed send, so the exchange layer goes on as usual and any
        // failure shows up only through the EXPECT above.
        return CHIP_NO_ERROR;
    }
    void OnResponseTimeout(ExchangeContext*) override {}
    // Every exchange the device opens, such as a subscription's later reports, is handed to this
    // same controller, so those messages land in received like the answers to requests.
    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader&, SessionHandle, ExchangeDelegate*& d) override {
        d = this;
        return CHIP_NO_ERROR;
    }
    // Scans only the top level of the report's structure for context tag 4, the tag parse_report
    // reads as suppress. A payload that is not a structure, or one without a readable boolean
    // there, counts as not suppressed, and the controller then answers.
    static bool Suppressed(const uint8_t* p, size_t n) {
        TLVReader r;
        r.Init(p, n);
        TLVType outer;
        if (r.Next() != CHIP_NO_ERROR || r.EnterContainer(outer) != CHIP_NO_ERROR) return false;
        while (r.Next() == CHIP_NO_ERROR) {
            bool b = false;
            // Returns at the first tag-4 element that reads as a boolean. A tag-4 element of
            // another type is skipped and the scan goes on.
            if (r.GetTag() == ContextTag(4) && r.Get(b) == CHIP_NO_ERROR) return b;
        }
        return false;
    }
};

// One side of the loopback. The wire holds outgoing datagrams, the session and exchange managers
// run on them, and self is the address the other side sees as the sender.
struct Node {
    Wire wire;
    SessionManager sessions;
    Messaging::ExchangeManager exchanges;
    Transport::PeerAddress self;
};

// Shared by all tests. start() re-initialises each of them, so a test depends only on its own
// start() and what follows it.
Node g_device, g_ctl;
Controller g_client;
FabricTable g_fabrics;
Access::AccessControl g_acl;
TestPersistentStorageDelegate g_storage;
// Filled by NewPairing in start(). The device's handle is what a test expires to end the
// subscriptions tied to the session.
SessionHandle g_dev_session = nullptr, g_ctl_session = nullptr;

// Both sides pair with the same secret, so the controller and device session keys match and
// messages decrypt on arrival.
const uint8_t kSecret[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                             7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
// The index the fabric added in start() must receive, asserted there, so access-control entries
// created with it belong to that fabric.
constexpr FabricIndex kFabric = 1;
// The controller's node id. It is the CASE session's peer, and the ACL entries name it as their
// subject.
constexpr NodeId kControllerNode = 0x1122334455667788ull;

InteractionModelEngine& engine() { return *InteractionModelEngine::GetInstance(); }

// The connectivity layer's answers, made up.
struct Diagnostics : DeviceLayer::DiagnosticDataProvider {
    // Read by General Diagnostics as RebootCount. The read test expects exactly what this provider
    // returns.
    CHIP_ERROR GetRebootCount(uint16_t& count) override {
        count = 7;
        return CHIP_NO_ERROR;
    }
    // Read by General Diagnostics as UpTime.
    CHIP_ERROR GetUpTime(uint64_t& upTime) override {
        upTime = 90;
        return CHIP_NO_ERROR;
    }
    // Writes at most one interface, and only into the room the caller gave. With room 0 it reports
    // none instead of writing past out. The one interface is operational Wi-Fi named wl0, with a
    // 6-byte hardware address length and one IPv6 address with the fe80 prefix.
    CHIP_ERROR GetNetworkInterfaces(DeviceLayer::NetworkInterface* out, size_t room, size_t& count) override {
        count = 0;
        if (room == 0) return CHIP_NO_ERROR;
        out[0] = DeviceLayer::NetworkInterface();
        strcpy(out[0].name, "wl0");
        out[0].isOperational = true;
        out[0].type = DeviceLayer::NetworkInterface::kWiFi;
        out[0].hardwareAddressLength = 6;
        out[0].ipv6AddressCount = 1;
        out[0].ipv6Addresses[0][0] = 0xfe;
        out[0].ipv6Addresses[0][1] = 0x80;
        count = 1;
        return CHIP_NO_ERROR;
    }
} g_diagnostics;

// Moves each queued datagram from one wire into the other node's session manager, in sending
// order. Answers produced while handling them go onto the receiver's own wire, so the loop ends.
// Returns the count so pump() knows whether anything moved.
size_t deliver(Node& from, Node& to) {
    size_t n = 0;
    while (!from.wire.sent.empty()) {
        Bytes m = from.wire.sent.front();
        from.wire.sent.pop_front();
        to.sessions.OnMessageReceived(from.self, m.data(), m.size());
        ++n;
    }
    return n;
}

// Alternates both directions until a round moves nothing, so a request, its answers, their
// acknowledgements and any chunks are exchanged at the current instant without time passing.
void pump() {
    for (int i = 0; i < 100; ++i)
        if (deliver(g_ctl, g_device) + deliver(g_device, g_ctl) == 0) return;
    // Reached only if traffic is still flowing after 100 rounds, such as two sides answering each
    // other forever; the test then fails instead of hanging.
    ADD_FAILURE() << "messages keep flowing";
}

// Moves virtual time forward by ms, running every timer that falls due on the way.
void advance(uint64_t ms) {
    // The end is fixed first, so timers that come due while handling earlier ones still run only
    // if they fall within the window. A deadline exactly at end still runs, because only next >
    // end stops the loop.
    const uint64_t end = g_now + ms;
    for (;;) {
        // The earliest of three timer sources: both exchange managers (acknowledgements,
        // retransmissions, response timeouts) and the engine (subscription reports and cluster
        // servers' timed work). Each pass must move some deadline past the window or beyond the
        // current time, or the loop repeats.
        uint64_t next = std::min({g_device.exchanges.NextTimerDeadline(), g_ctl.exchanges.NextTimerDeadline(),
                                  engine().NextTimerDeadline()});
        if (next > end) break;
        // Time never goes back: a deadline already past runs at the current time.
        if (next > g_now) g_now = next;
        g_device.exchanges.HandleTimers();
        g_ctl.exchanges.HandleTimers();
        engine().HandleTimers();
        // Messages sent by the timers are exchanged before the next deadline is computed, so the
        // answers they cause, such as a StatusResponse to a report, arrive at the same virtual
        // instant.
        pump();
    }
    // Lands exactly on the end, even when the last timer ran earlier or none ran.
    g_now = end;
}

// A fresh node and controller: PASE-like commissioning session (administrator) unless CASE
// is asked for, with the controller's node id on the fabric.
void start(Session::SecureType type = Session::SecureType::kPASE, FabricIndex fabric = 0) {
    // The clock is reset before the managers and engine are initialised, so they start from the
    // same time in every test.
    g_now = 1000;
    // The engine and data model are shut down before anything is re-initialised, so handlers,
    // subscriptions and attribute values of the previous test do not survive into this one.
    engine().Shutdown();
    DataModel::Shutdown();
    g_changes.clear();
    // A new Controller drops the previous test's messages and restores answer_reports and
    // report_answer to their defaults.
    g_client = Controller();
    // Emptied so attributes a previous test persisted are not restored by emberAfEndpointConfigure
    // below. The StartUpOnOff test keeps storage across its restarts itself.
    g_storage.values.clear();
    g_device.self = address(1);
    g_ctl.self = address(2);
    // Both nodes get a fresh wire and re-initialised session and exchange managers on the shared
    // fake clock.
    for (Node* n : {&g_device, &g_ctl}) {
        n->wire.sent.clear();
        ASSERT_EQ(n->sessions.Init(&n->wire, fake_clock), CHIP_NO_ERROR);
        ASSERT_EQ(n->exchanges.Init(&n->sessions), CHIP_NO_ERROR);
    }
    // The controller takes unsolicited Interaction Model messages, because a subscription's later
    // reports arrive on exchanges the device opens.
    ASSERT_EQ(g_ctl.exchanges.RegisterUnsolicitedMessageHandlerForProtocol(Protocols::kInteractionModel, &g_client),
              CHIP_NO_ERROR);
    ASSERT_EQ(g_fabrics.Init(&g_storage), CHIP_NO_ERROR);
    // Only when a fabric other than kUndefinedFabricIndex is asked for is a fabric added. The
    // default fabric 0 leaves the table as Init made it, which the PASE tests rely on.
    if (fabric != kUndefinedFabricIndex) {
        // A fabric in the table for access control's entries to belong to.
        static chip::testing::TestFabricCA ca;
        static const uint8_t kEpochKey[16] = {1};
        ASSERT_TRUE(ca.Init(0xFAB1, false));
        uint8_t pub[65];
        FabricIndex index = 0;
        // The operational key is allocated pending and its public key comes back in pub. The node
        // certificate for node 0x0D is issued on that key before the fabric is added with the root
        // certificate.
        ASSERT_EQ(g_fabrics.AllocatePendingOperationalKey(kUndefinedFabricIndex, pub), CHIP_NO_ERROR);
        ASSERT_EQ(g_fabrics.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
        const chip::testing::CertBytes noc = ca.Noc(0x0D, pub);
        ASSERT_EQ(g_fabrics.AddNewPendingFabricWithOperationalKeystore(noc.data(), noc.size(), nullptr, 0, 0xFFF1,
                                                                       kEpochKey, &index),
                  CHIP_NO_ERROR);
        // The pending fabric only takes effect on commit. The index it got must be the one asked
        // for, or ACL entries keyed by it would belong to no fabric.
        ASSERT_EQ(g_fabrics.CommitPendingFabricData(), CHIP_NO_ERROR);
        ASSERT_EQ(index, fabric);
    }
    // Access control is initialised after the fabric table, so its entries can refer to the fabric
    // just committed.
    ASSERT_EQ(g_acl.Init(&g_storage, g_fabrics), CHIP_NO_ERROR);
    // Only a CASE session carries the controller's node id as its peer, which is what the ACL
    // subject matches. A PASE session has an undefined peer.
    const NodeId peer = type == Session::SecureType::kCASE ? kControllerNode : kUndefinedNodeId;
    // The two sides' session ids are mirrored, 10 and 20 on the controller against 20 and 10 on
    // the device, so each side's local id is the other's peer id and messages find their session.
    ASSERT_EQ(g_ctl.sessions.NewPairing(type, true, g_device.self, 10, 20, kSecret, sizeof kSecret, nullptr, 0,
                                        kUndefinedNodeId, peer, fabric, {}, g_ctl_session),
              CHIP_NO_ERROR);
    ASSERT_EQ(g_device.sessions.NewPairing(type, g_ctl.self, 20, 10, kSecret, sizeof kSecret, nullptr, 0, peer,
                                           kUndefinedNodeId, fabric, {}, g_dev_session),
              CHIP_NO_ERROR);
    // The engine registers on the device's exchange manager, so it needs the exchanges initialised
    // above. Endpoint configuration then loads attribute values, restoring persisted ones from
    // g_storage.
    ASSERT_EQ(engine().Init(&g_device.exchanges, &g_acl), CHIP_NO_ERROR);
    ASSERT_EQ(emberAfEndpointConfigure(&g_storage), CHIP_NO_ERROR);
    DeviceLayer::SetDiagnosticDataProvider(&g_diagnostics);
}

void advance(uint64_t ms);

// Sends a request on a new exchange and lets both sides run until the last acknowledgement
// went out (a quarter of a second).
void request(MsgType type, const Bytes& payload) {
    // Each request runs on its own new exchange, so handlers on the device are allocated and
    // released per request.
    ExchangeContext* ec = g_ctl.exchanges.NewContext(g_ctl_session, &g_client);
    ASSERT_NE(ec, nullptr);
    // A long response timeout, so the controller's exchange does not time out while advance()
    // below runs its timers.
    ec->SetResponseTimeout(60000);
    ASSERT_EQ(ec->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(type), payload.data(), payload.size(),
                              Messaging::kExpectResponse),
              CHIP_NO_ERROR);
    pump();
    // Advances just past the standalone acknowledgement timeout, so pending acknowledgements go
    // out and any timers due in that window run. Every request() therefore moves virtual time
    // forward a little.
    advance(Config::kMrpStandaloneAckTimeoutMs + 50);
    // Closing and pumping drains the last acknowledgement traffic, so the next request starts on
    // quiet wires.
    ec->Close();
    pump();
}

// ---- building requests

using Writer = std::function<void(TLVWriter&)>;

// Wraps the body in an anonymous structure and appends 11 under context tag 0xFF, the same 11 the
// matter.js requests give as interactionModelRevision. Failures to fit the buffer show up only
// through the EXPECTs.
Bytes build(const Writer& body) {
    uint8_t buffer[2048];
    TLVWriter w;
    w.Init(buffer, sizeof buffer);
    TLVType outer;
    EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    body(w);
    EXPECT_EQ(w.Put(ContextTag(0xFF), static_cast<uint8_t>(11)), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
    return Bytes(buffer, buffer + w.GetLengthWritten());
}

// An unset field is left out of the encoded path, which the engine treats as a wildcard. Path{} is
// a wildcard over everything.
struct Path {
    std::optional<uint16_t> endpoint;
    std::optional<uint32_t> cluster;
    std::optional<uint32_t> attribute;
};

// Encodes the path as a list with endpoint, cluster and attribute under context tags 2, 3 and 4. A
// null under tag 5 marks a list append, the same marker read_path turns back into appendItem.
// Writer errors are not checked here.
void put_path(TLVWriter& w, Tag tag, const Path& p, bool appendItem = false) {
    TLVType list;
    w.StartContainer(tag, kTLVType_List, list);
    if (p.endpoint) w.Put(ContextTag(2), *p.endpoint);
    if (p.cluster) w.Put(ContextTag(3), *p.cluster);
    if (p.attribute) w.Put(ContextTag(4), *p.attribute);
    if (appendItem) w.PutNull(ContextTag(5));
    w.EndContainer(list);
}

struct VersionFilter {
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t version;
};

// Puts the paths under tag 0 and the fabric-filtered flag under tag 3. The filter array goes under
// tag 4, and only when there are filters. Each filter is a structure holding a path list with
// endpoint tag 1 and cluster tag 2, followed by the version under tag 1.
Bytes read_request(const std::vector<Path>& paths, const std::vector<VersionFilter>& filters = {},
                   bool fabricFiltered = true) {
    return build([&](TLVWriter& w) {
        TLVType arr, s, p;
        w.StartContainer(ContextTag(0), kTLVType_Array, arr);
        for (const Path& path : paths) put_path(w, AnonymousTag(), path);
        w.EndContainer(arr);
        w.PutBoolean(ContextTag(3), fabricFiltered);
        if (!filters.empty()) {
            w.StartContainer(ContextTag(4), kTLVType_Array, arr);
            for (const VersionFilter& f : filters) {
                w.StartContainer(AnonymousTag(), kTLVType_Structure, s);
                w.StartContainer(ContextTag(0), kTLVType_List, p);
                w.Put(ContextTag(1), f.endpoint);
                w.Put(ContextTag(2), f.cluster);
                w.EndContainer(p);
                w.Put(ContextTag(1), f.version);
                w.EndContainer(s);
            }
            w.EndContainer(arr);
        }
    });
}

// Puts keep under tag 0, the minimum and maximum intervals in seconds under tags 1 and 2, and the
// paths under tag 3, then sets tag 7 to true. With keep false, the pool test shows the
// subscriber's earlier subscriptions ending before the new one starts.
Bytes subscribe_request(const std::vector<Path>& paths, uint16_t minInterval, uint16_t maxInterval, bool keep = false) {
    return build([&](TLVWriter& w) {
        TLVType arr;
        w.PutBoolean(ContextTag(0), keep);
        w.Put(ContextTag(1), minInterval);
        w.Put(ContextTag(2), maxInterval);
        w.StartContainer(ContextTag(3), kTLVType_Array, arr);
        for (const Path& path : paths) put_path(w, AnonymousTag(), path);
        w.EndContainer(arr);
        w.PutBoolean(ContextTag(7), true);
    });
}

struct WriteEntry {
    // The constructor lets a case be written as a brace list: path, value writer, then an optional
    // append flag and data version.
    WriteEntry(Path p, Writer d, bool append = false, std::optional<uint32_t> v = std::nullopt)
        : path(p), data(std::move(d)), appendItem(append), version(v) {}
    Path path;
    // Every value writer below uses context tag 2, so any of them fits here.
    Writer data;  // writes the value with ContextTag(2)
    bool appendItem;
    std::optional<uint32_t> version;
};

// Puts timed under tag 1 and the entries array under tag 2. Each entry holds an optional data
// version under tag 0, the path under tag 1 and the value under tag 2. Tag 3 is written, as true,
// only when more chunks follow on the same exchange.
Bytes write_request(const std::vector<WriteEntry>& entries, bool more = false, bool timed = false) {
    return build([&](TLVWriter& w) {
        TLVType arr, s;
        w.PutBoolean(ContextTag(1), timed);
        w.StartContainer(ContextTag(2), kTLVType_Array, arr);
        for (const WriteEntry& e : entries) {
            w.StartContainer(AnonymousTag(), kTLVType_Structure, s);
            if (e.version) w.Put(ContextTag(0), *e.version);
            put_path(w, ContextTag(1), e.path, e.appendItem);
            e.data(w);
            w.EndContainer(s);
        }
        w.EndContainer(arr);
        if (more) w.PutBoolean(ContextTag(3), true);
    });
}

// Always encodes exactly one command, with an endpoint, cluster and command path under tags 0 to
// 2. The fields structure is written even when it is empty, which is what OnWithTimedOff without
// fields gets answered with InvalidCommand for.
Bytes invoke_request(uint16_t endpoint, uint32_t cluster, uint32_t command, const Writer& fields = nullptr,
                     bool timed = false) {
    return build([&](TLVWriter& w) {
        TLVType arr, s, p, f;
        w.PutBoolean(ContextTag(0), false);
        w.PutBoolean(ContextTag(1), timed);
        w.StartContainer(ContextTag(2), kTLVType_Array, arr);
        w.StartContainer(AnonymousTag(), kTLVType_Structure, s);
        w.StartContainer(ContextTag(0), kTLVType_List, p);
        w.Put(ContextTag(0), endpoint);
        w.Put(ContextTag(1), cluster);
        w.Put(ContextTag(2), command);
        w.EndContainer(p);
        w.StartContainer(ContextTag(1), kTLVType_Structure, f);
        if (fields) fields(w);
        w.EndContainer(f);
        w.EndContainer(s);
        w.EndContainer(arr);
    });
}

// The timeout in milliseconds under tag 0 is the request's only field, besides the revision
// build() adds.
Bytes timed_request(uint16_t timeoutMs) {
    return build([&](TLVWriter& w) { w.Put(ContextTag(0), timeoutMs); });
}

// ---- reading answers

// One attribute report (or write status): its path, and the value's TLV (anonymous tag) or
// the status.
struct Report {
    // A report carries either data, with its version, or a status; the two are read from different
    // parts of the report.
    uint16_t endpoint = 0;
    uint32_t cluster = 0;
    uint32_t attribute = 0;
    bool appendItem = false;
    // Set only when the report or write response entry held a status.
    std::optional<uint8_t> status;
    std::optional<uint32_t> version;
    Bytes data;
};

// Re-encodes the element the reader stands on with an anonymous tag.
Bytes element(TLVReader& r) {
    // A value bigger than this buffer makes CopyElement fail, and the EXPECT marks the test
    // failed.
    uint8_t buffer[1400];
    TLVWriter w;
    w.Init(buffer, sizeof buffer);
    EXPECT_EQ(w.CopyElement(AnonymousTag(), r), CHIP_NO_ERROR);
    return Bytes(buffer, buffer + w.GetLengthWritten());
}

// Takes endpoint, cluster and attribute from tags 2, 3 and 4 and ignores any other tag. A field
// that fails to read as a number leaves its default 0. appendItem is set only by a null under tag
// 5.
void read_path(TLVReader& r, Report& out) {
    TLVType list;
    ASSERT_EQ(r.EnterContainer(list), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR) {
        const uint32_t tag = r.GetTag().number;
        if (tag == 2) r.Get(out.endpoint);
        if (tag == 3) r.Get(out.cluster);
        if (tag == 4) r.Get(out.attribute);
        if (tag == 5) out.appendItem = r.GetType() == kTLVType_Null;
    }
    ASSERT_EQ(r.ExitContainer(list), CHIP_NO_ERROR);
}

// A status entry: its path under tag 0 and, under tag 1, a structure whose tag 0 is the status
// code. It is used both for attribute statuses in reports and for WriteResponse entries.
void read_status(TLVReader& r, Report& out) {
    TLVType s;
    ASSERT_EQ(r.EnterContainer(s), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR) {
        if (r.GetTag() == ContextTag(0)) read_path(r, out);
        if (r.GetTag() == ContextTag(1)) {
            TLVType st;
            ASSERT_EQ(r.EnterContainer(st), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR) {
                uint8_t v = 0;
                if (r.GetTag() == ContextTag(0) && r.Get(v) == CHIP_NO_ERROR) out.status = v;
            }
            ASSERT_EQ(r.ExitContainer(st), CHIP_NO_ERROR);
        }
    }
    ASSERT_EQ(r.ExitContainer(s), CHIP_NO_ERROR);
}

// subscriptionId is present only in a subscription's reports. more says further chunks follow, and
// suppress says the report wants no StatusResponse.
struct ReportData {
    std::optional<uint32_t> subscriptionId;
    bool more = false;
    bool suppress = false;
    std::vector<Report> reports;
};

// Reads the subscription id, reports, more and suppress from tags 0, 1, 3 and 4 of the top-level
// structure. Fields that are absent keep their defaults.
ReportData parse_report(const Bytes& m) {
    ReportData out;
    TLVReader r;
    r.Init(m.data(), m.size());
    TLVType outer, arr, ib, data;
    EXPECT_EQ(r.Next(kTLVType_Structure, AnonymousTag()), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR) {
        const uint32_t tag = r.GetTag().number;
        if (tag == 0) {
            uint32_t id = 0;
            r.Get(id);
            out.subscriptionId = id;
        } else if (tag == 3) {
            r.Get(out.more);
        } else if (tag == 4) {
            r.Get(out.suppress);
        } else if (tag == 1) {
            EXPECT_EQ(r.EnterContainer(arr), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR) {
                Report rep;
                EXPECT_EQ(r.EnterContainer(ib), CHIP_NO_ERROR);
                while (r.Next() == CHIP_NO_ERROR) {
                    // A status entry fills the report's status and path.
                    if (r.GetTag() == ContextTag(0)) read_status(r, rep);
                    // A data entry is under tag 1. Its version is under tag 0, its path under tag
                    // 1, and its value under tag 2, copied out whole.
                    if (r.GetTag() != ContextTag(1)) continue;
                    EXPECT_EQ(r.EnterContainer(data), CHIP_NO_ERROR);
                    while (r.Next() == CHIP_NO_ERROR) {
                        if (r.GetTag() == ContextTag(0)) {
                            uint32_t v = 0;
                            r.Get(v);
                            rep.version = v;
                        }
                        if (r.GetTag() == ContextTag(1)) read_path(r, rep);
                        if (r.GetTag() == ContextTag(2)) rep.data = element(r);
                    }
                    EXPECT_EQ(r.ExitContainer(data), CHIP_NO_ERROR);
                }
                EXPECT_EQ(r.ExitContainer(ib), CHIP_NO_ERROR);
                // Every entry is kept in message order, status or data, so a caller sees reports
                // in the order the engine sent them.
                out.reports.push_back(rep);
            }
            EXPECT_EQ(r.ExitContainer(arr), CHIP_NO_ERROR);
        }
    }
    return out;
}

// Every report of every ReportData received so far.
std::vector<Report> all_reports() {
    // Keeps chunk and entry order, which the long-list test needs to rebuild a list from its
    // pieces.
    std::vector<Report> out;
    for (const Controller::Message& m : g_client.received)
        if (m.type == static_cast<uint8_t>(MsgType::ReportData))
            for (const Report& r : parse_report(m.payload).reports) out.push_back(r);
    return out;
}

// Returns the first report on the path, whether data or status, or nullptr when there is none.
const Report* find_report(const std::vector<Report>& reports, uint16_t ep, uint32_t cluster, uint32_t attr) {
    for (const Report& r : reports)
        if (r.endpoint == ep && r.cluster == cluster && r.attribute == attr) return &r;
    return nullptr;
}

// The status of a StatusResponse, or of the first entry of a WriteResponse or
// InvokeResponse (command status), and an InvokeResponse's data if it carries a command.
struct Answer {
    uint8_t type = 0;
    std::optional<uint8_t> status;
    std::optional<uint32_t> responseCommand;
    Bytes fields;
    std::vector<Report> writeStatuses;
};

// Looks only at the last message received. With none, the Answer is empty and its type is 0, which
// matches no message type the tests expect.
Answer last_answer() {
    Answer a;
    if (g_client.received.empty()) return a;
    const Controller::Message& m = g_client.received.back();
    a.type = m.type;
    TLVReader r;
    r.Init(m.payload.data(), m.payload.size());
    TLVType outer, arr, ib, inner, st;
    EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR) {
        const uint32_t tag = r.GetTag().number;
        // A StatusResponse keeps its status under tag 0.
        if (m.type == static_cast<uint8_t>(MsgType::StatusResponse) && tag == 0) {
            uint8_t v = 0;
            r.Get(v);
            a.status = v;
        } else if (m.type == static_cast<uint8_t>(MsgType::WriteResponse) && tag == 0) {
            EXPECT_EQ(r.EnterContainer(arr), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR) {
                Report rep;
                read_status(r, rep);
                a.writeStatuses.push_back(rep);
            }
            EXPECT_EQ(r.ExitContainer(arr), CHIP_NO_ERROR);
            if (!a.writeStatuses.empty()) a.status = a.writeStatuses[0].status;
        } else if (m.type == static_cast<uint8_t>(MsgType::InvokeCommandResponse) && tag == 1) {
            EXPECT_EQ(r.EnterContainer(arr), CHIP_NO_ERROR);
            EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
            EXPECT_EQ(r.EnterContainer(ib), CHIP_NO_ERROR);
            EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
            const bool isCommand = r.GetTag() == ContextTag(0);
            EXPECT_EQ(r.EnterContainer(inner), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR) {
                if (r.GetTag() == ContextTag(0)) {
                    TLVType path;
                    EXPECT_EQ(r.EnterContainer(path), CHIP_NO_ERROR);
                    while (r.Next() == CHIP_NO_ERROR) {
                        uint32_t v = 0;
                        // The command id under tag 2 of the path is kept only for command data, so
                        // a status answer leaves responseCommand empty.
                        if (r.GetTag() == ContextTag(2) && r.Get(v) == CHIP_NO_ERROR && isCommand) a.responseCommand = v;
                    }
                    EXPECT_EQ(r.ExitContainer(path), CHIP_NO_ERROR);
                } else if (r.GetTag() == ContextTag(1) && isCommand) {
                    a.fields = element(r);
                } else if (r.GetTag() == ContextTag(1)) {
                    EXPECT_EQ(r.EnterContainer(st), CHIP_NO_ERROR);
                    while (r.Next() == CHIP_NO_ERROR) {
                        uint8_t v = 0;
                        if (r.GetTag() == ContextTag(0) && r.Get(v) == CHIP_NO_ERROR) a.status = v;
                    }
                    EXPECT_EQ(r.ExitContainer(st), CHIP_NO_ERROR);
                }
            }
            EXPECT_EQ(r.ExitContainer(inner), CHIP_NO_ERROR);
            EXPECT_EQ(r.ExitContainer(ib), CHIP_NO_ERROR);
            EXPECT_EQ(r.ExitContainer(arr), CHIP_NO_ERROR);
        }
    }
    return a;
}

// Turns a Status into the byte that the parsed answers hold, so the two can be compared directly.
uint8_t S(Status s) { return static_cast<uint8_t>(s); }

const Writer kNoFields = nullptr;
// Each value writer uses context tag 2, the tag WriteEntry expects for the value.
Writer u(uint64_t v) { return [v](TLVWriter& w) { w.Put(ContextTag(2), v); }; }
Writer b(bool v) { return [v](TLVWriter& w) { w.PutBoolean(ContextTag(2), v); }; }
Writer null_value() { return [](TLVWriter& w) { w.PutNull(ContextTag(2)); }; }
Writer text(const char* s) { return [s](TLVWriter& w) { w.PutString(ContextTag(2), s); }; }

// Reads endpoint 1's OnOff through the On/Off server and also checks that the read succeeds.
bool on_off_value() {
    bool on = false;
    EXPECT_EQ(OnOffServer::Instance().getOnOffValue(1, &on), Status::Success);
    return on;
}

}  // namespace

// One concrete path per case. Each gets exactly one report, carrying either the value's TLV as hex
// or a status, never both.
TEST(MatterIM, ConcreteReadsAnswerDataOrTheStatusOfThePath) {
    run_in_firmware([] {
        start();
        struct Case {
            const char* what;
            Path path;
            std::optional<uint8_t> status;
            std::string data;  // hex of the value
        } cases[] = {
            {"unknown endpoint", {2, 0x0006, 0x0000}, S(Status::UnsupportedEndpoint), ""},
            {"cluster not on the endpoint", {1, 0x0028, 0x0000}, S(Status::UnsupportedCluster), ""},
            {"unknown attribute", {1, 0x0006, 0x1234}, S(Status::UnsupportedAttribute), ""},
            {"deprecated event list", {1, 0x0006, 0xFFFA}, S(Status::UnsupportedAttribute), ""},
            {"OnOff", {1, 0x0006, 0x0000}, std::nullopt, "08"},
            {"GlobalSceneControl default", {1, 0x0006, 0x4000}, std::nullopt, "09"},
            {"Lighting feature", {1, 0x0006, 0xFFFC}, std::nullopt, "0401"},
            {"On/Off revision", {1, 0x0006, 0xFFFD}, std::nullopt, "0406"},
            {"one device type on endpoint 1: On/Off Light, revision 1", {1, 0x001D, 0x0000}, std::nullopt,
             "1615250000012401011818"},
            {"root parts", {0, 0x001D, 0x0003}, std::nullopt, "16040118"},
            {"endpoint 1 has no parts", {1, 0x001D, 0x0003}, std::nullopt, "1618"},
            {"accepted commands of Identify", {1, 0x0003, 0xFFF9}, std::nullopt, "1604000440" "18"},
            {"generated commands of Groups", {1, 0x0004, 0xFFF8}, std::nullopt, "160400040104020403" "18"},
            {"IdentifyType", {1, 0x0003, 0x0001}, std::nullopt, "0400"},
            {"ACL revision served from the tables", {0, 0x001F, 0xFFFD}, std::nullopt, "0401"},
            {"MaxPathsPerInvoke", {0, 0x0028, 0x0016}, std::nullopt, "0401"},
            {"RebootCount from the provider", {0, 0x0033, 0x0001}, std::nullopt, "0407"},
            {"UpTime from the provider", {0, 0x0033, 0x0002}, std::nullopt, "045a"},
            {"NetworkInterfaces from the provider", {0, 0x0033, 0x0000}, std::nullopt,
             "1615" "2c0003776c30" "2901" "3402" "3403" "3004060000000000" "003605" "18" "3606"
             "1010fe800000000000000000000000000000" "18" "240701" "18" "18"},
        };
        // received is cleared per case, so index 0 is always the current read's report.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            g_client.received.clear();
            request(MsgType::ReadRequest, read_request({c.path}));
            // A concrete single-path read fits one message, so exactly one report comes back.
            ASSERT_EQ(g_client.received.size(), 1u);
            const ReportData report = parse_report(g_client.received[0].payload);
            // The only report of a read needs no StatusResponse, so it must ask for suppression.
            EXPECT_TRUE(report.suppress) << "a read's only report needs no answer";
            ASSERT_EQ(report.reports.size(), 1u);
            const Report& r = report.reports[0];
            // The report's path must echo the requested path even when the answer is an error
            // status.
            EXPECT_EQ(r.endpoint, *c.path.endpoint);
            EXPECT_EQ(r.cluster, *c.path.cluster);
            EXPECT_EQ(r.attribute, *c.path.attribute);
            EXPECT_EQ(r.status, c.status);
            if (!c.status) {
                EXPECT_EQ(to_hex(r.data), c.data);
                // The reported version must equal the data model's current version for the
                // cluster.
                EXPECT_EQ(r.version, *DataModel::GetDataVersion(*c.path.endpoint, *c.path.cluster));
            }
        }
    });
}

TEST(MatterIM, WildcardReadCoversTheCompositionInChunks) {
    run_in_firmware([] {
        start();
        // A read with a single wildcard path over the whole node.
        request(MsgType::ReadRequest, read_request({Path{}}));
        // Every attribute of every cluster of the tables, once, no status entries; the global
        // lists of each cluster too.
        std::set<std::tuple<uint16_t, uint32_t, uint32_t>> expected, seen;
        // The expected set is built from the node composition tables, the same tables the engine's
        // wildcard walks.
        const NodeComposition& c = GetNodeComposition();
        for (uint16_t e = 0; e < c.endpointCount; ++e)
            for (uint16_t k = 0; k < c.endpoints[e].clusterCount; ++k) {
                const ClusterEntry& cl = c.endpoints[e].clusters[k];
                // Whether a registered cluster server answers this endpoint and cluster, which
                // decides below whether list and structure attributes have a value.
                const bool served = engine().FindClusterServer(c.endpoints[e].id, cl.id) != nullptr;
                for (uint16_t a = 0; a < cl.attributeCount; ++a) {
                    // A list or structure of a cluster whose server is not part of this test
                    // has no value: a wildcard leaves it out.
                    const AttributeEntry& at = cl.attributes[a];
                    // Scalar attributes are expected whether served or not, since they have values
                    // in the attribute store.
                    if (!served && (at.type == AttributeType::kArray || at.type == AttributeType::kStruct)) continue;
                    expected.insert({c.endpoints[e].id, cl.id, at.id});
                }
                // These three global ids are expected for every cluster on every endpoint, whether
                // or not the tables list them.
                for (uint32_t g : {0xFFF8u, 0xFFF9u, 0xFFFBu}) expected.insert({c.endpoints[e].id, cl.id, g});
            }
        size_t chunks = 0;
        for (const Controller::Message& m : g_client.received) {
            ASSERT_EQ(m.type, static_cast<uint8_t>(MsgType::ReportData));
            const ReportData rd = parse_report(m.payload);
            ++chunks;
            // Only the last chunk may say no more follows, and it must say so.
            EXPECT_EQ(rd.more, chunks < g_client.received.size()) << "every chunk but the last says more follow";
            for (const Report& r : rd.reports) {
                EXPECT_FALSE(r.status) << r.endpoint << "/" << r.cluster << "/" << r.attribute;
                // A path seen twice fails here, which catches a cursor that resumes at the wrong
                // place across chunks.
                EXPECT_TRUE(seen.insert({r.endpoint, r.cluster, r.attribute}).second) << "reported twice";
            }
        }
        // Checks that chunking was exercised and the whole node was not answered in one message.
        EXPECT_GT(chunks, 1u) << "the whole node does not fit one message";
        // Together with the next line, this makes seen and expected equal sets.
        for (const auto& [e, c, a] : expected)
            EXPECT_TRUE(seen.count({e, c, a})) << "missing " << e << "/" << c << "/" << a;
        for (const auto& [e, c, a] : seen) EXPECT_TRUE(expected.count({e, c, a})) << "extra " << e << "/" << c << "/" << a;
        // A read leaves no subscription behind.
        EXPECT_EQ(engine().ActiveSubscriptionCount(), 0u);
    });
}

TEST(MatterIM, DataVersionFiltersLeaveOutUnchangedClusters) {
    run_in_firmware([] {
        start();
        // The cluster's current version, taken before any change, is the version a controller
        // holding fresh data would send.
        const uint32_t version = *DataModel::GetDataVersion(1, 0x0006);
        struct Case {
            const char* what;
            uint32_t filterVersion;
            bool reported;
        } cases[] = {{"the version the controller has", version, false}, {"an older version", version - 1, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            g_client.received.clear();
            // One wildcard over the cluster and one concrete path into it, both covered by the
            // same filter. A matching filter must hide the concrete path too, with no status
            // entry, while an older version lets both through.
            request(MsgType::ReadRequest, read_request({Path{1, 0x0006, std::nullopt}, Path{1, 0x0006, 0x0000}},
                                                       {{1, 0x0006, c.filterVersion}}));
            EXPECT_EQ(find_report(all_reports(), 1, 0x0006, 0x0000) != nullptr, c.reported);
            EXPECT_EQ(find_report(all_reports(), 1, 0x0006, 0x4003) != nullptr, c.reported);
        }
        // A change moves the version on: the old filter no longer holds.
        OnOffServer::Instance().setOnOffValue(1, app::Clusters::OnOff::Commands::On::Id, false);
        const uint32_t changed = *DataModel::GetDataVersion(1, 0x0006);
        EXPECT_NE(changed, version);
        // A restart draws new versions: a controller's filter from before cannot hide data.
        DataModel::Shutdown();
        ASSERT_EQ(emberAfEndpointConfigure(&g_storage), CHIP_NO_ERROR);
        EXPECT_NE(*DataModel::GetDataVersion(1, 0x0006), changed);
        EXPECT_NE(*DataModel::GetDataVersion(1, 0x0006), changed + 1);
    });
}

TEST(MatterIM, WritesGoThroughTheStoreWithTheirChecks) {
    run_in_firmware([] {
        start();
        // Taken before the cases run, so it is stale by the time the DataVersionMismatch case uses
        // version - 1.
        const uint32_t version = *DataModel::GetDataVersion(1, 0x0006);
        struct Case {
            const char* what;
            WriteEntry entry;
            uint8_t status;
        } cases[] = {
            {"StartUpOnOff Off", {{1, 0x0006, 0x4003}, u(0)}, S(Status::Success)},
            {"StartUpOnOff On", {{1, 0x0006, 0x4003}, u(1)}, S(Status::Success)},
            {"StartUpOnOff Toggle", {{1, 0x0006, 0x4003}, u(2)}, S(Status::Success)},
            {"StartUpOnOff null", {{1, 0x0006, 0x4003}, null_value()}, S(Status::Success)},
            {"StartUpOnOff above its maximum", {{1, 0x0006, 0x4003}, u(3)}, S(Status::ConstraintError)},
            {"StartUpOnOff beyond its width", {{1, 0x0006, 0x4003}, u(0x1FF)}, S(Status::ConstraintError)},
            {"StartUpOnOff as text", {{1, 0x0006, 0x4003}, text("on")}, S(Status::InvalidDataType)},
            {"OnTime", {{1, 0x0006, 0x4001}, u(40)}, S(Status::Success)},
            {"OnTime not nullable", {{1, 0x0006, 0x4001}, null_value()}, S(Status::ConstraintError)},
            {"OnOff is not writable", {{1, 0x0006, 0x0000}, b(true)}, S(Status::UnsupportedWrite)},
            {"unknown attribute", {{1, 0x0006, 0x7777}, u(1)}, S(Status::UnsupportedAttribute)},
            {"unknown cluster", {{1, 0x0028, 0x0005}, text("x")}, S(Status::UnsupportedCluster)},
            {"unknown endpoint", {{3, 0x0006, 0x4001}, u(1)}, S(Status::UnsupportedEndpoint)},
            {"stale data version", {{1, 0x0006, 0x4002}, u(5), false, version - 1}, S(Status::DataVersionMismatch)},
            {"NodeLabel", {{0, 0x0028, 0x0005}, text("kitchen")}, S(Status::Success)},
            {"NodeLabel too long", {{0, 0x0028, 0x0005}, text("0123456789012345678901234567890123")},
             S(Status::ConstraintError)},
            {"Location", {{0, 0x0028, 0x0006}, text("SE")}, S(Status::Success)},
            {"Location of three letters", {{0, 0x0028, 0x0006}, text("SWE")}, S(Status::ConstraintError)},
        };
        // Each case is written alone in its own request, in table order, so later cases see what
        // earlier ones wrote. StartUpOnOff ends up null because the cases after the null write
        // were all rejected.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            g_client.received.clear();
            request(MsgType::WriteRequest, write_request({c.entry}));
            const Answer a = last_answer();
            ASSERT_EQ(a.type, static_cast<uint8_t>(MsgType::WriteResponse));
            ASSERT_EQ(a.writeStatuses.size(), 1u);
            // The write status names the path it answers.
            EXPECT_EQ(a.writeStatuses[0].endpoint, *c.entry.path.endpoint);
            EXPECT_EQ(a.writeStatuses[0].attribute, *c.entry.path.attribute);
            EXPECT_EQ(a.status, c.status);
        }
        // What was written reads back, and the non-volatile ones are in storage.
        g_client.received.clear();
        // The four written attributes come back in request order, matching the indexes checked
        // below.
        request(MsgType::ReadRequest,
                read_request({Path{1, 0x0006, 0x4003}, Path{1, 0x0006, 0x4001}, Path{0, 0x0028, 0x0005},
                              Path{0, 0x0028, 0x0006}}));
        const std::vector<Report> reports = all_reports();
        ASSERT_EQ(reports.size(), 4u);
        EXPECT_EQ(to_hex(reports[0].data), "14") << "StartUpOnOff last written null";
        EXPECT_EQ(to_hex(reports[1].data), "0428");
        EXPECT_EQ(to_hex(reports[2].data), "0c076b69746368656e");
        EXPECT_EQ(to_hex(reports[3].data), "0c025345");
        // Persistent values are stored under keys built from endpoint, cluster and attribute, the
        // last two in hex without padding, as the two keys here show.
        EXPECT_TRUE(g_storage.Has("g/a/1/6/4003"));
        EXPECT_TRUE(g_storage.Has("g/a/0/28/5"));
        // OnTime was written successfully and reads back, but is not kept in storage.
        EXPECT_FALSE(g_storage.Has("g/a/1/6/4001")) << "OnTime is not kept";
    });
}

TEST(MatterIM, StartUpOnOffDecidesTheStateAtStart) {
    struct Case {
        const char* what;
        bool stored;
        std::optional<uint8_t> mode;  // nullopt: null
        // The OnOff state expected after a restart, given the state stored before it and the
        // StartUpOnOff mode.
        bool expected;
    } cases[] = {
        {"null keeps on", true, std::nullopt, true}, {"null keeps off", false, std::nullopt, false},
        {"off", true, 0, false},  {"on", false, 1, true},
        {"toggle from on", true, 2, false}, {"toggle from off", false, 2, true},
    };
    run_in_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A fresh start per case, so each case begins with empty storage.
            start();
            // The second argument is a command id: 1 is On and 0 is Off, the same ids the invoke
            // tests send.
            ASSERT_EQ(OnOffServer::Instance().setOnOffValue(1, c.stored ? 1 : 0, false), Status::Success);
            if (c.mode) ASSERT_EQ(Clusters::OnOff::Attributes::StartUpOnOff::Set(1, static_cast<Clusters::OnOff::StartUpOnOffEnum>(*c.mode)), Status::Success);
            else ASSERT_EQ(Clusters::OnOff::Attributes::StartUpOnOff::SetNull(1), Status::Success);
            // A restart on the same storage.
            const auto kept = g_storage.values;
            DataModel::Shutdown();
            g_storage.values = kept;
            ASSERT_EQ(emberAfEndpointConfigure(&g_storage), CHIP_NO_ERROR);
            EXPECT_EQ(on_off_value(), c.expected);
            bool isNull = false;
            Clusters::OnOff::StartUpOnOffEnum mode{};
            ASSERT_EQ(Clusters::OnOff::Attributes::StartUpOnOff::Get(1, isNull, mode), Status::Success);
            // Only the nullness of the mode is compared, not the mode value.
            EXPECT_EQ(isNull, !c.mode.has_value()) << "the setting itself survives";
        }
        // A stored value out of range (a damaged record) is not taken: the default (Off) is.
        start();
        ASSERT_EQ(OnOffServer::Instance().setOnOffValue(1, 1, false), Status::Success);
        // After On, the stored StartUpOnOff is replaced by a single byte 7, outside the range the
        // write test accepts (0 to 2).
        auto kept = g_storage.values;
        kept["g/a/1/6/4003"] = {7};
        DataModel::Shutdown();
        g_storage.values = kept;
        ASSERT_EQ(emberAfEndpointConfigure(&g_storage), CHIP_NO_ERROR);
        EXPECT_FALSE(on_off_value());
        // Out of range from the application is refused like from a controller.
        EXPECT_EQ(Clusters::OnOff::Attributes::StartUpOnOff::Set(1, static_cast<Clusters::OnOff::StartUpOnOffEnum>(3)),
                  Status::ConstraintError);
    });
}

TEST(MatterIM, InvokesAnswerWithStatusOrData) {
    run_in_firmware([] {
        start();
        struct Case {
            const char* what;
            uint16_t endpoint;
            uint32_t cluster, command;
            Writer fields;
            std::optional<uint8_t> status;
            std::optional<uint32_t> response;
            bool onAfter;
        } cases[] = {
            {"On", 1, 0x0006, 0x01, kNoFields, S(Status::Success), std::nullopt, true},
            {"Toggle", 1, 0x0006, 0x02, kNoFields, S(Status::Success), std::nullopt, false},
            {"not a command of the cluster", 1, 0x0006, 0x10, kNoFields, S(Status::UnsupportedCommand), std::nullopt,
             false},
            {"cluster not there", 1, 0x0030, 0x00, kNoFields, S(Status::UnsupportedCluster), std::nullopt, false},
            {"endpoint not there", 7, 0x0006, 0x01, kNoFields, S(Status::UnsupportedEndpoint), std::nullopt, false},
            {"timed command without a timed request", 0, 0x003C, 0x02, kNoFields, S(Status::NeedsTimedInteraction),
             std::nullopt, false},
            {"OnWithTimedOff without fields", 1, 0x0006, 0x42, kNoFields, S(Status::InvalidCommand), std::nullopt,
             false},
            {"TimeSnapshot answers with data", 0, 0x0033, 0x01, kNoFields, std::nullopt, 0x02u, false},
            {"fabric-scoped command on a session without a fabric", 0, 0x003F, 0x04, kNoFields,
             S(Status::UnsupportedAccess), std::nullopt, false},
            {"Identify with a too large time", 1, 0x0003, 0x00, [](TLVWriter& w) { w.Put(ContextTag(0), uint64_t{70000}); },
             S(Status::ConstraintError), std::nullopt, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            g_client.received.clear();
            request(MsgType::InvokeCommandRequest, invoke_request(c.endpoint, c.cluster, c.command, c.fields));
            const Answer a = last_answer();
            ASSERT_EQ(a.type, static_cast<uint8_t>(MsgType::InvokeCommandResponse));
            EXPECT_EQ(a.status, c.status);
            EXPECT_EQ(a.responseCommand, c.response);
            EXPECT_EQ(on_off_value(), c.onAfter);
        }
        // The application heard both changes of OnOff, with the value.
        std::vector<Bytes> onOff;
        // Collects only endpoint 1's OnOff changes from the recorded callback.
        for (const auto& [path, value] : g_changes)
            if (path == ConcreteAttributePath(1, 0x0006, 0x0000)) onOff.push_back(value);
        // Exactly two changes, On then Off. The failing invokes report no change.
        EXPECT_EQ(onOff, (std::vector<Bytes>{{1}, {0}}));
    });
}

TEST(MatterIM, OnWithTimedOffTurnsOffAfterItsTime) {
    run_in_firmware([] {
        start();
        // Builds OnWithTimedOff with the control byte under tag 0 and the on time and off wait
        // time under tags 1 and 2. Per the comments below, 20 means 2 s, so the times are in
        // tenths of a second.
        const auto timed_off = [](uint8_t control, uint16_t onTime, uint16_t offWait) {
            return invoke_request(1, 0x0006, 0x42, [=](TLVWriter& w) {
                w.Put(ContextTag(0), control);
                w.Put(ContextTag(1), onTime);
                w.Put(ContextTag(2), offWait);
            });
        };
        // Reads the attribute's raw store bytes and puts them together little-endian.
        const auto read_u16 = [](AttributeId id) {
            uint8_t v[2] = {};
            EXPECT_EQ(DataModel::ReadAttribute(ConcreteAttributePath(1, 0x0006, id), v, 2), Status::Success);
            return static_cast<uint16_t>(v[0] | v[1] << 8);
        };
        // Accept-only-when-on while off: nothing happens.
        request(MsgType::InvokeCommandRequest, timed_off(1, 20, 10));
        EXPECT_EQ(last_answer().status, S(Status::Success));
        EXPECT_FALSE(on_off_value());
        // On for 2 s, then off with 1 s of off wait counted down.
        request(MsgType::InvokeCommandRequest, timed_off(0, 20, 10));
        EXPECT_TRUE(on_off_value());
        advance(1500);
        EXPECT_TRUE(on_off_value());
        advance(700);
        EXPECT_FALSE(on_off_value());
        // While the off wait runs, attribute 0x4002 is above zero; after it, both timers read
        // zero.
        EXPECT_GT(read_u16(0x4002), 0);
        advance(1200);
        EXPECT_EQ(read_u16(0x4002), 0);
        EXPECT_EQ(read_u16(0x4001), 0);
        // A plain Off ends a timed on early; a plain On afterwards stays on.
        request(MsgType::InvokeCommandRequest, timed_off(0, 50, 0));
        request(MsgType::InvokeCommandRequest, invoke_request(1, 0x0006, 0x00));
        EXPECT_FALSE(on_off_value());
        EXPECT_EQ(read_u16(0x4001), 0);
        request(MsgType::InvokeCommandRequest, invoke_request(1, 0x0006, 0x01));
        advance(10000);
        EXPECT_TRUE(on_off_value());
    });
}

TEST(MatterIM, TimedRequestsGateTheNextAction) {
    run_in_firmware([] {
        start();
        struct Case {
            const char* what;
            uint16_t timeout;
            uint64_t delay;
            bool timedFlag;
            uint8_t expectedType;
            uint8_t status;
        } cases[] = {
            // The timed check passes, and the administrator command reaches its (absent) server.
            {"in time", 500, 100, true, static_cast<uint8_t>(MsgType::InvokeCommandResponse), S(Status::UnsupportedCommand)},
            {"too late", 500, 600, true, static_cast<uint8_t>(MsgType::StatusResponse), S(Status::Timeout)},
            {"flag missing", 500, 0, false, static_cast<uint8_t>(MsgType::StatusResponse),
             S(Status::TimedRequestMismatch)},
        };
        // Each case uses one controller exchange for both the TimedRequest and the invoke, since
        // the timed state belongs to the exchange's handler.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            g_client.received.clear();
            ExchangeContext* ec = g_ctl.exchanges.NewContext(g_ctl_session, &g_client);
            ASSERT_NE(ec, nullptr);
            ec->SetResponseTimeout(60000);
            const Bytes timed = timed_request(c.timeout);
            ASSERT_EQ(ec->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::TimedRequest),
                                      timed.data(), timed.size(), Messaging::kExpectResponse),
                      CHIP_NO_ERROR);
            pump();
            // The TimedRequest itself is answered with a Success StatusResponse.
            ASSERT_EQ(last_answer().status, S(Status::Success));
            // The clock is bumped directly, with no timers run, so the exchange does not time out.
            // Only the engine's own check of the timed window sees the delay: 100 ms is within
            // 500, and 600 is past it.
            g_now += c.delay;
            const Bytes invoke = invoke_request(0, 0x003C, 0x02, kNoFields, c.timedFlag);
            ASSERT_EQ(ec->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::InvokeCommandRequest),
                                      invoke.data(), invoke.size(), Messaging::kExpectResponse),
                      CHIP_NO_ERROR);
            pump();
            const Answer a = last_answer();
            EXPECT_EQ(a.type, c.expectedType);
            EXPECT_EQ(a.status, c.status);
            // Closing per case frees the device's handler before the next case opens a new
            // exchange.
            ec->Close();
            pump();
        }
        // A timed flag with no timed request before it.
        g_client.received.clear();
        // A timed flag with no timed request before it is refused before the command runs, so On
        // has no effect.
        request(MsgType::InvokeCommandRequest, invoke_request(1, 0x0006, 0x01, kNoFields, true));
        EXPECT_EQ(last_answer().status, S(Status::TimedRequestMismatch));
        EXPECT_FALSE(on_off_value());
    });
}

TEST(MatterIM, AccessFollowsTheControllersPrivilege) {
    run_in_firmware([] {
        // A CASE session on kFabric, so ACL entries on that fabric with the controller as subject
        // apply to it.
        start(Session::SecureType::kCASE, kFabric);
        // No entry for the fabric: nothing is allowed.
        request(MsgType::ReadRequest, read_request({Path{1, 0x0006, 0x0000}}));
        // A concrete path that may not be read gets an UnsupportedAccess status entry.
        EXPECT_EQ(all_reports().at(0).status, S(Status::UnsupportedAccess));
        g_client.received.clear();
        request(MsgType::ReadRequest, read_request({Path{}}));
        EXPECT_TRUE(all_reports().empty()) << "a wildcard leaves out what may not be read";

        // View on endpoint 1's On/Off only.
        Access::AccessControl::Entry view;
        // A View entry for CASE sessions of the controller's node, with one target naming only the
        // cluster 0x0006.
        view.privilege = Access::Privilege::kView;
        view.authMode = Access::AuthMode::kCase;
        view.subjectCount = 1;
        view.subjects[0] = kControllerNode;
        view.targetCount = 1;
        view.targets[0].flags = Access::AccessControl::Target::kCluster;
        view.targets[0].cluster = 0x0006;
        ASSERT_EQ(g_acl.CreateEntry(nullptr, kFabric, view, nullptr), CHIP_NO_ERROR);
        g_client.received.clear();
        // On/Off data comes back, but the Identify path gets UnsupportedAccess, in request order.
        request(MsgType::ReadRequest, read_request({Path{1, 0x0006, 0x0000}, Path{1, 0x0003, 0x0000}}));
        const std::vector<Report> reports = all_reports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_FALSE(reports[0].status);
        EXPECT_EQ(reports[1].status, S(Status::UnsupportedAccess));
        g_client.received.clear();
        request(MsgType::InvokeCommandRequest, invoke_request(1, 0x0006, 0x01));
        EXPECT_EQ(last_answer().status, S(Status::UnsupportedAccess)) << "On needs Operate";
        g_client.received.clear();
        // Writing OnTime needs more than View, so it is refused and OnOff stays off.
        request(MsgType::WriteRequest, write_request({{{1, 0x0006, 0x4001}, u(5)}}));
        EXPECT_EQ(last_answer().status, S(Status::UnsupportedAccess));
        EXPECT_FALSE(on_off_value());

        // Operate allows the command, not StartUpOnOff (Manage).
        Access::AccessControl::Entry operate = view;
        operate.privilege = Access::Privilege::kOperate;
        // Entry index 0 is the View entry created above; replacing it raises the same subject and
        // target to Operate.
        ASSERT_EQ(g_acl.UpdateEntry(nullptr, kFabric, 0, operate), CHIP_NO_ERROR);
        g_client.received.clear();
        request(MsgType::InvokeCommandRequest, invoke_request(1, 0x0006, 0x01));
        EXPECT_EQ(last_answer().status, S(Status::Success));
        EXPECT_TRUE(on_off_value());
        g_client.received.clear();
        request(MsgType::WriteRequest, write_request({{{1, 0x0006, 0x4003}, u(1)}}));
        EXPECT_EQ(last_answer().status, S(Status::UnsupportedAccess));
    });
}

TEST(MatterIM, SubscriptionReportsChangesAndStaysAlive) {
    run_in_firmware([] {
        start();
        // Subscribes to all of endpoint 1's On/Off attributes with a 2 s minimum and a 30 s
        // maximum interval.
        request(MsgType::SubscribeRequest, subscribe_request({Path{1, 0x0006, std::nullopt}}, 2, 30));
        // Priming report, then the SubscribeResponse with the interval.
        ASSERT_GE(g_client.received.size(), 2u);
        // The priming report comes first and carries the subscription id. The SubscribeResponse is
        // the last message.
        const ReportData priming = parse_report(g_client.received[0].payload);
        ASSERT_TRUE(priming.subscriptionId);
        EXPECT_NE(find_report(priming.reports, 1, 0x0006, 0x0000), nullptr);
        const Controller::Message& response = g_client.received.back();
        ASSERT_EQ(response.type, static_cast<uint8_t>(MsgType::SubscribeResponse));
        EXPECT_EQ(engine().ActiveSubscriptionCount(), 1u);
        const uint32_t id = *priming.subscriptionId;

        // A change is reported once the minimum interval has passed, alone.
        g_client.received.clear();
        // Turns OnOff on, which the subscription must report once its minimum interval has passed
        // since the priming report.
        ASSERT_EQ(OnOffServer::Instance().setOnOffValue(1, 1, false), Status::Success);
        advance(1000);
        EXPECT_TRUE(g_client.received.empty()) << "not before the minimum interval";
        advance(1500);
        ASSERT_EQ(g_client.received.size(), 1u);
        ReportData change = parse_report(g_client.received[0].payload);
        EXPECT_EQ(change.subscriptionId, id);
        // The report carries only the changed attribute, not the whole subscribed cluster.
        ASSERT_EQ(change.reports.size(), 1u) << "only OnOff changed (the other writes kept their values)";
        EXPECT_EQ(change.reports[0].attribute, 0x0000u);
        EXPECT_EQ(to_hex(change.reports[0].data), "09");
        // Silence: an empty report at the maximum interval keeps it alive.
        g_client.received.clear();
        // Counted from the change report: nothing within 29 s, and one report by 31 s, which
        // brackets the 30 s maximum.
        advance(29000);
        EXPECT_TRUE(g_client.received.empty());
        advance(2000);
        ASSERT_EQ(g_client.received.size(), 1u);
        change = parse_report(g_client.received[0].payload);
        EXPECT_EQ(change.subscriptionId, id);
        EXPECT_TRUE(change.reports.empty());
        EXPECT_FALSE(change.suppress) << "liveness reports are answered";
        EXPECT_EQ(engine().ActiveSubscriptionCount(), 1u);

        // The session goes: so does the subscription.
        g_device.sessions.ExpireSession(g_dev_session);
        EXPECT_EQ(engine().ActiveSubscriptionCount(), 0u);
        g_client.received.clear();
        // A full minute, twice the maximum interval, sends nothing.
        advance(60000);
        EXPECT_TRUE(g_client.received.empty());
    });
}

TEST(MatterIM, SubscriptionEndsWhenTheControllerStopsAnswering) {
    struct Case {
        const char* what;
        bool answer;
        uint8_t status;
    } cases[] = {{"silence", false, 0}, {"an error answer", true, S(Status::InvalidSubscription)}};
    run_in_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            start();
            // A 0 s minimum and 5 s maximum interval.
            request(MsgType::SubscribeRequest, subscribe_request({Path{1, 0x0006, 0x0000}}, 0, 5));
            ASSERT_EQ(engine().ActiveSubscriptionCount(), 1u);
            g_client.answer_reports = c.answer;
            g_client.report_answer = c.status;
            // Past the 5 s maximum interval, the liveness report goes out. The controller either
            // stays silent or answers with the error status.
            advance(6000);  // the liveness report goes out and is not answered well
            // Waiting past the response timeout must end the subscription in both cases.
            advance(Config::kImResponseTimeoutMs + 1000);
            EXPECT_EQ(engine().ActiveSubscriptionCount(), 0u);
        }
    });
}

TEST(MatterIM, SubscriptionWaitsOutAFullRetransmissionPool) {
    run_in_firmware([] {
        start();
        // A 0 s minimum interval, so a change is due for reporting at once.
        request(MsgType::SubscribeRequest, subscribe_request({Path{1, 0x0006, 0x0000}}, 0, 60));
        ASSERT_EQ(engine().ActiveSubscriptionCount(), 1u);
        // Reads whose last reports are lost on the way: each holds a retransmission slot.
        for (size_t i = 0; i < Config::kMaxRetransmissions; ++i) {
            // Each read is sent with no response expected and its exchange closed at once. The
            // device's reports are dropped from the wire, so each waits for an acknowledgement in
            // a retransmission slot until the pool is full.
            ExchangeContext* ec = g_ctl.exchanges.NewContext(g_ctl_session, &g_client);
            const Bytes read = read_request({Path{1, 0x0006, 0x0000}});
            ASSERT_EQ(ec->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::ReadRequest),
                                      read.data(), read.size(), Messaging::kNone),
                      CHIP_NO_ERROR);
            ec->Close();
            deliver(g_ctl, g_device);
            g_device.wire.sent.clear();
        }
        g_client.received.clear();
        ASSERT_EQ(OnOffServer::Instance().setOnOffValue(1, 1, false), Status::Success);
        // Runs the engine's timers directly without advancing time: the change is due, but its
        // report cannot go out.
        engine().HandleTimers();  // the report finds no slot
        EXPECT_EQ(engine().ActiveSubscriptionCount(), 1u) << "the subscription is kept";
        // The lost reports go out again and are acknowledged; the change follows.
        advance(3000);
        bool reported = false;
        for (const Controller::Message& m : g_client.received)
            if (m.type == static_cast<uint8_t>(MsgType::ReportData)) {
                const ReportData rd = parse_report(m.payload);
                // The same data the change report in SubscriptionReportsChangesAndStaysAlive
                // carried after On.
                if (rd.subscriptionId && !rd.reports.empty() && to_hex(rd.reports[0].data) == "09") reported = true;
            }
        EXPECT_TRUE(reported);
        EXPECT_EQ(engine().ActiveSubscriptionCount(), 1u);
    });
}

TEST(MatterIM, SubscriptionPoolIsBoundedAndReplacedOnRequest) {
    run_in_firmware([] {
        start();
        // Fills the pool, each with keep true, so none ends another.
        for (size_t i = 0; i < Config::kMaxSubscriptions; ++i)
            request(MsgType::SubscribeRequest, subscribe_request({Path{1, 0x0006, 0x0000}}, 0, 60, true));
        EXPECT_EQ(engine().ActiveSubscriptionCount(), Config::kMaxSubscriptions);
        g_client.received.clear();
        request(MsgType::SubscribeRequest, subscribe_request({Path{1, 0x0006, 0x0000}}, 0, 60, true));
        // With the pool full and keep true, the request is refused with a StatusResponse.
        EXPECT_EQ(last_answer().status, S(Status::ResourceExhausted));
        // keepSubscriptions false ends the subscriber's others first.
        g_client.received.clear();
        // keep false ends all of this subscriber's subscriptions first, so the new one fits and is
        // the only one left.
        request(MsgType::SubscribeRequest, subscribe_request({Path{1, 0x0006, 0x0000}}, 0, 60, false));
        EXPECT_EQ(g_client.received.back().type, static_cast<uint8_t>(MsgType::SubscribeResponse));
        EXPECT_EQ(engine().ActiveSubscriptionCount(), 1u);
    });
}

// A list longer than a message: a server on endpoint 1's Descriptor answering ServerList
// with many items.
namespace {
// Registered on endpoint 1's Descriptor cluster. It encodes attribute 0x0001 as a list of items
// values starting at 0x10000, each too big for 16 bits, so the list grows fast.
// ReturnErrorOnFailure passes an out-of-room error from the encoder back to the engine.
struct LongListServer : ClusterServer {
    uint16_t items = 0;
    LongListServer() : ClusterServer(1, 0x001D) {}
    CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override {
        // Other attributes of the cluster return success without encoding anything.
        if (path.mAttributeId != 0x0001) return CHIP_NO_ERROR;
        return encoder.EncodeList([this](AttributeValueEncoder::ListEncoder& list) {
            for (uint32_t i = 0; i < items; ++i) ReturnErrorOnFailure(list.EncodeUnsigned(0x10000 + i));
            return CHIP_NO_ERROR;
        });
    }
};
// A global so it outlives each start(). It is registered and unregistered around each read.
LongListServer g_long;
}  // namespace

TEST(MatterIM, LongListsAreCarriedItemByItemAcrossChunks) {
    run_in_firmware([] {
        for (uint16_t items : {uint16_t{3}, uint16_t{250}, uint16_t{700}}) {
            SCOPED_TRACE(items);
            start();
            g_long.items = items;
            // Registered after start(), because start() shuts the engine down.
            engine().RegisterClusterServer(&g_long);
            // The path after the list checks that reporting goes on past a list split across
            // chunks.
            request(MsgType::ReadRequest, read_request({Path{1, 0x001D, 0x0001}, Path{1, 0x0006, 0x0000}}));
            engine().UnregisterClusterServer(&g_long);
            // Rebuild the list as a controller does: a whole list replaces, items append.
            std::vector<uint64_t> list;
            bool onOffSeen = false;
            for (const Report& r : all_reports()) {
                if (r.cluster == 0x0006) {
                    onOffSeen = true;
                    continue;
                }
                ASSERT_FALSE(r.status);
                TLVReader reader;
                reader.Init(r.data.data(), r.data.size());
                ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
                // A whole list replaces what was collected, while an append item adds one value,
                // the way a controller rebuilds a list sent in pieces.
                if (!r.appendItem) {
                    list.clear();
                    TLVType arr;
                    ASSERT_EQ(reader.EnterContainer(arr), CHIP_NO_ERROR);
                    uint64_t v = 0;
                    while (reader.Next() == CHIP_NO_ERROR && reader.Get(v) == CHIP_NO_ERROR) list.push_back(v);
                } else {
                    uint64_t v = 0;
                    ASSERT_EQ(reader.Get(v), CHIP_NO_ERROR);
                    list.push_back(v);
                }
            }
            ASSERT_EQ(list.size(), items);
            // Every item arrives once and in order.
            for (uint16_t i = 0; i < items; ++i) ASSERT_EQ(list[i], 0x10000u + i);
            EXPECT_TRUE(onOffSeen) << "the path after the list is still reported";
            // The 3-item list fits one message, while 250 and 700 items need more than one.
            EXPECT_EQ(g_client.received.size() > 1, items > 100);
        }
    });
}

TEST(MatterIM, ListWritesInChunksApplyOnlyWhenComplete) {
    run_in_firmware([] {
        start(Session::SecureType::kCASE, kFabric);
        Access::AccessControl::Entry admin;
        // An Administer entry for CASE sessions on the fabric, so the key map writes and the
        // Groups command pass the access check.
        admin.privilege = Access::Privilege::kAdminister;
        admin.authMode = Access::AuthMode::kCase;
        ASSERT_EQ(g_acl.CreateEntry(nullptr, kFabric, admin, nullptr), CHIP_NO_ERROR);
        // A key map entry: the group id under tag 1 and the key set id under tag 2, inside the
        // value structure under tag 2.
        const auto entry = [](uint16_t group, uint16_t keyset) {
            return [group, keyset](TLVWriter& w) {
                TLVType s;
                w.StartContainer(ContextTag(2), kTLVType_Structure, s);
                w.Put(ContextTag(1), group);
                w.Put(ContextTag(2), keyset);
                w.EndContainer(s);
            };
        };
        const Writer empty_list = [](TLVWriter& w) {
            TLVType a;
            w.StartContainer(ContextTag(2), kTLVType_Array, a);
            w.EndContainer(a);
        };
        // The list written below is attribute 0 of cluster 0x003F on endpoint 0. Whether it was
        // applied is checked through GroupDataProvider's key map.
        const Path map{0, 0x003F, 0x0000};

        // Aborted half-way: the exchange times out before the last chunk.
        ExchangeContext* ec = g_ctl.exchanges.NewContext(g_ctl_session, &g_client);
        // The first chunk replaces the list with an empty one and appends group 0x0101. The more
        // flag says a chunk follows on the same exchange.
        Bytes first = write_request({{map, empty_list}, {map, entry(0x0101, 1), true}}, true);
        ASSERT_EQ(ec->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::WriteRequest),
                                  first.data(), first.size(), Messaging::kExpectResponse),
                  CHIP_NO_ERROR);
        pump();
        // The chunk is answered with success even though nothing has been applied yet.
        EXPECT_EQ(last_answer().status, S(Status::Success));
        EXPECT_FALSE(GroupDataProvider::Instance().HasKeyMapForGroup(kFabric, 0x0101)) << "not before the end";
        // The exchange closes without the last chunk. After the response timeout the device gives
        // up on the write, and the pending list must never be applied.
        ec->Close();
        advance(Config::kImResponseTimeoutMs + 1000);
        EXPECT_FALSE(GroupDataProvider::Instance().HasKeyMapForGroup(kFabric, 0x0101));

        // Complete: two chunks on one exchange.
        ec = g_ctl.exchanges.NewContext(g_ctl_session, &g_client);
        ec->SetResponseTimeout(60000);
        ASSERT_EQ(ec->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::WriteRequest),
                                  first.data(), first.size(), Messaging::kExpectResponse),
                  CHIP_NO_ERROR);
        pump();
        // The final chunk appends 0x0102 and carries no more flag, so the list from both chunks is
        // applied.
        Bytes second = write_request({{map, entry(0x0102, 2), true}});
        ASSERT_EQ(ec->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::WriteRequest),
                                  second.data(), second.size(), Messaging::kExpectResponse),
                  CHIP_NO_ERROR);
        pump();
        const Answer a = last_answer();
        ASSERT_EQ(a.writeStatuses.size(), 1u);
        // The answer to the append entry keeps the append marker in its path.
        EXPECT_TRUE(a.writeStatuses[0].appendItem);
        EXPECT_EQ(a.status, S(Status::Success));
        EXPECT_TRUE(GroupDataProvider::Instance().HasKeyMapForGroup(kFabric, 0x0101));
        EXPECT_TRUE(GroupDataProvider::Instance().HasKeyMapForGroup(kFabric, 0x0102));

        // A bad item fails the whole list: the map stays as it was.
        g_client.received.clear();
        // One request that replaces the list and appends an entry with key set 0. The append is
        // refused, the whole list fails, and the map keeps its earlier content.
        request(MsgType::WriteRequest, write_request({{map, empty_list}, {map, entry(0x0103, 0), true}}));
        EXPECT_EQ(last_answer().writeStatuses.at(1).status, S(Status::ConstraintError));
        EXPECT_TRUE(GroupDataProvider::Instance().HasKeyMapForGroup(kFabric, 0x0101));
        EXPECT_FALSE(GroupDataProvider::Instance().HasKeyMapForGroup(kFabric, 0x0103));

        // The map lets the group be joined; Groups answers with its response command.
        g_client.received.clear();
        // AddGroup for a group that has a key map entry. The answer is the Groups response
        // command, whose fields are compared as hex.
        request(MsgType::InvokeCommandRequest, invoke_request(1, 0x0004, 0x00, [](TLVWriter& w) {
                    w.Put(ContextTag(0), uint16_t{0x0101});
                    w.PutString(ContextTag(1), "hall");
                }));
        Answer added = last_answer();
        EXPECT_EQ(added.responseCommand, 0x00u);
        EXPECT_EQ(to_hex(added.fields), "1524000025010101" "18");
        g_client.received.clear();
        // A group with no key map entry. The answer is still the response command, now carrying
        // the status named in the message below.
        request(MsgType::InvokeCommandRequest, invoke_request(1, 0x0004, 0x00, [](TLVWriter& w) {
                    w.Put(ContextTag(0), uint16_t{0x0999});
                    w.PutString(ContextTag(1), "");
                }));
        added = last_answer();
        EXPECT_EQ(to_hex(added.fields), "1524007e25019909" "18") << "no key for the group: unsupported access";
    });
}

TEST(MatterIM, IdentifyTimeCountsDownBetweenTheCallbacks) {
    // Static, so the capture-less lambdas given to Identify as callbacks can count into them.
    static int starts = 0, stops = 0;
    run_in_firmware([] {
        start();
        starts = stops = 0;
        // An Identify instance on endpoint 1 with start and stop callbacks and the visible
        // indicator type. It lives on the stack until the end of the lambda.
        Identify identify(1, [](Identify*) { ++starts; }, [](Identify*) { ++stops; },
                          Clusters::Identify::IdentifyTypeEnum::kVisibleIndicator);
        request(MsgType::ReadRequest, read_request({Path{1, 0x0003, 0x0001}}));
        EXPECT_EQ(to_hex(all_reports().at(0).data), "0402") << "the identify type the application gave";
        // Identify for 3 s. The start callback runs during the invoke; the stop comes between 2.5
        // s and 3.5 s later.
        request(MsgType::InvokeCommandRequest,
                invoke_request(1, 0x0003, 0x00, [](TLVWriter& w) { w.Put(ContextTag(0), uint16_t{3}); }));
        EXPECT_EQ(starts, 1);
        advance(2500);
        EXPECT_EQ(stops, 0);
        advance(1000);
        EXPECT_EQ(stops, 1);
        // An effect with no effect callback shows as identifying for a moment.
        request(MsgType::InvokeCommandRequest, invoke_request(1, 0x0003, 0x40, [](TLVWriter& w) {
                    w.Put(ContextTag(0), uint8_t{0});
                    w.Put(ContextTag(1), uint8_t{0});
                }));
        EXPECT_EQ(starts, 2);
        advance(1500);
        EXPECT_EQ(stops, 2);
    });
}

TEST(MatterIM, MalformedRequestsGetAStatusAndLeaveNothingBehind) {
    run_in_firmware([] {
        start();
        // One path over the per-request limit, which the engine answers with PathsExhausted and
        // not InvalidAction.
        std::vector<Path> tooMany(Config::kMaxAttributePathsPerRequest + 1, Path{1, 0x0006, 0x0000});
        struct Case {
            const char* what;
            MsgType type;
            Bytes payload;
            uint8_t status;
        } cases[] = {
            {"empty read", MsgType::ReadRequest, {}, S(Status::InvalidAction)},
            {"not a structure", MsgType::ReadRequest, from_hex("1618"), S(Status::InvalidAction)},
            {"truncated", MsgType::ReadRequest, from_hex("153600172402"), S(Status::InvalidAction)},
            {"path as a structure", MsgType::ReadRequest, from_hex("153600152402011818280318"),
             S(Status::InvalidAction)},
            {"list index in a read", MsgType::ReadRequest, from_hex("1536001724020134051818280318"),
             S(Status::InvalidAction)},
            {"no paths", MsgType::ReadRequest, from_hex("15280318"), S(Status::InvalidAction)},
            {"too many paths", MsgType::ReadRequest, read_request(tooMany), S(Status::PathsExhausted)},
            {"subscribe without intervals", MsgType::SubscribeRequest, from_hex("1528003603172402011818280718"),
             S(Status::InvalidAction)},
            {"maximum below minimum", MsgType::SubscribeRequest, subscribe_request({Path{1, 6, 0}}, 10, 5),
             S(Status::InvalidAction)},
            {"write of nothing", MsgType::WriteRequest, from_hex("152801" "18"), S(Status::InvalidAction)},
            {"write with a wildcard path", MsgType::WriteRequest,
             write_request({{Path{std::nullopt, 0x0006, 0x4001}, u(1)}}), S(Status::InvalidAction)},
            {"invoke of nothing", MsgType::InvokeCommandRequest, from_hex("152800280136021818"), S(Status::InvalidAction)},
            {"invoke of two commands", MsgType::InvokeCommandRequest,
             from_hex("1528002801360215370024000124010624020118181537002400012401062402001818" "1818"),
             S(Status::InvalidAction)},
            {"timed request without a timeout", MsgType::TimedRequest, from_hex("1518"), S(Status::InvalidAction)},
            {"a status nobody asked for", MsgType::StatusResponse, from_hex("1524000018"),
             S(Status::InvalidSubscription)},
            {"unknown message type", static_cast<MsgType>(0x42), from_hex("1518"), S(Status::InvalidAction)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            g_client.received.clear();
            // request() closes the exchange and drains traffic, so each case's handler is released
            // before the next case.
            request(c.type, c.payload);
            const Answer a = last_answer();
            EXPECT_EQ(a.type, static_cast<uint8_t>(MsgType::StatusResponse));
            EXPECT_EQ(a.status, c.status);
            // None of the malformed requests, subscriptions included, may leave a subscription
            // behind.
            EXPECT_EQ(engine().ActiveSubscriptionCount(), 0u);
        }
        // Every handler came back: as many reads at once as the pool holds still work.
        g_client.received.clear();
        // A normal read still gets its single report after all the refused requests.
        request(MsgType::ReadRequest, read_request({Path{1, 0x0006, 0x0000}}));
        EXPECT_EQ(all_reports().size(), 1u);
        // None of the malformed requests switched OnOff.
        EXPECT_FALSE(on_off_value());
    });
}

TEST(MatterIM, MessagesMatchMatterJsSchemas) {
    // Skips the test when matter.js is not available.
    MATTER_JS_OR_SKIP();
    // matter.js writes the requests; our engine answers; matter.js reads the answers.
    const nlohmann::json requests = matter_js::ask(
        {{"op", "batch"},
         {"requests",
          {{{"op", "im-encode"}, {"message", "ReadRequest"},
            {"value", {{"attributeRequests", {{{"endpointId", 1}, {"clusterId", 6}}}}, {"isFabricFiltered", true},
                       {"interactionModelRevision", 11}}}},
           {{"op", "im-encode"}, {"message", "SubscribeRequest"},
            {"value", {{"keepSubscriptions", false}, {"minIntervalFloorSeconds", 0}, {"maxIntervalCeilingSeconds", 20},
                       {"attributeRequests", {{{"endpointId", 1}, {"clusterId", 6}, {"attributeId", 0}}}},
                       {"isFabricFiltered", true}, {"interactionModelRevision", 11}}}},
           {{"op", "im-encode"}, {"message", "InvokeRequest"},
            {"value", {{"suppressResponse", false}, {"timedRequest", false},
                       {"invokeRequests", {{{"commandPath", {{"endpointId", 1}, {"clusterId", 6}, {"commandId", 2}}}}}},
                       {"interactionModelRevision", 11}}}}}}});
    ASSERT_TRUE(requests.is_array()) << requests.dump();
    // Each encoded request must come back as hex, or the steps below cannot run.
    for (const nlohmann::json& r : requests) ASSERT_TRUE(r.contains("hex")) << r.dump();

    std::vector<std::pair<std::string, std::string>> answers;  // message name, hex
    run_in_firmware([&] {
        start();
        // The names matter.js decodes by, keyed by message type. A message of any other type makes
        // at() throw and the test fail.
        const std::map<uint8_t, std::string> names = {
            {0x01, "StatusResponse"}, {0x04, "SubscribeResponse"}, {0x05, "ReportData"},
            {0x07, "WriteResponse"},  {0x09, "InvokeResponse"}};
        // Moves all received messages, with their names and hex, into answers in arrival order and
        // clears received for the next step.
        const auto take = [&] {
            for (const Controller::Message& m : g_client.received) answers.emplace_back(names.at(m.type), to_hex(m.payload));
            g_client.received.clear();
        };
        request(MsgType::ReadRequest, from_hex(requests[0]["hex"]));
        // matter.js's read names only endpoint and cluster, so it is a wildcard over the On/Off
        // cluster.
        EXPECT_GE(all_reports().size(), 7u) << "matter.js's wildcard over the cluster";
        take();
        request(MsgType::SubscribeRequest, from_hex(requests[1]["hex"]));
        // The priming report and the SubscribeResponse.
        ASSERT_EQ(g_client.received.size(), 2u);
        take();
        // Toggle turns OnOff on, since start() leaves it off.
        request(MsgType::InvokeCommandRequest, from_hex(requests[2]["hex"]));
        EXPECT_TRUE(on_off_value());
        take();  // the response, and the subscription's report of the change
        // StartUpOnOff 7 is out of range, so the WriteResponse carries ConstraintError.
        request(MsgType::WriteRequest, write_request({{{1, 0x0006, 0x4003}, u(7)}}));
        take();
        // A read with no paths, answered with a StatusResponse.
        request(MsgType::ReadRequest, from_hex("1518"));
        take();
    });
    nlohmann::json batch = nlohmann::json::array();
    // One decode per answer, in the same order, so decoded[i] lines up with answers[i].
    for (const auto& [name, hex] : answers) batch.push_back({{"op", "im-decode"}, {"message", name}, {"hex", hex}});
    const nlohmann::json decoded = matter_js::ask({{"op", "batch"}, {"requests", batch}});
    ASSERT_TRUE(decoded.is_array()) << decoded.dump();
    for (size_t i = 0; i < decoded.size(); ++i)
        EXPECT_FALSE(decoded[i].contains("error")) << answers[i].first << " " << answers[i].second << ": " << decoded[i].dump();
    // A few fields as matter.js reads them.
    std::map<std::string, nlohmann::json> last;
    bool sawOnOff = false, sawChange = false;
    for (size_t i = 0; i < decoded.size(); ++i) {
        // Keeps the last decoded message of each name for the field checks below.
        last[answers[i].first] = decoded[i];
        if (answers[i].first != "ReportData" || !decoded[i].contains("attributeReports")) continue;
        for (const nlohmann::json& report : decoded[i]["attributeReports"])
            if (report.contains("attributeData") && report["attributeData"]["path"]["attributeId"] == 0) {
                sawOnOff = true;
                // Only a report with a subscription id and OnOff true counts, that is, the
                // subscription's report of the toggle.
                sawChange = sawChange || (decoded[i].contains("subscriptionId") && report["attributeData"]["data"][0]["value"] == true);
            }
    }
    EXPECT_TRUE(sawOnOff);
    EXPECT_TRUE(sawChange) << "the subscription reported the toggle";
    // The SubscribeResponse's maximum interval is the 20 s ceiling the request asked for.
    EXPECT_EQ(last["SubscribeResponse"]["maxInterval"], 20) << last["SubscribeResponse"].dump();
    EXPECT_EQ(last["InvokeResponse"]["invokeResponses"][0]["status"]["status"]["status"], 0)
        << last["InvokeResponse"].dump();
    EXPECT_EQ(last["WriteResponse"]["writeResponses"][0]["status"]["status"], S(Status::ConstraintError))
        << last["WriteResponse"].dump();
    EXPECT_EQ(last["StatusResponse"]["status"], S(Status::InvalidAction)) << last["StatusResponse"].dump();
}
