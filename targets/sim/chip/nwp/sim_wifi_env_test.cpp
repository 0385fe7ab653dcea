// Wi-Fi environment files: valid ones as written, every fault named with its field.
#include "sim_wifi_env.h"

#include <gtest/gtest.h>
#include <stdio.h>

namespace {

// A valid access point used as the base of most files below: security 2 needs a passphrase, and
// "12345678" is exactly 8 bytes, the shortest one allowed; its BSSID's first byte 02 has the low
// bit clear, so it counts as unicast.
const std::string kAp = R"({"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 6, "rssi": -40, "security": 2,
                           "passphrase": "12345678"})";

// Wraps a list of access point objects in a top-level object; rest is spliced after the closing
// bracket, so it must start with a comma, e.g. with_aps(kAp, R"(, "extra": 1)") gives
// {"access_points": [...], "extra": 1}.
std::string with_aps(const std::string& aps, const std::string& rest = "") {
    return R"({"access_points": [)" + aps + "]" + rest + "}";
}

// Timeline entries name an access point by SSID and the parser stores its index: "Open" is the
// second access point, so entry 2 gets ap 1. Entries 1 and 2 share at_ms 20, so equal times are
// accepted.
TEST(SimWifiEnvironment, ParsesAccessPointsAndTimeline) {
    SimWifiEnvironment env;
    std::string error;
    const std::string text = with_aps(
        kAp + R"(, {"ssid": "Open", "bssid": "02:00:00:00:00:02", "channel": 1, "rssi": -70, "security": 0})",
        R"(, "timeline": [{"at_ms": 10, "ssid": "A", "event": "away"},
                          {"at_ms": 20, "ssid": "A", "event": "passphrase", "passphrase": "abcdefgh"},
                          {"at_ms": 20, "ssid": "Open", "event": "rssi", "rssi": -90}])");
    ASSERT_TRUE(sim_wifi_environment_parse(text, &env, &error)) << error;
    ASSERT_EQ(env.access_points.size(), 2u);
    // The last byte of "02:00:00:00:00:01".
    EXPECT_EQ(env.access_points[0].bssid[5], 1);
    EXPECT_EQ(env.access_points[0].passphrase, "12345678");
    ASSERT_EQ(env.timeline.size(), 3u);
    EXPECT_EQ(env.timeline[1].change, SimWifiChange::Passphrase);
    EXPECT_EQ(env.timeline[2].ap, 1u);
    EXPECT_EQ(env.timeline[2].rssi, -90);
}

