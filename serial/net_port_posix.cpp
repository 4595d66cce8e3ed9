// TCP sockets for network serial ports. Like the tty backend, the socket is
// non-blocking and every wait is a poll that also watches a self-pipe, so a
// Cancel from another thread ends it at once.
#include "serial/net_port_posix.h"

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
#include <cstring>
#include <optional>
#include <utility>

namespace nosk::serial {

namespace {

using Clock = std::chrono::steady_clock;
using Code = DeviceStatus::Code;
using namespace std::chrono_literals;

// How long the far end gets for each step of opening. A server that does
// not answer our line settings (ser2net leaves SET-CONTROL unanswered on a
// line without modem lines) is not waited for beyond kAnswerTime.
constexpr auto kConnectTime = 5s;
constexpr auto kNegotiationTime = 3s;
constexpr auto kAnswerTime = 1s;
constexpr auto kCommandStall = 1s;

DeviceStatus Fail(Code code, int error, std::string what) { return {code, error, std::move(what)}; }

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

std::optional<Clock::time_point> DeadlineAfter(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0 || timeout > std::chrono::hours(24 * 365)) return std::nullopt;
    return Clock::now() + timeout;
}

// Connects to one of the host's addresses within kConnectTime; the last
// error when none answers.
UniqueFd Connect(const NetworkAddress& a, int& error, std::string& gaiError) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(a.port);
    if (const int rc = ::getaddrinfo(a.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
        if (rc == EAI_SYSTEM)
            error = errno;
        else
            gaiError = ::gai_strerror(rc);
        return {};
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    const auto deadline = Clock::now() + kConnectTime;
    error = ETIMEDOUT;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (!s.Valid()) {
            error = errno;
            continue;
        }
        if (::connect(s.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                error = errno;
                continue;
            }
            pollfd p{s.Get(), POLLOUT, 0};
            int n;
            do n = ::poll(&p, 1, PollTimeout(deadline));
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                error = n == 0 ? ETIMEDOUT : errno;
                continue;
            }
            int soError = 0;
            socklen_t len = sizeof soError;
            if (::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
            if (soError != 0) {
                error = soError;
                continue;
            }
        }
        // Replies are small and must go at once, not wait for more.
        const int one = 1;
        ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        error = 0;
        return s;
    }
    return {};
}

}  // namespace

NetPort::~NetPort() {
    // Whatever we still owed the stream is of no use to anyone now.
    if (m_sock.Valid()) ::shutdown(m_sock.Get(), SHUT_RDWR);
}

DeviceStatus NetPort::Failed(Code code, int error, const std::string& op) const {
    return Fail(code, error, op + " " + m_name);
}

DeviceStatus NetPort::Open(const std::string& name, std::unique_ptr<NetPort>& out) {
    const std::string what = "open " + name;
    std::string why;
    const auto address = ParseNetworkAddress(name, why);
    if (!address) return Fail(Code::NoSuchPort, 0, what + ": " + why);

    int error = 0;
    std::string gaiError;
    UniqueFd sock = Connect(*address, error, gaiError);
    if (!sock.Valid()) {
        if (!gaiError.empty())
            return Fail(Code::NoSuchPort, 0, what + ": cannot find host '" + address->host + "': " + gaiError);
        const std::string where = "connect to " + address->host + " port " + std::to_string(address->port);
        return Fail(error == ETIMEDOUT ? Code::TimedOut : Code::OsError, error, what + ": " + where);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Code::OsError, errno, what + " (cancel pipe)");

    std::unique_ptr<NetPort> port(new NetPort);
    port->m_cancelRead = UniqueFd(fds[0]);
    port->m_cancelWrite = UniqueFd(fds[1]);
    port->m_sock = std::move(sock);
    port->m_name = name;
    port->m_telnet = address->telnet;
    port->m_raw.resize(16 * 1024);
    if (port->m_telnet) {
        if (auto st = port->SendCommand(port->m_codec.Offers()); !st) return st;
        // The server must take the Com Port Control option before it can
        // be told the line settings.
        std::lock_guard lock(port->m_rxLock);
        const auto deadline = Clock::now() + kNegotiationTime;
        while (port->m_codec.ComPortState() == telnet::Receiver::ComPort::Pending) {
            if (port->m_closed)
                return Fail(Code::HungUp, port->m_closeError,
                            what + ": the server closed the connection while agreeing options (is another client "
                                   "connected?)");
            bool more = false;
            if (auto st = port->PumpUntil(deadline, more); !st) return st;
            if (!more)
                return Fail(Code::Protocol, 0,
                            what + ": no Telnet answer within " + std::to_string(kNegotiationTime.count()) +
                                " s; is it an RFC 2217 server? (tcp://HOST:PORT opens a raw connection)");
        }
        if (port->m_codec.ComPortState() == telnet::Receiver::ComPort::Refused)
            return Fail(Code::Protocol, 0,
                        what + ": the server refused the Com Port Control option (RFC 2217); "
                               "tcp://HOST:PORT opens a raw connection");
    }
    out = std::move(port);
    return DeviceStatus::Success();
}

