// varo-link wifi init|scan|connect|disconnect|status: one request on WifiControl and its
// answer, or link reports as they come.
#include "wifi_command.h"

#include <services/intercom/intercom_frame.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "link_session.h"
#include "link_terminal.h"
#include "link_wait.h"

namespace {

const char kUsage[] =
    "wifi takes: init | scan | connect SSID [--passphrase P] [--security MODE] | disconnect | "
    "status [--follow] | tap [NAME]; add --json for JSON";

const char* const kSecurityNames[] = {"open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition",
                                      "unsupported"};
const char* const kStatusNames[] = {"ok", "error", "timeout", "already connected", "already disconnected",
                                    "scan not possible", "access point not found", "authentication failed",
                                    "configuration failed"};
const char* const kStateNames[] = {"disconnected", "connected", "reconnecting"};

// Connect may take 3 attempts of up to 125 s each on the coprocessor.
constexpr uint64_t kConnectAnswerMs = 400000;
constexpr uint64_t kAnswerMs = 30000;
// Link reports come every 15 s while associated.
constexpr uint64_t kReportWaitMs = 16000;

template <size_t N>
const char* name_of(const char* const (&names)[N], uint8_t value) {
    return value < N ? names[value] : "unknown";
}

std::string mac_text(const uint8_t* mac) {
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::string ssid_text(const char* field) { return std::string(field, strnlen(field, WIFI_SSID_FIELD_SIZE)); }

}  // namespace

const char* wifi_security_name(uint8_t mode) { return name_of(kSecurityNames, mode); }
const char* wifi_status_name(uint8_t status) { return name_of(kStatusNames, status); }
const char* wifi_state_name(uint8_t state) { return name_of(kStateNames, state); }

bool wifi_command_parse(const std::vector<std::string>& args, WifiCommandRequest* request, std::string* why) {
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            request->json = true;
        } else if (a == "--follow") {
            request->follow = true;
        } else if (a == "--passphrase" || a == "--security") {
            if (i + 1 >= args.size()) {
                *why = a + " needs a value";
                return false;
            }
            const std::string& value = args[++i];
            if (a == "--passphrase") {
                if (value.size() > WIFI_PASSPHRASE_FIELD_SIZE - 1 || value.find('\0') != std::string::npos) {
                    *why = "the passphrase takes at most 63 characters";
                    return false;
                }
                request->passphrase = value;
            } else {
                const auto* found = std::find(std::begin(kSecurityNames), std::end(kSecurityNames), value);
                if (found == std::end(kSecurityNames)) {
                    *why = "unknown security `" + value + "`; one of open, wpa, wpa2, wep, wpa-wpa2, wpa3, "
                           "wpa3-transition, unsupported";
                    return false;
                }
                request->security = static_cast<int>(found - std::begin(kSecurityNames));
            }
        } else if (a.size() > 1 && a[0] == '-') {
            *why = "unknown option `" + a + "`";
            return false;
        } else {
            words.push_back(a);
        }
    }
    if (words.empty()) {
        *why = kUsage;
        return false;
    }
    request->action = words[0];
    const std::string& action = request->action;
    const bool takes_ssid = action == "connect";
    const bool takes_name = action == "tap";
    if (action != "init" && action != "scan" && action != "connect" && action != "disconnect" && action != "status" &&
        action != "tap") {
        *why = kUsage;
        return false;
    }
    if ((takes_ssid && words.size() != 2) || (takes_name && words.size() > 2) ||
        (!takes_ssid && !takes_name && words.size() != 1)) {
        *why = kUsage;
        return false;
    }
    if ((!request->passphrase.empty() || request->security >= 0) && !takes_ssid) {
        *why = "--passphrase and --security go with connect";
        return false;
    }
    if (request->follow && action != "status") {
        *why = "--follow goes with status";
        return false;
    }
    if (takes_ssid) {
        request->ssid = words[1];
        if (request->ssid.empty() || request->ssid.size() > WIFI_SSID_MAX_LENGTH ||
            request->ssid.find('\0') != std::string::npos) {
            *why = "the SSID takes 1 to 32 bytes";
            return false;
        }
        if (request->security < 0) request->security = request->passphrase.empty() ? WifiSecurityModeOpen : WifiSecurityModeWpa2;
        if (request->security != WifiSecurityModeOpen && request->passphrase.empty()) {
            *why = std::string("security ") + kSecurityNames[request->security] + " needs --passphrase";
            return false;
        }
    }
    if (takes_name && words.size() == 2) {
        request->tap_name = words[1];
        if (request->tap_name.empty() || request->tap_name.size() > 15) {
            *why = "an interface name takes 1 to 15 characters";
            return false;
        }
    }
    return true;
}

WifiRequest wifi_command_request_bytes(const WifiCommandRequest& request) {
    WifiRequest r;
    memset(&r, 0, sizeof(r));
    if (request.action == "init") r.type = WifiRequestTypeInit;
    if (request.action == "scan") r.type = WifiRequestTypeScan;
    if (request.action == "disconnect") r.type = WifiRequestTypeDisconnect;
    if (request.action == "connect") {
        r.type = WifiRequestTypeConnect;
        WifiCredentials& c = r.connect_request.credentials;
        memcpy(c.ssid, request.ssid.data(), std::min<size_t>(request.ssid.size(), WIFI_SSID_MAX_LENGTH));
        memcpy(c.passphrase, request.passphrase.data(),
               std::min<size_t>(request.passphrase.size(), WIFI_PASSPHRASE_FIELD_SIZE - 1));
        c.security_mode = static_cast<uint8_t>(request.security);
    }
    return r;
}

