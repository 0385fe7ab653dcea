// varo-link backup save FILE | restore FILE | wipe: the key store region over the key backup
// channel. The coprocessor serves one command at a time, so each waits for its answer.
#include "backup_command.h"

#include <string.h>

#include <algorithm>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <services/intercom/intercom_frame.h>

#include "channel_exchange.h"
#include "link_command.h"

namespace {

// Appended after every refusal from backup_parse, so each usage error also shows the accepted
// forms.
const char kUsage[] = "backup takes: save FILE | restore FILE | wipe [--json]";

// Reads four bytes, low byte first: bytes 01 02 03 04 give 0x04030201.
uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of read_u32: 0x04030201 is stored as 01 02 03 04.
void write_u32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Gives names for error messages only; any value outside the known commands prints as "unknown".
const char* cmd_name(uint32_t cmd) {
    switch (cmd) {
        case CryptoBackupCmdRead: return "Read";
        case CryptoBackupCmdWrite: return "Write";
        case CryptoBackupCmdNwpInit: return "NwpInit";
        case CryptoBackupCmdNwpDeinit: return "NwpDeinit";
        case CryptoBackupCmdUserDataWipe: return "UserDataWipe";
        case CryptoBackupCmdAsk: return "Ask";
        case CryptoBackupCmdNack: return "Nack";
        default: return "unknown";
    }
}

// Waits for the one answer of a Write or UserDataWipe: Ask is success, Nack a refusal.
int await_ack(LinkCommandContext& context, ChannelExchange& exchange, const std::string& what) {
    // The wait ends as soon as any message is queued, whatever it holds; a status other than
    // kLinkExitOk from the wait is returned unchanged.
    int status = exchange.wait([&] { return !exchange.received().empty(); },
                               context.options.timeout_ms, "the answer to " + what);
    if (status != kLinkExitOk) return status;
    std::vector<uint8_t> message;
    exchange.take(&message);
    uint32_t cmd = 0;
    std::vector<uint8_t> data;
    // A message that does not unpack is kLinkExitFailed, kept apart from a well-formed refusal,
    // which is kLinkExitCommandFailed.
    if (!backup_unpack(message, &cmd, &data)) {
        fprintf(context.err, "varo-link: a malformed answer (%zu bytes) to %s\n", message.size(),
                what.c_str());
        return kLinkExitFailed;
    }
    // Only Ask counts as success; Nack, or any other command that arrives first, is reported by
    // its name.
    if (cmd == CryptoBackupCmdAsk) return kLinkExitOk;
    fprintf(context.err, "varo-link: the coprocessor answered %s to %s; %s\n", cmd_name(cmd),
            what.c_str(), exchange_log_hint(context.options).c_str());
    return kLinkExitCommandFailed;
}

int save(LinkCommandContext& context, ChannelExchange& exchange, const BackupArgs& args) {
    // The Read request carries address 0 and no data; the coprocessor answers with the whole
    // region.
    exchange.send(backup_message(CryptoBackupCmdRead, 0));
    // An Ask, then the region in 512-byte pieces, in address order.
    std::vector<uint8_t> image;
    bool acknowledged = false;
    std::string trouble;
    // Drains every message queued so far; returning true ends the wait, either on the first
    // trouble or once the image holds the whole region. Every piece must be exactly
    // CRYPTO_BACKUP_DATA_MAX bytes, so the image grows in whole pieces: with the 512-byte pieces
    // and the 20480-byte region that the comment and help text give, the dump ends after 40
    // pieces.
    auto collect = [&] {
        std::vector<uint8_t> message;
        while (trouble.empty() && exchange.take(&message)) {
            uint32_t cmd = 0;
            std::vector<uint8_t> data;
            if (!backup_unpack(message, &cmd, &data)) {
                trouble = "a malformed message of " + std::to_string(message.size()) + " bytes";
            } else if (!acknowledged) {
                // The first message must be the Ask; anything else before it, a Nack included,
                // ends the dump.
                if (cmd == CryptoBackupCmdAsk) acknowledged = true;
                else trouble = std::string("the coprocessor answered ") + cmd_name(cmd);
            } else if (cmd != CryptoBackupCmdRead || data.size() != CRYPTO_BACKUP_DATA_MAX) {
                trouble = std::string("an unexpected ") + cmd_name(cmd) + " message of " +
                          std::to_string(data.size()) + " bytes in the dump";
            } else {
                image.insert(image.end(), data.begin(), data.end());
            }
        }
        return !trouble.empty() || image.size() >= CRYPTO_BACKUP_REGION_SIZE;
    };
    int status = exchange.wait(collect, context.options.timeout_ms, "the whole key store dump");
    if (status != kLinkExitOk) {
        // A wait that fails after some pieces came in is reported as a cut-off dump with
        // kLinkExitCommandFailed; with nothing received, the wait's own status is passed on.
        if (!image.empty())
            fprintf(context.err, "varo-link: the dump stopped after %zu of %u bytes; %s\n",
                    image.size(), CRYPTO_BACKUP_REGION_SIZE, exchange_log_hint(context.options).c_str());
        return image.empty() ? status : kLinkExitCommandFailed;
    }
    // The wait returned kLinkExitOk because collect stopped it, so trouble is checked here before
    // anything is written.
    if (!trouble.empty()) {
        fprintf(context.err, "varo-link: %s\n", trouble.c_str());
        return kLinkExitFailed;
    }
    std::string why;
    // The image holds the private keys of the store as they are kept (plain ones included).
    if (!exchange_write_file(args.file, image, context.out, &why, true)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitFailed;
    }
    if (args.json) {
        fprintf(context.out, "%s\n",
                nlohmann::json({{"action", "save"}, {"file", args.file}, {"bytes", image.size()}})
                    .dump().c_str());
    } else if (args.file != "-") {
        fprintf(context.out, "saved the key store (%zu bytes) to %s\n", image.size(),
                args.file.c_str());
    }
    return kLinkExitOk;
}

int restore(LinkCommandContext& context, ChannelExchange& exchange, const BackupArgs& args,
            const std::vector<uint8_t>& image) {
    // Flash programming only clears bits: the region is erased first, and erased pieces
    // (all 0xFF) need no write.
    exchange.send(backup_message(CryptoBackupCmdUserDataWipe, 0));
    // The wipe must be acknowledged before any write: a refused wipe stops the restore with the
    // region untouched by writes.
    int status = await_ack(context, exchange, "the wipe before the restore");
    if (status != kLinkExitOk) return status;
    size_t written = 0;
    // Steps piece by piece through the region; begin and end stay inside the image only because
    // link_command_backup has checked it to be exactly CRYPTO_BACKUP_REGION_SIZE bytes.
    for (uint32_t offset = 0; offset < CRYPTO_BACKUP_REGION_SIZE; offset += CRYPTO_BACKUP_DATA_MAX) {
        const auto begin = image.begin() + offset;
        const auto end = begin + CRYPTO_BACKUP_DATA_MAX;
        // An image of all 0xFF sends no Write at all and reports 0 pieces written.
        if (std::all_of(begin, end, [](uint8_t b) { return b == 0xFF; })) continue;
        exchange.send(backup_message(CryptoBackupCmdWrite, CRYPTO_BACKUP_REGION_START + offset,
                                     std::vector<uint8_t>(begin, end)));
        char what[64];
        // Names the piece by its offset in the region, e.g. offset 512 gives "the write at
        // 0x0200".
        snprintf(what, sizeof(what), "the write at 0x%04X", static_cast<unsigned>(offset));
        status = await_ack(context, exchange, what);
        if (status != kLinkExitOk) return status;
        // Counts only the pieces actually sent, not the ones skipped as erased.
        ++written;
    }
    if (args.json) {
        fprintf(context.out, "%s\n",
                nlohmann::json({{"action", "restore"}, {"file", args.file},
                                {"bytes", image.size()}, {"pieces_written", written}})
                    .dump().c_str());
    } else {
        fprintf(context.out, "restored the key store (%zu bytes, %zu pieces written) from %s\n",
                image.size(), written, args.file.c_str());
    }
    return kLinkExitOk;
}

int wipe(LinkCommandContext& context, ChannelExchange& exchange, const BackupArgs& args) {
    // The same wipe as the one before a restore, with nothing written after it.
    exchange.send(backup_message(CryptoBackupCmdUserDataWipe, 0));
    int status = await_ack(context, exchange, "the wipe");
    if (status != kLinkExitOk) return status;
    if (args.json) {
        fprintf(context.out, "%s\n", nlohmann::json({{"action", "wipe"}}).dump().c_str());
    } else {
        fprintf(context.out, "wiped the key store\n");
    }
    return kLinkExitOk;
}

}  // namespace

