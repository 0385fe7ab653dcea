// varo-link matter (see the header).
#include <CLI/CLI.hpp>
#include "matter_command.h"

#include <string.h>

#include <nlohmann/json.hpp>

#include "channel_exchange.h"
#include "matter_dev_cd.h"

#ifdef VARO_HAVE_QRENCODE
#include <qrencode.h>
#endif

namespace {

constexpr uint8_t kChannel = 8;  // IntercomChannelIdMatter
// How long each wait for the coprocessor's answer frame lasts.
constexpr uint64_t kAnswerMs = 5000;
constexpr uint64_t kDrainMs = 2000;

// Given as the reason for no words at all, an unknown action, or a word that fits nowhere.
const char kUsage[] =
    "matter takes: init [--cd FILE] [--hw-version N --hw-string S] | commission | switch on|off|toggle | "
    "startup-mode on|off|toggle|last | reset | status [--follow]";

bool is_one_of(const std::string& word, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (word == w) return true;
    }
    return false;
}

// The field may be full with no terminator. strnlen stops at the first 0 or at size, so a full
// field yields all size bytes and nothing past it is read.
std::string text_field(const uint8_t* field, size_t size) {
    size_t length = strnlen(reinterpret_cast<const char*>(field), size);
    return std::string(reinterpret_cast<const char*>(field), length);
}

// Values outside the known states print as "unknown" instead of failing the frame.
const char* state_name(uint8_t state) {
    switch (state) {
    case MatterSwitchStateOff: return "off";
    case MatterSwitchStateOn: return "on";
    default: return "unknown";
    }
}

const char* status_name(uint8_t status) {
    switch (status) {
    case MatterCommissioningStatusNeverStarted: return "never-started";
    case MatterCommissioningStatusStarted: return "started";
    case MatterCommissioningStatusComplete: return "complete";
    case MatterCommissioningStatusFailed: return "failed";
    default: return "unknown";
    }
}

}  // namespace

// Resets *request first, so nothing remains from an earlier call. Words are read in order: the
// action, then the value that switch and startup-mode require, then options. An option meant for
// another action, or one missing its value, ends in the "unexpected" branch.
bool matter_command_parse(const std::vector<std::string>& args, MatterCommandRequest* request, std::string* why) {
    *request = MatterCommandRequest{};
    if (args.empty()) {
        *why = kUsage;
        return false;
    }
    request->action = args[0];
    bool hw_version_given = false, hw_string_given = false;
    size_t i = 1;
    if (request->action == "switch" || request->action == "startup-mode") {
        if (args.size() < 2) {
            *why = request->action + " takes " + (request->action == "switch" ? "on|off|toggle" : "on|off|toggle|last");
            return false;
        }
        request->value = args[1];
        bool ok = request->action == "switch" ? is_one_of(request->value, {"on", "off", "toggle"})
                                              : is_one_of(request->value, {"on", "off", "toggle", "last"});
        if (!ok) {
            *why = "unknown " + request->action + " value `" + request->value + "`";
            return false;
        }
        i = 2;
    } else if (!is_one_of(request->action, {"init", "commission", "reset", "status"})) {
        *why = kUsage;
        return false;
    }
    for (; i < args.size(); ++i) {
        const std::string& word = args[i];
        // False for an option given as the last word; it then matches no branch and is reported as
        // unexpected, instead of being read past the end.
        bool has_value = i + 1 < args.size();
        if (word == "--json") {
            request->json = true;
        } else if (word == "--follow" && request->action == "status") {
            request->follow = true;
        } else if (word == "--cd" && request->action == "init" && has_value) {
            request->cd_path = args[++i];
        } else if (word == "--hw-version" && request->action == "init" && has_value) {
            const std::string& n = args[++i];
            // Digits only and at most 3 characters, checked before stoi, so stoi neither throws
            // nor overflows. "007" gives 7, "256" passes the length test and fails the 255 test,
            // and "0255" fails on length.
            if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos || std::stoi(n) > 255) {
                *why = "--hw-version must be 0 to 255, not `" + n + "`";
                return false;
            }
            request->hw_version = std::stoi(n);
            hw_version_given = true;
        } else if (word == "--hw-string" && request->action == "init" && has_value) {
            request->hw_string = args[++i];
            // Refused when it would fill the whole field. With the frame zeroed and the copy
            // capped one short, at least one zero byte always follows the text.
            if (request->hw_string.empty() || request->hw_string.size() >= MATTER_HW_VERSION_STR_SIZE) {
                *why = "--hw-string must be 1 to 19 characters";
                return false;
            }
            hw_string_given = true;
        } else {
            *why = "unexpected `" + word + "`; " + kUsage;
            return false;
        }
    }
    // Both or neither. With neither, hw_version and hw_string keep the defaults from
    // MatterCommandRequest{}.
    if (hw_version_given != hw_string_given) {
        *why = "--hw-version and --hw-string go together";
        return false;
    }
    return true;
}

