// Abuse of the status server for its tests and benchmark, on the loopback
// only and bounded in count and bytes: header lines streamed without end,
// idle connections by the thousand, clients that send a byte now and then,
// pipelined requests; a well-behaved client on a connection it keeps; and
// what a process holds (descriptors, memory) read from /proc.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd_posix.h"

namespace nosk::test {

// A socket from `from` (an address of 127.0.0.0/8) to 127.0.0.1:port. With
// `wait` false the connect is only started: a server that queues or refuses
// it costs the caller nothing.
inline UniqueFd ConnectFrom(const std::string& from, std::uint16_t port, bool wait = true) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    if (!fd.Valid()) return fd;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return UniqueFd();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !(!wait && errno == EINPROGRESS))
        return UniqueFd();
    return fd;
}

inline std::size_t OpenDescriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A field of /proc/PID/status in MiB: "VmRSS" now, "VmHWM" its peak.
inline double MemoryMiB(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

// The status code of an answer at the start of `in`, 0 when there is none yet.
inline int StatusOf(const std::string& in) {
    if (in.size() < 12 || in.rfind("HTTP/1.", 0) != 0) return 0;
    return std::atoi(in.substr(9, 3).c_str());
}

struct Streamed {
    int status = 0;  // of the answer, 0: none came
    std::size_t sent = 0;
};

// Sends a request line and then header lines without end, up to `limit`
// bytes, until the server answers or closes.
inline Streamed StreamHeaders(std::uint16_t port, std::size_t limit, const std::string& from = "127.0.0.1") {
    Streamed r;
    UniqueFd fd = ConnectFrom(from, port);
    if (!fd.Valid()) return r;
    std::string chunk = "GET /status HTTP/1.1\r\n";
    std::string in;
    for (int i = 0; r.sent < limit; ++i) {
        pollfd p{fd.Get(), POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            if (in.find("\r\n") != std::string::npos) break;
            continue;
        }
        chunk += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
        const ssize_t n = ::send(fd.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        r.sent += static_cast<std::size_t>(n);
        chunk.erase(0, static_cast<std::size_t>(n));
    }
    // The answer may follow the server's last read.
    for (pollfd p{fd.Get(), POLLIN, 0}; in.find("\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0;) {
        char buf[4096];
        const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    r.status = StatusOf(in);
    return r;
}

// A client that keeps its connection and asks again and again, as a
// Prometheus or a page does; it connects again when the server closes.
class KeptClient {
public:
    KeptClient(std::uint16_t port, std::string from) : m_port(port), m_from(std::move(from)) {}
    // The status of the answer, 0 when none came within `timeout`.
    int Get(const std::string& path, std::chrono::milliseconds timeout) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!m_fd.Valid()) m_fd = ConnectFrom(m_from, m_port);
            if (!m_fd.Valid()) return 0;
            const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send(m_fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                m_fd = UniqueFd();
                continue;
            }
            bool closed = false;
            const int status = ReadAnswer(timeout, closed);
            if (closed || status == 0) m_fd = UniqueFd();
            if (status != 0 || !closed) return status;
            // Closed before answering: the server let an idle connection go.
        }
        return 0;
    }

private:
    int ReadAnswer(std::chrono::milliseconds timeout, bool& closed) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string in;
        for (;;) {
            const auto head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::string lower = in.substr(0, head);
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto at = lower.find("\r\ncontent-length:");
                const std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 17));
                if (in.size() >= head + 4 + length) {
                    closed = lower.find("\r\nconnection: close") != std::string::npos;
                    return StatusOf(in);
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            pollfd p{m_fd.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[8192];
            const ssize_t n = ::recv(m_fd.Get(), buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                return in.empty() ? 0 : StatusOf(in);
            }
            in.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::uint16_t m_port;
    std::string m_from;
    UniqueFd m_fd;
};

// Connections opened and never written to, held until destroyed.
class IdleFlood {
public:
    IdleFlood(std::uint16_t port, int count, const std::string& from = "127.0.0.1") {
        for (int i = 0; i < count; ++i)
            if (UniqueFd fd = ConnectFrom(from, port, false); fd.Valid()) m_held.push_back(std::move(fd));
    }
    std::size_t Opened() const { return m_held.size(); }

private:
    std::vector<UniqueFd> m_held;
};

// Clients that each send a request a byte at a time, one byte every `gap`,
// up to `limit` bytes; `dropped` counts those the server let go of first.
class SlowClients {
public:
    SlowClients(std::uint16_t port, int count, std::chrono::milliseconds gap, std::size_t limit,
                const std::string& from = "127.0.0.1")
        : m_thread([=, this](std::stop_token stop) {
              std::vector<UniqueFd> fds;
              for (int i = 0; i < count; ++i) fds.push_back(ConnectFrom(from, port));
              std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
              while (request.size() < limit) request += "X-Slow: " + std::string(32, 's') + "\r\n";
              std::vector<bool> gone(fds.size(), false);
              for (std::size_t at = 0; at < limit && !stop.stop_requested(); ++at) {
                  for (std::size_t i = 0; i < fds.size(); ++i) {
                      if (gone[i]) continue;
                      char c;
                      const ssize_t got = fds[i].Valid() ? ::recv(fds[i].Get(), &c, 1, MSG_DONTWAIT) : 0;
                      // The server answered, ended or reset it, or it takes no more.
                      const bool ended = got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                      if (ended || ::send(fds[i].Get(), &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                          gone[i] = true;
                          ++dropped;
                      }
                  }
                  if (dropped.load() == static_cast<int>(fds.size())) break;
                  ++bytesSent;
                  std::this_thread::sleep_for(gap);
              }
              done = true;
          }) {}
    std::atomic<int> dropped{0};
    std::atomic<std::size_t> bytesSent{0};  // by each client still there
    std::atomic<bool> done{false};

private:
    std::jthread m_thread;
};

// `count` requests in one write; the number of answers that came back.
inline int Pipelined(std::uint16_t port, int count, const std::string& path = "/metrics") {
    UniqueFd fd = ConnectFrom("127.0.0.1", port);
    if (!fd.Valid()) return 0;
    std::string requests;
    for (int i = 0; i < count; ++i)
        requests += "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    (i + 1 == count ? "Connection: close\r\n" : "") + "\r\n";
    for (std::size_t sent = 0; sent < requests.size();) {
        const ssize_t n = ::send(fd.Get(), requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string in;
    for (pollfd p{fd.Get(), POLLIN, 0}; ::poll(&p, 1, 10000) > 0;) {
        char buf[65536];
        const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    int answers = 0;
    for (std::size_t at = in.find("HTTP/1.1 200 "); at != std::string::npos; at = in.find("HTTP/1.1 200 ", at + 1))
        ++answers;
    return answers;
}

}  // namespace nosk::test
