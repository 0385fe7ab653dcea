// ATT server over a GATT table, PDU in, PDU out, byte for byte.
#include "sim_ble_att.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace simble;

// Reads two hex digits at a time and skips single spaces between pairs, so "0A 0300" gives {0x0A,
// 0x03, 0x00}; a pair is read from wherever the index stands after a skip, so every space must
// fall between pairs.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// 6E400001-B5A3-F393-E0A9-E50E24DCCA9E and its characteristics, least significant first.
Uuid nus(uint8_t n) {
    // The 16 octets are least significant first, and octet 12 is the one that differs between the
    // service (1) and its two characteristics (2, 3); all other octets stay fixed.
    Bytes b = hex("9ECADC240EE5A9E093F3A3B5 00 00 40 6E");
    b[12] = n;
    Uuid u;
    u.size = 16;
    for (int i = 0; i < 16; ++i) u.bytes[i] = b[i];
    return u;
}

// Generic Access at 1 (name at 3, "VARO"), a service with a 128-bit UUID at 6: a host-owned
// writable value at 8, a notifiable/indicatable host value at 10 with its configuration at 11.
struct AttFixture : ::testing::Test {
    // Holds the handle layout described above; SetUp fills it before every test.
    GattTable table;
    // Every PDU the server hands to the send hook, in order; ask clears it before each request.
    std::vector<Bytes> sent;
    // Each firmware-bound hook call as text, so a test can compare both what was called and in
    // what order.
    std::vector<std::string> events;
    // Declared after table, sent and events so that those members already exist when the server is
    // built; each hook captures this and only appends to sent or events.
    AttServer server{table,
                     {[this](const Bytes& pdu) { sent.push_back(pdu); },
                      [this](uint16_t h, uint16_t off) { events.push_back("read " + std::to_string(h) + "@" + std::to_string(off)); },
                      [this](uint16_t h, const uint8_t* d, size_t n, bool rsp) {
                          // The bytes are copied into the string as they are, so a written "hi\n"
                          // compares directly; the prefix tells a write request (the firmware owes
                          // write_response) from a command (no answer expected).
                          events.push_back((rsp ? "write " : "cmd ") + std::to_string(h) + " " + std::string(d, d + n));
                      },
                      [this](uint16_t mtu) { events.push_back("mtu " + std::to_string(mtu)); },
                      [this](uint16_t h) { events.push_back("confirmed " + std::to_string(h)); }}};

    // add_service returns the handle of the declaration it creates; asserting 1 and 6 pins the
    // layout so that the fixed handles below line up.
    void SetUp() override {
        ASSERT_EQ(table.add_service(Uuid::u16(0x1800)), 1);
        // A characteristic declaration's value is the properties, then the value handle, then the
        // type, each least significant first; it must match the attribute added at that value
        // handle on the next line.
        add(1, 2, Uuid::u16(kUuidCharacteristic), kPropRead, 0, hex("02 0300 002A"));
        add(1, 3, Uuid::u16(0x2A00), kPropRead, 0, Bytes{'V', 'A', 'R', 'O'});
        add(1, 4, Uuid::u16(kUuidCharacteristic), kPropRead, 0, hex("02 0500 012A"));
        // kConfigHostValue with no stored value means a read of handle 5 goes to the firmware
        // through the read hook instead of being answered from the table.
        add(1, 5, Uuid::u16(0x2A01), kPropRead, kConfigHostValue, {});
        ASSERT_EQ(table.add_service(nus(1)), 6);
        // For a 128-bit characteristic the declaration carries the full 16-octet UUID after the
        // properties and handle, so it is appended from the same nus() value the attribute uses.
        Bytes decl = hex("08 0800");
        const Uuid uuid2 = nus(2);
        decl.insert(decl.end(), uuid2.bytes, uuid2.bytes + 16);
        add(6, 7, Uuid::u16(kUuidCharacteristic), kPropRead, 0, decl);
        add(6, 8, nus(2), kPropWrite | kPropWriteNoResponse, kConfigHostValue | kConfigVariableLength, {});
        decl = hex("32 0A00");
        const Uuid uuid3 = nus(3);
        decl.insert(decl.end(), uuid3.bytes, uuid3.bytes + 16);
        add(6, 9, Uuid::u16(kUuidCharacteristic), kPropRead, 0, decl);
        add(6, 10, nus(3), kPropRead | kPropNotify | kPropIndicate, kConfigHostValue, {});
        // The client configuration starts at 0000, so nothing is subscribed until a central writes
        // it.
        add(6, 11, Uuid::u16(kUuidCccd), kPropRead | kPropWrite, kConfigHostValue, hex("0000"));
    }
    void add(uint16_t s, uint16_t h, const Uuid& t, uint8_t prop, uint8_t cfg, const Bytes& v) {
        ASSERT_TRUE(table.add_attribute(s, h, t, prop, cfg, v.data(), v.size()));
    }
    // Returns only the last PDU sent for this request; an empty result means the server answered
    // nothing yet, as when it hands a request to the firmware or refuses to start a second one.
    Bytes ask(const std::string& pdu) {
        sent.clear();
        Bytes b = hex(pdu);
        server.receive(b.data(), b.size());
        return sent.empty() ? Bytes{} : sent.back();
    }
    // A write request to the configuration at 11 stays open until the firmware acknowledges it
    // with write_response(11); the assertion fails if the server did not open it.
    void subscribe(const char* value) {
        ask(std::string("12 0B00 ") + value);
        ASSERT_TRUE(server.write_response(11));
    }
};