// Resets *parsed, takes --json wherever it stands, and keeps every other word in order; a lone "-"
// counts as a word (the standard output as FILE), while any longer argument starting with '-' is
// an unknown option.
bool backup_parse(const std::vector<std::string>& args, BackupArgs* parsed, std::string* why) {
    *parsed = BackupArgs{};
    std::vector<std::string> words;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            parsed->json = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            *why = "unknown option `" + arg + "`; " + kUsage;
            return false;
        } else {
            words.push_back(arg);
        }
    }
    // With no words at all, the action is empty and falls into the "needs an action" case.
    const std::string action = words.empty() ? "" : words[0];
    std::string wrong;
    if (action == "save" || action == "restore") {
        // ["save"] gives "needs a FILE"; ["save", "a", "b"] gives "takes one FILE, not 2".
        if (words.size() == 1) wrong = "backup " + action + " needs a FILE";
        else if (words.size() > 2) wrong = "backup " + action + " takes one FILE, not " + std::to_string(words.size() - 1);
        else if (action == "restore" && words[1] == "-") wrong = "backup restore reads a FILE, not the standard input";
    } else if (action == "wipe") {
        if (words.size() > 1) wrong = "backup wipe takes no FILE (got `" + words[1] + "`)";
    } else if (action.empty()) {
        wrong = "backup needs an action";
    } else {
        wrong = "unknown backup action `" + action + "`";
    }
    if (!wrong.empty()) {
        *why = wrong + "; " + kUsage;
        return false;
    }
    // Wipe is the fall-through only because every other action was refused above.
    parsed->action = action == "save"      ? BackupArgs::Action::Save
                     : action == "restore" ? BackupArgs::Action::Restore
                                           : BackupArgs::Action::Wipe;
    if (words.size() == 2) parsed->file = words[1];
    // --json output would be mixed into the dump itself on standard output.
    if (parsed->json && parsed->file == "-") {
        *why = "--json and a dump to the standard output exclude each other";
        return false;
    }
    return true;
}

