// Network serial ports in tests, on the loopback address only: a ser2net
// serving a test's pty, and a small fake RFC 2217 server that records what
// the client asks for. The fake reads the client's bytes with its own,
// separate decoder, so the code under test is not checked against itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd_posix.h"
#include "support/bytes.h"
#include "support/loopback_linux.h"
#include "support/pty.h"
#include "support/child_posix.h"
#include "support/temp_dir_posix.h"

namespace nosk::test {

// An image that is mostly 0xFF, in runs and alone, so that escaping shows.
inline Bytes ImageWithIacs(std::size_t n) {
    Bytes b = Pattern(n, 3);
    for (std::size_t i = 0; i < n; ++i)
        if (i % 3 == 0 || (i / 1000) % 2 == 1) b[i] = 0xFF;
    return b;
}

// A socket listening on 127.0.0.1 at a port the kernel picks, which it
// stores in `port`; fails the test when none can be had. A small
// `receiveBuffer` (bytes; 0 keeps the default) is inherited by the sockets
// it accepts.
inline UniqueFd ListenOnLoopback(std::uint16_t& port, int backlog = 1, int receiveBuffer = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd.Valid() && receiveBuffer > 0)
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.Get(), backlog) != 0 || ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        return UniqueFd();
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Listens on 127.0.0.1 and never accepts: connections complete (the kernel
// takes them) and then nothing is ever said.
class SilentListener {
public:
    SilentListener() : m_fd(ListenOnLoopback(m_port, 4)) {}
    std::uint16_t Port() const { return m_port; }

private:
    std::uint16_t m_port = 0;
    UniqueFd m_fd;
};

// An address that swallows connection attempts, as a host that drops
// packets does: it listens with no room to queue a connection and holds the
// one it has, so the kernel drops every later SYN and a connect hangs.
class SwallowingListener {
public:
    SwallowingListener() : m_fd(ListenOnLoopback(m_port, 0)), m_held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_port);
        if (!m_fd.Valid() || ::connect(m_held.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "cannot fill the listen queue: " << std::strerror(errno);
    }
    std::string Address() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }
    std::uint16_t Port() const { return m_port; }

private:
    std::uint16_t m_port = 0;
    UniqueFd m_fd;
    UniqueFd m_held;
};

