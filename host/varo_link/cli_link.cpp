// Shell sessions on the Cli channel, host side.
#include "cli_link.h"

#include <stdio.h>

#include <algorithm>

namespace {

// Packs the type into bits 7-6 and the length into bits 5-0. A length above 63 would spill into
// the type bits, so callers keep it within CLI_INTERCOM_PAYLOAD_SIZE_MAX. With length 0, Spawn
// packs to 0x00 and Disconnect to 0x40.
uint8_t header(CliIntercomMessageType type, size_t length) {
    return static_cast<uint8_t>(type << 6 | length);
}

// Shows at most the first 8 bytes for error texts, for example "C1 78" for a two-byte frame, and
// appends " ..." when more bytes follow. The 4-byte buffer holds a space, two hex digits and the
// terminator.
std::string hex_bytes(const uint8_t* data, size_t size) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < size && i < 8; ++i) {
        snprintf(byte, sizeof(byte), "%s%02X", i ? " " : "", data[i]);
        text += byte;
    }
    if (size > 8) text += " ...";
    return text;
}

}  // namespace

CliMessage cli_message_spawn() {
    return {header(CliIntercomMessageTypeSpawn, 0)};
}

CliMessage cli_message_disconnect() {
    return {header(CliIntercomMessageTypeDisconnect, 0)};
}

std::vector<CliMessage> cli_messages_data(const uint8_t* data, size_t size) {
    std::vector<CliMessage> messages;
    // Cuts the input into chunks of at most 63 bytes. For example, 130 bytes give chunks of 63, 63
    // and 4, which become messages of 64, 64 and 5 bytes. Size 0 skips the loop and returns no
    // messages.
    for (size_t at = 0; at < size; at += CLI_INTERCOM_PAYLOAD_SIZE_MAX) {
        size_t length = size - at;
        if (length > CLI_INTERCOM_PAYLOAD_SIZE_MAX) length = CLI_INTERCOM_PAYLOAD_SIZE_MAX;
        CliMessage message(1 + length);
        message[0] = header(CliIntercomMessageTypeData, length);
        std::copy(data + at, data + at + length, message.begin() + 1);
        messages.push_back(std::move(message));
    }
    return messages;
}

CliIncoming cli_message_parse(const uint8_t* data, size_t size) {
    CliIncoming message;
    if (size == 0) {
        message.error = "empty frame";
        return message;
    }
    const unsigned type = data[0] >> 6;
    const size_t length = data[0] & CLI_INTERCOM_PAYLOAD_SIZE_MAX;
    const std::string shown = " (" + hex_bytes(data, size) + ")";
    // Spawn (type 0) travels only from host to coprocessor, so it is refused here, and so is type
    // 3.
    if (type != CliIntercomMessageTypeData && type != CliIntercomMessageTypeDisconnect) {
        message.error = "message type " + std::to_string(type) + " from the coprocessor" + shown;
        return message;
    }
    if (type == CliIntercomMessageTypeDisconnect && length != 0) {
        message.error = "Disconnect with a length of " + std::to_string(length) + shown;
        return message;
    }
    // Checked last, so a bad type or a Disconnect with a length gets its own error first. For
    // example, 0x83 followed by two bytes fails here: a frame of 3 bytes for a length of 3.
    if (size != 1 + length) {
        message.error = "frame of " + std::to_string(size) + " bytes for a length of " +
                        std::to_string(length) + shown;
        return message;
    }
    message.valid = true;
    message.type = static_cast<CliIntercomMessageType>(type);
    message.payload.assign(reinterpret_cast<const char*>(data) + 1, length);
    return message;
}

CliClient::CliClient(HostLink& link) : link_(link) {
    // Frames arriving on the Cli channel reach on_frame through this callback, which holds this.
    // The destructor clears it.
    link_.open_channel(IntercomChannelIdCli,
                       [this](const uint8_t* data, size_t size) { on_frame(data, size); });
}

CliClient::~CliClient() {
    // The link may outlive this client; nothing of it may be called back then.
    link_.open_channel(IntercomChannelIdCli, nullptr);
}

bool CliClient::spawn_when_ready() {
    if (spawned_) return true;
    if (link_.state() != HostLinkState::Synced || !link_.channel_announced(IntercomChannelIdCli))
        return false;
    send(cli_message_spawn());
    // Set before the held keys are replayed, so that type() sends them rather than holding them
    // again. The swap empties held_keys_, so nothing goes out twice.
    spawned_ = true;
    if (!held_keys_.empty()) {
        std::string keys;
        keys.swap(held_keys_);
        type(keys);
    }
    return true;
}

void CliClient::type(const uint8_t* data, size_t size) {
    // After either side ended the session, keys would wait for a shell that is not there.
    if (disconnect_sent_ || closed_by_coprocessor_ || size == 0) return;
    // Before Spawn, keys pile up in order and leave as one run of Data messages once
    // spawn_when_ready succeeds.
    if (!spawned_) {
        held_keys_.append(reinterpret_cast<const char*>(data), size);
        return;
    }
    for (const CliMessage& message : cli_messages_data(data, size)) send(message);
}

void CliClient::type(const std::string& keys) {
    type(reinterpret_cast<const uint8_t*>(keys.data()), keys.size());
}

void CliClient::disconnect() {
    // Nothing is sent before Spawn or after either side has ended the session, so repeated calls
    // send at most one Disconnect.
    if (!spawned_ || disconnect_sent_ || closed_by_coprocessor_) return;
    send(cli_message_disconnect());
    disconnect_sent_ = true;
}

std::string CliClient::take_screen() {
    std::string text;
    // The swap leaves screen_ empty, so each received byte is returned by exactly one call.
    text.swap(screen_);
    return text;
}

void CliClient::on_frame(const uint8_t* data, size_t size) {
    CliIncoming message = cli_message_parse(data, size);
    // A bad frame changes no session state; only the count and the latest error text are kept.
    if (!message.valid) {
        ++malformed_count_;
        last_malformed_ = message.error;
        return;
    }
    if (message.type == CliIntercomMessageTypeDisconnect) {
        closed_by_coprocessor_ = true;
        return;
    }
    // An empty Data message appends nothing.
    screen_ += message.payload;
}

void CliClient::send(const CliMessage& message) {
    link_.send(IntercomChannelIdCli, message.data(), message.size());
}
