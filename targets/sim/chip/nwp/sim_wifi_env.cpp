// Wi-Fi environment files: every field checked, the first fault named with its path.
#include "sim_wifi_env.h"

#include <stdio.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using nlohmann::json;

// Thrown by every check below and caught only in sim_wifi_environment_parse, so the first fault
// found stops the whole parse and its message becomes *error.
struct Fault {
    std::string message;
};

[[noreturn]] void fail(const std::string& path, const std::string& why) { throw Fault{path + ": " + why}; }

// Any key of the object that is not in keys fails with the key appended to the path, and a
// non-object fails before any key is looked at.
void only_keys(const json& object, const std::string& path, std::initializer_list<const char*> keys) {
    if (!object.is_object()) fail(path, "must be an object");
    for (const auto& item : object.items()) {
        bool known = false;
        for (const char* key : keys) known = known || item.key() == key;
        if (!known) fail(path + "." + item.key(), "unknown field");
    }
}

const json& required(const json& object, const std::string& path, const char* key) {
    if (!object.contains(key)) fail(path + "." + key, "missing");
    return object.at(key);
}

// The parser keeps integers above INT64_MAX unsigned and those beyond 64 bits as floating
// point: each is compared as what it is, never converted first (that would wrap).
int64_t integer(const json& value, const std::string& path, int64_t low, int64_t high) {
    const std::string range = "must be " + std::to_string(low) + " to " + std::to_string(high);
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        // A negative high means that no unsigned value can fit. Otherwise the number is at most
        // high, which is at most INT64_MAX, so the cast on the next line keeps the value exactly.
        if (high < 0 || number > static_cast<uint64_t>(high)) fail(path, range);
        const int64_t signed_number = static_cast<int64_t>(number);
        if (signed_number < low) fail(path, range);
        return signed_number;
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number < low || number > high) fail(path, range);
        return number;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        const bool whole = std::isfinite(number) && std::floor(number) == number;
        if (whole && (number < static_cast<double>(low) || number > static_cast<double>(high))) fail(path, range);
    }
    fail(path, "must be an integer");
}

std::string text(const json& value, const std::string& path, size_t min, size_t max) {
    if (!value.is_string()) fail(path, "must be a string");
    std::string result = value.get<std::string>();
    if (result.size() < min || result.size() > max) {
        fail(path, "must be " + std::to_string(min) + " to " + std::to_string(max) + " bytes");
    }
    if (result.find('\0') != std::string::npos) fail(path, "must not contain NUL");
    return result;
}

// The 17 bytes are six pairs of digits and five colons, e.g. "02:5A:17:00:00:01". Pair i starts at
// i*3, and every pair but the last is followed by ':'.
std::array<uint8_t, 6> mac(const json& value, const std::string& path) {
    const std::string s = text(value, path, 17, 17);
    std::array<uint8_t, 6> out{};
    for (size_t i = 0; i < 6; ++i) {
        unsigned byte = 0;
        // sscanf's %2x alone does not require both characters to be hex digits, so the two
        // isxdigit checks reject pairs that it would still read.
        if ((i < 5 && s[i * 3 + 2] != ':') || sscanf(s.c_str() + i * 3, "%2x", &byte) != 1 ||
            !isxdigit(static_cast<unsigned char>(s[i * 3])) ||
            !isxdigit(static_cast<unsigned char>(s[i * 3 + 1]))) {
            fail(path, "must be six hex bytes separated by ':'");
        }
        out[i] = static_cast<uint8_t>(byte);
    }
    // The low bit of the first byte marks a group address; the AP's BSSID has to be an individual
    // one.
    if (out[0] & 1) fail(path, "must be a unicast address");
    return out;
}

SimAccessPoint access_point(const json& object, const std::string& path) {
    only_keys(object, path, {"ssid", "bssid", "channel", "rssi", "security", "passphrase"});
    SimAccessPoint ap;
    ap.ssid = text(required(object, path, "ssid"), path + ".ssid", 1, 32);
    ap.bssid = mac(required(object, path, "bssid"), path + ".bssid");
    // The range checks in integer run before these narrowing casts, so no value is truncated.
    ap.channel = static_cast<uint8_t>(integer(required(object, path, "channel"), path + ".channel", 1, 14));
    ap.rssi = static_cast<int32_t>(integer(required(object, path, "rssi"), path + ".rssi", -100, -1));
    ap.security = static_cast<uint8_t>(integer(required(object, path, "security"), path + ".security", 0, 10));
    // An open network (security 0) must have no passphrase key at all. Any other security type
    // requires one of 8 to 63 bytes.
    if (ap.security == 0) {
        if (object.contains("passphrase")) fail(path + ".passphrase", "an open network has none");
    } else {
        ap.passphrase = text(required(object, path, "passphrase"), path + ".passphrase", 8, 63);
    }
    return ap;
}

