// varo-link ble on the command line and on the link: one subcommand per request, checked
// once more by ble_command_parse; then the requests on the Ble channel and their answers.
#include <services/ble/ble_frame.h>
#include <services/ble/service/ble.h>
#include <services/intercom/intercom_frame.h>
#include <stdint.h>
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <deque>

#include "ble_command.h"
#include "channel_exchange.h"

namespace {

// The targets CLI11 fills from the options. A single global is used because every subcommand's
// options and callbacks bind to it.
struct BleCli {
    std::vector<std::string> sets;
    long writes = 0;
    bool json = false;
    bool follow = false;
};

BleCli cli;

// The default limit for a system answer and for the acknowledgement of given values.
constexpr uint64_t kAnswerMs = 5000;
// Disable waits for the worker to end its connection and stop.
constexpr uint64_t kDisableAnswerMs = 15000;
// How long the end of gatt waits for queued frames, such as the last acknowledgement, to leave.
constexpr uint64_t kDrainMs = 2000;

// Rebuilds the options as plain words so that link_command_ble checks them again through
// ble_command_parse. A --writes of 0, the default, adds nothing.
void choose(LinkOptions& options, const std::string& action) {
    options.command = "ble";
    options.run = link_command_ble;
    std::vector<std::string>& words = options.command_args;
    words = {action};
    for (const std::string& set : cli.sets) words.insert(words.end(), {"--set", set});
    if (cli.writes != 0) words.insert(words.end(), {"--writes", std::to_string(cli.writes)});
    if (cli.follow) words.push_back("--follow");
    if (cli.json) words.push_back("--json");
}

// Every subcommand gets its own --json flag, all bound to the same cli.json. Its callback records
// which action was chosen.
CLI::App* add_request(CLI::App* ble, LinkOptions& options, const char* action, const char* help) {
    CLI::App* request = ble->add_subcommand(action, help);
    request->callback([&options, action] { choose(options, action); });
    request->add_flag("--json", cli.json, "print as JSON, one object a line");
    return request;
}

// One Ble channel client: system requests and their answers, connection reports, and the
// service frames of the characteristics' exchanges.
class BleClient {
   public:
    BleClient(LinkCommandContext& context, const BleCommandRequest& request)
        : context_(context), request_(request), exchange_(context, IntercomChannelIdBle) {}

    int bring_up() { return exchange_.bring_up(); }

    // Sends a system request and waits for its answer (*answer); kLinkExitOk once it came.
    int system(uint8_t command, BleFrame* answer, uint64_t limit_ms = kAnswerMs) {
        BleFrame f;
        f.command = command;
        f.source = BleIntercomFrameSourceSystem;
        f.frame_type = BleIntercomFrameTypeRequest;
        exchange_.send(ble_frame_encode(f));
        bool got = false;
        const std::string what = std::string("answer to ") + request_.action;
        const int status = exchange_.wait(
            [&] {
                pump();
                for (auto it = answers_.begin(); it != answers_.end(); ++it) {
                    if (it->command != command) continue;
                    *answer = *it;
                    answers_.erase(it);
                    got = true;
                    break;
                }
                return got;
            },
            limit_ms, what);
        return status;
    }

    void send(const BleBytes& frame) { exchange_.send(frame); }

    // Runs rounds until done() (kLinkExitOk), the limit, a lost link or a stop signal.
    int wait(const std::function<bool()>& done, uint64_t limit_ms, const std::string& what) {
        // Incoming frames are pumped before done() is asked, so each round sees what has just
        // arrived.
        return exchange_.wait(
            [&] {
                pump();
                return done();
            },
            limit_ms, what);
    }

    bool drain() { return exchange_.drain(kDrainMs); }

    BleGattHost& gatt() { return gatt_; }
    // Service frames are taken (and centrals' writes acknowledged) only when asked for.
    void take_service_frames(bool take) { service_frames_ = take; }
    long writes_seen() const { return writes_seen_; }
    std::vector<const BleCharacteristicName*>& acknowledged() { return acknowledged_; }
    // When set, the coprocessor's SetStatus reports are printed as they arrive.
    bool follow_reports = false;

   private:
    void print(const std::string& text) {
        fputs(text.c_str(), context_.out);
        fflush(context_.out);
    }

