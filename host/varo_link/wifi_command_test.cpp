// varo-link wifi: arguments to requests, answers to text and JSON.
#include "wifi_command.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

using Args = std::vector<std::string>;

// Each accepted case checks the action, the security chosen at parse time and the json flag.
// Non-connect actions keep security -1, and connect without a passphrase becomes open; with one it
// becomes wpa2 unless --security names another. The passphrases of 8 characters and of 63 tildes
// are the length limits, both accepted.
TEST(WifiCommand, ParsesValidRequests) {
    struct Case {
        Args args;
        const char* action;
        int security;
        bool json;
    };
    const Case cases[] = {
        {{"init"}, "init", -1, false},
        {{"scan", "--json"}, "scan", -1, true},
        {{"connect", "Guest"}, "connect", WifiSecurityModeOpen, false},
        {{"connect", "Lab", "--passphrase", "secret-123"}, "connect", WifiSecurityModeWpa2, false},
        {{"connect", "Lab", "--passphrase", "secret-123", "--security", "wpa3"}, "connect", WifiSecurityModeWpa3, false},
        {{"connect", "Lab", "--passphrase", "12345678"}, "connect", WifiSecurityModeWpa2, false},
        {{"connect", "Lab", "--passphrase", std::string(63, '~')}, "connect", WifiSecurityModeWpa2, false},
        {{"status", "--follow"}, "status", -1, false},
        {{"tap", "wl9"}, "tap", -1, false},
    };
    for (const Case& c : cases) {
        WifiCommandRequest request;
        std::string why;
        // ASSERT stops at the first refused case and prints the parser's reason.
        ASSERT_TRUE(wifi_command_parse(c.args, &request, &why)) << why;
        EXPECT_EQ(request.action, c.action);
        EXPECT_EQ(request.security, c.security);
        EXPECT_EQ(request.json, c.json);
    }
}

// Every case must be refused with a non-empty reason: an SSID one byte over 32, passphrases of 7
// or 64 characters, a tab or non-ASCII byte, an unknown security name, and wpa2 with no
// passphrase. The same holds for an option without its value or one belonging to another action, a
// 16-character interface name, an extra word and an unknown option.
TEST(WifiCommand, RefusesBadArguments) {
    const Args cases[] = {
        {},
        {"join"},
        {"connect"},
        {"connect", std::string(33, 'x')},
        {"connect", "Lab", "--passphrase", std::string(64, 'p')},
        {"connect", "Lab", "--passphrase", "1234567"},
        {"connect", "Lab", "--passphrase", std::string(64, 'a')},  // a hexadecimal key: no room on the link
        {"connect", "Lab", "--passphrase", "tab\there-ok"},
        {"connect", "Lab", "--passphrase", "caf\xc3\xa9-secret"},
        {"connect", "Lab", "--security", "wpa9"},
        {"connect", "Lab", "--security", "wpa2"},
        {"connect", "Lab", "--passphrase"},
        {"scan", "--passphrase", "x"},
        {"init", "--follow"},
        {"tap", std::string(16, 't')},
        {"scan", "extra"},
        {"scan", "--verbose"},
    };
    for (const Args& args : cases) {
        WifiCommandRequest request;
        std::string why;
        // The failing case is named by its first word; the empty argument list prints nothing.
        EXPECT_FALSE(wifi_command_parse(args, &request, &why)) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(why.empty());
    }
}