// --- receive side -----------------------------------------------------------

DeviceStatus NetPort::Pump() {
    if (m_closed) return DeviceStatus::Success();
    // What has been read goes before more comes, so memory stays bounded
    // however the caller reads.
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(m_inputPos));
    m_inputPos = 0;
    std::vector<std::uint8_t> replies;
    // Raw bytes never outnumber their data, so the input stays under its cap.
    while (Unread() < kInputCap) {
        const std::size_t room = std::min(m_raw.size(), kInputCap - Unread());
        const ssize_t n = ::recv(m_sock.Get(), m_raw.data(), room, 0);
        if (n > 0) {
            const std::span<const std::uint8_t> got(m_raw.data(), static_cast<std::size_t>(n));
            if (m_telnet)
                m_codec.Receive(got, m_input, replies);
            else
                m_input.insert(m_input.end(), got.begin(), got.end());
            continue;
        }
        if (n == 0) {
            m_closed = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (IsConnectionGone(errno)) {
            m_closeError = errno;
            m_closed = true;
            break;
        }
        return Failed(Code::OsError, errno, "read");
    }
    if (!replies.empty()) {
        QueueControl(replies);
        TryFlushControl();
    }
    return DeviceStatus::Success();
}

DeviceStatus NetPort::PumpUntil(Clock::time_point deadline, bool& more) {
    more = false;
    std::array<pollfd, 2> p{{{m_sock.Get(), POLLIN, 0}, {m_cancelRead.Get(), POLLIN, 0}}};
    int n;
    do n = ::poll(p.data(), p.size(), PollTimeout(deadline));
    while (n < 0 && errno == EINTR);
    if (n < 0) return Failed(Code::OsError, errno, "wait");
    if (n == 0) return DeviceStatus::Success();
    if (p[1].revents & POLLIN) return Failed(Code::Cancelled, 0, "wait");
    more = true;
    return Pump();
}

WaitResult NetPort::WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error) {
    auto report = [&](WaitResult r, DeviceStatus s) {
        if (error) *error = std::move(s);
        return r;
    };
    const auto deadline = DeadlineAfter(timeout);
    std::unique_lock lock(m_rxLock);
    for (;;) {
        // Only data counts: a poll that brought Telnet commands alone waits on.
        if (Unread() > 0) return report(WaitResult::Readable, DeviceStatus::Success());
        if (m_closed) return report(WaitResult::HungUp, Failed(Code::HungUp, m_closeError, "wait"));
        lock.unlock();
        std::array<pollfd, 2> p{{{m_sock.Get(), POLLIN, 0}, {m_cancelRead.Get(), POLLIN, 0}}};
        const int n = ::poll(p.data(), p.size(), PollTimeout(deadline));
        lock.lock();
        if (n < 0) {
            if (errno == EINTR) continue;
            return report(WaitResult::Error, Failed(Code::OsError, errno, "wait"));
        }
        if (n == 0) return report(WaitResult::TimedOut, Failed(Code::TimedOut, 0, "wait"));
        if (p[1].revents & POLLIN) return report(WaitResult::Cancelled, Failed(Code::Cancelled, 0, "wait"));
        if (auto st = Pump(); !st) return report(WaitResult::Error, st);
    }
}

void NetPort::Cancel() {
    const std::uint8_t one = 1;
    [[maybe_unused]] auto r = ::write(m_cancelWrite.Get(), &one, sizeof one);
}

