// Winsock sockets for network serial ports. The socket reports to an event
// (WSAEventSelect, which also makes it non-blocking); every wait is on that
// event and a cancel event together, so a Cancel from another thread ends it
// at once and nothing spins.
//
// The socket's records (FD_READ, FD_WRITE, FD_CLOSE) are taken by whichever
// waiter wakes first, and a record once taken is not posted again until the
// next recv or send. So that the reader and the writer never take each
// other's wake-up, the records are passed on to one event per direction,
// which stays set until a recv (send) says it would block: a level, as
// poll gives on POSIX.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "net/net_socket.h"
#include "net/unless_stopped.h"
#include "base/status.h"
#include "base/unique_handle_win32.h"

namespace nosk::serial {

namespace {

using Clock = NetSocket::Clock;
using Io = NetSocket::Io;

// Winsock is started once per process, the first time a network port is
// opened, and cleaned up at exit. 0 when it is ready, else its error.
int WinsockStarted() {
    struct Winsock {
        WSADATA data{};
        int error = ::WSAStartup(MAKEWORD(2, 2), &data);
        Winsock() = default;
        Winsock(const Winsock&) = delete;
        Winsock& operator=(const Winsock&) = delete;
        ~Winsock() {
            if (error == 0) ::WSACleanup();
        }
    };
    static const Winsock winsock;
    return winsock.error;
}

class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SOCKET s) : m_s(s) {}
    ~UniqueSocket() {
        if (Valid()) ::closesocket(m_s);
    }
    UniqueSocket(UniqueSocket&& other) noexcept : m_s(std::exchange(other.m_s, INVALID_SOCKET)) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) {
            if (Valid()) ::closesocket(m_s);
            m_s = std::exchange(other.m_s, INVALID_SOCKET);
        }
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;

    SOCKET Get() const { return m_s; }
    bool Valid() const { return m_s != INVALID_SOCKET; }

private:
    SOCKET m_s = INVALID_SOCKET;
};

// How a socket says the other end is gone.
bool IsConnectionGone(int e) {
    return e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAENETRESET || e == WSAETIMEDOUT ||
           e == WSAESHUTDOWN || e == WSAENOTCONN || e == WSAEHOSTUNREACH || e == WSAENETUNREACH;
}

DWORD Millis(std::optional<Clock::time_point> deadline) {
    if (!deadline) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

UniqueHandle ManualEvent(bool set) { return UniqueHandle(::CreateEventW(nullptr, TRUE, set, nullptr)); }

struct FreeAddrInfo {
    void operator()(ADDRINFOW* list) const {
        if (list) ::FreeAddrInfoW(list);
    }
};

// A name lookup's outcome, handed back from the thread that made it.
struct Lookup {
    int rc = 0;
    std::unique_ptr<ADDRINFOW, FreeAddrInfo> list;
};

}  // namespace

struct NetSocket::Impl {
    UniqueSocket sock;
    UniqueHandle network;  // the socket's records land here
    UniqueHandle readable, writable;  // set until a recv (send) would block
    UniqueHandle cancel;  // set while a Cancel is pending

    // Takes the socket's records and wakes the direction each is for. A
    // closed or reset connection wakes both: the next call tells which.
    bool Dispatch(int& error) {
        WSANETWORKEVENTS records{};
        if (::WSAEnumNetworkEvents(sock.Get(), network.Get(), &records) != 0) {
            error = ::WSAGetLastError();
            return false;
        }
        if (records.lNetworkEvents & (FD_READ | FD_CLOSE)) ::SetEvent(readable.Get());
        if (records.lNetworkEvents & (FD_WRITE | FD_CLOSE)) ::SetEvent(writable.Get());
        return true;
    }
};