bool matter_command_frame(const MatterCommandRequest& request, const std::vector<uint8_t>& cd, bool current_on,
                          MatterFrameBytes* frame, std::string* why) {
    // Zeroed first, so every byte not written below, including the unused tails of the text and
    // declaration fields, is 0. Byte 0 is the frame type, and byte 2 holds the one-byte value.
    frame->fill(0);
    uint8_t* f = frame->data();
    if (request.action == "init") {
        // Keeps the copy at offset 24 inside its field.
        if (cd.size() > MATTER_CD_SIZE) {
            *why = "the certification declaration has " + std::to_string(cd.size()) + " bytes; at most 512 fit";
            return false;
        }
        f[0] = MatterIntercomFrameTypeInitialization;
        f[2] = uint8_t(request.hw_version);
        memcpy(f + 3, request.hw_string.data(), std::min<size_t>(request.hw_string.size(), MATTER_HW_VERSION_STR_SIZE - 1));
        if (!cd.empty()) memcpy(f + 24, cd.data(), cd.size());
        // The declaration's length goes in little-endian order: 300 bytes (0x12C) gives f[536] =
        // 0x2C and f[537] = 0x01.
        f[536] = uint8_t(cd.size());
        f[537] = uint8_t(cd.size() >> 8);
    } else if (request.action == "commission") {
        f[0] = MatterIntercomFrameTypeCommission;
    } else if (request.action == "reset") {
        f[0] = MatterIntercomFrameTypeReset;
    } else if (request.action == "switch") {
        // "on" gives on and "off" gives off. "toggle" gives the opposite of current_on, so toggle
        // with current_on true sends off.
        bool on = request.value == "on" || (request.value == "toggle" && !current_on);
        f[0] = MatterIntercomFrameTypeSwitchState;
        f[2] = on ? MatterSwitchStateOn : MatterSwitchStateOff;
    } else if (request.action == "startup-mode") {
        f[0] = MatterIntercomFrameTypeSwitchStartupMode;
        // Anything other than off, on or toggle becomes Last; parsing only lets "last" through.
        f[2] = request.value == "off"      ? MatterSwitchStartupModeOff
               : request.value == "on"     ? MatterSwitchStartupModeOn
               : request.value == "toggle" ? MatterSwitchStartupModeToggle
                                           : MatterSwitchStartupModeLast;
    } else {
        *why = "nothing to send for " + request.action;
        return false;
    }
    return true;
}

// One newline-ended line per known frame type, either JSON or text. Other types give an empty
// string, which the caller prints as nothing.
std::string matter_command_format(const uint8_t* frame, bool as_json) {
    nlohmann::json j;
    std::string line;
    switch (frame[0]) {
    case MatterIntercomFrameTypeBackendReady:
        j = {{"event", "ready"}};
        line = "ready";
        break;
    case MatterIntercomFrameTypeSwitchState:
        j = {{"event", "switch"}, {"state", state_name(frame[2])}};
        line = std::string("switch: ") + state_name(frame[2]);
        break;
    case MatterIntercomFrameTypeCommissionStatus:
        j = {{"event", "commissioning"}, {"status", status_name(frame[2])}};
        line = std::string("commissioning: ") + status_name(frame[2]);
        break;
    case MatterIntercomFrameTypeFabricCountUpdate:
        j = {{"event", "fabrics"}, {"count", frame[2]}};
        line = "fabrics: " + std::to_string(frame[2]);
        break;
    case MatterIntercomFrameTypePairingCodes: {
        // The QR text starts at offset 3 and the manual code at 259. A nonzero byte 2 means the
        // commissioning window opened.
        std::string qr = text_field(frame + 3, MATTER_QR_CODE_SIZE);
        std::string manual = text_field(frame + 259, MATTER_MANUAL_CODE_SIZE);
        bool ok = frame[2] != 0;
        j = {{"event", "pairing-codes"}, {"success", ok}, {"qr_code", qr}, {"manual_code", manual}};
        if (!ok) {
            line = "commissioning window not opened";
        } else {
            line = "manual pairing code: " + manual + "\nQR code: " + qr + "\n" + matter_command_draw_qr(qr);
            while (!line.empty() && line.back() == '\n') line.pop_back();
        }
        break;
    }
    default:
        return "";
    }
    return (as_json ? j.dump() : line) + "\n";
}