// Each request here is answered at once from the table, and no hook may fire. An error response is
// 01, the failed opcode, the handle and the code; a PDU too short or too long to parse names
// handle 0 with code 04. Reading handle 3's four-octet value as a blob at offset 2 returns the
// last two octets, at offset 4 (equal to the length) returns an empty answer, and at offset 5
// gives kAttInvalidOffset (07).
TEST_F(AttFixture, AnswersDiscoveryAndReadsFromTheTable) {
    struct Case {
        const char* request;
        const char* answer;
    } cases[] = {
        // primary services, then past the last one
        {"10 0100 FFFF 0028", "11 06 0100 0500 0018"},
        {"10 0600 FFFF 0028", "11 14 0600 0B00 9ECADC240EE5A9E093F3A3B50100406E"},
        {"10 0C00 FFFF 0028", "01 10 0C00 0A"},
        {"10 0100 FFFF 0128", "01 10 0100 10"},
        // service by UUID
        {"06 0100 FFFF 0028 0018", "07 0100 0500"},
        {"06 0100 FFFF 0028 0F18", "01 06 0100 0A"},
        // characteristics of Generic Access, then of the 128-bit service
        {"08 0100 0500 0328", "09 07 0200 020300002A 0400 020500012A"},
        {"08 0600 0B00 0328", "09 15 0700 080800 9ECADC240EE5A9E093F3A3B50200406E"},
        // descriptors: 16-bit types only in one answer
        {"04 0A00 0B00", "05 02 0A00 9ECADC240EE5A9E093F3A3B50300406E"},
        {"04 0B00 0B00", "05 01 0B00 0229"},
        {"04 0000 0B00", "01 04 0000 01"},
        {"04 0900 0800", "01 04 0900 01"},
        // reads of values the controller keeps
        {"0A 0300", "0B 5641524F"},
        {"0C 0300 0200", "0D 524F"},
        {"0C 0300 0400", "0D"},
        {"0C 0300 0500", "01 0C 0300 07"},
        {"0A 0B00", "0B 0000"},
        {"0A 2000", "01 0A 2000 01"},
        {"0A 0800", "01 0A 0800 02"},
        // writes refused before the host sees them
        {"12 0300 41", "01 12 0300 03"},
        {"12 2000 41", "01 12 2000 01"},
        {"12 0B00 0100 00", "01 12 0B00 0D"},
        {"12 0B00 0400", "01 12 0B00 FD"},
        // malformed and unknown requests
        {"0A 03", "01 0A 0000 04"},
        {"08 0100 FFFF 032800", "01 08 0000 04"},
        {"20 0100", "01 20 0000 06"},
        {"18 02", "01 18 0000 04"},
        {"18 00", "19"},
    };
    // The request text goes into the failure message, so a failing case names itself.
    for (const Case& c : cases) {
        EXPECT_EQ(ask(c.request), hex(c.answer)) << c.request;
    }
    // None of the requests above reached the firmware: table values, refusals and malformed PDUs
    // are all handled inside the server.
    EXPECT_TRUE(events.empty());
}

