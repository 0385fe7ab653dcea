// Secrets of the link's payloads, found with the firmware's own message layouts.
#include "link_redact.h"

#include <services/cli_intercom/cli_intercom.h>
#include <services/intercom/intercom_frame.h>
#include <services/tls_crypto/tls_crypto_messages.h>
#include <services/wifi/wifi_messages.h>
#include <string.h>
#include <system/crypto_backup/crypto_backup_messages.h>

#include <algorithm>

namespace {

constexpr size_t kWordKept = 16;
// `crypto write <partition> <type> <id> <wrap> <size> <data>`: the data is the eighth word.
constexpr size_t kWriteDataWord = 8;

// Zeroes data[from, to) within size; true when a byte that was not zero went.
bool zero(uint8_t* data, size_t size, size_t from, size_t to) {
    to = std::min(to, size);
    bool changed = false;
    for (size_t i = from; i < to; ++i) {
        changed |= data[i] != 0;
        data[i] = 0;
    }
    return changed;
}

bool is_hex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void append(std::string* what, const char* part) {
    if (!what->empty()) *what += ", ";
    *what += part;
}

}  // namespace

void LinkRedactor::CliLine::reset() { *this = CliLine{}; }

// Takes back the last character of the line's words.
void LinkRedactor::CliLine::erase() {
    if (visible > 0) --visible;
    if (!in_word) return;
    std::string* word = words == 1 ? &word0 : words == 2 ? &word1 : nullptr;
    if (word && !word->empty()) word->pop_back();
    if (word && word->empty()) {
        in_word = false;
        --words;
    }
}

bool LinkRedactor::take(CliLine& line, uint8_t byte, bool from_host) {
    if (line.escape == 1) {
        line.escape = byte == '[' ? 2 : 0;
        line.escape_arg = 0;
        return false;
    }
    if (line.escape == 2) {
        if (byte >= '0' && byte <= '9') {
            line.escape_arg = std::min(line.escape_arg * 10 + (byte - '0'), 1000);
        } else if (byte >= 0x40 && byte <= 0x7E) {
            line.escape = 0;
            // The line editor moves left over what it then shows again.
            if (byte == 'D') {
                for (int i = 0; i < std::max(line.escape_arg, 1); ++i) line.erase();
            }
        }
        return false;
    }
    switch (byte) {
        case 0x1B:
            line.escape = 1;
            return false;
        case '\r':
        case '\n':
            if (line.words > 0 && line.word0 == "crypto") crypto_running_ = true;
            line.reset();
            return false;
        case 0x03:  // Ctrl+C drops the line
            line.reset();
            return false;
        case 0x7F:
        case 0x08:
            line.erase();
            return false;
        default:
            break;
    }
    if (byte < 0x20) return false;
    ++line.visible;
    line.last[0] = line.last[1];
    line.last[1] = line.last[2];
    line.last[2] = static_cast<char>(byte);
    if (!from_host && line.last[0] == '>' && line.last[1] == ':' && line.last[2] == ' ') {
        // The shell's prompt: any command before it has ended; a new line begins.
        crypto_running_ = false;
        line.reset();
        return false;
    }
    // "%08lx: " opens a data line of `crypto read` and `crypto dump`.
    if (line.visible <= 8) line.offset_ok = line.offset_ok && is_hex(byte);
    if (line.visible == 9) line.offset_ok = line.offset_ok && byte == ':';
    if (line.visible == 10) line.offset_ok = line.offset_ok && byte == ' ';
    const bool data_line = !from_host && crypto_running_ && line.offset_ok && line.visible > 10;

    if (byte == ' ' || byte == '\t') {
        line.in_word = false;
        return false;
    }
    if (!line.in_word) {
        line.in_word = true;
        ++line.words;
    }
    if (line.words == 1 && line.word0.size() < kWordKept) line.word0 += static_cast<char>(byte);
    if (line.words == 2 && line.word1.size() < kWordKept) line.word1 += static_cast<char>(byte);
    const bool write_data = line.word0 == "crypto" && line.word1 == "write" && line.words >= kWriteDataWord;
    return write_data || (data_line && is_hex(byte));
}

// Data messages carry terminal bytes; Spawn and Disconnect start a session afresh.
bool LinkRedactor::redact_cli(uint8_t* payload, size_t size, bool from_host) {
    if (size == 0) return false;
    // The header byte: type in bits 7-6, payload length in bits 5-0.
    const uint8_t type = payload[0] >> 6;
    const uint8_t length = payload[0] & 0x3F;
    if (type != CliIntercomMessageTypeData) {
        if (type <= CliIntercomMessageTypeDisconnect) {
            host_line_.reset();
            coprocessor_line_.reset();
            crypto_running_ = false;
        }
        return false;
    }
    const size_t end = std::min(size, static_cast<size_t>(1) + length);
    bool changed = false;
    CliLine& line = from_host ? host_line_ : coprocessor_line_;
    for (size_t i = 1; i < end; ++i) {
        if (take(line, payload[i], from_host)) {
            payload[i] = '0';
            changed = true;
        }
    }
    return changed;
}

std::string LinkRedactor::redact(uint8_t* bytes, bool from_host) {
    IntercomFrame* frame = reinterpret_cast<IntercomFrame*>(bytes);
    const bool was_valid = intercom_frame_is_valid(frame);
    const size_t size = std::min<size_t>(intercom_frame_get_data_size(frame), INTERCOM_FRAME_DATA_SIZE_MAX);
    uint8_t* data = frame->data;
    // The unused tail carries no meaning, only what the sender's buffer held before.
    memset(data + size, 0, INTERCOM_FRAME_DATA_SIZE_MAX - size);

    std::string what;
    switch (frame->channel_id) {
        case IntercomChannelIdCryptoBackup:
            if (zero(data, size, offsetof(CryptoBackupEvent, data), CRYPTO_BACKUP_EVENT_SIZE))
                append(&what, "CryptoBackup data");
            break;
        case IntercomChannelIdTlsCrypto:
            if (from_host && zero(data, size, offsetof(TlsCryptoRequest, message.bytes),
                                  offsetof(TlsCryptoRequest, message.length)))
                append(&what, "TlsCrypto message");
            break;
        case IntercomChannelIdWifiControl: {
            const size_t passphrase = offsetof(WifiRequest, connect_request.credentials.passphrase);
            if (from_host && zero(data, size, passphrase, passphrase + WIFI_PASSPHRASE_FIELD_SIZE))
                append(&what, "Wi-Fi passphrase");
            break;
        }
        case IntercomChannelIdCli:
            if (redact_cli(data, size, from_host)) append(&what, "crypto key material");
            break;
        default:
            break;
    }
    if (!what.empty() && was_valid) {
        const uint16_t check = intercom_frame_get_checksum(frame);
        bytes[INTERCOM_FRAME_CHECK_OFFSET] = static_cast<uint8_t>(check);
        bytes[INTERCOM_FRAME_CHECK_OFFSET + 1] = static_cast<uint8_t>(check >> 8);
    }
    return what;
}
