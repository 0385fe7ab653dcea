// varo-link tls cert KEY [--der] | tls sign [--key KEY] FILE [-o SIG]: one request on the TLS
// signing channel and its response.
#include "tls_command.h"

#include <string.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <services/intercom/intercom_frame.h>

#include "channel_exchange.h"
#include "link_command.h"

namespace {

// Appended to most refusals from tls_parse so the user sees the accepted forms.
const char kUsage[] =
    "tls takes: cert device|intermediate [--der] [--json] | sign [--key device|intermediate] "
    "FILE [-o SIG] [--json]";

// Only the two key words are accepted; for anything else *key is left unchanged and false
// returned.
bool parse_key(const std::string& text, TlsCryptoKeyId* key) {
    if (text == "device") {
        *key = TlsCryptoKeyIdDevice;
    } else if (text == "intermediate") {
        *key = TlsCryptoKeyIdIntermediate;
    } else {
        return false;
    }
    return true;
}

// Little-endian: the bytes 0x46, 0, 0, 0 give 70.
uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Names for the response's status byte in error messages; values not listed read "unknown status".
const char* status_name(int status) {
    switch (status) {
        case TlsCryptoStatusOk:
            return "Ok";
        case TlsCryptoStatusErrorTimeout:
            return "ErrorTimeout";
        case TlsCryptoStatusErrorInternal:
            return "ErrorInternal";
        default:
            return "unknown status";
    }
}

}  // namespace

// Any key other than the intermediate one is named "device".
const char* tls_key_name(TlsCryptoKeyId key) {
    return key == TlsCryptoKeyIdIntermediate ? "intermediate" : "device";
}

// Starts from a default TlsArgs, so the key is device and der/json are off unless words change
// them. Each word is tried in turn: options valid for the action come first. Then any other word
// starting with '-' is refused, except a lone "-". Then a positional fills the cert key or the
// sign FILE, once each. For example, "sign m --der" is refused as an unknown option because --der
// belongs to cert only.
bool tls_parse(const std::vector<std::string>& args, TlsArgs* parsed, std::string* why) {
    *parsed = TlsArgs{};
    if (args.empty() || (args[0] != "cert" && args[0] != "sign")) {
        *why = kUsage;
        return false;
    }
    parsed->action = args[0] == "cert" ? TlsArgs::Action::Cert : TlsArgs::Action::Sign;
    bool key_given = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--json") {
            parsed->json = true;
        } else if (arg == "--der" && parsed->action == TlsArgs::Action::Cert) {
            parsed->der = true;
        } else if (arg == "--key" && parsed->action == TlsArgs::Action::Sign && has_value) {
            if (!parse_key(args[++i], &parsed->key)) {
                *why = "key must be device or intermediate, not `" + args[i] + "`";
                return false;
            }
        } else if (arg == "-o" && parsed->action == TlsArgs::Action::Sign && has_value) {
            parsed->output = args[++i];
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            *why = "unknown option `" + arg + "`; " + kUsage;
            return false;
        } else if (parsed->action == TlsArgs::Action::Cert && !key_given) {
            if (!parse_key(arg, &parsed->key)) {
                *why = "key must be device or intermediate, not `" + arg + "`";
                return false;
            }
            key_given = true;
        } else if (parsed->action == TlsArgs::Action::Sign && parsed->file.empty()) {
            parsed->file = arg;
        } else {
            *why = "unexpected `" + arg + "`; " + kUsage;
            return false;
        }
    }
    // A positional that never came is only known once every word has been seen.
    if (parsed->action == TlsArgs::Action::Cert && !key_given) {
        *why = "tls cert needs a key: device or intermediate";
        return false;
    }
    if (parsed->action == TlsArgs::Action::Sign && parsed->file.empty()) {
        *why = "tls sign needs the FILE to sign";
        return false;
    }
    // Both options write to standard output, raw bytes against one JSON object, so asking for both
    // is refused.
    if (parsed->der && parsed->json) {
        *why = "--der and --json exclude each other";
        return false;
    }
    return true;
}

// The size check comes before any write, so on refusal *request is left as it was. The buffer is
// zero-filled to the full request size, then type, id and key go to their struct offsets, followed
// by the message and its 32-bit length. Multi-byte values are little-endian: id 0x1234 lands as
// 0x34 then 0x12.
bool tls_build_request(TlsCryptoRequestType type, uint16_t id, TlsCryptoKeyId key,
                       const std::vector<uint8_t>& message, std::vector<uint8_t>* request,
                       std::string* why) {
    if (message.size() > TLS_CRYPTO_MESSAGE_MAX) {
        *why = "the message is " + std::to_string(message.size()) +
               " bytes; the coprocessor signs at most " + std::to_string(TLS_CRYPTO_MESSAGE_MAX);
        return false;
    }
    request->assign(TLS_CRYPTO_REQUEST_SIZE, 0);
    uint8_t* p = request->data();
    p[offsetof(TlsCryptoRequest, type)] = static_cast<uint8_t>(type);
    p[offsetof(TlsCryptoRequest, id)] = static_cast<uint8_t>(id);
    p[offsetof(TlsCryptoRequest, id) + 1] = static_cast<uint8_t>(id >> 8);
    // The key is written at the get_cert field's offset for both request types.
    p[offsetof(TlsCryptoRequest, get_cert.key_id)] = static_cast<uint8_t>(key);
    // An empty message, as for a certificate request, copies nothing; its length field still gets
    // 0.
    if (!message.empty()) memcpy(p + offsetof(TlsCryptoRequest, message.bytes), message.data(), message.size());
    const uint32_t length = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i)
        p[offsetof(TlsCryptoRequest, message.length) + i] = static_cast<uint8_t>(length >> (8 * i));
    return true;
}

