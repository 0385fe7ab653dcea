// varo-link lights preset NAME [RRGGBB] | lights brightness N: one StatusLights command.
#include <CLI/CLI.hpp>
#include "lights_command.h"

#include <strings.h>

#include "link_command.h"
#include "link_session.h"
#include "link_wait.h"

namespace {

struct PresetName {
    const char* name;
    StatusLightsPreset preset;
};

// Looked up case-insensitively; the order here is the order preset_list shows.
const PresetName kPresets[] = {
    {"off", StatusLightsPresetOff},     {"static", StatusLightsPresetStaticColor},
    {"fade", StatusLightsPresetFade},   {"rainbow", StatusLightsPresetRainbowGradient},
    {"blink", StatusLightsPresetBlink}, {"notification", StatusLightsPresetNotification},
};

const char kUsage[] = "lights takes: preset NAME [RRGGBB] | brightness N";
// Alpha rides along on the link and is not used for output.
constexpr uint8_t kOpaque = 0xFF;
// The time link_drain is given to send the command before the command reports a failure.
constexpr uint64_t kDrainMs = 2000;

// Gives "off, static, fade, rainbow, blink, notification".
std::string preset_list() {
    std::string list;
    for (const PresetName& p : kPresets) list += (list.empty() ? "" : ", ") + std::string(p.name);
    return list;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A leading '#' is allowed. For example, "FF8000" gives rgb = {0xFF, 0x80, 0x00} in r, g, b order,
// which is passed to Color in reverse as {0x00, 0x80, 0xFF}.
bool parse_colour(std::string text, Color* colour) {
    if (!text.empty() && text[0] == '#') text.erase(0, 1);
    if (text.size() != 6) return false;
    uint8_t rgb[3];
    for (size_t i = 0; i < 3; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        rgb[i] = static_cast<uint8_t>(high << 4 | low);
    }
    *colour = Color{rgb[2], rgb[1], rgb[0], kOpaque};
    return true;
}

bool parse_percent(const std::string& text, uint8_t* percent) {
    // At most three digits, so value stays below 1000 and cannot overflow. Signs, spaces and ""
    // are refused, while "007" is read as 7.
    if (text.empty() || text.size() > 3) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > STATUS_LIGHTS_BRIGHTNESS_MAX) return false;
    *percent = static_cast<uint8_t>(value);
    return true;
}

}  // namespace

bool lights_parse(const std::vector<std::string>& args, LightsCommandBytes* command,
                  std::string* why) {
    // Zeroes every byte, so bytes a command does not set go out as 0, and a failed parse leaves a
    // zeroed command.
    command->fill(0);
    if (args.size() >= 2 && args.size() <= 3 && args[0] == "preset") {
        const PresetName* found = nullptr;
        // There is no break, but preset names are distinct, so at most one entry matches.
        for (const PresetName& p : kPresets) {
            if (strcasecmp(args[1].c_str(), p.name) == 0) found = &p;
        }
        if (found == nullptr) {
            *why = "unknown preset `" + args[1] + "`; presets: " + preset_list();
            return false;
        }
        Color colour{0xFF, 0xFF, 0xFF, kOpaque};
        // A colour given with off or rainbow is still checked, though those presets do not use it.
        if (args.size() == 3 && !parse_colour(args[2], &colour)) {
            *why = "colour must be six hexadecimal digits RRGGBB, not `" + args[2] + "`";
            return false;
        }
        // Packed by hand: the wire order is b, g, r, a whatever the host's layout.
        *command = {StatusLightsCommandIdRunPreset,
                    static_cast<uint8_t>(found->preset),
                    colour.b,
                    colour.g,
                    colour.r,
                    colour.a};
        return true;
    }
    // Brightness takes exactly one value; "brightness 5 x" falls through to the usage text.
    if (args.size() == 2 && args[0] == "brightness") {
        uint8_t percent = 0;
        if (!parse_percent(args[1], &percent)) {
            *why = "brightness must be a whole number from 0 to " +
                   std::to_string(STATUS_LIGHTS_BRIGHTNESS_MAX) + ", not `" + args[1] + "`";
            return false;
        }
        (*command)[0] = StatusLightsCommandIdSetBrightness;
        (*command)[1] = percent;
        return true;
    }
    *why = kUsage;
    return false;
}

int link_command_lights(LinkCommandContext& context) {
    LightsCommandBytes command;
    std::string why;
    // Parsed before any session is opened, so a usage error never touches the link.
    if (!lights_parse(context.options.command_args, &command, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    StopSignals stop;
    LinkSession session(context.port, context.revision);
    int status = link_bring_up(context, session, IntercomChannelIdStatusLights, &stop);
    if (status != kLinkExitOk) return status;
    session.link().send(IntercomChannelIdStatusLights, command.data(), command.size());
    // When the drain fails, a link that is still synced means the coprocessor did not take the
    // command; otherwise the link was lost.
    if (!link_drain(session, context.port, kDrainMs)) {
        fprintf(context.err, "varo-link: the command could not be sent: %s\n",
                session.synced() ? "the coprocessor did not take it" : "the link was lost");
        return kLinkExitFailed;
    }
    return kLinkExitOk;
}

void link_command_add_lights(CLI::App& app, LinkOptions& options) {
    CLI::App* lights = link_command_add(
        app, options, "lights",
        "lights preset NAME [RRGGBB]: play a status-light preset: off, static, fade, rainbow, "
        "blink or notification (colour default FFFFFF; unused by off and rainbow); "
        "lights brightness N: set the status lights' brightness, 0 to 100 percent",
        link_command_lights);
    // CLI11 accepts only 2 or 3 words; lights_parse decides which shapes are valid.
    lights->add_option("WORDS", options.command_args, "preset NAME [RRGGBB] | brightness N")
        ->required()
        ->expected(2, 3);
}
