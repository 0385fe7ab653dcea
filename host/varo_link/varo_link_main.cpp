// varo-link: the host's end of the Intercom link, over the simulator's socket or a serial
// port. One thread: the command drives a poll loop.
#include <signal.h>
#include <stdio.h>
#include <version/version.h>

#include <memory>

#include "link_command.h"
#include "link_options.h"
#include "raw_transport.h"
#include "serial_transport.h"
#include "socket_transport.h"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a vanished peer is an error result, not a signal
    setvbuf(stdout, nullptr, _IOLBF, 0);
    LinkOptions options;
    int status = kLinkExitOk;
    if (!link_options_parse(argc, argv, &options, &status)) return status;
    std::unique_ptr<LinkPort> port;
    if (!options.raw_link.empty()) {
        std::string host, path, error;
        uint16_t tcp_port = 0;
        raw_link_parse(options.raw_link, &host, &tcp_port, &path, &error);
        port = std::make_unique<RawStreamTransport>(host, tcp_port, path);
    } else if (options.port.empty()) {
        port = std::make_unique<SocketTransport>(options.socket_path);
    } else if (options.flow_none) {
        port = std::make_unique<SerialTransportNoFlow>(options.port, options.baud);
    } else {
        port = std::make_unique<SerialTransport>(options.port, options.baud);
    }
    // The coprocessor syncs only with a build of the same revision.
    LinkCommandContext context{options, *port, version_get_githash(nullptr), stdout, stderr};
    return options.run(context);
}
