// varo-link wifi: the host's Wi-Fi client on the WifiControl channel (init, scan, connect,
// disconnect, status) and `wifi tap`, which gives the host machine a network interface
// whose frames travel on WifiData. Parsing and formatting are separate from the link so
// they can be tested alone.
#pragma once

#include <services/wifi/wifi_messages.h>

#include <string>
#include <vector>

#include "link_command.h"

struct WifiCommandRequest {
    std::string action;  // init, scan, connect, disconnect, status, tap
    std::string ssid;
    std::string passphrase;
    int security = -1;  // WifiSecurityMode; -1: open without passphrase, wpa2 with one
    bool security_given = false;  // --security: no scan to learn the network's
    bool json = false;
    bool follow = false;
    std::string tap_name = "varo0";
};

// False with *why (one line for the user) when the arguments are not a valid request.
bool wifi_command_parse(const std::vector<std::string>& args, WifiCommandRequest* request, std::string* why);
// A connect without --security takes the network's security from a scan: false with *why
// when the network wants a passphrase and none was given. A network not in the scan is left
// to the coprocessor to report.
bool wifi_command_apply_scan(const WifiResponse& scan, WifiCommandRequest* request, std::string* why);
// The 100-byte request for init, scan, connect or disconnect.
WifiRequest wifi_command_request_bytes(const WifiCommandRequest& request);

const char* wifi_security_name(uint8_t mode);
const char* wifi_status_name(uint8_t status);
const char* wifi_state_name(uint8_t state);
// The answer (or a link report) for people, or as one JSON object.
std::string wifi_command_format(const WifiResponse& response, bool json);

int link_command_wifi(LinkCommandContext& context);
// `wifi tap`: runs until stopped (wifi_tap_command.cpp).
int wifi_tap_run(LinkCommandContext& context, const WifiCommandRequest& request);