    // Takes every frame that is waiting. Undecodable frames are logged and skipped. Among system
    // frames, SetStatus requests are connection reports and responses are queued for system(); any
    // other system frame is dropped. Service frames go to the gatt side only once
    // take_service_frames(true) has been called.
    void pump() {
        BleBytes bytes;
        while (exchange_.take(&bytes)) {
            BleFrame f;
            std::string why;
            if (!ble_frame_decode(bytes.data(), bytes.size(), &f, &why)) {
                fprintf(context_.err, "varo-link: ignored a Ble frame of %zu bytes: %s\n", bytes.size(), why.c_str());
                continue;
            }
            if (f.source == BleIntercomFrameSourceSystem) {
                if (f.command == BleCommandSetStatus && f.frame_type == BleIntercomFrameTypeRequest) {
                    if (follow_reports && f.data.size() == BLE_STATE_SIZE)
                        print(ble_status_format(f.data, request_.json));
                } else if (f.frame_type == BleIntercomFrameTypeResponse) {
                    answers_.push_back(std::move(f));
                }
                continue;
            }
            if (!service_frames_) continue;
            BleGattHost::Received r;
            if (!gatt_.receive(f, &r, &why)) {
                fprintf(context_.err, "varo-link: ignored a service frame: %s\n", why.c_str());
                continue;
            }
            for (const BleValueSet& w : r.writes) print(ble_write_format(*w.characteristic, w.value, request_.json));
            // Acknowledged once printed: the central's write is answered then.
            if (!r.reply.empty()) exchange_.send(r.reply);
            // Counts each central write entry, not each frame. This count is what --writes stops
            // on.
            writes_seen_ += static_cast<long>(r.writes.size());
            acknowledged_.insert(acknowledged_.end(), r.acknowledged.begin(), r.acknowledged.end());
        }
    }

    LinkCommandContext& context_;
    const BleCommandRequest& request_;
    ChannelExchange exchange_;
    BleGattHost gatt_;
    std::deque<BleFrame> answers_;
    std::vector<const BleCharacteristicName*> acknowledged_;
    bool service_frames_ = false;
    long writes_seen_ = 0;
};

int fail(LinkCommandContext& context, const std::string& why) {
    fprintf(context.err, "varo-link: %s\n", why.c_str());
    return kLinkExitCommandFailed;
}

// Gives the values and waits until the coprocessor has taken each.
int give(LinkCommandContext& context, BleClient& client, const BleCommandRequest& request) {
    // With nothing to give there is nothing to await.
    if (request.sets.empty()) return kLinkExitOk;
    for (const BleBytes& frame : client.gatt().update_frames(request.sets)) client.send(frame);
    const int status =
        client.wait([&] { return !client.gatt().awaiting(); }, kAnswerMs, "acknowledgement of the values given");
    for (const BleValueSet& set : request.sets) {
        // Listed in the order given, once acknowledged.
        if (std::find(client.acknowledged().begin(), client.acknowledged().end(), set.characteristic) !=
            client.acknowledged().end())
            fputs(ble_given_format(*set.characteristic, set.value.size(), request.json).c_str(), context.out);
    }
    fflush(context.out);
    return status;
}

// System Init must be answered first. Service frames are taken before the Init frames go out, so
// their acknowledgements reach the gatt side. Each characteristic gets its table value unless a
// --set names it. The status must be Ready at the end.
int run_init(LinkCommandContext& context, BleClient& client, const BleCommandRequest& request) {
    BleFrame answer;
    int status = client.system(BleCommandInit, &answer);
    if (status != kLinkExitOk) return status;
    client.take_service_frames(true);
    for (uint16_t s = 0; s < BLE_SERVICE_COUNT; ++s) {
        std::vector<BleBytes> values;
        for (uint16_t i = 0; i < ble_service_char_count(s); ++i) {
            const BleCharacteristicName& c = *ble_characteristic_at(s, i);
            // Copies initial_size bytes from the table, so the TEXT values carry no NUL.
            BleBytes value(reinterpret_cast<const uint8_t*>(c.initial),
                           reinterpret_cast<const uint8_t*>(c.initial) + c.initial_size);
            for (const BleValueSet& set : request.sets)
                if (set.characteristic == &c) value = set.value;
            values.push_back(value);
        }
        client.send(client.gatt().init_frame(s, values));
    }
    status = client.wait([&] { return !client.gatt().awaiting(); }, kAnswerMs, "the services' Init answers");
    if (status != kLinkExitOk) {
        fprintf(context.err, "varo-link: a service refused its values; %s\n",
                exchange_log_hint(context.options).c_str());
        return kLinkExitCommandFailed;
    }
    status = client.system(BleCommandGetStatus, &answer);
    if (status != kLinkExitOk) return status;
    fputs(ble_status_format(answer.data, request.json).c_str(), context.out);
    // An empty answer counts as not ready.
    if (answer.data.empty() || answer.data[0] != BleServiceStatusReady)
        return fail(context, "the BLE service is not ready; " + exchange_log_hint(context.options));
    return kLinkExitOk;
}

}  // namespace

