// A link endpoint as the host: channel announcements, which client owns which channel and
// gets which frames, and the Disconnect of a shell whose client left.
#include "link/link_router.h"

#include <services/cli_intercom/cli_intercom.h>
#include <services/matter/matter_frame.h>
#include <services/sl_info/sl_info_messages.h>
#include <services/wifi/wifi_messages.h>
#include <string.h>

#include <algorithm>

namespace {

const char* const kChannelNames[] = {"Input",  "Wifi",   "WifiData", "StatusLights", "Cli",  "Ble",
                                     "CryptoBackup", "TlsCrypto", "Matter", "SlInfo", "Debug"};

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

// A Matter report a late client needs: its type (0: none).
uint8_t matter_report_type(const IntercomFrame& frame) {
    if (frame.channel_id != IntercomChannelIdMatter || intercom_frame_get_data_size(&frame) != MATTER_FRAME_SIZE)
        return 0;
    const uint8_t type = frame.data[0];
    return type == MatterIntercomFrameTypeSwitchState || type == MatterIntercomFrameTypeFabricCountUpdate ? type : 0;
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

std::vector<IntercomFrame> LinkRouter::announcements() const {
    std::vector<IntercomFrame> frames;
    for (uint8_t channel_id = 0; channel_id < kChannels; ++channel_id) {
        frames.push_back(link_channel_ready_frame(channel_id));
    }
    return frames;
}

void LinkRouter::client_joined(uint32_t client, std::string name) {
    clients_.push_back(Client{client, std::move(name), false});
}

void LinkRouter::set_monitor(uint32_t client) {
    for (Client& c : clients_) {
        if (c.id == client) c.monitor = true;
    }
}

bool LinkRouter::is_monitor(uint32_t client) const {
    for (const Client& c : clients_) {
        if (c.id == client) return c.monitor;
    }
    return false;
}

std::vector<IntercomFrame> LinkRouter::join_frames(uint32_t client, const std::vector<uint8_t>& announced) const {
    std::vector<IntercomFrame> frames;
    for (uint8_t channel_id : announced) {
        const uint32_t owner = this->owner(channel_id);
        if (owner != 0 && owner != client) continue;
        frames.push_back(link_channel_ready_frame(channel_id));
    }
    frames.insert(frames.end(), sl_info_frames_.begin(), sl_info_frames_.end());
    return frames;
}

std::string LinkRouter::name_of(uint32_t client) const {
    for (const Client& c : clients_) {
        if (c.id == client) return c.name;
    }
    return "client " + std::to_string(client);
}

bool LinkRouter::claim(uint32_t client, uint8_t channel_id, FromClient* result) {
    if (owner_[channel_id] == 0) owner_[channel_id] = client;
    if (owner_[channel_id] == client) return true;
    result->refusal = std::string("channel ") + kChannelNames[channel_id] + " is in use by " +
                      name_of(owner_[channel_id]);
    return false;
}

LinkRouter::FromClient LinkRouter::from_client(uint32_t client, const IntercomFrame& frame) {
    FromClient result;
    if (is_monitor(client)) {
        result.refusal = "a monitor sends no frames; dropped one";
        return result;
    }
    const IntercomFrameKind kind = intercom_frame_classify(&frame);
    switch (kind) {
        case IntercomFrameKindChannelReady:
            // The endpoint announced every channel already: a client's announcement is its claim.
            if (!claim(client, frame.data[1], &result)) return result;
            if (frame.data[1] == IntercomChannelIdWifiControl)
                result.replies.push_back(wifi_reported_ ? wifi_report_ : wifi_disconnected_report());
            if (frame.data[1] == IntercomChannelIdMatter)
                result.replies.insert(result.replies.end(), matter_reports_.begin(), matter_reports_.end());
            return result;
        case IntercomFrameKindHeartbeat:
            return result;  // the coprocessor needs no heartbeat from each client
        case IntercomFrameKindChannel:
            break;
        default:
            // The coprocessor ends the link for good on a bad frame: one faulty client must
            // not take it from every other.
            result.bad = true;
            result.refusal = std::string(kind == IntercomFrameKindCorrupt ? "a frame that failed its check"
                                                                          : "a frame that breaks the frame rules") +
                             " (channel " + std::to_string(frame.channel_id) +
                             ") was dropped; it did not reach the coprocessor";
            return result;
    }
    // A channel's frames come from its owner; the first to use a free channel takes it. The
    // client was told at its claim: the frames of a refused one are dropped quietly.
    if (owner_[frame.channel_id] != 0 && owner_[frame.channel_id] != client) return result;
    owner_[frame.channel_id] = client;
    result.to_coprocessor = true;
    if (is_cli_message(frame, CliIntercomMessageTypeSpawn)) {
        // A Spawn while a shell runs without a Disconnect on its way is refused by the
        // coprocessor; otherwise it starts a shell once the one before has ended.
        if (shells_.empty() || shells_.back().disconnect_sent) shells_.push_back({client, false});
    } else if (is_cli_message(frame, CliIntercomMessageTypeDisconnect)) {
        if (!shells_.empty() && shells_.back().client == client) shells_.back().disconnect_sent = true;
    }
    return result;
}

bool LinkRouter::for_client(uint32_t client, const IntercomFrame& frame) const {
    if (is_monitor(client)) return false;
    if (intercom_frame_classify(&frame) != IntercomFrameKindChannel) return true;  // meta frames, and garbage
    if (owner_[frame.channel_id] != client) return false;
    // A shell belongs to the client that spawned it: a later client never sees its output.
    return frame.channel_id != IntercomChannelIdCli || shells_.empty() || shells_.front().client == client;
}

void LinkRouter::from_coprocessor(const IntercomFrame& frame) {
    if (intercom_frame_classify(&frame) != IntercomFrameKindChannel) return;
    if (frame.channel_id == IntercomChannelIdSlInfo) {
        // A frame after a complete set starts the next set.
        if (sl_info_complete_) sl_info_frames_.clear();
        sl_info_frames_.push_back(frame);
        const uint16_t size = intercom_frame_get_data_size(&frame);
        sl_info_complete_ = size == SL_INFO_FRAME_SIZE && frame.data[SL_INFO_FRAME_SIZE - 1] != 0;
    }
    if (is_wifi_report(frame)) {
        wifi_report_ = frame;
        wifi_reported_ = true;
    }
    if (const uint8_t type = matter_report_type(frame)) {
        std::erase_if(matter_reports_, [&](const IntercomFrame& kept) { return kept.data[0] == type; });
        matter_reports_.push_back(frame);
    }
    if (frame.channel_id == IntercomChannelIdCli && !shells_.empty() &&
        is_cli_message(frame, CliIntercomMessageTypeDisconnect))
        shells_.pop_front();
}

std::vector<IntercomFrame> LinkRouter::client_left(uint32_t client) {
    std::vector<IntercomFrame> frames;
    if (!shells_.empty() && shells_.back().client == client && !shells_.back().disconnect_sent) {
        shells_.back().disconnect_sent = true;
        frames.push_back(cli_disconnect_frame());
    }
    for (uint32_t& owner : owner_) {
        if (owner == client) owner = 0;
    }
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [client](const Client& c) { return c.id == client; }),
                   clients_.end());
    return frames;
}

IntercomFrame link_channel_ready_frame(uint8_t channel_id) {
    IntercomFrame frame{};
    const uint8_t meta[INTERCOM_META_FRAME_SIZE] = {IntercomMetaFrameTypeChannelReady, channel_id};
    intercom_build_frame(&frame, IntercomChannelIdMax, meta, sizeof(meta));
    return frame;
}