NetSocket::NetSocket(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

NetSocket::~NetSocket() {
    // Whatever we still owed the stream is of no use to anyone now.
    ::shutdown(m_impl->sock.Get(), SD_BOTH);
}

std::unique_ptr<NetSocket> NetSocket::Connect(const NetworkAddress& a, Clock::time_point deadline,
                                              ConnectFailure& failure, std::stop_token stop) {
    failure = {};
    if (const int e = WinsockStarted(); e != 0) {
        failure.error = e;
        failure.text = "Winsock did not start";
        return nullptr;
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    auto found = CallUnlessStopped<Lookup>(
        [host = Widen(a.host), port = std::to_wstring(a.port), hints] {
            Lookup l;
            ADDRINFOW* list = nullptr;
            l.rc = ::GetAddrInfoW(host.c_str(), port.c_str(), &hints, &list);
            l.list.reset(list);
            return l;
        },
        stop);
    if (!found) {
        failure.cancelled = true;
        return nullptr;
    }
    if (const int rc = found->rc; rc != 0) {
        // Its codes are Winsock's; the system has their text.
        failure.host = true;
        failure.text = OsErrorText(rc);
        return nullptr;
    }
    const ADDRINFOW* list = found->list.get();

    auto impl = std::make_unique<Impl>();
    impl->readable = ManualEvent(true);
    impl->writable = ManualEvent(true);
    impl->cancel = ManualEvent(false);
    if (!impl->readable.Valid() || !impl->writable.Valid() || !impl->cancel.Valid()) {
        failure.error = static_cast<int>(::GetLastError());
        failure.text = "events";
        return nullptr;
    }
    std::stop_callback cancel(stop, [event = impl->cancel.Get()] { ::SetEvent(event); });
    failure.error = WSAETIMEDOUT;
    failure.timedOut = true;
    for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
        failure.timedOut = false;
        UniqueSocket s(::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
        UniqueHandle network = ManualEvent(false);
        if (!s.Valid() || !network.Valid()) {
            failure.error = s.Valid() ? static_cast<int>(::GetLastError()) : ::WSAGetLastError();
            continue;
        }
        if (::WSAEventSelect(s.Get(), network.Get(), FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            failure.error = ::WSAGetLastError();
            continue;
        }
        if (::connect(s.Get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
            if (const int e = ::WSAGetLastError(); e != WSAEWOULDBLOCK) {
                failure.error = e;
                continue;
            }
            int result = -1;  // the connect's outcome, once known
            while (result < 0) {
                const HANDLE events[] = {network.Get(), impl->cancel.Get()};
                const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, Millis(deadline));
                if (woken == WAIT_OBJECT_0 + 1) {
                    failure = {};
                    failure.cancelled = true;
                    return nullptr;
                }
                if (woken != WAIT_OBJECT_0) break;
                WSANETWORKEVENTS records{};
                if (::WSAEnumNetworkEvents(s.Get(), network.Get(), &records) != 0)
                    result = ::WSAGetLastError();
                else if (records.lNetworkEvents & FD_CONNECT)
                    result = records.iErrorCode[FD_CONNECT_BIT];
                // Records taken here are not posted again: the direction
                // events start set, so the first recv and send find out.
            }
            if (result != 0) {
                failure.timedOut = result < 0;
                failure.error = result < 0 ? WSAETIMEDOUT : result;
                continue;
            }
        }
        // Replies are small and must go at once, not wait for more.
        const BOOL one = TRUE;
        ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        impl->sock = std::move(s);
        impl->network = std::move(network);
        failure = {};
        return std::make_unique<NetSocket>(std::move(impl));
    }
    return nullptr;
}

Io NetSocket::Receive(std::span<std::uint8_t> buf, std::size_t& count, int& error) {
    count = 0;
    Impl& d = *m_impl;
    ::ResetEvent(d.readable.Get());
    const int n = ::recv(d.sock.Get(), reinterpret_cast<char*>(buf.data()),
                         static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX)), 0);
    const int e = n < 0 ? ::WSAGetLastError() : 0;
    if (n < 0 && e == WSAEWOULDBLOCK) return Io::WouldBlock;
    // Anything but "would block" may have more behind it.
    ::SetEvent(d.readable.Get());
    if (n > 0) {
        count = static_cast<std::size_t>(n);
        return Io::Done;
    }
    if (n == 0) return Io::Closed;
    error = e;
    return IsConnectionGone(e) ? Io::Gone : Io::Failed;
}

Io NetSocket::Send(std::span<const std::uint8_t> bytes, std::size_t& count, int& error) {
    count = 0;
    Impl& d = *m_impl;
    ::ResetEvent(d.writable.Get());
    const int n = ::send(d.sock.Get(), reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
    const int e = n < 0 ? ::WSAGetLastError() : 0;
    if (n < 0 && e == WSAEWOULDBLOCK) return Io::WouldBlock;
    ::SetEvent(d.writable.Get());
    if (n > 0) {
        count = static_cast<std::size_t>(n);
        return Io::Done;
    }
    if (n == 0) return Io::WouldBlock;
    error = e;
    return IsConnectionGone(e) ? Io::Gone : Io::Failed;
}

NetSocket::Wait NetSocket::WaitFor(bool write, std::optional<Clock::time_point> deadline, int& error) {
    Impl& d = *m_impl;
    // The cancel first: of several signalled handles the lowest wins.
    const HANDLE handles[3] = {d.cancel.Get(), write ? d.writable.Get() : d.readable.Get(), d.network.Get()};
    for (;;) {
        const DWORD r = ::WaitForMultipleObjects(3, handles, FALSE, Millis(deadline));
        if (r == WAIT_OBJECT_0) return Wait::Cancelled;
        if (r == WAIT_OBJECT_0 + 1) return Wait::Ready;
        if (r == WAIT_TIMEOUT) return Wait::TimedOut;
        if (r != WAIT_OBJECT_0 + 2) {
            error = static_cast<int>(::GetLastError());
            return Wait::Failed;
        }
        if (!d.Dispatch(error)) return Wait::Failed;
    }
}

void NetSocket::Cancel() { ::SetEvent(m_impl->cancel.Get()); }

void NetSocket::ResetCancel() { ::ResetEvent(m_impl->cancel.Get()); }

bool NetSocket::CancelPending() const { return ::WaitForSingleObject(m_impl->cancel.Get(), 0) == WAIT_OBJECT_0; }

void NetSocket::Shutdown() { ::shutdown(m_impl->sock.Get(), SD_BOTH); }

int NetSocket::Handle() const { return static_cast<int>(m_impl->sock.Get()); }

}  // namespace nosk::serial
