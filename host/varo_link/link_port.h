// A connection to the coprocessor's USART0 as varo-link's poll loop drives it: the bytes
// and RTS of HostLink go out through it, what arrives goes to a LinkPortInput. Used on the
// tool's one thread.
#pragma once

#include <link/host_link.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

class LinkPortInput {
   public:
    virtual ~LinkPortInput() = default;
    virtual void on_bytes(const uint8_t* data, size_t size) = 0;
    // The coprocessor's RTS as our CTS: asserted means it may be sent to.
    virtual void on_cts(bool asserted) = 0;
    // The simulator kept the link synced for us (revision: the coprocessor's); what follows
    // starts at a frame boundary. Real ports never say so.
    virtual void on_link_synced(const std::string& revision) { (void)revision; }
    // The simulator refused what this side asked for (a channel another client owns); the
    // session ends with the reason. Real ports never say so.
    virtual void on_refused(const std::string& why) { (void)why; }
};

class LinkPort : public HostLinkTransport {
   public:
    // For messages: "unix:PATH" or the device path.
    virtual const std::string& name() const = 0;
    // Opening again after close() is how a lost link is retried.
    virtual bool open(std::string* error) = 0;
    // The last open() failed for a reason that retrying will not cure (not a serial port,
    // an unreachable baud rate), as opposed to a simulator or device not there yet.
    virtual bool open_failure_is_final() const { return false; }
    // Drops whatever was not sent yet; writes while closed are dropped too.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // What to poll() for while open.
    virtual int fd() const = 0;
    virtual short poll_events() const = 0;
    // Called after every poll() while open, with its revents (0 after a time-out): hands
    // what arrived to input and sends what is due. False with the reason when the port
    // failed; the caller then closes it.
    virtual bool service(short revents, LinkPortInput& input, std::string* error) = 0;
};
