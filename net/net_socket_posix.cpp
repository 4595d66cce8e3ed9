// TCP sockets for network serial ports. Like the tty backend, the socket is
// non-blocking and every wait is a poll that also watches a self-pipe, so a
// Cancel from another thread ends it at once.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "net/net_socket.h"
#include "net/unless_stopped.h"
#include "base/unique_fd_posix.h"

namespace nosk::serial {

namespace {

using Clock = NetSocket::Clock;
using Io = NetSocket::Io;

// How a socket says the other end is gone.
bool IsConnectionGone(int e) {
    return e == EPIPE || e == ECONNRESET || e == ECONNABORTED || e == ETIMEDOUT || e == EHOSTUNREACH ||
           e == ENETUNREACH;
}

int PollTimeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

struct FreeAddrInfo {
    void operator()(addrinfo* list) const {
        if (list) ::freeaddrinfo(list);
    }
};

// A name lookup's outcome, handed back from the thread that made it.
struct Lookup {
    int rc = 0;
    int error = 0;  // errno, for EAI_SYSTEM
    std::unique_ptr<addrinfo, FreeAddrInfo> list;
};

}  // namespace

struct NetSocket::Impl {
    UniqueFd sock;
    UniqueFd cancelRead, cancelWrite;
};

NetSocket::NetSocket(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

NetSocket::~NetSocket() {
    // Whatever we still owed the stream is of no use to anyone now.
    ::shutdown(m_impl->sock.Get(), SHUT_RDWR);
}

std::unique_ptr<NetSocket> NetSocket::Connect(const NetworkAddress& a, Clock::time_point deadline,
                                              ConnectFailure& failure, std::stop_token stop) {
    failure = {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    auto found = CallUnlessStopped<Lookup>(
        [host = a.host, port = std::to_string(a.port), hints] {
            Lookup l;
            addrinfo* list = nullptr;
            l.rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
            l.error = errno;
            l.list.reset(list);
            return l;
        },
        stop);
    if (!found) {
        failure.cancelled = true;
        return nullptr;
    }
    if (const int rc = found->rc; rc != 0) {
        if (rc == EAI_SYSTEM) {
            failure.error = found->error;
        } else {
            failure.host = true;
            failure.text = ::gai_strerror(rc);
        }
        return nullptr;
    }
    const addrinfo* list = found->list.get();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        failure.error = errno;
        failure.text = "cancel pipe";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->cancelRead = UniqueFd(fds[0]);
    impl->cancelWrite = UniqueFd(fds[1]);
    std::stop_callback cancel(stop, [fd = impl->cancelWrite.Get()] {
        const std::uint8_t one = 1;
        [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
    });

    failure.error = ETIMEDOUT;
    failure.timedOut = true;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        failure.timedOut = false;
        if (!s.Valid()) {
            failure.error = errno;
            continue;
        }
        if (::connect(s.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                failure.error = errno;
                continue;
            }
            std::array<pollfd, 2> p{{{s.Get(), POLLOUT, 0}, {impl->cancelRead.Get(), POLLIN, 0}}};
            int n;
            do n = ::poll(p.data(), p.size(), PollTimeout(deadline));
            while (n < 0 && errno == EINTR);
            if (p[1].revents & POLLIN) {
                failure = {};
                failure.cancelled = true;
                return nullptr;
            }
            if (n <= 0) {
                failure.error = n == 0 ? ETIMEDOUT : errno;
                failure.timedOut = n == 0;
                continue;
            }
            int soError = 0;
            socklen_t len = sizeof soError;
            if (::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
            if (soError != 0) {
                failure.error = soError;
                failure.timedOut = soError == ETIMEDOUT;
                continue;
            }
        }
        // Replies are small and must go at once, not wait for more.
        const int one = 1;
        ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        impl->sock = std::move(s);
        failure = {};
        return std::make_unique<NetSocket>(std::move(impl));
    }
    return nullptr;
}

Io NetSocket::Receive(std::span<std::uint8_t> buf, std::size_t& count, int& error) {
    count = 0;
    for (;;) {
        const ssize_t n = ::recv(m_impl->sock.Get(), buf.data(), buf.size(), 0);
        if (n > 0) {
            count = static_cast<std::size_t>(n);
            return Io::Done;
        }
        if (n == 0) return Io::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::WouldBlock;
        error = errno;
        return IsConnectionGone(error) ? Io::Gone : Io::Failed;
    }
}

Io NetSocket::Send(std::span<const std::uint8_t> bytes, std::size_t& count, int& error) {
    count = 0;
    for (;;) {
        const ssize_t n = ::send(m_impl->sock.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            count = static_cast<std::size_t>(n);
            return Io::Done;
        }
        if (n == 0) return Io::WouldBlock;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::WouldBlock;
        error = errno;
        return IsConnectionGone(error) ? Io::Gone : Io::Failed;
    }
}

NetSocket::Wait NetSocket::WaitFor(bool write, std::optional<Clock::time_point> deadline, int& error) {
    std::array<pollfd, 2> p{{{m_impl->sock.Get(), static_cast<short>(write ? POLLOUT : POLLIN), 0},
                             {m_impl->cancelRead.Get(), POLLIN, 0}}};
    int n;
    do n = ::poll(p.data(), p.size(), PollTimeout(deadline));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = errno;
        return Wait::Failed;
    }
    if (p[1].revents & POLLIN) return Wait::Cancelled;
    return n == 0 ? Wait::TimedOut : Wait::Ready;
}

void NetSocket::Cancel() {
    const std::uint8_t one = 1;
    [[maybe_unused]] auto r = ::write(m_impl->cancelWrite.Get(), &one, sizeof one);
}

void NetSocket::ResetCancel() {
    std::array<std::uint8_t, 64> bytes{};
    while (::read(m_impl->cancelRead.Get(), bytes.data(), bytes.size()) > 0) {
    }
}

bool NetSocket::CancelPending() const {
    pollfd p{m_impl->cancelRead.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void NetSocket::Shutdown() { ::shutdown(m_impl->sock.Get(), SHUT_RDWR); }

int NetSocket::Handle() const { return m_impl->sock.Get(); }

}  // namespace nosk::serial