void NetPort::ResetCancel() {
    std::array<std::uint8_t, 64> bytes{};
    while (::read(m_cancelRead.Get(), bytes.data(), bytes.size()) > 0) {
    }
}

bool NetPort::CancelPending() const {
    pollfd p{m_cancelRead.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Counts decoded data only: Telnet commands still in the stream are never
// reported as input that ReadNoWait would then not deliver.
DeviceStatus NetPort::QueuedInput(std::size_t& count) {
    std::lock_guard lock(m_rxLock);
    count = 0;
    if (auto st = Pump(); !st) return st;
    count = Unread();
    if (count == 0 && m_closed) return Failed(Code::HungUp, m_closeError, "queued input");
    return DeviceStatus::Success();
}

DeviceStatus NetPort::ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got) {
    got = 0;
    if (buf.empty()) return DeviceStatus::Success();
    std::lock_guard lock(m_rxLock);
    if (Unread() == 0)
        if (auto st = Pump(); !st) return st;
    got = std::min(buf.size(), Unread());
    if (got > 0) std::memcpy(buf.data(), m_input.data() + m_inputPos, got);  // data() may be null when empty
    m_inputPos += got;
    if (got == 0 && m_closed) return Failed(Code::HungUp, m_closeError, "read");
    return DeviceStatus::Success();
}

DeviceStatus NetPort::Purge() {
    {
        std::lock_guard lock(m_rxLock);
        // What has arrived so far goes; a bound, since the server may keep sending.
        for (int i = 0; i < 16; ++i) {
            m_input.clear();
            m_inputPos = 0;
            if (auto st = Pump(); !st) return st;
            if (Unread() == 0) break;
        }
        m_input.clear();
        m_inputPos = 0;
    }
    if (!m_telnet) return DeviceStatus::Success();
    return SendCommand(telnet::ComPortCommand(telnet::PURGE_DATA, telnet::PURGE_BOTH));
}

// --- send side --------------------------------------------------------------

void NetPort::QueueControl(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(m_controlLock);
    m_control.insert(m_control.end(), bytes.begin(), bytes.end());
}

// From the receive side, which must never wait for a writer: the answers
// go now if nobody is sending, or before the writer's next bytes.
void NetPort::TryFlushControl() {
    std::unique_lock send(m_sendLock, std::try_to_lock);
    if (!send.owns_lock()) return;
    std::lock_guard lock(m_controlLock);
    std::size_t done = 0;
    while (done < m_control.size()) {
        const ssize_t n = ::send(m_sock.Get(), m_control.data() + done, m_control.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // full, or gone: the receive side hears of the latter
    }
    m_control.erase(m_control.begin(), m_control.begin() + static_cast<std::ptrdiff_t>(done));
}

DeviceStatus NetPort::FlushControl(std::chrono::milliseconds stall) {
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(m_controlLock);
        bytes.swap(m_control);
    }
    if (bytes.empty()) return DeviceStatus::Success();
    std::size_t sent = 0;
    auto st = SendAll(bytes, stall, sent);
    if (!st) {
        // The rest goes first next time: half a command would end the stream.
        std::lock_guard lock(m_controlLock);
        m_control.insert(m_control.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end());
    }
    return st;
}

DeviceStatus NetPort::SendCommand(std::span<const std::uint8_t> bytes) {
    if (m_closed) return Failed(Code::HungUp, m_closeError, "write");
    std::lock_guard send(m_sendLock);
    QueueControl(bytes);
    return FlushControl(kCommandStall);
}

DeviceStatus NetPort::SendAll(std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall,
                              std::size_t& sent) {
    sent = 0;
    const bool unlimited = stall.count() < 0 || stall > std::chrono::hours(24 * 365);
    auto lastMove = Clock::now();
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_sock.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            lastMove = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int e = errno;
            if (IsConnectionGone(e)) {
                m_closeError = e;
                m_closed = true;
                return Failed(Code::HungUp, e, "write");
            }
            return Failed(Code::OsError, e, "write");
        }
        if (!unlimited && Clock::now() - lastMove >= stall) return Failed(Code::TimedOut, 0, "write");
        auto wait = std::chrono::milliseconds(100);
        if (!unlimited)
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(lastMove + stall - Clock::now()), 1ms, wait);
        std::array<pollfd, 2> p{{{m_sock.Get(), POLLOUT, 0}, {m_cancelRead.Get(), POLLIN, 0}}};
        if (::poll(p.data(), p.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR)
            return Failed(Code::OsError, errno, "write");
        if (p[1].revents & POLLIN) return Failed(Code::Cancelled, 0, "write");
        // An error or hang-up shows on the next send.
    }
    return DeviceStatus::Success();
}