// The device's link checks on `pty` until one is answered through ser2net.
// ser2net opens the pty only once its client has connected (until then the
// pty reads as hung up, at once), and requests sent before that are answered
// late: those answers are drained.
inline bool LinkUpThroughSer2net(PtyPair& pty, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!pty.Send({0x02, 0x01, 0x03})) return false;
        if (pty.Receive(4, std::chrono::milliseconds(250)) == Bytes{0x02, 0x01, 0x0A, 0x03}) {
            pty.Drain(std::chrono::milliseconds(300));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// ser2net serving `device` on 127.0.0.1 at a free port, for as long as this
// lives. `telnet`: RFC 2217 (rfc2217://); otherwise raw (tcp://). The
// device starts at `line` (ser2net's notation, e.g. "9600n82"), so that a
// client's settings show. Fails the test when ser2net is missing.
class Ser2net {
public:
    // `port` 0: a free one.
    Ser2net(const std::string& device, bool telnet, const std::string& line = "115200n81", std::uint16_t port = 0) {
        for (int attempt = 0; attempt < 5 && !m_child; ++attempt) {
            m_port = port != 0 ? port : FreeLoopbackPort();
            const std::string accepter = std::string(telnet ? "telnet(rfc2217),tcp" : "tcp") + ",127.0.0.1," +
                                         std::to_string(m_port);
            const auto config = m_dir / "ser2net.yaml";
            std::ofstream(config) << "%YAML 1.1\n---\n"
                                     "connection: &nosk\n"
                                     "  accepter: " << accepter << "\n"
                                     "  connector: serialdev," << device << "," << line << ",local\n"
                                     "  options:\n"
                                     "    kickolduser: true\n";
            auto child = std::make_unique<Child>(std::vector<std::string>{
                Program(), "-n", "-u", "-P", (m_dir / "ser2net.pid").string(), "-c", config.string()});
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline && !IsListening(m_port)) {
                if (child->Wait(std::chrono::milliseconds(0))) break;  // exited: the port was taken, or worse
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (IsListening(m_port)) {
                m_child = std::move(child);
            } else {
                m_log += child->Stderr() + child->Stdout();
            }
        }
        if (!m_child) ADD_FAILURE() << "ser2net did not start listening on 127.0.0.1: " << m_log;
    }

    bool Running() const { return m_child != nullptr; }
    std::uint16_t Port() const { return m_port; }
    std::string Address(bool telnet = true) const {
        return std::string(telnet ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(m_port);
    }
    // Ends ser2net at once: the connection drops as when a server dies.
    void Kill() {
        if (m_child) {
            m_child->Signal(SIGKILL);
            m_child->Wait(std::chrono::seconds(5));
        }
    }
    std::string Output() const { return m_child ? m_child->Stderr() + m_child->Stdout() : m_log; }

    // ser2net from Debian, where it lives; a missing one fails the test.
    static std::string Program() {
        for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net"})
            if (::access(p, X_OK) == 0) return p;
        ADD_FAILURE() << "ser2net is not installed (scripts/install-deps.sh installs it)";
        return "ser2net";
    }

private:
    TempDir m_dir;
    std::uint16_t m_port = 0;
    std::unique_ptr<Child> m_child;
    std::string m_log;
};

// A one-client RFC 2217 server on 127.0.0.1. It greets as ser2net does,
// answers SET-BAUDRATE, -DATASIZE, -PARITY and -STOPSIZE with the value asked
// for (when `answerSettings`; SET-BAUDRATE with `answerBaud` when given, as
// a server that cannot set the rate asked for), never answers SET-CONTROL,
// and records every Com Port command and data byte the client sends.
class FakeComPortServer {
public:
    struct Command {
        std::uint8_t code;
        std::vector<std::uint8_t> value;
    };

    explicit FakeComPortServer(bool answerSettings = true, bool offerComPort = true,
                               std::optional<std::uint32_t> answerBaud = std::nullopt)
        : m_answer(answerSettings), m_offer(offerComPort), m_answerBaud(answerBaud) {
        m_listen = ListenOnLoopback(m_port);
        if (!m_listen.Valid()) return;
        ::pipe2(m_stop, O_CLOEXEC);
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeComPortServer() {
        if (m_stop[1] >= 0) [[maybe_unused]] auto r = ::write(m_stop[1], "x", 1);
        if (m_thread.joinable()) m_thread.join();
        for (int fd : m_stop)
            if (fd >= 0) ::close(fd);
    }
    FakeComPortServer(const FakeComPortServer&) = delete;
    FakeComPortServer& operator=(const FakeComPortServer&) = delete;

    std::string Address() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }

    // Sends bytes as they stand (the test escapes them) to the client.
    void Send(std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(m_lock);
        m_outbox.insert(m_outbox.end(), bytes.begin(), bytes.end());
        [[maybe_unused]] auto r = ::write(m_stop[1], "s", 1);
    }
    // Stops reading the client's bytes (they pile up in the socket), or
    // starts again; returns once the server's thread has taken the change
    // (or, before a client came, at once).
    void PauseReading(bool paused) {
        std::unique_lock lock(m_lock);
        m_paused = paused;
        [[maybe_unused]] auto r = ::write(m_stop[1], "p", 1);
        if (m_connected) m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_pausedSeen == paused || !m_connected; });
    }
    // Closes the connection (with a reset when `reset`).
    void Drop(bool reset = false) {
        std::lock_guard lock(m_lock);
        m_drop = reset ? 2 : 1;
        [[maybe_unused]] auto r = ::write(m_stop[1], "d", 1);
    }

    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, timeout, [&] { return pred(); });
    }
    // Snapshots; lock-free callers use these.
    std::vector<Command> Commands() {
        std::lock_guard lock(m_lock);
        return m_commands;
    }
    std::vector<std::uint8_t> Data() {
        std::lock_guard lock(m_lock);
        return m_data;
    }
    std::vector<std::uint8_t> Raw() {
        std::lock_guard lock(m_lock);
        return m_raw;
    }
    // The commands' codes and values while the lock is held (for WaitFor).
    const std::vector<Command>& CommandsLocked() const { return m_commands; }
    std::size_t DataSizeLocked() const { return m_data.size(); }
    bool Connected() {
        std::lock_guard lock(m_lock);
        return m_connected;
    }