// Builds a zero-filled message of CRYPTO_BACKUP_EVENT_SIZE bytes with the fields little-endian at
// the event's offsets; data beyond CRYPTO_BACKUP_DATA_MAX is cut off, and data_size records the
// cut length.
std::vector<uint8_t> backup_message(CryptoBackupCmd cmd, uint32_t address,
                                    const std::vector<uint8_t>& data) {
    std::vector<uint8_t> message(CRYPTO_BACKUP_EVENT_SIZE, 0);
    const size_t size = std::min<size_t>(data.size(), CRYPTO_BACKUP_DATA_MAX);
    write_u32(&message[offsetof(CryptoBackupEvent, cmd)], static_cast<uint32_t>(cmd));
    write_u32(&message[offsetof(CryptoBackupEvent, address)], address);
    write_u32(&message[offsetof(CryptoBackupEvent, data_size)], static_cast<uint32_t>(size));
    if (size) memcpy(&message[offsetof(CryptoBackupEvent, data)], data.data(), size);
    return message;
}

bool backup_unpack(const std::vector<uint8_t>& message, uint32_t* cmd,
                   std::vector<uint8_t>* data) {
    // A message of any other length is refused before a field is read, so the reads below stay
    // inside it.
    if (message.size() != CRYPTO_BACKUP_EVENT_SIZE) return false;
    const uint32_t size = read_u32(&message[offsetof(CryptoBackupEvent, data_size)]);
    // data_size above the largest payload is refused; cmd itself is not checked here, and callers
    // judge it.
    if (size > CRYPTO_BACKUP_DATA_MAX) return false;
    *cmd = read_u32(&message[offsetof(CryptoBackupEvent, cmd)]);
    const auto begin = message.begin() + offsetof(CryptoBackupEvent, data);
    data->assign(begin, begin + size);
    return true;
}

// Only an exact region-sized image passes; the message gives both sizes.
bool backup_check_image(const std::vector<uint8_t>& image, std::string* why) {
    if (image.size() == CRYPTO_BACKUP_REGION_SIZE) return true;
    *why = "a key store image is exactly " + std::to_string(CRYPTO_BACKUP_REGION_SIZE) +
           " bytes; this file has " + std::to_string(image.size());
    return false;
}

// Declared ahead so that link_command_add_backup can pass it as the handler.
int link_command_backup(LinkCommandContext& context);

void link_command_add_backup(CLI::App& app, LinkOptions& options) {
    // Static because CLI11 writes into these after this function returns; the callback also
    // captures options by reference, so options must outlive parsing.
    static std::vector<std::string> words;
    static bool json = false;
    CLI::App* backup = link_command_add(
        app, options, "backup",
        "backup save FILE | restore FILE | wipe [--json]: copy the whole key store region to "
        "FILE (- for standard output), write it back from FILE (exactly 20480 bytes), or erase it",
        link_command_backup);
    // Any number of words: backup_parse says what is wrong with them in the command's terms.
    backup->add_option("WORDS", words, "save FILE | restore FILE | wipe")
        ->expected(0, CLI::detail::expected_max_vector_size);
    backup->add_flag("--json", json, "the result as one JSON object");
    // Rebuilds one argument list, with --json appended if set, in the form backup_parse expects.
    backup->parse_complete_callback([&options] {
        options.command_args = words;
        if (json) options.command_args.push_back("--json");
    });
}

int link_command_backup(LinkCommandContext& context) {
    BackupArgs args;
    std::string why;
    if (!backup_parse(context.options.command_args, &args, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    std::vector<uint8_t> image;
    // The restore file is read and size-checked before the link comes up, so a bad file never
    // leads to the wipe that starts a restore.
    if (args.action == BackupArgs::Action::Restore &&
        (!exchange_read_file(args.file, &image, &why) || !backup_check_image(image, &why))) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    // All three actions use the CryptoBackup channel; a failed bring-up returns before any command
    // is sent.
    ChannelExchange exchange(context, IntercomChannelIdCryptoBackup);
    int status = exchange.bring_up();
    if (status != kLinkExitOk) return status;
    switch (args.action) {
        case BackupArgs::Action::Save: return save(context, exchange, args);
        case BackupArgs::Action::Restore: return restore(context, exchange, args, image);
        case BackupArgs::Action::Wipe: return wipe(context, exchange, args);
    }
    // Reached only if args.action holds a value outside the three actions.
    return kLinkExitUsage;
}
