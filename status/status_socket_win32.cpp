#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "status/status_server.h"
#include "status/status_socket.h"

namespace nosk::cli {

namespace {

std::string Why(int error) {
    switch (error) {
        case WSAEADDRINUSE:
        case WSAEACCES: return "the port is taken";
        case WSAEADDRNOTAVAIL: return "the address is not one of this machine's";
        default: return "error " + std::to_string(error);
    }
}

// Winsock is started once per process and kept: the server may start at any time.
bool WinsockStarted() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

}  // namespace

std::optional<StatusSocket> OpenStatusListener(const ListenAddress& address, std::string& why) {
    const std::string where = "cannot listen on " + address.host + " port " + std::to_string(address.port) + ": ";
    if (!WinsockStarted()) {
        why = where + "Winsock did not start";
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(address.port);
    if (::getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found) != 0) {
        why = where + "the address is not one of this machine's";
        return std::nullopt;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    int error = WSAEADDRNOTAVAIL;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            error = ::WSAGetLastError();
            continue;
        }
        // Nobody else may bind the port while it is ours.
        const BOOL on = TRUE;
        if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0 &&
            ::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && ::listen(s, 64) == 0)
            return static_cast<StatusSocket>(s);
        error = ::WSAGetLastError();
        ::closesocket(s);
    }
    why = where + Why(error);
    return std::nullopt;
}

std::uint16_t StatusListenerPort(StatusSocket socket) {
    sockaddr_storage a{};
    int length = sizeof a;
    if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

void CloseStatusSocket(StatusSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

void DropStatusClient(StatusSocket socket) {
    // WSAENOTCONN when the client already went: nothing left to do.
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

}  // namespace nosk::cli