private:
    void Run() {
        pollfd p[2] = {{m_listen.Get(), POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(p, 2, 30000) <= 0 || (p[1].revents & POLLIN)) return;
        UniqueFd c(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.Valid()) return;
        {
            std::lock_guard lock(m_lock);
            m_connected = true;
        }
        // ser2net's greeting.
        std::vector<std::uint8_t> hello = {255, 251, 3, 255, 253, 3, 255, 251, 1, 255, 254, 1,
                                           255, 253, 0, 255, 251, 0};
        hello.insert(hello.end(), {255, static_cast<std::uint8_t>(m_offer ? 253 : 254), 44});
        WriteAll(c.Get(), hello);
        std::uint8_t buf[8192];
        for (;;) {
            bool paused;
            {
                std::lock_guard lock(m_lock);
                paused = m_pausedSeen = m_paused;
                m_cv.notify_all();
            }
            pollfd q[2] = {{paused ? -1 : c.Get(), POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(q, 2, -1) < 0 && errno != EINTR) return;
            if (q[1].revents & POLLIN) {
                char tag;
                if (::read(m_stop[0], &tag, 1) != 1) return;
                std::vector<std::uint8_t> out;
                int drop = 0;
                {
                    std::lock_guard lock(m_lock);
                    out.swap(m_outbox);
                    drop = m_drop;
                }
                if (tag == 'x') return;
                WriteAll(c.Get(), out);
                if (drop != 0) {
                    if (drop == 2) {
                        linger l{1, 0};  // close with a reset
                        ::setsockopt(c.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    }
                    return;  // closes the connection
                }
            }
            if (q[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(c.Get(), buf, sizeof buf);
                if (n <= 0) {
                    std::lock_guard lock(m_lock);
                    m_connected = false;
                    m_cv.notify_all();
                    return;
                }
                std::vector<std::uint8_t> answers;
                {
                    std::lock_guard lock(m_lock);
                    for (ssize_t i = 0; i < n; ++i) Decode(buf[i], answers);
                    m_raw.insert(m_raw.end(), buf, buf + n);
                    m_cv.notify_all();
                }
                WriteAll(c.Get(), answers);
            }
        }
    }

    // Its own Telnet decoder: data, IAC IAC, three-byte negotiations and
    // IAC SB ... IAC SE.
    void Decode(std::uint8_t b, std::vector<std::uint8_t>& answers) {
        switch (m_state) {
            case 0:
                if (b == 255) m_state = 1; else m_data.push_back(b);
                return;
            case 1:
                if (b == 255) { m_data.push_back(255); m_state = 0; }
                else if (b == 250) { m_sub.clear(); m_state = 3; }
                else if (b >= 251) m_state = 2;
                else m_state = 0;
                return;
            case 2: m_state = 0; return;  // the option of a negotiation
            case 3:
                if (b == 255) m_state = 4; else m_sub.push_back(b);
                return;
            case 4:
                if (b == 255) { m_sub.push_back(255); m_state = 3; return; }
                m_state = 0;
                if (b != 240 || m_sub.size() < 2 || m_sub[0] != 44) return;
                {
                    Command cmd{m_sub[1], std::vector<std::uint8_t>(m_sub.begin() + 2, m_sub.end())};
                    if (m_answer && cmd.code >= 1 && cmd.code <= 4) {
                        answers.insert(answers.end(), {255, 250, 44, static_cast<std::uint8_t>(cmd.code + 100)});
                        std::vector<std::uint8_t> value = cmd.value;
                        if (cmd.code == 1 && m_answerBaud)
                            value = {static_cast<std::uint8_t>(*m_answerBaud >> 24),
                                     static_cast<std::uint8_t>(*m_answerBaud >> 16),
                                     static_cast<std::uint8_t>(*m_answerBaud >> 8),
                                     static_cast<std::uint8_t>(*m_answerBaud)};
                        for (std::uint8_t v : value) {
                            answers.push_back(v);
                            if (v == 255) answers.push_back(255);
                        }
                        answers.insert(answers.end(), {255, 240});
                    }
                    m_commands.push_back(std::move(cmd));
                }
                return;
        }
    }

    static void WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    bool m_answer, m_offer;
    std::optional<std::uint32_t> m_answerBaud;
    bool m_paused = false;
    bool m_pausedSeen = false;  // what the server's thread last took
    UniqueFd m_listen;
    std::uint16_t m_port = 0;
    int m_stop[2] = {-1, -1};
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::uint8_t> m_outbox;
    int m_drop = 0;
    bool m_connected = false;
    int m_state = 0;
    std::vector<std::uint8_t> m_sub;
    std::vector<Command> m_commands;
    std::vector<std::uint8_t> m_data, m_raw;
    std::thread m_thread;
};

// A one-client server on 127.0.0.1 that sends `greeting` and then `flood`
// as fast as the client takes it, and nothing else. It reads (and drops)
// what the client sends only when `reads`; otherwise the client's bytes pile
// up, with a small receive buffer so that they soon fill it.
class FloodServer {
public:
    FloodServer(Bytes greeting, Bytes flood, bool reads)
        : m_greeting(std::move(greeting)), m_flood(std::move(flood)), m_reads(reads) {
        m_listen = ListenOnLoopback(m_port, 1, m_reads ? 0 : 4096);
        if (!m_listen.Valid()) return;
        ::pipe2(m_stop, O_CLOEXEC);
        m_thread = std::thread([this] { Run(); });
    }
    ~FloodServer() {
        if (m_stop[1] >= 0) [[maybe_unused]] auto r = ::write(m_stop[1], "x", 1);
        if (m_thread.joinable()) m_thread.join();
        for (int fd : m_stop)
            if (fd >= 0) ::close(fd);
    }
    FloodServer(const FloodServer&) = delete;
    FloodServer& operator=(const FloodServer&) = delete;

    std::string Address(bool telnet = true) const {
        return std::string(telnet ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(m_port);
    }
    // How much of greeting and flood the client took, so far.
    std::size_t Sent() const { return m_sent; }

private:
    void Run() {
        pollfd p[2] = {{m_listen.Get(), POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(p, 2, 30000) <= 0 || (p[1].revents & POLLIN)) return;
        UniqueFd c(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!c.Valid()) return;
        Bytes out = m_greeting;
        out.insert(out.end(), m_flood.begin(), m_flood.end());
        std::size_t done = 0;
        std::uint8_t buf[8192];
        for (;;) {
            const bool sending = done < out.size();
            pollfd q[2] = {{c.Get(), static_cast<short>((sending ? POLLOUT : 0) | (m_reads ? POLLIN : 0)), 0},
                           {m_stop[0], POLLIN, 0}};
            if (::poll(q, 2, -1) < 0 && errno != EINTR) return;
            if (q[1].revents & POLLIN) return;
            if (q[0].revents & (POLLERR | POLLHUP)) return;  // the client cut the connection
            if (sending && (q[0].revents & POLLOUT)) {
                const ssize_t n = ::send(c.Get(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) return;
                if (n > 0) m_sent = done += static_cast<std::size_t>(n);
            }
            if (m_reads && (q[0].revents & POLLIN) && ::read(c.Get(), buf, sizeof buf) == 0) return;
        }
    }

    Bytes m_greeting, m_flood;
    bool m_reads;
    UniqueFd m_listen;
    std::uint16_t m_port = 0;
    int m_stop[2] = {-1, -1};
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread;
};

// A one-client server on 127.0.0.1 that sends `greeting` and then, once
// Start is called, `unit` over and over for as long as the client takes it:
// a far end that never stops. It reads and drops what the client sends.
class EndlessFlood {
public:
    EndlessFlood(Bytes greeting, Bytes unit) : m_greeting(std::move(greeting)), m_unit(std::move(unit)) {
        m_listen = ListenOnLoopback(m_port);
        if (!m_listen.Valid() || ::pipe2(m_wake, O_CLOEXEC) != 0) return;
        m_thread = std::thread([this] { Run(); });
    }
    ~EndlessFlood() {
        m_stop = true;
        if (m_wake[1] >= 0) [[maybe_unused]] auto r = ::write(m_wake[1], "x", 1);
        if (m_thread.joinable()) m_thread.join();
        for (int fd : m_wake)
            if (fd >= 0) ::close(fd);
    }
    EndlessFlood(const EndlessFlood&) = delete;
    EndlessFlood& operator=(const EndlessFlood&) = delete;

    std::string Address() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }
    void Start() {
        m_flooding = true;
        [[maybe_unused]] auto r = ::write(m_wake[1], "g", 1);
    }
    // Bytes of the flood the client has taken so far.
    std::size_t Sent() const { return m_sent; }
    // Until the client has taken `bytes` of the flood, or `limit` passes.
    bool WaitForSent(std::size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_sent < bytes)
            if (std::chrono::steady_clock::now() >= deadline) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }

private:
    void Run() {
        pollfd p[2] = {{m_listen.Get(), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, 60000) <= 0 || (p[1].revents & POLLIN)) return;
        UniqueFd c(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!c.Valid()) return;
        std::size_t greeted = 0, at = 0;
        std::uint8_t buf[8192];
        while (!m_stop) {
            const bool greeting = greeted < m_greeting.size();
            const bool sending = greeting || m_flooding;
            pollfd q[2] = {{c.Get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(q, 2, -1) < 0 && errno != EINTR) return;
            if (q[1].revents & POLLIN) [[maybe_unused]] auto r = ::read(m_wake[0], buf, sizeof buf);
            if (q[0].revents & (POLLERR | POLLHUP)) return;  // the client cut the connection
            if ((q[0].revents & POLLIN) && ::read(c.Get(), buf, sizeof buf) == 0) return;
            if (!(q[0].revents & POLLOUT)) continue;
            if (greeting) {
                const ssize_t n = ::send(c.Get(), m_greeting.data() + greeted, m_greeting.size() - greeted, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) return;
                if (n > 0) greeted += static_cast<std::size_t>(n);
                continue;
            }
            // As fast as the socket takes it: a spin here is the point.
            while (!m_stop) {
                const ssize_t n = ::send(c.Get(), m_unit.data() + at, m_unit.size() - at, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) return;
                if (n <= 0) break;
                at = (at + static_cast<std::size_t>(n)) % m_unit.size();
                m_sent += static_cast<std::size_t>(n);
            }
        }
    }

    Bytes m_greeting, m_unit;
    UniqueFd m_listen;
    std::uint16_t m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_flooding{false}, m_stop{false};
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread;
};

}  // namespace nosk::test
