// Claiming a link socket's path and naming its clients.
#include "link/link_endpoint_socket.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Accepts paths of 1 up to sizeof(sun_path) − 1 bytes, which leaves room for the terminating NUL;
// with Linux's 108-byte sun_path that is 1 to 107.
bool fill_address(const std::string& path, sockaddr_un* address, std::string* error) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address->sun_path)) {
        *error = "socket path must be 1 to " + std::to_string(sizeof(address->sun_path) - 1) +
                 " bytes long: " + path;
        return false;
    }
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file left by a process that was killed is replaced; a live one is not.
bool clear_stale_path(const std::string& path, const sockaddr_un& address, const char* who, std::string* error) {
    struct stat info;
    // Nothing at the path counts as clear; any other lstat failure is passed over as well and left
    // for bind to report.
    if (lstat(path.c_str(), &info) != 0) return true;
    if (!S_ISSOCK(info.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // A successful connect means a process still accepts on this socket; a refused one means the
    // file was left behind by a process that no longer runs.
    bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    if (live) {
        *error = path + " is served by another running " + who;
        return false;
    }
    // ENOENT is accepted because the file may vanish between the probe and the unlink.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove stale " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}


// Who a client is, for refusals that name the owner of a channel: its process and command line.
std::string peer_name_of(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // Falls back to a generic name when the peer's credentials cannot be read.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0)
        return "another client";
    std::string name = "pid " + std::to_string(credentials.pid);
    std::string command;
    if (FILE* file = fopen(("/proc/" + std::to_string(credentials.pid) + "/cmdline").c_str(), "rb")) {
        char buffer[160];
        const size_t got = fread(buffer, 1, sizeof(buffer), file);
        fclose(file);
        // Arguments in /proc cmdline are separated by NUL bytes, which become spaces here; only
        // the first 160 bytes are read.
        for (size_t i = 0; i < got; ++i) command += buffer[i] == 0 ? ' ' : buffer[i];
    }
    while (!command.empty() && command.back() == ' ') command.pop_back();
    const size_t program = command.find(' ');
    // Searches back from the first space, so only the program's own directory is removed;
    // "/usr/bin/tool -p /tmp/s" becomes "tool -p /tmp/s".
    const size_t slash = command.rfind('/', program);
    if (slash != std::string::npos) command.erase(0, slash + 1);
    return command.empty() ? name : name + " (" + command + ")";
}

}  // namespace

// Returns a non-blocking, close-on-exec listening socket with a backlog of 4, or -1 with *error
// set.
int link_endpoint_listen(const std::string& path, const char* who, std::string* error) {
    sockaddr_un address;
    if (!fill_address(path, &address, error) || !clear_stale_path(path, address, who, error)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

std::string link_endpoint_peer_name(int fd) { return peer_name_of(fd); }