// Each file breaks one rule. For bssid, a first byte of 01 has the group bit set and is refused.
// The duplicate BSSID is reported at index 1, the second occurrence.
TEST(SimWifiEnvironment, RefusesBadFilesNamingTheField) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The expected text only has to appear somewhere in the error. So "$." may be left off the
    // field paths, and the at_ms message is cut after "must be 0 to".
    const Case cases[] = {
        {"{", "not valid JSON"},
        {"[]", "$: must be an object"},
        {"{}", "$.access_points: missing"},
        {with_aps(kAp, R"(, "extra": 1)"), "$.extra: unknown field"},
        {with_aps(R"({"ssid": "", "bssid": "02:00:00:00:00:01", "channel": 1, "rssi": -1, "security": 0})"),
         "access_points[0].ssid: must be 1 to 32 bytes"},
        {with_aps(R"({"ssid": ")" + std::string(33, 's') +
                  R"(", "bssid": "02:00:00:00:00:01", "channel": 1, "rssi": -1, "security": 0})"),
         "access_points[0].ssid: must be 1 to 32 bytes"},
        {with_aps(R"({"ssid": "A", "bssid": "01:00:00:00:00:01", "channel": 1, "rssi": -1, "security": 0})"),
         "access_points[0].bssid: must be a unicast address"},
        {with_aps(R"({"ssid": "A", "bssid": "02-00-00-00-00-01", "channel": 1, "rssi": -1, "security": 0})"),
         "access_points[0].bssid: must be six hex bytes"},
        {with_aps(R"({"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 15, "rssi": -1, "security": 0})"),
         "access_points[0].channel: must be 1 to 14"},
        {with_aps(R"({"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 1, "rssi": 0, "security": 0})"),
         "access_points[0].rssi: must be -100 to -1"},
        {with_aps(R"({"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 1, "rssi": -1, "security": 11})"),
         "access_points[0].security: must be 0 to 10"},
        {with_aps(R"({"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 1, "rssi": -1, "security": 2})"),
         "access_points[0].passphrase: missing"},
        {with_aps(R"({"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 1, "rssi": -1, "security": 2, "passphrase": "short"})"),
         "access_points[0].passphrase: must be 8 to 63 bytes"},
        {with_aps(R"({"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 1, "rssi": -1, "security": 0, "passphrase": "12345678"})"),
         "access_points[0].passphrase: an open network has none"},
        {with_aps(kAp + "," + kAp), "access_points[1].bssid: used twice"},
        {with_aps(kAp, R"(, "timeline": [{"at_ms": 1, "ssid": "B", "event": "away"}])"),
         "timeline[0].ssid: no access point has this SSID"},
        {with_aps(kAp, R"(, "timeline": [{"at_ms": 1, "ssid": "A", "event": "explode"}])"),
         "timeline[0].event: must be away, back, passphrase or rssi"},
        {with_aps(kAp, R"(, "timeline": [{"at_ms": 5, "ssid": "A", "event": "away"}, {"at_ms": 4, "ssid": "A", "event": "back"}])"),
         "timeline[1].at_ms: must not be before the previous entry"},
        {with_aps(kAp, R"(, "timeline": [{"at_ms": -1, "ssid": "A", "event": "away"}])"),
         "timeline[0].at_ms: must be 0 to"},
    };
    for (const Case& c : cases) {
        // A fresh environment and error string for each case, so nothing from an earlier case is
        // seen.
        SimWifiEnvironment env;
        std::string error;
        EXPECT_FALSE(sim_wifi_environment_parse(c.text, &env, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error << "\nwant: " << c.error;
    }
}

// Every numeric field against values the parser holds as unsigned (above INT64_MAX), as
// floating point (beyond 64 bits) or as fractions: none may wrap into range.
TEST(SimWifiEnvironment, NumbersOutOfRangeAreRefusedWhateverTheirForm) {
    // name is the path the error must start with. file builds a file with the number spliced raw
    // into that field. range is the message expected when the number is refused for its range.
    struct Field {
        const char* name;
        std::string (*file)(const std::string& number);
        const char* range;
    };
    const Field fields[] = {
        {"access_points[0].channel",
         [](const std::string& n) {
             return with_aps(R"({"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": )" + n +
                             R"(, "rssi": -40, "security": 0})");
         },
         "must be 1 to 14"},
        {"access_points[0].rssi",
         [](const std::string& n) {
             return with_aps(R"({"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 6, "rssi": )" + n +
                             R"(, "security": 0})");
         },
         "must be -100 to -1"},
        {"access_points[0].security",
         [](const std::string& n) {
             return with_aps(R"({"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 6, "rssi": -40, "security": )" +
                             n + "}");
         },
         "must be 0 to 10"},
        {"timeline[0].at_ms",
         [](const std::string& n) {
             // kAp supplies SSID "A", so the timeline entry resolves and only at_ms can be at
             // fault.
             return with_aps(kAp, R"(, "timeline": [{"at_ms": )" + n + R"(, "ssid": "A", "event": "away"}])");
         },
         "must be 0 to 1099511627776"},
        {"timeline[0].rssi",
         [](const std::string& n) {
             // An rssi event carries its own rssi field, checked against the same range as an
             // access point's.
             return with_aps(kAp, R"(, "timeline": [{"at_ms": 1, "ssid": "A", "event": "rssi", "rssi": )" + n + "}]");
         },
         "must be -100 to -1"},
    };
    struct Number {
        const char* text;
        bool range;  // refused for its range, else for not being an integer
    };
    // Quoted "6" is a JSON string and null is not a number; both, like the fraction -40.5, are
    // refused as not integers. Every other value is refused for its range, including 1e30.
    const Number numbers[] = {
        {"18446744073709551516", true},   // 2^64 - 100: -100 once wrapped
        {"18446744073709551615", true},   // 2^64 - 1: -1 once wrapped
        {"9223372036854775808", true},    // 2^63
        {"-9223372036854775808", true},
        {"100000000000000000000", true},  // beyond 64 bits
        {"-100000000000000000000", true},
        {"1e30", true},
        {"-40.5", false},
        {"\"6\"", false},
        {"null", false},
    };
    // Ten numbers for each of the five fields give fifty parses. Unlike the previous test, the
    // error must match exactly: the field path, ": ", then one of the two reasons.
    for (const Field& field : fields) {
        for (const Number& number : numbers) {
            SimWifiEnvironment env;
            std::string error;
            const std::string text = field.file(number.text);
            EXPECT_FALSE(sim_wifi_environment_parse(text, &env, &error)) << text;
            const std::string want =
                std::string(field.name) + ": " + (number.range ? field.range : "must be an integer");
            EXPECT_EQ(error, want) << text;
        }
    }
}

TEST(SimWifiEnvironment, FileErrorsNameTheFileTheFieldAndTheReason) {
    // The load error is the parse error prefixed with the path and ": ".
    const std::string path = testing::TempDir() + "wifi-rssi-wraps.json";
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // 2^64 - 100 for rssi: the value that would read as -100 if it wrapped.
    fputs(R"({"access_points": [{"ssid": "A", "bssid": "02:00:00:00:00:01", "channel": 6,
              "rssi": 18446744073709551516, "security": 0}]})",
          file);
    fclose(file);
    SimWifiEnvironment env;
    std::string error;
    EXPECT_FALSE(sim_wifi_environment_load(path, &env, &error));
    EXPECT_EQ(error, path + ": access_points[0].rssi: must be -100 to -1");
    // Still runs when an EXPECT above fails, because only ASSERT returns early.
    remove(path.c_str());
}

TEST(SimWifiEnvironment, UnreadableFileIsNamed) {
    SimWifiEnvironment env;
    std::string error;
    // A path that cannot be opened gives "cannot be read" rather than a parse error.
    EXPECT_FALSE(sim_wifi_environment_load("/nonexistent/wifi.json", &env, &error));
    EXPECT_EQ(error, "/nonexistent/wifi.json: cannot be read");
}

TEST(SimWifiEnvironment, DefaultHasAnOpenNetwork) {
    const SimWifiEnvironment env = sim_wifi_default_environment();
    bool open = false;
    // Open means security 0, the same value the parser treats as having no passphrase.
    for (const SimAccessPoint& ap : env.access_points) open = open || ap.security == 0;
    EXPECT_TRUE(open);
    EXPECT_GE(env.access_points.size(), 3u);
}

}  // namespace
