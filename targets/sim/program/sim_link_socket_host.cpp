// The simulator's link endpoint as the host: channel announcements, which client gets which
// frames, and the Disconnect of a shell whose client left.
#include "sim_link_socket_host.h"

#include <services/cli_intercom/cli_intercom.h>
#include <services/wifi/wifi_messages.h>
#include <string.h>

#include "sim_link_socket_tracker.h"

namespace {

// A Cli message without payload (Spawn or Disconnect), as one byte of header.
bool is_cli_message(const IntercomFrame& frame, CliIntercomMessageType type) {
    return frame.channel_id == IntercomChannelIdCli && intercom_frame_get_data_size(&frame) == 1 &&
           frame.data[0] == static_cast<uint8_t>(type << 6);
}

IntercomFrame cli_disconnect_frame() {
    IntercomFrame frame{};
    const uint8_t message = static_cast<uint8_t>(CliIntercomMessageTypeDisconnect << 6);
    intercom_build_frame(&frame, IntercomChannelIdCli, &message, 1);
    return frame;
}

bool is_wifi_report(const IntercomFrame& frame) {
    return frame.channel_id == IntercomChannelIdWifiControl &&
           intercom_frame_get_data_size(&frame) == sizeof(WifiResponse) && frame.data[0] == WifiRequestTypeBackendInfo;
}

// What the Wi-Fi service reports while disconnected, its state from start.
IntercomFrame wifi_disconnected_report() {
    WifiResponse response;
    memset(&response, 0, sizeof(response));
    response.type = WifiRequestTypeBackendInfo;
    response.status = WifiStatusOk;
    response.backend_info.state = WifiBackendStateDisconnected;
    IntercomFrame frame{};
    intercom_build_frame(&frame, IntercomChannelIdWifiControl, reinterpret_cast<const uint8_t*>(&response),
                         sizeof(response));
    return frame;
}

}  // namespace

std::vector<IntercomFrame> SimLinkStandInHost::announcements() const {
    std::vector<IntercomFrame> frames;
    for (uint8_t channel_id = 0; channel_id < kChannels; ++channel_id) {
        frames.push_back(sim_link_channel_ready_frame(channel_id));
    }
    return frames;
}

void SimLinkStandInHost::client_joined() {
    ++client_;
    replies_.clear();
    for (bool& taken : taken_) taken = false;
}

bool SimLinkStandInHost::from_client(const IntercomFrame& frame) {
    switch (intercom_frame_classify(&frame)) {
        case IntercomFrameKindChannelReady:
            taken_[frame.data[1]] = true;
            if (frame.data[1] == IntercomChannelIdWifiControl)
                replies_.push_back(wifi_reported_ ? wifi_report_ : wifi_disconnected_report());
            return false;
        case IntercomFrameKindChannel:
            break;
        default:
            return true;  // the coprocessor judges it
    }
    if (is_cli_message(frame, CliIntercomMessageTypeSpawn)) {
        // A Spawn while a shell runs without a Disconnect on its way is refused by the
        // coprocessor; otherwise it starts a shell once the one before has ended.
        if (shells_.empty() || shells_.back().disconnect_sent) shells_.push_back({client_, false});
    } else if (is_cli_message(frame, CliIntercomMessageTypeDisconnect)) {
        if (!shells_.empty() && shells_.back().client == client_) shells_.back().disconnect_sent = true;
    }
    return true;
}

bool SimLinkStandInHost::from_coprocessor(const IntercomFrame& frame, bool client_connected) {
    const IntercomFrameKind kind = intercom_frame_classify(&frame);
    if (kind != IntercomFrameKindChannel) return client_connected;  // meta frames, and garbage
    if (is_wifi_report(frame)) {
        wifi_report_ = frame;
        wifi_reported_ = true;
    }
    bool forward = client_connected && taken_[frame.channel_id];
    if (frame.channel_id == IntercomChannelIdCli && !shells_.empty()) {
        // A shell belongs to the client that spawned it: a later client never sees its output.
        forward = forward && shells_.front().client == client_;
        if (is_cli_message(frame, CliIntercomMessageTypeDisconnect)) shells_.pop_front();
    }
    return forward;
}

std::vector<IntercomFrame> SimLinkStandInHost::client_left() {
    std::vector<IntercomFrame> frames;
    if (!shells_.empty() && shells_.back().client == client_ && !shells_.back().disconnect_sent) {
        shells_.back().disconnect_sent = true;
        frames.push_back(cli_disconnect_frame());
    }
    return frames;
}

std::vector<IntercomFrame> SimLinkStandInHost::take_replies() {
    std::vector<IntercomFrame> frames;
    frames.swap(replies_);
    return frames;
}
