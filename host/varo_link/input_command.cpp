// varo-link input --follow: prints every input event the coprocessor reports, one line
// each, for as long as it runs; the link syncs again by itself when it is lost.
#include <CLI/CLI.hpp>
#include "input_command.h"

#include <services/input/input_messages.h>
#include <services/intercom/intercom_frame.h>
#include <stdio.h>

#include "link_command.h"
#include "link_session.h"

namespace {

// As the simulator's controls name them.
const char* const kButtons[] = {"ok", "back", "start"};
const char* const kActions[] = {"press", "release"};
const char* const kPositions[] = {"varo", "status", "off", "apps", "settings"};

template <size_t N>
const char* name_of(const char* const (&names)[N], uint8_t value) {
    return value < N ? names[value] : nullptr;
}

std::string bytes_text(const uint8_t* data, size_t size) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < size && i < 16; ++i) {
        snprintf(byte, sizeof(byte), "%s%02X", i ? " " : "", data[i]);
        text += byte;
    }
    if (size > 16) text += " ...";
    return std::to_string(size) + " bytes" + (size ? ": " : "") + text;
}

}  // namespace

bool input_event_describe(const uint8_t* data, size_t size, std::string* text) {
    if (size == INPUT_EVENT_SIZE) {
        InputCommonEvent event;
        input_event_unpack(data, &event);
        if (event.device == InputDeviceButton) {
            const char* button = name_of(kButtons, event.button.button);
            const char* action = name_of(kActions, event.button.action);
            if (button && action) {
                *text = std::string("button ") + button + " " + action;
                return true;
            }
        } else if (event.device == InputDeviceSwitch) {
            const char* position = name_of(kPositions, event.switch_event.switch_position);
            if (position) {
                *text = std::string("switch ") + position;
                return true;
            }
        } else if (event.device == InputDeviceEncoder) {
            char delta[16];
            snprintf(delta, sizeof(delta), "%+d", event.encoder_delta);
            *text = std::string("encoder ") + delta;
            return true;
        }
    }
    *text = bytes_text(data, size);
    return false;
}

int link_command_input(LinkCommandContext& context) {
    if (!context.options.follow) {
        // Events are only sent as they happen (the switch position once at sync), so there
        // is nothing to query, only something to follow.
        fprintf(context.err, "varo-link: input takes --follow\n");
        return kLinkExitUsage;
    }
    LinkSession session(context.port, context.revision);
    // The coprocessor sends events only once this side has announced the channel.
    session.link().open_channel(IntercomChannelIdInput, [&context](const uint8_t* data,
                                                                   size_t size) {
        std::string text;
        if (input_event_describe(data, size, &text)) {
            fprintf(context.out, "%s\n", text.c_str());
            fflush(context.out);
        } else {
            fprintf(context.err, "varo-link: ignored a malformed input event (%s)\n", text.c_str());
        }
    });
    for (;;) {
        for (const LinkEvent& event : session.step(10)) {
            const bool trouble = event.kind == LinkEventKind::Lost ||
                                 event.kind == LinkEventKind::SyncFailed ||
                                 event.kind == LinkEventKind::ConnectFailed ||
                                 event.kind == LinkEventKind::Fault ||
                                 event.kind == LinkEventKind::Recovered;
            if (trouble || event.kind == LinkEventKind::Synced)
                fprintf(context.err, "varo-link: %s\n", link_event_describe(event).c_str());
            if (event.kind == LinkEventKind::ConnectFailed && context.port.open_failure_is_final())
                return kLinkExitFailed;
            // Another client follows the input already; the session will not try again.
            if (event.kind == LinkEventKind::Refused) {
                fprintf(context.err, "varo-link: %s\n", event.text.c_str());
                return kLinkExitFailed;
            }
        }
    }
}

void link_command_add_input(CLI::App& app, LinkOptions& options) {
    CLI::App* input = link_command_add(
        app, options, "input",
        "input --follow: print each input event (buttons, switch, encoder) as it arrives",
        link_command_input);
    input->add_flag("--follow", options.follow, "follow the events until stopped");
}
