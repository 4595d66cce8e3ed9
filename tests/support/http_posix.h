// Plain HTTP/1.1 over the loopback for tests: a request as raw bytes (so
// that broken ones can be sent too) and the answer as it came.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd_posix.h"

namespace nosk::test {

inline UniqueFd ConnectLoopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return fd;
}

struct HttpAnswer {
    int status = 0;
    std::string headers;  // the status line and headers
    std::string body;
};

// Sends `request` as it stands and reads until the server closes or the
// whole body (by Content-Length) is in; nullopt on no answer in time.
inline std::optional<HttpAnswer> RawHttp(std::uint16_t port, const std::string& request,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    UniqueFd fd = ConnectLoopback(port);
    if (!fd.Valid()) return std::nullopt;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse before reading it all
        sent += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string in;
    for (;;) {
        const auto head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
            std::string lower = in.substr(0, head);
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto at = lower.find("\r\ncontent-length:");
            if (at != std::string::npos) {
                const std::size_t length = std::stoul(in.substr(at + 17));
                if (in.size() >= head + 4 + length) break;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[8192];
        const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    const auto head = in.find("\r\n\r\n");
    if (in.rfind("HTTP/1.", 0) != 0 || head == std::string::npos) return std::nullopt;
    HttpAnswer a;
    a.status = std::stoi(in.substr(9, 3));
    a.headers = in.substr(0, head);
    a.body = in.substr(head + 4);
    return a;
}

inline std::optional<HttpAnswer> HttpGet(std::uint16_t port, const std::string& target) {
    return RawHttp(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\n\r\n");
}

}  // namespace nosk::test
