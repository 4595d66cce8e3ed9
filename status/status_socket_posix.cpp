#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "status/status_server.h"
#include "status/status_socket.h"

namespace nosk::cli {

namespace {

std::string Why(int error) {
    switch (error) {
        case EADDRINUSE: return "the port is taken";
        case EADDRNOTAVAIL: return "the address is not one of this machine's";
        case EACCES: return "a port under 1024 needs privileges";
        default: return std::strerror(error);
    }
}

}  // namespace

std::optional<StatusSocket> OpenStatusListener(const ListenAddress& address, std::string& why) {
    const std::string where = "cannot listen on " + address.host + " port " + std::to_string(address.port) + ": ";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(address.port);
    if (const int rc = ::getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        why = where + "the address is not one of this machine's (" + ::gai_strerror(rc) + ")";
        return std::nullopt;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    int error = EADDRNOTAVAIL;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // Only to rebind past connections in TIME_WAIT: on Linux this never
        // lets a second listener share the port (SO_REUSEPORT would).
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0)
            return static_cast<StatusSocket>(fd);
        error = errno;
        ::close(fd);
    }
    why = where + Why(error);
    return std::nullopt;
}

std::uint16_t StatusListenerPort(StatusSocket socket) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

void CloseStatusSocket(StatusSocket socket) { ::close(static_cast<int>(socket)); }

void DropStatusClient(StatusSocket socket) {
    // ENOTCONN when the client already went: nothing left to do.
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace nosk::cli
