// The rounds that varo-link's channel commands are built from: waiting on the link together
// with other descriptors (keys, stop signals), bringing the link up to one channel that the
// coprocessor has announced within --timeout, and letting queued frames leave before the
// tool exits. Used on the tool's one thread.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "link_command.h"
#include "link_session.h"
#include "link_terminal.h"

// Waits up to wait_ms for the port or any of `others` (their revents are filled in), then
// runs one round of the session.
std::vector<LinkEvent> link_round(LinkSession& session, LinkPort& port, pollfd* others,
                                  size_t other_count, int wait_ms);

// Judges the bring-up round by round: connected, synced, and `channel` announced by the
// coprocessor, all within --timeout of construction.
class LinkBringUp {
   public:
    enum class Result { Pending, Up, Failed };

    LinkBringUp(const LinkCommandContext& context, LinkSession& session, uint8_t channel);
    Result check(const std::vector<LinkEvent>& events);
    // Why it failed, for a message.
    const std::string& failure() const { return failure_; }

   private:
    Result fail(std::string why);

    const LinkCommandContext& context_;
    LinkSession& session_;
    uint8_t channel_;
    uint64_t begin_ms_;
    std::string failure_;
};

// Brings the link up to `channel`. Returns kLinkExitOk; otherwise the exit status, after
// printing why (a caught stop signal gives 128 + its number).
int link_bring_up(LinkCommandContext& context, LinkSession& session, uint8_t channel,
                  const StopSignals* stop);

// Keeps the session going until everything queued has left this process, at most limit_ms.
// False when that did not happen (the link was lost or the coprocessor held us off).
bool link_drain(LinkSession& session, LinkPort& port, uint64_t limit_ms);

constexpr int kLinkExitSignalBase = 128;