TEST_F(AttFixture, HandsHostValuesToTheFirmwareAndAnswersOnce) {
    // Handle 5 is host-owned, so the read goes to the firmware and nothing is sent until it
    // answers.
    EXPECT_EQ(ask("0A 0500"), Bytes{});
    EXPECT_EQ(events.back(), "read 5@0");
    // The open read is for handle 5, so an answer for 3 is refused and leaves that read open.
    EXPECT_FALSE(server.read_response(3, nullptr, 0));  // not the open read
    // While a request is open, a new one is neither answered nor handed over.
    EXPECT_EQ(ask("0A 0300"), Bytes{});                   // a request on top of an open one
    const uint8_t appearance[2] = {0x80, 0x08};
    // The firmware's answer closes the open read and becomes the read response.
    ASSERT_TRUE(server.read_response(5, appearance, 2));
    EXPECT_EQ(sent.back(), hex("0B 8008"));
    // The read is closed now, so a repeated answer is refused and sends nothing.
    EXPECT_FALSE(server.read_response(5, appearance, 2));  // answered already

    // An empty value is answered with an empty read response.
    ask("0C 0500 0400");
    // The blob offset reaches the firmware unchanged, as "5@4".
    EXPECT_EQ(events.back(), "read 5@4");
    ASSERT_TRUE(server.read_response(5, nullptr, 0));
    EXPECT_EQ(sent.back(), hex("0D"));
    // The firmware may refuse with an ATT error.
    ask("0C 0500 0900");
    // The error response is built from the open request: its opcode 0C, handle 5 and the
    // firmware's code 07.
    ASSERT_TRUE(server.error_response(5, kAttInvalidOffset));
    EXPECT_EQ(sent.back(), hex("01 0C 0500 07"));

    // Handle 8 is host-owned and writable, so the write request goes to the firmware and waits for
    // write_response.
    EXPECT_EQ(ask("12 0800 68690A"), Bytes{});
    EXPECT_EQ(events.back(), "write 8 hi\n");
    ASSERT_TRUE(server.write_response(8));
    EXPECT_EQ(sent.back(), hex("13"));
    EXPECT_FALSE(server.write_response(8));

    // A write command (52) reaches the firmware with no answer expected, and it leaves no request
    // open.
    EXPECT_EQ(ask("52 0800 6F6B"), Bytes{});
    EXPECT_EQ(events.back(), "cmd 8 ok");
    EXPECT_FALSE(server.request_open());
}

// The server always replies with its own 247, and the MTU in use is the smaller of the two, with a
// client value below 23 raised to 23. 0x0200 = 512 gives 247, and 0x0010 = 16 gives 23. Each
// exchange reports the resulting MTU through the mtu_exchanged hook.
TEST_F(AttFixture, MtuIsTheExchangedOneAndCutsReads) {
    EXPECT_EQ(ask("02 F700"), hex("03 F700"));
    EXPECT_EQ(server.mtu(), 247);
    EXPECT_EQ(ask("02 0002"), hex("03 F700"));
    EXPECT_EQ(server.mtu(), 247);
    EXPECT_EQ(ask("02 1000"), hex("03 F700"));  // below the minimum counts as 23
    EXPECT_EQ(server.mtu(), 23);
    EXPECT_EQ(events, (std::vector<std::string>{"mtu 247", "mtu 247", "mtu 23"}));
    ask("0A 0500");
    Bytes big(100, 0x5A);
    server.read_response(5, big.data(), big.size());
    // With the MTU at 23, a 100-octet answer is cut to the opcode plus 22 value octets.
    EXPECT_EQ(sent.back().size(), 23u);
}

// The configuration at handle 11 chooses what handle 10 may send: 0100 allows notifications only,
// and 0200 allows indications only.
TEST_F(AttFixture, NotificationsAndIndicationsNeedTheCentralsConfiguration) {
    const uint8_t v[3] = {1, 2, 3};
    EXPECT_EQ(server.notify(10, v, 3), AttSend::NotSubscribed);
    EXPECT_EQ(server.indicate(10, v, 3), AttSend::NotSubscribed);
    subscribe("0100");
    EXPECT_EQ(sent.back(), hex("13"));
    EXPECT_EQ(ask("0A 0B00"), hex("0B 0100"));
    EXPECT_EQ(server.notify(10, v, 3), AttSend::Sent);
    EXPECT_EQ(sent.back(), hex("1B 0A00 010203"));
    EXPECT_EQ(server.indicate(10, v, 3), AttSend::NotSubscribed);
    Bytes long_value(21, 0);
    // A notification needs 3 header octets, so with MTU 23 at most 20 value octets fit; 21 gives
    // TooLong.
    EXPECT_EQ(server.notify(10, long_value.data(), 21), AttSend::TooLong);
    // Unknown handles are reported before any subscription check.
    EXPECT_EQ(server.notify(99, v, 3), AttSend::NoSuchHandle);

    subscribe("0200");
    EXPECT_EQ(server.notify(10, v, 3), AttSend::NotSubscribed);
    EXPECT_EQ(server.indicate(10, v, 3), AttSend::Sent);
    EXPECT_EQ(sent.back(), hex("1D 0A00 010203"));
    // Only one indication may be unconfirmed at a time; a second one gets Busy until the central
    // confirms.
    EXPECT_EQ(server.indicate(10, v, 3), AttSend::Busy);
    // The confirmation (1E) clears the indication in flight and reports its handle to the
    // firmware.
    ask("1E");
    EXPECT_EQ(events.back(), "confirmed 10");
    size_t before = events.size();
    // With nothing in flight, a confirmation is ignored and fires no hook.
    ask("1E");  // a second confirmation confirms nothing
    EXPECT_EQ(events.size(), before);
    EXPECT_EQ(server.indicate(10, v, 3), AttSend::Sent);
}