// Without --security, connect takes the network's from a scan, and says when a passphrase is
// missing or not wanted.
TEST(WifiCommand, ConnectTakesTheSecurityFromTheScan) {
    WifiResponse scan;
    // Zeroing leaves Guest's security_mode at zero, the value the scan-format test below shows
    // named open, while Lab is marked wpa3.
    memset(&scan, 0, sizeof(scan));
    scan.type = WifiRequestTypeScan;
    scan.scan_results.count = 2;
    strcpy(scan.scan_results.results[0].ssid, "Guest");
    strcpy(scan.scan_results.results[1].ssid, "Lab");
    scan.scan_results.results[1].security_mode = WifiSecurityModeWpa3;
    struct Case {
        Args args;
        bool accepted;
        int security;
        const char* says;
    };
    // Elsewhere is not in the scan and keeps the open mode parse gave it. The last case passes
    // --security, so the scan's wpa3 for Lab is not used and wpa2 stays.
    const Case cases[] = {
        {{"connect", "Lab"}, false, -1, "Lab is secured (wpa3): give --passphrase"},
        {{"connect", "Lab", "--passphrase", "secret-123"}, true, WifiSecurityModeWpa3, ""},
        {{"connect", "Guest"}, true, WifiSecurityModeOpen, ""},
        {{"connect", "Guest", "--passphrase", "secret-123"}, false, -1, "open network"},
        {{"connect", "Elsewhere"}, true, WifiSecurityModeOpen, ""},
        {{"connect", "Lab", "--passphrase", "secret-123", "--security", "wpa2"}, true, WifiSecurityModeWpa2, ""},
    };
    for (const Case& c : cases) {
        // The SSID with the word count tells apart the three Lab cases.
        SCOPED_TRACE(c.args[1] + " " + std::to_string(c.args.size()));
        WifiCommandRequest request;
        std::string why;
        ASSERT_TRUE(wifi_command_parse(c.args, &request, &why)) << why;
        EXPECT_EQ(wifi_command_apply_scan(scan, &request, &why), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(request.security, c.security);
        } else {
            // Only a part of the reason is matched, so the wording around it may change.
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        }
    }
}

TEST(WifiCommand, ConnectRequestBytes) {
    WifiCommandRequest request;
    std::string why;
    // An SSID at the 32-byte limit must reach the request bytes whole, and the passphrase without
    // --security yields wpa2.
    ASSERT_TRUE(wifi_command_parse({"connect", std::string(32, 's'), "--passphrase", "pw-12345"}, &request, &why));
    const WifiRequest r = wifi_command_request_bytes(request);
    EXPECT_EQ(r.type, WifiRequestTypeConnect);
    EXPECT_EQ(strlen(r.connect_request.credentials.ssid), 32u);
    EXPECT_STREQ(r.connect_request.credentials.passphrase, "pw-12345");
    EXPECT_EQ(r.connect_request.credentials.security_mode, WifiSecurityModeWpa2);
}

// rssi is stored as a positive number and shown negated, as -80 dBm. Networks are ordered
// strongest first, so Near (-40) comes before Far, and the JSON object lists its keys in
// alphabetical order and ends with a newline.
TEST(WifiCommand, FormatsScanSortedWithSecurityNames) {
    WifiResponse response;
    memset(&response, 0, sizeof(response));
    response.type = WifiRequestTypeScan;
    response.scan_results.count = 2;
    strcpy(response.scan_results.results[0].ssid, "Far");
    response.scan_results.results[0].rssi = 80;
    response.scan_results.results[0].security_mode = WifiSecurityModeWpa3;
    strcpy(response.scan_results.results[1].ssid, "Near");
    response.scan_results.results[1].rssi = 40;
    const std::string text = wifi_command_format(response, false);
    EXPECT_LT(text.find("Near"), text.find("Far"));
    EXPECT_NE(text.find("-80 dBm"), std::string::npos);
    EXPECT_EQ(wifi_command_format(response, true),
              "{\"networks\":[{\"rssi\":-40,\"security\":\"open\",\"ssid\":\"Near\"},"
              "{\"rssi\":-80,\"security\":\"wpa3\",\"ssid\":\"Far\"}],\"request\":\"scan\",\"status\":\"ok\"}\n");
}

TEST(WifiCommand, FormatsFailuresAndReports) {
    WifiResponse response;
    memset(&response, 0, sizeof(response));
    response.type = WifiRequestTypeConnect;
    response.status = WifiStatusAuthenticationFailed;
    EXPECT_EQ(wifi_command_format(response, false), "connect failed: authentication failed\n");
    // A backend-info report is written as the state alone in text, and as a status answer in JSON.
    response.type = WifiRequestTypeBackendInfo;
    response.status = WifiStatusOk;
    response.backend_info.state = WifiBackendStateReconnecting;
    EXPECT_EQ(wifi_command_format(response, false), "state reconnecting\n");
    EXPECT_EQ(wifi_command_format(response, true), "{\"request\":\"status\",\"state\":\"reconnecting\",\"status\":\"ok\"}\n");
}

}  // namespace
