// The listening side of the link socket, shared by varo-sim's endpoint and varo-link serve:
// claiming the path and naming a client in refusals.
#pragma once

#include <string>

// Binds and listens on a Unix stream socket at path (non-blocking, close-on-exec). A socket
// file left by a process that was killed is replaced; a live one, or a file of another kind,
// is refused (`who` says what serves a live one, e.g. "simulator"). Returns the fd, or -1
// with *error set.
int link_endpoint_listen(const std::string& path, const char* who, std::string* error);

// Who a connected client is, for refusals that name the owner of a channel: "pid N (command
// line)", or "another client" when the system does not say.
std::string link_endpoint_peer_name(int fd);