// Empty when qrencode is not built in or encoding fails; the codes are still printed as text.
std::string matter_command_draw_qr(const std::string& text) {
#ifdef VARO_HAVE_QRENCODE
    // Version 0 lets the library choose the smallest symbol that fits, with 8-bit mode and case
    // kept.
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (code == nullptr) return "";
    const int quiet = 2, width = code->width;
    auto dark = [&](int x, int y) {
        // Positions outside the symbol count as light, which draws a quiet zone of 2 modules on
        // every side.
        if (x < 0 || y < 0 || x >= width || y >= width) return false;
        return (code->data[y * width + x] & 1) != 0;
    };
    // Two rows per line: upper half block, lower half block, full block or blank; dark
    // modules drawn as the terminal's background (light on dark terminals reads inverted).
    std::string out;
    // Two module rows per output line, over width + 4 columns. A 21-module symbol gives 25
    // columns, and y runs -2, 0, …, 22, which is 13 lines.
    for (int y = -quiet; y < width + quiet; y += 2) {
        for (int x = -quiet; x < width + quiet; ++x) {
            // top and bottom are true for light modules, so a light pair becomes a full block and
            // a dark pair a space.
            bool top = !dark(x, y), bottom = !dark(x, y + 1);
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += "\n";
    }
    QRcode_free(code);
    return out;
#else
    (void)text;
    return "";
#endif
}

int link_command_matter(LinkCommandContext& context) {
    MatterCommandRequest request;
    std::string why;
    // Parsing, reading the declaration and framing all happen before the link is brought up, so
    // usage errors exit with kLinkExitUsage without touching the port.
    if (!matter_command_parse(context.options.command_args, &request, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    // Starts from the built-in declaration; --cd replaces it, and only init puts it in a frame.
    std::vector<uint8_t> cd(kMatterDevCd, kMatterDevCd + sizeof(kMatterDevCd));
    if (request.action == "init" && !request.cd_path.empty() && !exchange_read_file(request.cd_path, &cd, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    MatterFrameBytes frame;
    // switch is framed later, once toggle knows the current state, and status sends no frame.
    if (request.action != "status" && request.action != "switch" &&
        !matter_command_frame(request, cd, false, &frame, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    ChannelExchange exchange(context, kChannel);
    int status = exchange.bring_up();
    if (status != kLinkExitOk) return status;
    const auto print = [&](const std::vector<uint8_t>& m) {
        // A frame of the wrong size is reported and skipped, so format and found never read a
        // short buffer.
        if (m.size() != MATTER_FRAME_SIZE) {
            fprintf(context.err, "varo-link: ignored a Matter frame of %zu bytes\n", m.size());
            return;
        }
        std::string text = matter_command_format(m.data(), request.json);
        fputs(text.c_str(), context.out);
        fflush(context.out);
    };
    // Waits for a frame of `type`, printing every frame on the way; the frame, or none.
    std::vector<uint8_t> found;
    // found is cleared so the caller sees only a frame from this wait. The predicate takes queued
    // messages up to the first of `type` and leaves any after it queued for the next wait. quiet
    // takes frames without printing them.
    const auto wait_for = [&](uint8_t type, uint64_t limit_ms, bool quiet) {
        found.clear();
        return exchange.wait(
            [&] {
                std::vector<uint8_t> m;
                while (exchange.take(&m)) {
                    if (!quiet) print(m);
                    if (m.size() == MATTER_FRAME_SIZE && m[0] == type) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            limit_ms, "the coprocessor's Matter frame");
    };

    if (request.action == "status") {
        // The node reports its state, fabrics and readiness when it starts; a simulator or
        // `varo-link serve` passes on the last ones.
        if (!request.follow) return wait_for(MatterIntercomFrameTypeFabricCountUpdate, kAnswerMs, false);
        // The predicate never succeeds, and the limit is UINT64_MAX, so frames print until the
        // wait is stopped or the link fails.
        return exchange.wait([&] {
            std::vector<uint8_t> m;
            while (exchange.take(&m)) print(m);
            return false;
        }, UINT64_MAX, "Matter frames");
    }
    if (request.action == "switch") {
        bool on = false;
        if (request.value == "toggle") {
            // For toggle, the current state is read without printing. The opposite state is then
            // sent, and the next switch report is printed as the answer.
            status = wait_for(MatterIntercomFrameTypeSwitchState, kAnswerMs, true);
            if (status != kLinkExitOk) return status;
            on = found[2] == MatterSwitchStateOn;
        }
        if (!matter_command_frame(request, cd, on, &frame, &why)) {
            fprintf(context.err, "varo-link: %s\n", why.c_str());
            return kLinkExitUsage;
        }
        exchange.send(std::vector<uint8_t>(frame.begin(), frame.end()));
        return wait_for(MatterIntercomFrameTypeSwitchState, kAnswerMs, false);
    }
    // init, commission, reset and startup-mode frames are all sent here; startup-mode then returns
    // kLinkExitOk without waiting for an answer.
    exchange.send(std::vector<uint8_t>(frame.begin(), frame.end()));
    if (request.action == "commission") {
        status = wait_for(MatterIntercomFrameTypePairingCodes, kAnswerMs, false);
        if (status != kLinkExitOk) return status;
        // Byte 2 of 0 means the window was not opened, which exits with kLinkExitCommandFailed.
        return found[2] != 0 ? kLinkExitOk : kLinkExitCommandFailed;
    }
    if (request.action == "init") return wait_for(MatterIntercomFrameTypeBackendReady, kAnswerMs, false);
    if (request.action == "reset") return wait_for(MatterIntercomFrameTypeFabricCountUpdate, kAnswerMs, false);
    (void)kDrainMs;
    return kLinkExitOk;
}

namespace {

// What the chosen matter subcommand collected; turned into words for matter_command_parse.
struct MatterCli {
    std::string value;
    std::string cd;
    std::string hw_version;
    std::string hw_string;
    bool json = false;
    bool follow = false;
};

// One shared instance, since every request subcommand binds its options and flags to it.
MatterCli matter_cli;

// Words go in the order action, value, options, so parsing finds the value at args[1]. An empty
// value or option is left out, which makes it the same as one not given.
void matter_choose(LinkOptions& options, const std::string& action) {
    options.command = "matter";
    options.run = link_command_matter;
    std::vector<std::string>& words = options.command_args;
    words = {action};
    if (!matter_cli.value.empty()) words.push_back(matter_cli.value);
    if (!matter_cli.cd.empty()) words.insert(words.end(), {"--cd", matter_cli.cd});
    if (!matter_cli.hw_version.empty()) words.insert(words.end(), {"--hw-version", matter_cli.hw_version});
    if (!matter_cli.hw_string.empty()) words.insert(words.end(), {"--hw-string", matter_cli.hw_string});
    if (matter_cli.follow) words.push_back("--follow");
    if (matter_cli.json) words.push_back("--json");
}

CLI::App* matter_request(CLI::App* matter, LinkOptions& options, const char* action, const char* help) {
    CLI::App* request = matter->add_subcommand(action, help);
    // The callback runs once CLI11 has parsed this subcommand. It captures options by reference
    // and action as a pointer to the literal, so options must outlive the parse.
    request->callback([&options, action] { matter_choose(options, action); });
    // Every request subcommand has its own --json, all bound to the same flag.
    request->add_flag("--json", matter_cli.json, "print each frame as one JSON object per line");
    return request;
}

}  // namespace

void link_command_add_matter(CLI::App& app, LinkOptions& options) {
    CLI::App* matter = app.add_subcommand("matter", "the Matter node on the Matter channel; exit 2 when the "
                                                    "coprocessor reports a failure");
    // Exactly one request must be given, so matter_choose runs once.
    matter->require_subcommand(1);
    CLI::App* init = matter_request(matter, options, "init",
                                    "start the node: hardware version and certification declaration "
                                    "(default: the development declaration for vendor 0xFFF1)");
    init->add_option("--cd", matter_cli.cd, "a certification declaration (DER, at most 512 bytes)");
    init->add_option("--hw-version", matter_cli.hw_version, "hardware version number, 0 to 255");
    init->add_option("--hw-string", matter_cli.hw_string, "hardware version text, 1 to 19 characters");
    matter_request(matter, options, "commission",
                   "open a commissioning window (900 s); print the manual code and draw the QR code");
    matter_request(matter, options, "switch", "switch the light")
        ->add_option("STATE", matter_cli.value, "on, off or toggle")
        ->required();
    matter_request(matter, options, "startup-mode", "the light's state at power-up")
        ->add_option("MODE", matter_cli.value, "on, off, toggle or last")
        ->required();
    matter_request(matter, options, "reset", "factory reset: every fabric goes");
    // --follow is registered only under status, matching matter_command_parse, which accepts it
    // only for status.
    matter_request(matter, options, "status", "the node's reports; with --follow every one until stopped")
        ->add_flag("--follow", matter_cli.follow, "print every report until stopped");
}
