// varo-link wifi on the command line: one subcommand per request, each with its typed
// options and help; the words are then checked once more by wifi_command_parse (lengths,
// combinations), which also serves the tests.
#include <CLI/CLI.hpp>

#include "wifi_command.h"

namespace {

// What the chosen wifi subcommand collected; turned into words for wifi_command_parse.
struct WifiCli {
    std::string ssid;
    std::string passphrase;
    std::string security;
    std::string tap_name;
    bool json = false;
    bool follow = false;
};

// Shared by all subcommands: CLI11 writes each option into these fields while parsing, and the
// chosen subcommand's callback reads them afterwards. As require_subcommand(1) lets only one
// subcommand run, fields bound by the others stay at their defaults.
WifiCli cli;

// Rebuilds options.command_args from nothing, in the order wifi_command_parse reads them: the
// action, then for connect the SSID and any non-empty passphrase and security, then the flags. For
// example, connect Lab --security wpa3 gives {connect, Lab, --security, wpa3}.
void choose(LinkOptions& options, const std::string& action) {
    options.command = "wifi";
    options.run = link_command_wifi;
    std::vector<std::string>& words = options.command_args;
    words = {action};
    if (action == "connect") {
        words.push_back(cli.ssid);
        if (!cli.passphrase.empty()) words.insert(words.end(), {"--passphrase", cli.passphrase});
        if (!cli.security.empty()) words.insert(words.end(), {"--security", cli.security});
    }
    // An empty tap_name means NAME was not given, so no word is added and the request's own
    // default name applies.
    if (action == "tap" && !cli.tap_name.empty()) words.push_back(cli.tap_name);
    if (cli.follow) words.push_back("--follow");
    if (cli.json) words.push_back("--json");
}

CLI::App* add_request(CLI::App* wifi, LinkOptions& options, const char* action, const char* help) {
    CLI::App* request = wifi->add_subcommand(action, help);
    // The callback runs after CLI11 has filled cli for this subcommand. It keeps a reference to
    // options, which must outlive the parse, and the literal action pointer.
    request->callback([&options, action] { choose(options, action); });
    if (std::string(action) != "tap") request->add_flag("--json", cli.json, "print the answer as one JSON object");
    return request;
}

}  // namespace

void link_command_add_wifi(CLI::App& app, LinkOptions& options) {
    CLI::App* wifi = app.add_subcommand("wifi", "Wi-Fi station requests and a TAP interface bridged to the air; "
                                                "exit 2 when the coprocessor answers a failure");
    // Exactly one of the six requests must follow wifi, so choose runs once per command line.
    wifi->require_subcommand(1);
    add_request(wifi, options, "init", "the station's MAC address");
    add_request(wifi, options, "scan", "the networks in range, strongest first");
    CLI::App* connect = add_request(wifi, options, "connect", "join a network (up to 3 attempts)");
    connect->add_option("SSID", cli.ssid, "the network's name, 1 to 32 bytes")->required();
    connect->add_option("--passphrase", cli.passphrase,
                        "8 to 63 printable characters; none for an open network");
    connect->add_option("--security", cli.security, "default: the network's, from a scan first")
        ->check(CLI::IsMember({"open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition", "unsupported"}));
    add_request(wifi, options, "disconnect", "leave the network");
    CLI::App* status = add_request(wifi, options, "status", "the station's current state; with --follow every link report after it");
    status->add_flag("--follow", cli.follow, "print every link report until stopped");
    CLI::App* tap = add_request(wifi, options, "tap",
                                "a TAP interface on this machine with the station's MAC, bridged to the "
                                "coprocessor's Wi-Fi (needs root)");
    tap->add_option("NAME", cli.tap_name, "the interface's name (default varo0)");
}
