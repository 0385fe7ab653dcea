// varo-link matter: the Matter node through the Matter channel. init (hardware version and
// certification declaration), commission (opens a window; prints the manual code and draws
// the QR code), switch, startup-mode, reset, status [--follow]. Human output or --json.
#pragma once

#include <services/matter/matter_frame.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "link_command.h"

using MatterFrameBytes = std::array<uint8_t, MATTER_FRAME_SIZE>;

struct MatterCommandRequest {
    std::string action;     // init, commission, switch, startup-mode, reset, status
    std::string value;      // switch: on|off|toggle; startup-mode: on|off|toggle|last
    std::string cd_path;    // init --cd
    int hw_version = 1;     // init --hw-version
    std::string hw_string = "1";  // init --hw-string
    bool json = false;
    bool follow = false;
};

// From the words after "matter"; false with the reason.
bool matter_command_parse(const std::vector<std::string>& args, MatterCommandRequest* request, std::string* why);
// The frame the request sends (init: cd holds the declaration's bytes, at most 512). For
// "switch toggle" the host needs the current state: `current_on`.
bool matter_command_frame(const MatterCommandRequest& request, const std::vector<uint8_t>& cd, bool current_on,
                          MatterFrameBytes* frame, std::string* why);
// One line (human) or one JSON object for a frame from the coprocessor; empty for frames the
// request does not print.
std::string matter_command_format(const uint8_t* frame, bool json);
// The QR code of text drawn with half-block characters (empty without libqrencode).
std::string matter_command_draw_qr(const std::string& text);

int link_command_matter(LinkCommandContext& context);
void link_command_add_matter(CLI::App& app, LinkOptions& options);
