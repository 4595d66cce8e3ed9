// Loopback ports for network tests and the benchmark: a free one, and
// whether something listens on one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/unique_fd_posix.h"

namespace nosk::test {

// A port on 127.0.0.1 that nothing listens on right now; 0 if none can be had.
inline std::uint16_t FreeLoopbackPort() {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!s.Valid() || ::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Whether something listens on 127.0.0.1:port, read from /proc/net/tcp: a
// probe connection would make ser2net open its device.
inline bool IsListening(std::uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

// Sockets on this machine connected or connecting to 127.0.0.1:port (any
// state but listening), from /proc/net/tcp.
inline std::size_t ConnectionsTo(std::uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::size_t n = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (remote == want && state != "0A") ++n;
    }
    return n;
}

}  // namespace nosk::test
