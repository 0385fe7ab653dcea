// varo-link wifi init|scan|connect|disconnect|status: one request on WifiControl and its
// answer, or link reports as they come.
#include "wifi_command.h"

#include <services/intercom/intercom_frame.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "link_session.h"
#include "link_terminal.h"
#include "link_wait.h"

namespace {

// Given as the reason when the action or the count of words does not fit.
const char kUsage[] =
    "wifi takes: init | scan | connect SSID [--passphrase P] [--security MODE] | disconnect | "
    "status [--follow] | tap [NAME]; add --json for JSON";

// The position in this table is the mode that parsing stores in the request and that
// wifi_security_name maps back.
const char* const kSecurityNames[] = {"open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition",
                                      "unsupported"};
// Indexed by the response's status byte.
const char* const kStatusNames[] = {"ok", "error", "timeout", "already connected", "already disconnected",
                                    "scan not possible", "access point not found", "authentication failed",
                                    "configuration failed"};
// Indexed by the backend state byte of a link report.
const char* const kStateNames[] = {"disconnected", "connected", "reconnecting"};

// Connect may take 3 attempts of up to 125 s each on the coprocessor.
constexpr uint64_t kConnectAnswerMs = 400000;
// Limit for every answer except connect, and for the scan that precedes a connect.
constexpr uint64_t kAnswerMs = 30000;
// The simulator and `varo-link serve` pass on the last link report at once; a coprocessor
// reports every 15 s while associated.
constexpr uint64_t kReportWaitMs = 16000;

// Values past the end of the table read "unknown" instead of indexing beyond it.
template <size_t N>
const char* name_of(const char* const (&names)[N], uint8_t value) {
    return value < N ? names[value] : "unknown";
}

std::string mac_text(const uint8_t* mac) {
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// The SSID field need not end in a NUL; strnlen stops at the field size.
std::string ssid_text(const char* field) { return std::string(field, strnlen(field, WIFI_SSID_FIELD_SIZE)); }

// A WPA passphrase: 8 to 63 printable ASCII characters. A 64-digit hexadecimal key would not
// fit: the request's field holds 63 characters and their terminating NUL.
bool passphrase_check(const std::string& value, std::string* why) {
    // The hex-key test runs before the length test, so a 64-digit hex value gets its own
    // explanation rather than the general length message.
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    const bool hex_key = value.size() == 64 && value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (hex_key) {
        *why = "a 64-digit hexadecimal key cannot be sent (the link's passphrase field holds 63 characters); "
               "give the passphrase itself";
        return false;
    }
    // A 7-character value, or one containing a tab or non-ASCII byte, is refused here.
    if (value.size() < 8 || value.size() > WIFI_PASSPHRASE_FIELD_SIZE - 1 || !printable) {
        *why = "the passphrase takes 8 to 63 printable ASCII characters";
        return false;
    }
    return true;
}

}  // namespace

const char* wifi_security_name(uint8_t mode) { return name_of(kSecurityNames, mode); }
const char* wifi_status_name(uint8_t status) { return name_of(kStatusNames, status); }
const char* wifi_state_name(uint8_t state) { return name_of(kStateNames, state); }

// Options may sit anywhere among the words; --passphrase and --security consume the word after
// them. The first remaining word is the action. connect needs exactly one SSID, tap takes at most
// one name, and the rest take none. A lone "-" counts as a word, not an option.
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
                if (!passphrase_check(value, why)) return false;
                request->passphrase = value;
            } else {
                const auto* found = std::find(std::begin(kSecurityNames), std::end(kSecurityNames), value);
                if (found == std::end(kSecurityNames)) {
                    *why = "unknown security `" + value + "`; one of open, wpa, wpa2, wep, wpa-wpa2, wpa3, "
                           "wpa3-transition, unsupported";
                    return false;
                }
                // security_given marks an explicit choice, which later stops a scan result from
                // replacing it.
                request->security = static_cast<int>(found - std::begin(kSecurityNames));
                request->security_given = true;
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
    // A negative security means none was chosen; any value given with a non-connect action is
    // refused.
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
        // Default mode: open without a passphrase, wpa2 with one. For example, `connect home
        // --passphrase secret12` becomes wpa2 unless the scan before connecting reports another
        // mode.
        if (request->security < 0) request->security = request->passphrase.empty() ? WifiSecurityModeOpen : WifiSecurityModeWpa2;
        // An explicit mode such as `--security wpa3` with no passphrase is refused here.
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

// Acts only when no mode was given and the scan succeeded. The first result whose SSID matches
// sets the mode, or refuses a passphrase mismatch. With no match the parsed default stays.
bool wifi_command_apply_scan(const WifiResponse& scan, WifiCommandRequest* request, std::string* why) {
    if (request->security_given || scan.type != WifiRequestTypeScan || scan.status != WifiStatusOk) return true;
    // Clamped so a count larger than the array cannot read past the results.
    const uint8_t count = std::min<uint8_t>(scan.scan_results.count, WIFI_SCAN_RESULTS_MAX);
    for (uint8_t i = 0; i < count; ++i) {
        const WifiScanResult& result = scan.scan_results.results[i];
        if (ssid_text(result.ssid) != request->ssid) continue;
        const uint8_t mode = result.security_mode;
        if (mode != WifiSecurityModeOpen && request->passphrase.empty()) {
            *why = request->ssid + " is secured (" + wifi_security_name(mode) + "): give --passphrase";
            return false;
        }
        if (mode == WifiSecurityModeOpen && !request->passphrase.empty()) {
            *why = request->ssid + " is an open network: leave out --passphrase";
            return false;
        }
        request->security = mode;
        return true;
    }
    return true;
}

// Zero-filled first, so SSID and passphrase are NUL-padded. Their copies are cut at the field
// limits that parsing already enforces.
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
    // Types 0 to 4 have names here; any other type is reported as "unknown".
    out["request"] = response.type < 5 ? kTypes[response.type] : "unknown";
    out["status"] = wifi_status_name(response.status);
    // The link-report case writes its own text including the status, so the "failed" line is kept
    // for the other types only.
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
            // Copied out, so the sort leaves the response itself untouched.
            std::vector<WifiScanResult> results(response.scan_results.results, response.scan_results.results + count);
            // Strongest first: the NWP reports the magnitude of the RSSI.
            std::stable_sort(results.begin(), results.end(),
                             [](const WifiScanResult& a, const WifiScanResult& b) { return a.rssi < b.rssi; });
            out["networks"] = json::array();
            // On failure the JSON keeps an empty networks array and the text keeps the failure
            // line.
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
            // Link details are shown only when connected and the status is ok.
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

namespace {

// One WifiControl client over its own session: requests out, answers and link reports in.
class WifiClient {
   public:
    // The channel handler queues each message of exactly sizeof(WifiResponse) bytes for wait() and
    // reports any other size. It captures this, so it relies on this client staying where it is.
    explicit WifiClient(LinkCommandContext& context) : context_(context), session_(context.port, context.revision) {
        session_.link().open_channel(IntercomChannelIdWifiControl, [this](const uint8_t* data, size_t size) {
            if (size != sizeof(WifiResponse)) {
                fprintf(context_.err, "varo-link: ignored a WifiControl message of %zu bytes\n", size);
                return;
            }
            WifiResponse r;
            memcpy(&r, data, sizeof(r));
            answers_.push_back(r);
        });
    }

    int bring_up() { return link_bring_up(context_, session_, IntercomChannelIdWifiControl, &stop_); }
    bool joined() const { return session_.joined(); }

    void send(const WifiRequest& request) {
        session_.link().send(IntercomChannelIdWifiControl, reinterpret_cast<const uint8_t*>(&request), sizeof(request));
    }

    // Waits for the next message of `type`, handing it to `take`; with `follow`, for every one
    // until stopped. kLinkExitOk once taken; otherwise the exit status after saying why.
    int wait(uint8_t type, uint64_t limit_ms, bool follow, const std::function<void(const WifiResponse&)>& take) {
        const uint64_t begin = link_monotonic_ms();
        for (;;) {
            // Each pass hands over the queued answers of the wanted type; the clear below drops
            // the others.
            for (const WifiResponse& r : answers_) {
                if (r.type != type) continue;
                take(r);
                if (!follow) {
                    answers_.clear();
                    return kLinkExitOk;
                }
            }
            answers_.clear();
            // One round of link I/O; messages arriving during it reach answers_ through the
            // channel handler and are looked at on the next pass.
            for (const LinkEvent& event : link_round(session_, context_.port, nullptr, 0, 50)) {
                if (event.kind == LinkEventKind::Lost) {
                    fprintf(context_.err, "varo-link: %s\n", link_event_describe(event).c_str());
                    // In follow mode a lost link is reported and waiting goes on.
                    if (!follow) return kLinkExitFailed;
                }
            }
            // A caught signal ends the wait in either mode, with kLinkExitSignalBase plus the
            // signal's number.
            if (stop_.caught() != 0) return kLinkExitSignalBase + stop_.caught();
            // Only single-answer waits time out; following runs until a signal.
            if (!follow && link_monotonic_ms() - begin > limit_ms) {
                if (type == WifiRequestTypeBackendInfo) {
                    fprintf(context_.err, "varo-link: no link report within %llu ms\n",
                            static_cast<unsigned long long>(limit_ms));
                } else {
                    fprintf(context_.err, "varo-link: no answer within %llu ms\n",
                            static_cast<unsigned long long>(limit_ms));
                }
                return kLinkExitFailed;
            }
        }
    }

   private:
    LinkCommandContext& context_;
    StopSignals stop_;
    LinkSession session_;
    std::vector<WifiResponse> answers_;
};

}  // namespace

int link_command_wifi(LinkCommandContext& context) {
    WifiCommandRequest request;
    std::string why;
    if (!wifi_command_parse(context.options.command_args, &request, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    // tap takes its own path and never builds a WifiClient.
    if (request.action == "tap") return wifi_tap_run(context, request);

    WifiClient client(context);
    int status = client.bring_up();
    if (status != kLinkExitOk) return status;
    const auto print = [&](const WifiResponse& r) {
        fputs(wifi_command_format(r, request.json).c_str(), context.out);
        fflush(context.out);
    };

    if (request.action == "status") {
        if (!client.joined()) {
            // This side synced the link itself, so the coprocessor has just started: its
            // station is disconnected until a report says otherwise.
            WifiResponse r;
            memset(&r, 0, sizeof(r));
            r.type = WifiRequestTypeBackendInfo;
            r.backend_info.state = WifiBackendStateDisconnected;
            print(r);
            if (!request.follow) return kLinkExitOk;
        }
        // A simulator or `varo-link serve` passes on the last report at once.
        return client.wait(WifiRequestTypeBackendInfo, kReportWaitMs, request.follow, print);
    }
    // Without --security a scan runs first, so the network's reported mode is used. If the scan
    // shows it open, a given passphrase is refused.
    if (request.action == "connect" && !request.security_given) {
        WifiCommandRequest scan_request;
        scan_request.action = "scan";
        client.send(wifi_command_request_bytes(scan_request));
        WifiResponse scan;
        memset(&scan, 0, sizeof(scan));
        status = client.wait(WifiRequestTypeScan, kAnswerMs, false, [&scan](const WifiResponse& r) { scan = r; });
        if (status != kLinkExitOk) return status;
        if (!wifi_command_apply_scan(scan, &request, &why)) {
            fprintf(context.err, "varo-link: %s\n", why.c_str());
            return kLinkExitUsage;
        }
    }
    const WifiRequest bytes = wifi_command_request_bytes(request);
    client.send(bytes);
    WifiResponse answer;
    memset(&answer, 0, sizeof(answer));
    // connect gets the longer limit for its retries; the answer is printed as soon as it arrives.
    status = client.wait(bytes.type, request.action == "connect" ? kConnectAnswerMs : kAnswerMs, false,
                         [&](const WifiResponse& r) {
                             answer = r;
                             print(r);
                         });
    if (status != kLinkExitOk) return status;
    // The answer has already been printed; the exit code reflects only its status.
    return answer.status == WifiStatusOk ? kLinkExitOk : kLinkExitCommandFailed;
}
