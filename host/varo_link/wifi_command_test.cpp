// varo-link wifi: arguments to requests, answers to text and JSON.
#include "wifi_command.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

using Args = std::vector<std::string>;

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
        {{"status", "--follow"}, "status", -1, false},
        {{"tap", "wl9"}, "tap", -1, false},
    };
    for (const Case& c : cases) {
        WifiCommandRequest request;
        std::string why;
        ASSERT_TRUE(wifi_command_parse(c.args, &request, &why)) << why;
        EXPECT_EQ(request.action, c.action);
        EXPECT_EQ(request.security, c.security);
        EXPECT_EQ(request.json, c.json);
    }
}

TEST(WifiCommand, RefusesBadArguments) {
    const Args cases[] = {
        {},
        {"join"},
        {"connect"},
        {"connect", std::string(33, 'x')},
        {"connect", "Lab", "--passphrase", std::string(64, 'p')},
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
        EXPECT_FALSE(wifi_command_parse(args, &request, &why)) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(why.empty());
    }
}

TEST(WifiCommand, ConnectRequestBytes) {
    WifiCommandRequest request;
    std::string why;
    ASSERT_TRUE(wifi_command_parse({"connect", std::string(32, 's'), "--passphrase", "pw-12345"}, &request, &why));
    const WifiRequest r = wifi_command_request_bytes(request);
    EXPECT_EQ(r.type, WifiRequestTypeConnect);
    EXPECT_EQ(strlen(r.connect_request.credentials.ssid), 32u);
    EXPECT_STREQ(r.connect_request.credentials.passphrase, "pw-12345");
    EXPECT_EQ(r.connect_request.credentials.security_mode, WifiSecurityModeWpa2);
}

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
    response.type = WifiRequestTypeBackendInfo;
    response.status = WifiStatusOk;
    response.backend_info.state = WifiBackendStateReconnecting;
    EXPECT_EQ(wifi_command_format(response, false), "state reconnecting\n");
    EXPECT_EQ(wifi_command_format(response, true), "{\"request\":\"status\",\"state\":\"reconnecting\",\"status\":\"ok\"}\n");
}

}  // namespace