std::string wifi_command_format(const WifiResponse& response, bool as_json) {
    using nlohmann::json;
    static const char* const kTypes[] = {"init", "scan", "connect", "disconnect", "status"};
    json out;
    std::string text;
    out["request"] = response.type < 5 ? kTypes[response.type] : "unknown";
    out["status"] = wifi_status_name(response.status);
    if (response.status != WifiStatusOk && response.type != WifiRequestTypeBackendInfo) {
        text = std::string(out["request"].get<std::string>()) + " failed: " + wifi_status_name(response.status) + "\n";
    }
    switch (response.type) {
        case WifiRequestTypeInit:
            if (response.status == WifiStatusOk) {
                out["mac"] = mac_text(response.hw_address);
                text = "station MAC " + mac_text(response.hw_address) + "\n";
            }
            break;
        case WifiRequestTypeScan: {
            const uint8_t count = std::min<uint8_t>(response.scan_results.count, WIFI_SCAN_RESULTS_MAX);
            std::vector<WifiScanResult> results(response.scan_results.results, response.scan_results.results + count);
            // Strongest first: the NWP reports the magnitude of the RSSI.
            std::stable_sort(results.begin(), results.end(),
                             [](const WifiScanResult& a, const WifiScanResult& b) { return a.rssi < b.rssi; });
            out["networks"] = json::array();
            if (response.status == WifiStatusOk) {
                char line[128];
                snprintf(line, sizeof(line), "%-32s  %-16s  %s\n", "SSID", "SECURITY", "RSSI");
                text = line;
                for (const WifiScanResult& r : results) {
                    out["networks"].push_back(
                        {{"ssid", ssid_text(r.ssid)}, {"security", wifi_security_name(r.security_mode)}, {"rssi", -int(r.rssi)}});
                    snprintf(line, sizeof(line), "%-32s  %-16s  %d dBm\n", ssid_text(r.ssid).c_str(),
                             wifi_security_name(r.security_mode), -int(r.rssi));
                    text += line;
                }
                text += std::to_string(results.size()) + " network" + (results.size() == 1 ? "" : "s") + "\n";
            }
            break;
        }
        case WifiRequestTypeConnect:
            if (response.status == WifiStatusOk) text = "connected\n";
            break;
        case WifiRequestTypeDisconnect:
            if (response.status == WifiStatusOk) text = "disconnected\n";
            break;
        case WifiRequestTypeBackendInfo: {
            const WifiBackendInfo& info = response.backend_info;
            out["state"] = wifi_state_name(info.state);
            text = std::string("state ") + wifi_state_name(info.state);
            if (info.state == WifiBackendStateConnected && response.status == WifiStatusOk) {
                out["bssid"] = mac_text(info.bssid);
                out["channel"] = info.channel;
                out["rssi"] = info.rssi;
                text += ", bssid " + mac_text(info.bssid) + ", channel " + std::to_string(info.channel) + ", rssi " +
                        std::to_string(info.rssi) + " dBm";
            } else if (response.status != WifiStatusOk) {
                text += std::string(" (link details unavailable: ") + wifi_status_name(response.status) + ")";
            }
            text += "\n";
            break;
        }
        default:
            break;
    }
    return as_json ? out.dump() + "\n" : text;
}

int link_command_wifi(LinkCommandContext& context) {
    WifiCommandRequest request;
    std::string why;
    if (!wifi_command_parse(context.options.command_args, &request, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    if (request.action == "tap") return wifi_tap_run(context, request);

    StopSignals stop;
    LinkSession session(context.port, context.revision);
    std::vector<WifiResponse> answers;
    session.link().open_channel(IntercomChannelIdWifiControl, [&answers, &context](const uint8_t* data, size_t size) {
        if (size != sizeof(WifiResponse)) {
            fprintf(context.err, "varo-link: ignored a WifiControl message of %zu bytes\n", size);
            return;
        }
        WifiResponse r;
        memcpy(&r, data, sizeof(r));
        answers.push_back(r);
    });
    int status = link_bring_up(context, session, IntercomChannelIdWifiControl, &stop);
    if (status != kLinkExitOk) return status;

    const bool report_only = request.action == "status";
    uint8_t wanted = WifiRequestTypeBackendInfo;
    if (!report_only) {
        const WifiRequest bytes = wifi_command_request_bytes(request);
        wanted = bytes.type;
        session.link().send(IntercomChannelIdWifiControl, reinterpret_cast<const uint8_t*>(&bytes), sizeof(bytes));
    }
    const uint64_t limit = request.action == "connect" ? kConnectAnswerMs : report_only ? kReportWaitMs : kAnswerMs;
    const uint64_t begin = link_monotonic_ms();
    for (;;) {
        for (const LinkEvent& event : link_round(session, context.port, nullptr, 0, 50)) {
            if (event.kind == LinkEventKind::Lost) {
                fprintf(context.err, "varo-link: %s\n", link_event_describe(event).c_str());
                if (!request.follow) return kLinkExitFailed;
            }
        }
        if (stop.caught() != 0) return kLinkExitSignalBase + stop.caught();
        for (const WifiResponse& r : answers) {
            if (r.type != wanted) continue;
            fputs(wifi_command_format(r, request.json).c_str(), context.out);
            fflush(context.out);
            if (!request.follow) return r.status == WifiStatusOk ? kLinkExitOk : kLinkExitCommandFailed;
        }
        answers.clear();
        if (!request.follow && link_monotonic_ms() - begin > limit) {
            if (report_only) {
                fprintf(context.err, "varo-link: no link report within %llu ms (reports come every 15 s while "
                        "associated; none while disconnected)\n", static_cast<unsigned long long>(limit));
            } else {
                fprintf(context.err, "varo-link: no answer within %llu ms\n", static_cast<unsigned long long>(limit));
            }
            return kLinkExitFailed;
        }
    }
}
