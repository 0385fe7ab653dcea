// varo-link info [--json]: collects the SlInfo properties up to the one marked last. The
// coprocessor sends them once at start; the simulator's socket keeps the last set for a
// client that joins later.
#include "info_command.h"

#include <string.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <services/intercom/intercom_frame.h>

#include "channel_exchange.h"
#include "link_command.h"

namespace {

std::string field(const uint8_t* p, size_t size) {
    // Bytes after the terminator are unspecified; a missing terminator ends at the field.
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size));
}

}  // namespace

bool info_unpack(const std::vector<uint8_t>& frame, InfoProperty* property) {
    if (frame.size() != SL_INFO_FRAME_SIZE) return false;
    // Each text field is SL_INFO_TEXT_MAX + 1 bytes wide, so an unterminated field yields that
    // many characters and never runs into the next field.
    property->key = field(&frame[offsetof(SlInfoIntercomFrame, key)], SL_INFO_TEXT_MAX + 1);
    property->value = field(&frame[offsetof(SlInfoIntercomFrame, value)], SL_INFO_TEXT_MAX + 1);
    property->last = frame[offsetof(SlInfoIntercomFrame, is_last)] != 0;
    return true;
}

int link_command_info(LinkCommandContext& context);

void link_command_add_info(CLI::App& app, LinkOptions& options) {
    // Static, because CLI11 keeps writing to this flag after the function returns.
    static bool json = false;
    CLI::App* info = link_command_add(
        app, options, "info", "info [--json]: print the properties the coprocessor reported about itself",
        link_command_info);
    info->add_flag("--json", json, "the properties as one JSON object");
    // After this subcommand is parsed, --json is passed on through command_args, where
    // link_command_info reads it.
    info->parse_complete_callback([&options] {
        if (json) options.command_args.push_back("--json");
    });
}

int link_command_info(LinkCommandContext& context) {
    bool json = false;
    // Any argument other than --json is a usage error; repeating --json is accepted.
    for (const std::string& arg : context.options.command_args) {
        if (arg != "--json") {
            fprintf(context.err, "varo-link: info takes only --json, not `%s`\n", arg.c_str());
            return kLinkExitUsage;
        }
        json = true;
    }
    ChannelExchange exchange(context, IntercomChannelIdSlInfo);
    int status = exchange.bring_up();
    // A failed bring-up returns its status before anything is collected.
    if (status != kLinkExitOk) return status;
    std::vector<InfoProperty> properties;
    bool complete = false;
    auto collect = [&] {
        std::vector<uint8_t> frame;
        // Stops taking frames at the property marked last, so frames after it are left untaken. A
        // malformed frame is reported and skipped without ending the collection.
        while (!complete && exchange.take(&frame)) {
            InfoProperty property;
            if (!info_unpack(frame, &property)) {
                fprintf(context.err, "varo-link: ignored a malformed property frame (%zu bytes)\n",
                        frame.size());
                continue;
            }
            properties.push_back(property);
            complete = property.last;
        }
        return complete;
    };
    status = exchange.wait(collect, context.options.timeout_ms, "the last device property");
    // On a failed wait nothing is printed, not even the properties already collected.
    if (status != kLinkExitOk) return status;
    if (json) {
        // ordered_json keeps the keys in arrival order; a key that comes twice keeps its first
        // place and takes the later value.
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const InfoProperty& p : properties) out[p.key] = p.value;
        fprintf(context.out, "%s\n", out.dump().c_str());
    } else {
        // The key is left-aligned in 30 columns; unlike the JSON output, this prints duplicate
        // keys once each.
        for (const InfoProperty& p : properties)
            fprintf(context.out, "%-30s: %s\n", p.key.c_str(), p.value.c_str());
    }
    return kLinkExitOk;
}
