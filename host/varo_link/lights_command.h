// varo-link lights: the status LED's presets and brightness. Everything is checked here,
// before sending, since the coprocessor applies a command without replying.
#pragma once

#include <services/intercom/intercom_frame.h>
#include <services/status_lights/status_lights_messages.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

using LightsCommandBytes = std::array<uint8_t, sizeof(StatusLightsCommand)>;

// From the words after "lights": "preset NAME [RRGGBB]" or "brightness N". False with the
// reason for anything else.
bool lights_parse(const std::vector<std::string>& args, LightsCommandBytes* command,
                  std::string* why);