// A write is complete once the socket has taken its bytes: there is no
// driver queue to watch, and the far end's line is the server's business.
// The stall limit still holds while the socket's buffer stays full.
DeviceStatus NetPort::Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                            std::size_t& written) {
    written = 0;
    if (CancelPending()) return Failed(Code::Cancelled, 0, "write");
    if (m_closed) return Failed(Code::HungUp, m_closeError, "write");
    std::lock_guard send(m_sendLock);
    if (!m_telnet) return SendAll(data, stall, written);
    if (auto st = FlushControl(stall); !st) return st;
    m_encoded.clear();
    telnet::Escape(data, m_encoded);
    std::size_t sent = 0;
    auto st = SendAll(m_encoded, stall, sent);
    written = telnet::WholeBytesIn(data, sent);
    if (!st) {
        // Cut between the two bytes of an escaped 0xFF: the second is
        // owed, or the server would read the next byte as a command.
        // Sent first thing next time, it makes that 0xFF whole: counted.
        const auto doubled = static_cast<std::size_t>(
            std::count(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(written), telnet::IAC));
        if (sent > written + doubled) {
            const std::uint8_t owed[1] = {telnet::IAC};
            QueueControl(owed);
            ++written;
        }
    }
    return st;
}

DeviceStatus NetPort::Configure(const LineSettings& settings) {
    if (!m_telnet) return DeviceStatus::Success();  // a raw stream has no line to set
    std::string why;
    const auto commands = telnet::LineSettingsCommands(settings, why);
    if (!commands) return Fail(Code::Unsupported, 0, "configure " + m_name + ": " + why);
    {
        std::lock_guard lock(m_rxLock);
        auto& line = m_codec.Line();
        line.baud.reset();
        line.dataSize.reset();
        line.parity.reset();
        line.stopSize.reset();
        line.control.reset();
    }
    if (auto st = SendCommand(commands->bytes); !st) return st;

    // The answers tell what the far end's line now is; a server that does
    // not answer is taken at its word after kAnswerTime.
    std::lock_guard lock(m_rxLock);
    const auto deadline = Clock::now() + kAnswerTime;
    const auto& line = m_codec.Line();
    auto answered = [&] { return line.baud && line.dataSize && line.parity && line.stopSize; };
    while (!answered() && !m_closed) {
        bool more = false;
        if (auto st = PumpUntil(deadline, more); !st) return st;
        if (!more) break;
    }
    if (m_closed) return Failed(Code::HungUp, m_closeError, "configure");
    const std::string what = "configure " + m_name + ": the server set ";
    if (line.baud && *line.baud != commands->baud)
        return Fail(Code::Unsupported, 0,
                    what + std::to_string(*line.baud) + " baud, not " + std::to_string(commands->baud));
    if (line.dataSize && *line.dataSize != commands->dataSize)
        return Fail(Code::Unsupported, 0,
                    what + std::to_string(*line.dataSize) + " data bits, not " + std::to_string(commands->dataSize));
    if ((line.parity && *line.parity != commands->parity) || (line.stopSize && *line.stopSize != commands->stopSize))
        return Fail(Code::Unsupported, 0, what + "other parity or stop bits than asked for");
    return DeviceStatus::Success();
}

DeviceStatus NetPort::SetDtr(bool on) {
    if (!m_telnet) return DeviceStatus::Success();  // no modem lines, as on a pty
    return SendCommand(
        telnet::ComPortCommand(telnet::SET_CONTROL, on ? telnet::CONTROL_DTR_ON : telnet::CONTROL_DTR_OFF));
}

DeviceStatus NetPort::SetRts(bool on) {
    if (!m_telnet) return DeviceStatus::Success();
    return SendCommand(
        telnet::ComPortCommand(telnet::SET_CONTROL, on ? telnet::CONTROL_RTS_ON : telnet::CONTROL_RTS_OFF));
}

}  // namespace nosk::serial