// *status stays -1 for a wrong size, type, id or length. It takes the response's status byte only
// once type and id match. That lets the caller tell an error reported by the coprocessor from a
// malformed or foreign answer.
bool tls_read_response(const std::vector<uint8_t>& response, TlsCryptoRequestType type,
                       uint16_t id, std::vector<uint8_t>* payload, int* status, std::string* why) {
    *status = -1;
    if (response.size() != TLS_CRYPTO_RESPONSE_SIZE) {
        *why = "a response of " + std::to_string(response.size()) + " bytes instead of " +
               std::to_string(TLS_CRYPTO_RESPONSE_SIZE);
        return false;
    }
    const uint8_t* p = response.data();
    // Response header: type in byte 0, status in byte 1, id little-endian in bytes 2 and 3.
    const uint16_t got_id = static_cast<uint16_t>(p[2] | p[3] << 8);
    // Checked before the status, so an answer meant for another request is never reported as this
    // request's failure.
    if (p[0] != type || got_id != id) {
        *why = "a response to another request (type " + std::to_string(p[0]) + ", id " +
               std::to_string(got_id) + ")";
        return false;
    }
    *status = p[1];
    if (p[1] != TlsCryptoStatusOk) {
        *why = std::string("the coprocessor answered ") + status_name(p[1]) + " (" +
               std::to_string(p[1]) + ")";
        return false;
    }
    // The payload is taken from the certificate bytes offset for both types; for a signature only
    // the length field and its limit change.
    size_t bytes_offset = offsetof(TlsCryptoResponse, certificate.bytes);
    size_t length_offset = offsetof(TlsCryptoResponse, certificate.length);
    size_t capacity = TLS_CRYPTO_CERTIFICATE_MAX;
    if (type == TlsCryptoRequestTypeSignMessage) {
        length_offset = offsetof(TlsCryptoResponse, signature.length);
        capacity = TLS_CRYPTO_SIGNATURE_MAX;
    }
    const uint32_t length = read_u32(p + length_offset);
    // A zero length is refused as well as one above the capacity. *status goes back to -1 so this
    // counts as a malformed response, not as an error status.
    if (length == 0 || length > capacity) {
        *why = "a response with length " + std::to_string(length) + " (at most " +
               std::to_string(capacity) + ")";
        *status = -1;
        return false;
    }
    payload->assign(p + bytes_offset, p + bytes_offset + length);
    return true;
}