// require_subcommand(1) requires exactly one action. init and gatt each have a --set option, but
// both feed the same cli.sets.
void link_command_add_ble(CLI::App& app, LinkOptions& options) {
    CLI::App* ble = app.add_subcommand(
        "ble", "the Bluetooth LE peripheral: bring it up, advertise, its status, the host's values to "
               "characteristics and the centrals' writes; exit 2 when the coprocessor answers a failure");
    ble->require_subcommand(1);
    CLI::App* init = add_request(ble, options, "init",
                                 "start the service and give the six GATT services their first values");
    init->add_option("--set", cli.sets, "NAME=VALUE instead of the default first value (text, or hex:DIGITS)");
    add_request(ble, options, "enable", "advertise (only to the bonded central when there is a bond)");
    add_request(ble, options, "disable", "stop advertising and end the connection");
    CLI::App* status = add_request(ble, options, "status", "the service's status and connected central");
    status->add_flag("--follow", cli.follow, "then print every connection change until stopped");
    add_request(ble, options, "forget", "erase the bond: any central may connect again");
    CLI::App* gatt = add_request(ble, options, "gatt",
                                 "give values to characteristics; print and acknowledge what centrals write");
    gatt->add_option("--set", cli.sets, "NAME=VALUE to give (text, or hex:DIGITS); repeatable");
    gatt->add_flag("--follow", cli.follow, "print centrals' writes until stopped (the default without --set)");
    gatt->add_option("--writes", cli.writes, "stop after this many writes from centrals");
}

// A parse failure exits with the usage code before any link is brought up. After bring_up, each
// action runs its own exchange.
int link_command_ble(LinkCommandContext& context) {
    BleCommandRequest request;
    std::string why;
    if (!ble_command_parse(context.options.command_args, &request, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }
    BleClient client(context, request);
    int status = client.bring_up();
    if (status != kLinkExitOk) return status;
    const std::string& action = request.action;
    BleFrame answer;

    if (action == "init") return run_init(context, client, request);
    if (action == "enable") {
        status = client.system(BleCommandEnable, &answer);
        if (status != kLinkExitOk) return status;
        // The answer is printed through ble_status_format. Its data is the single status byte, so
        // only the status name is shown.
        if (answer.result != 1 || answer.data.size() != 1)
            return fail(context, "enable refused: the BLE service is not initialised (varo-link ble init)");
        fputs(ble_status_format(answer.data, request.json).c_str(), context.out);
        return kLinkExitOk;
    }
    if (action == "disable") {
        // Only a failed wait (kLinkExitFailed) leads to asking for the status, to tell an error
        // state apart from a missing answer. Other failures, and that case when the status is not
        // Error, return the original status.
        status = client.system(BleCommandDisable, &answer, kDisableAnswerMs);
        if (status == kLinkExitFailed) {
            // No answer while in error: the status says so.
            if (client.system(BleCommandGetStatus, &answer) == kLinkExitOk && !answer.data.empty() &&
                answer.data[0] == BleServiceStatusError)
                return fail(context, "the BLE service is in error (deinitialised): run varo-link ble init");
        }
        if (status != kLinkExitOk) return status;
        status = client.system(BleCommandGetStatus, &answer);
        if (status != kLinkExitOk) return status;
        fputs(ble_status_format(answer.data, request.json).c_str(), context.out);
        return kLinkExitOk;
    }
    if (action == "status") {
        status = client.system(BleCommandGetStatus, &answer);
        if (status != kLinkExitOk) return status;
        fputs(ble_status_format(answer.data, request.json).c_str(), context.out);
        fflush(context.out);
        if (!request.follow) return kLinkExitOk;
        client.follow_reports = true;
        // done() is never true, so this runs with no time limit until the link is lost or a stop
        // signal arrives.
        return client.wait([] { return false; }, UINT64_MAX, "connection changes");
    }
    if (action == "forget") {
        status = client.system(BleCommandForgetPairing, &answer);
        if (status != kLinkExitOk) return status;
        // A result other than 1 means nothing was erased.
        if (answer.result != 1) return fail(context, "no bond was erased (none stored, or the service is not initialised)");
        fputs(request.json ? "{\"bond\":\"forgotten\"}\n" : "bond forgotten\n", context.out);
        return kLinkExitOk;
    }
    // gatt
    client.take_service_frames(true);
    // Reports are printed whenever gatt keeps running after giving its values, either following or
    // counting writes.
    client.follow_reports = request.follow || request.writes != 0;
    status = give(context, client, request);
    if (status != kLinkExitOk) return status;
    if (request.writes != 0) {
        // The check happens after whole frames are pumped, so a frame carrying several writes can
        // take the count past request.writes.
        status = client.wait([&] { return client.writes_seen() >= request.writes; }, UINT64_MAX, "writes from centrals");
    } else if (request.follow) {
        status = client.wait([] { return false; }, UINT64_MAX, "writes from centrals");
    }
    // A failed drain only produces a warning; the exit status stays the one from the wait.
    if (!client.drain()) fprintf(context.err, "varo-link: the last acknowledgement may not have left\n");
    return status;
}