// Each prepare write is echoed back as it was received and queued. Executing with flag 01 joins
// the parts at offsets 0 and 2 into one value "abcd" for the firmware, and the execute response
// (19) is sent only after the firmware's write_response.
TEST_F(AttFixture, PreparedWritesReachTheHostAsOneValue) {
    EXPECT_EQ(ask("16 0800 0000 6162"), hex("17 0800 0000 6162"));
    EXPECT_EQ(ask("16 0800 0200 6364"), hex("17 0800 0200 6364"));
    EXPECT_EQ(ask("18 01"), Bytes{});
    EXPECT_EQ(events.back(), "write 8 abcd");
    ASSERT_TRUE(server.write_response(8));
    EXPECT_EQ(sent.back(), hex("19"));

    // A gap between the parts is refused, and the queue is gone after it.
    ask("16 0800 0000 61");
    // The queued part ends at offset 1 and this one starts at 5, which leaves a gap; execute
    // reports kAttInvalidOffset against handle 8.
    ask("16 0800 0500 62");
    EXPECT_EQ(ask("18 01"), hex("01 18 0800 07"));
    // The failed execute emptied the queue, so executing again has nothing to write and is
    // answered at once.
    EXPECT_EQ(ask("18 01"), hex("19"));
    // Cancelled writes change nothing.
    ask("16 0800 0000 61");
    // Flag 00 cancels: the queue is dropped and the firmware sees no write.
    EXPECT_EQ(ask("18 00"), hex("19"));
    EXPECT_EQ(events.back(), "write 8 abcd");
    // A part for a value that may not be written is refused at once.
    EXPECT_EQ(ask("16 0300 0000 61"), hex("01 16 0300 03"));
}

// Until set_encrypted(true), reads and writes of attributes marked encryption-required fail with
// kAttInsufficientEncryption (0F); this is checked before a write reaches the firmware.
TEST_F(AttFixture, EncryptionRequiredValuesWaitForAnEncryptedLink) {
    table.set_encryption_required(3, true);
    table.set_encryption_required(8, true);
    EXPECT_EQ(ask("0A 0300"), hex("01 0A 0300 0F"));
    EXPECT_EQ(ask("12 0800 41"), hex("01 12 0800 0F"));
    server.set_encrypted(true);
    EXPECT_EQ(ask("0A 0300"), hex("0B 5641524F"));
}

// add_attribute accepts a handle only if it is unused, is not the service declaration and lies
// inside the service, which ends where the next service begins.
TEST(SimBleGatt, AttributesStayInsideTheirService) {
    GattTable t;
    uint8_t v = 0;
    uint16_t a = t.add_service(Uuid::u16(0x1800));
    EXPECT_TRUE(t.add_attribute(a, 3, Uuid::u16(0x2A00), kPropRead, 0, &v, 1));
    EXPECT_FALSE(t.add_attribute(a, 3, Uuid::u16(0x2A00), kPropRead, 0, &v, 1));  // taken
    EXPECT_FALSE(t.add_attribute(a, 1, Uuid::u16(0x2A00), kPropRead, 0, &v, 1));  // the declaration
    EXPECT_FALSE(t.add_attribute(9, 12, Uuid::u16(0x2A00), kPropRead, 0, &v, 1)); // no such service
    uint16_t b = t.add_service(Uuid::u16(0x180F));
    // The next service takes the first free handle after 3, which is 4.
    EXPECT_EQ(b, 4);
    // Now that handle 4 starts the second service, handle 5 lies outside the first one.
    EXPECT_FALSE(t.add_attribute(a, 5, Uuid::u16(0x2A01), kPropRead, 0, &v, 1));  // past the next service
    Bytes too_long(kMaxAttributeValue + 1, 0);
    EXPECT_FALSE(t.add_attribute(b, 5, Uuid::u16(0x2A19), kPropRead, 0, too_long.data(), too_long.size()));
    // After the second service is added, the first service ends at 3, its last attribute before
    // handle 4.
    EXPECT_EQ(t.service_end(a), 3);
}

}  // namespace