// Base64 over three bytes at a time, padding a short last group with '='. Example "Ma": chunk
// 0x4D6100 gives indices 19, 22 and 4, i.e. "TWE", and a third byte is missing so "=" follows.
std::string tls_pem(const std::string& label, const std::vector<uint8_t>& der) {
    static const char kBase64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    for (size_t i = 0; i < der.size(); i += 3) {
        uint32_t chunk = static_cast<uint32_t>(der[i]) << 16;
        if (i + 1 < der.size()) chunk |= static_cast<uint32_t>(der[i + 1]) << 8;
        if (i + 2 < der.size()) chunk |= der[i + 2];
        body += kBase64[(chunk >> 18) & 63];
        body += kBase64[(chunk >> 12) & 63];
        body += i + 1 < der.size() ? kBase64[(chunk >> 6) & 63] : '=';
        body += i + 2 < der.size() ? kBase64[chunk & 63] : '=';
    }
    std::string text = "-----BEGIN " + label + "-----\n";
    // Breaks the base64 text into 64-character lines; 80 characters become a line of 64 and one of
    // 16.
    for (size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
    return text + "-----END " + label + "-----\n";
}

int link_command_tls(LinkCommandContext& context);

void link_command_add_tls(CLI::App& app, LinkOptions& options) {
    // The words go through tls_parse, which judges them together; CLI11 only collects them.
    struct Words {
        std::vector<std::string> positional;
        bool der = false;
        bool json = false;
        std::string key;
        std::string output;
    };
    // Static because the parse callback below runs after this function has returned and reads
    // these fields then.
    static Words words;
    CLI::App* tls = link_command_add(
        app, options, "tls",
        "tls cert device|intermediate [--der] [--json]: print the certificate as PEM (--der: "
        "the raw DER bytes); tls sign [--key device|intermediate] FILE [-o SIG] [--json]: sign "
        "FILE (at most 800 bytes) with the key (default device), the DER signature to SIG or "
        "printed in hexadecimal",
        link_command_tls);
    // expected(2): exactly two positional words, cert KEY or sign FILE.
    tls->add_option("WORDS", words.positional, "cert KEY | sign FILE")->required()->expected(2);
    tls->add_flag("--der", words.der, "cert: the raw DER bytes on standard output");
    tls->add_flag("--json", words.json, "the result as one JSON object");
    tls->add_option("--key", words.key, "sign: device (default) or intermediate")->type_name("KEY");
    tls->add_option("-o", words.output, "sign: write the DER signature to SIG")->type_name("SIG");
    // Rebuilds one word list, positional words first and then the options that were set, so
    // tls_parse judges the same words a caller could pass directly. The lambda keeps a reference
    // to options, which must outlive parsing.
    tls->parse_complete_callback([&options] {
        options.command_args = words.positional;
        if (words.der) options.command_args.push_back("--der");
        if (words.json) options.command_args.push_back("--json");
        if (!words.key.empty()) options.command_args.insert(options.command_args.end(), {"--key", words.key});
        if (!words.output.empty()) options.command_args.insert(options.command_args.end(), {"-o", words.output});
    });
}

// Everything checkable locally (arguments, file, message size) is checked before the link is
// brought up, and those refusals exit with the usage status. Then one request is sent, one
// response is awaited and validated, and the result is printed or written.
int link_command_tls(LinkCommandContext& context) {
    TlsArgs args;
    std::string why;
    if (!tls_parse(context.options.command_args, &args, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    std::vector<uint8_t> message;
    if (args.action == TlsArgs::Action::Sign && !exchange_read_file(args.file, &message, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    const TlsCryptoRequestType type = args.action == TlsArgs::Action::Cert
                                          ? TlsCryptoRequestTypeGetCertificate
                                          : TlsCryptoRequestTypeSignMessage;
    // Any number will do; a fresh one per run keeps a stale answer from passing as ours.
    const uint16_t id = static_cast<uint16_t>(getpid());
    std::vector<uint8_t> request;
    if (!tls_build_request(type, id, args.key, message, &request, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }

    ChannelExchange exchange(context, IntercomChannelIdTlsCrypto);
    int status = exchange.bring_up();
    if (status != kLinkExitOk) return status;
    exchange.send(request);
    // Waits until anything has arrived on the channel or the timeout passes; the message taken is
    // then checked against type and id.
    status = exchange.wait([&] { return !exchange.received().empty(); },
                           context.options.timeout_ms, "TLS response");
    if (status != kLinkExitOk) return status;
    std::vector<uint8_t> response;
    exchange.take(&response);
    std::vector<uint8_t> payload;
    int answer = -1;
    if (!tls_read_response(response, type, id, &payload, &answer, &why)) {
        // answer stays -1 for a malformed or foreign response. A positive value is the
        // coprocessor's own error status, which gets the log hint and the command-failed exit
        // code.
        if (answer > 0) why += "; " + exchange_log_hint(context.options);
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return answer > 0 ? kLinkExitCommandFailed : kLinkExitFailed;
    }

    const std::string hex = exchange_hex(payload.data(), payload.size());
    // cert output: --der writes the raw bytes to standard output through "-". --json prints key,
    // hex DER and PEM. Otherwise the PEM text alone is printed.
    if (args.action == TlsArgs::Action::Cert) {
        if (args.der) {
            if (!exchange_write_file("-", payload, context.out, &why)) {
                fprintf(context.err, "varo-link: %s\n", why.c_str());
                return kLinkExitFailed;
            }
        } else if (args.json) {
            nlohmann::json out = {{"key", tls_key_name(args.key)},
                                  {"der", hex},
                                  {"pem", tls_pem("CERTIFICATE", payload)}};
            fprintf(context.out, "%s\n", out.dump().c_str());
        } else {
            fputs(tls_pem("CERTIFICATE", payload).c_str(), context.out);
        }
        return kLinkExitOk;
    }
    // sign output: the file is written first when -o is given. Then a JSON object, or the hex
    // signature only when there is no output file. With -o and no --json nothing is printed.
    if (!args.output.empty() && !exchange_write_file(args.output, payload, context.out, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitFailed;
    }
    if (args.json) {
        nlohmann::json out = {{"key", tls_key_name(args.key)},
                              {"signature", hex},
                              {"length", payload.size()}};
        if (!args.output.empty()) out["file"] = args.output;
        fprintf(context.out, "%s\n", out.dump().c_str());
    } else if (args.output.empty()) {
        fprintf(context.out, "%s\n", hex.c_str());
    }
    return kLinkExitOk;
}