SimWifiTimelineEntry timeline_entry(const json& object, const std::string& path,
                                    const std::vector<SimAccessPoint>& aps, uint64_t previous_ms) {
    only_keys(object, path, {"at_ms", "ssid", "event", "passphrase", "rssi"});
    SimWifiTimelineEntry entry;
    // The limit of 2^40 ms keeps the time well inside both int64_t and uint64_t.
    entry.at_ms = static_cast<uint64_t>(
        integer(required(object, path, "at_ms"), path + ".at_ms", 0, int64_t{1} << 40));
    // Equal times are allowed, so several changes can share one moment, and the entries stay in
    // file order.
    if (entry.at_ms < previous_ms) fail(path + ".at_ms", "must not be before the previous entry");
    const std::string ssid = text(required(object, path, "ssid"), path + ".ssid", 1, 32);
    bool found = false;
    // The entry stores the AP's index, not the SSID. SSIDs are unique by the time the timeline is
    // read, so the first match is the only match.
    for (size_t i = 0; i < aps.size() && !found; ++i) {
        if (aps[i].ssid == ssid) {
            entry.ap = i;
            found = true;
        }
    }
    if (!found) fail(path + ".ssid", "no access point has this SSID");
    const std::string event = text(required(object, path, "event"), path + ".event", 1, 16);
    if (event == "away") {
        entry.change = SimWifiChange::Away;
    } else if (event == "back") {
        entry.change = SimWifiChange::Back;
    } else if (event == "passphrase") {
        entry.change = SimWifiChange::Passphrase;
        // The passphrase event uses the AP found above, so it can be refused for an open network
        // before its own passphrase field is read.
        if (aps[entry.ap].security == 0) fail(path + ".event", "an open network has no passphrase");
        entry.passphrase = text(required(object, path, "passphrase"), path + ".passphrase", 8, 63);
    } else if (event == "rssi") {
        entry.change = SimWifiChange::Rssi;
        entry.rssi = static_cast<int32_t>(integer(required(object, path, "rssi"), path + ".rssi", -100, -1));
    } else {
        // Keys that belong to other events (a passphrase on an away entry, for example) pass
        // only_keys and are ignored.
        fail(path + ".event", "must be away, back, passphrase or rssi");
    }
    return entry;
}

SimAccessPoint ap(const char* ssid, uint8_t last, uint8_t channel, int32_t rssi, uint8_t security,
                  const char* passphrase) {
    SimAccessPoint a;
    a.ssid = ssid;
    // The first byte 0x02 has the locally administered bit set and the group bit clear. Only the
    // last byte differs between the default APs.
    a.bssid = {0x02, 0x5A, 0x17, 0x00, 0x00, last};
    a.channel = channel;
    a.rssi = rssi;
    a.security = security;
    a.passphrase = passphrase;
    return a;
}

}  // namespace

SimWifiEnvironment sim_wifi_default_environment() {
    SimWifiEnvironment env;
    env.access_points = {
        ap("VaroLab", 0x01, 6, -42, 2, "varo-lab-2024"),
        ap("VaroGuest", 0x02, 1, -55, 0, ""),
        ap("Workshop-WPA3", 0x03, 11, -63, 7, "workshop-key-917"),
        ap("OldPrinter", 0x04, 3, -78, 1, "printer-wpa1"),
    };
    return env;
}

bool sim_wifi_environment_parse(const std::string& source, SimWifiEnvironment* environment,
                                std::string* error) {
    try {
        const json root = json::parse(source);
        only_keys(root, "$", {"access_points", "timeline"});
        SimWifiEnvironment env;
        const json& aps = required(root, "$", "access_points");
        // Fault paths below the root leave out the "$." prefix, e.g. "access_points[2].bssid".
        if (!aps.is_array()) fail("access_points", "must be an array");
        if (aps.size() > 64) fail("access_points", "at most 64 access points");
        for (size_t i = 0; i < aps.size(); ++i) {
            const std::string path = "access_points[" + std::to_string(i) + "]";
            env.access_points.push_back(access_point(aps[i], path));
            // Each new AP is compared with every earlier one, so the message names the later
            // duplicate. With at most 64 APs, this is at most 2016 pairs.
            for (size_t j = 0; j < i; ++j) {
                if (env.access_points[j].bssid == env.access_points[i].bssid) fail(path + ".bssid", "used twice");
                if (env.access_points[j].ssid == env.access_points[i].ssid) fail(path + ".ssid", "used twice");
            }
        }
        // Timeline is optional. It is parsed after all the APs so that its SSIDs can be resolved
        // against the full list.
        if (root.contains("timeline")) {
            const json& timeline = root.at("timeline");
            if (!timeline.is_array()) fail("timeline", "must be an array");
            uint64_t previous = 0;
            for (size_t i = 0; i < timeline.size(); ++i) {
                env.timeline.push_back(timeline_entry(timeline[i], "timeline[" + std::to_string(i) + "]",
                                                      env.access_points, previous));
                previous = env.timeline.back().at_ms;
            }
        }
        *environment = std::move(env);
        // *environment is assigned only here, so on any failure the caller's environment is left
        // as it was.
        return true;
    } catch (const Fault& fault) {
        *error = fault.message;
    } catch (const nlohmann::json::exception& e) {
        *error = std::string("not valid JSON: ") + e.what();
    }
    return false;
}

// A file that exists but cannot be opened gets the same "cannot be read" error as a missing one.
bool sim_wifi_environment_load(const std::string& path, SimWifiEnvironment* environment, std::string* error) {
    std::ifstream file(path);
    if (!file) {
        *error = path + ": cannot be read";
        return false;
    }
    std::stringstream content;
    content << file.rdbuf();
    // A parse failure is returned with the file path put in front of the field path, e.g.
    // "wifi.json: timeline[0].ssid: missing".
    if (!sim_wifi_environment_parse(content.str(), environment, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}
