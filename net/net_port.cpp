// The stream's logic of a network serial port: opening and negotiation,
// the receive pump that takes Telnet commands out, escaped writes that
// survive being cut, and the line settings. The socket itself, and every
// system call, is the platform's NetSocket.
#include "net/net_port.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nosk::serial {

namespace {

using Clock = std::chrono::steady_clock;
using Code = DeviceStatus::Code;
using Io = NetSocket::Io;
using namespace std::chrono_literals;

// How long the far end gets for each step of opening. A server that does
// not answer our line settings (ser2net leaves SET-CONTROL unanswered on a
// line without modem lines) is not waited for beyond kAnswerTime.
constexpr auto kConnectTime = 5s;
constexpr auto kNegotiationTime = 3s;
constexpr auto kAnswerTime = 1s;
constexpr auto kCommandStall = 1s;

constexpr const char* kFloodedText = "the far end sends Telnet requests without reading the answers";

DeviceStatus Fail(Code code, int error, std::string what) { return {code, error, std::move(what)}; }

// A far end that sends data where RFC 2217 answers were due is most often a
// raw port written as rfc2217://.
DeviceStatus NoComPortAnswer(const std::string& open, const NetworkAddress& a) {
    const std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    return Fail(Code::Protocol, 0,
                open + ": no RFC 2217 answer from " + host + ":" + std::to_string(a.port) +
                    ": is it a raw TCP port? try tcp://");
}

std::optional<Clock::time_point> DeadlineAfter(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0 || timeout > std::chrono::hours(24 * 365)) return std::nullopt;
    return Clock::now() + timeout;
}

}  // namespace

NetPort::~NetPort() = default;

DeviceStatus NetPort::Failed(Code code, int error, const std::string& op) const {
    return Fail(code, error, op + " " + m_name);
}

DeviceStatus NetPort::HungUp(const std::string& op) const {
    if (m_flooded) return Fail(Code::Dropped, 0, op + " " + m_name + ": " + kFloodedText);
    return Failed(Code::HungUp, m_closeError, op);
}

void NetPort::TellDropped() {
    const std::size_t n = m_droppedBeforeOpen;
    if (m_trace && n > m_droppedTold)
        m_trace->Line("dropped " + std::to_string(n - m_droppedTold) + " bytes that came before the port was open");
    m_droppedTold = n;
}

std::size_t NetPort::DropInput() {
    const std::size_t n = Unread();
    m_input.clear();
    m_inputPos = 0;
    m_droppedBeforeOpen += n;
    return n;
}

DeviceStatus NetPort::Open(const std::string& name, std::unique_ptr<NetPort>& out, const OpenOptions& options) {
    const std::string what = "open " + name;
    std::string why;
    const auto address = ParseNetworkAddress(name, why);
    if (!address) return Fail(Code::BadName, 0, what + ": " + why);

    NetSocket::ConnectFailure failure;
    auto sock = NetSocket::Connect(*address, Clock::now() + kConnectTime, failure, options.stop);
    if (!sock) {
        if (failure.cancelled) return Fail(Code::Cancelled, 0, what);
        if (failure.host)
            return Fail(Code::NoSuchPort, 0, what + ": cannot find host '" + address->host + "': " + failure.text);
        const std::string where = "connect to " + address->host + " port " + std::to_string(address->port);
        if (!failure.text.empty())
            return Fail(Code::OsError, failure.error, what + ": " + where + " (" + failure.text + ")");
        return Fail(failure.timedOut ? Code::TimedOut : Code::OsError, failure.error, what + ": " + where);
    }

    auto port = std::make_unique<NetPort>(Key{});
    port->m_sock = std::move(sock);
    port->m_name = name;
    port->m_telnet = address->telnet;
    port->m_raw.resize(16 * 1024);
    port->m_trace = options.trace;
    // The bytes given up on are told however the opening ends.
    const DroppedTeller tellDropped{*port};
    // Every wait below ends at once on a stop.
    std::stop_callback cancel(options.stop, [sock = port->m_sock.get()] { sock->Cancel(); });
    const auto stopped = [&] { return options.stop.stop_requested(); };
    if (port->m_telnet) {
        if (auto st = port->SendCommand(port->m_codec.Offers()); !st)
            return stopped() ? Fail(Code::Cancelled, 0, what) : st;
        // The server must take the Com Port Control option before it can
        // be told the line settings. Data before that is nobody's: it goes,
        // so that the socket drains and the deadline is seen however much
        // the far end sends.
        std::lock_guard lock(port->m_rxLock);
        const auto deadline = Clock::now() + kNegotiationTime;
        std::size_t dropped = 0;
        while (port->m_codec.ComPortState() == telnet::Receiver::ComPort::Pending) {
            if (port->m_closed) {
                if (port->m_flooded) return port->HungUp("open");
                if (dropped > 0) return NoComPortAnswer(what, *address);
                return Fail(Code::HungUp, port->m_closeError,
                            what + ": the server closed the connection while agreeing options (is another client "
                                   "connected?)");
            }
            bool more = false;
            if (Clock::now() < deadline)
                if (auto st = port->PumpUntil(deadline, more); !st)
                    return stopped() ? Fail(Code::Cancelled, 0, what) : st;
            dropped += port->DropInput();
            if (port->m_codec.ComPortState() != telnet::Receiver::ComPort::Pending) break;
            if (!more || Clock::now() >= deadline) {
                if (dropped > 0) return NoComPortAnswer(what, *address);
                return Fail(Code::Protocol, 0,
                            what + ": no Telnet answer within " + std::to_string(kNegotiationTime.count()) +
                                " s; is it an RFC 2217 server? (tcp://HOST:PORT opens a raw connection)");
            }
        }
        if (port->m_codec.ComPortState() == telnet::Receiver::ComPort::Refused)
            return Fail(Code::Protocol, 0,
                        what + ": the server refused the Com Port Control option (RFC 2217); "
                               "tcp://HOST:PORT opens a raw connection");
    }
    if (stopped()) return Fail(Code::Cancelled, 0, what);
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
    // The bytes that bring no data are bounded too: a far end that sends
    // Telnet commands alone, without end, would otherwise keep the caller
    // here, blind to a stop and to its own deadline.
    bool more = true;
    std::size_t commands = 0;
    while (more && Unread() < kInputCap && commands < kCommandBudget) {
        // Answers go out as they come, not after all the far end has sent.
        if (!SendAnswers(replies)) return DeviceStatus::Success();  // each caller reports the hang-up
        const std::size_t room = std::min(m_raw.size(), kInputCap - Unread());
        std::size_t n = 0;
        int error = 0;
        switch (m_sock->Receive(std::span(m_raw.data(), room), n, error)) {
            case Io::Done: {
                const std::span<const std::uint8_t> got(m_raw.data(), n);
                if (m_telnet) {
                    const std::size_t before = m_input.size();
                    m_codec.Receive(got, m_input, replies);
                    commands += n - (m_input.size() - before);
                } else {
                    m_input.insert(m_input.end(), got.begin(), got.end());
                }
                break;
            }
            case Io::WouldBlock: more = false; break;
            case Io::Gone:
                m_closeError = error;
                [[fallthrough]];
            case Io::Closed:
                m_closed = true;
                more = false;
                break;
            case Io::Failed: return Failed(Code::OsError, error, "read");
        }
    }
    SendAnswers(replies);
    return DeviceStatus::Success();
}

// A far end that asks and never reads the answers is cut off before they
// pile up: false then, and the connection is closed.
bool NetPort::SendAnswers(std::vector<std::uint8_t>& replies) {
    if (replies.empty()) return true;
    QueueControl(replies);
    replies.clear();
    TryFlushControl();
    if (PendingControl() <= kControlCap) return true;
    m_flooded = true;
    {
        std::lock_guard lock(m_controlLock);
        m_control.clear();
        m_control.shrink_to_fit();
    }
    m_closed = true;
    m_sock->Shutdown();
    return false;
}

DeviceStatus NetPort::PumpUntil(Clock::time_point deadline, bool& more) {
    more = false;
    int error = 0;
    switch (m_sock->WaitFor(false, deadline, error)) {
        case NetSocket::Wait::Ready: break;
        case NetSocket::Wait::TimedOut: return DeviceStatus::Success();
        case NetSocket::Wait::Cancelled: return Failed(Code::Cancelled, 0, "wait");
        case NetSocket::Wait::Failed: return Failed(Code::OsError, error, "wait");
    }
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
        if (m_closed) return report(WaitResult::HungUp, HungUp("wait"));
        lock.unlock();
        int e = 0;
        const auto r = m_sock->WaitFor(false, deadline, e);
        lock.lock();
        switch (r) {
            case NetSocket::Wait::Ready: break;
            case NetSocket::Wait::TimedOut: return report(WaitResult::TimedOut, Failed(Code::TimedOut, 0, "wait"));
            case NetSocket::Wait::Cancelled:
                return report(WaitResult::Cancelled, Failed(Code::Cancelled, 0, "wait"));
            case NetSocket::Wait::Failed: return report(WaitResult::Error, Failed(Code::OsError, e, "wait"));
        }
        if (auto st = Pump(); !st) return report(WaitResult::Error, st);
        // A socket that stays readable with Telnet commands alone must not
        // carry the wait past its time.
        if (Unread() == 0 && !m_closed && deadline && Clock::now() >= *deadline)
            return report(WaitResult::TimedOut, Failed(Code::TimedOut, 0, "wait"));
    }
}

void NetPort::Cancel() { m_sock->Cancel(); }

void NetPort::ResetCancel() { m_sock->ResetCancel(); }

// Counts decoded data only: Telnet commands still in the stream are never
// reported as input that ReadNoWait would then not deliver.
DeviceStatus NetPort::QueuedInput(std::size_t& count) {
    std::lock_guard lock(m_rxLock);
    count = 0;
    if (auto st = Pump(); !st) return st;
    count = Unread();
    if (count == 0 && m_closed) return HungUp("queued input");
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
    if (got == 0 && m_closed) return HungUp("read");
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
    // Once we have sent data, the far end's transmit queue is never purged:
    // it would drop part of a reply and send the rest, a block with a hole
    // in it. What it holds of ours drains to the device whole.
    return SendCommand(telnet::ComPortCommand(telnet::PURGE_DATA,
                                              m_sentData ? telnet::PURGE_RECEIVE : telnet::PURGE_BOTH));
}

// --- send side --------------------------------------------------------------

std::size_t NetPort::PendingControl() {
    std::lock_guard lock(m_controlLock);
    return m_control.size();
}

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
        std::size_t n = 0;
        int error = 0;
        if (m_sock->Send(std::span(m_control).subspan(done), n, error) != Io::Done)
            break;  // full, or gone: the receive side hears of the latter
        done += n;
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
    if (m_closed) return HungUp("write");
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
        std::size_t n = 0;
        int e = 0;
        switch (m_sock->Send(bytes.subspan(sent), n, e)) {
            case Io::Done:
                sent += n;
                lastMove = Clock::now();
                continue;
            case Io::WouldBlock: break;
            case Io::Closed:
            case Io::Gone:
                m_closeError = e;
                m_closed = true;
                return HungUp("write");
            case Io::Failed: return Failed(Code::OsError, e, "write");
        }
        if (!unlimited && Clock::now() - lastMove >= stall) return Failed(Code::TimedOut, 0, "write");
        auto wait = std::chrono::milliseconds(100);
        if (!unlimited)
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(lastMove + stall - Clock::now()), 1ms, wait);
        switch (m_sock->WaitFor(true, Clock::now() + wait, e)) {
            case NetSocket::Wait::Ready:
            case NetSocket::Wait::TimedOut: break;  // an error or hang-up shows on the next send
            case NetSocket::Wait::Cancelled: return Failed(Code::Cancelled, 0, "write");
            case NetSocket::Wait::Failed: return Failed(Code::OsError, e, "write");
        }
    }
    return DeviceStatus::Success();
}

// A write is complete once the socket has taken its bytes: there is no
// driver queue to watch, and the far end's line is the server's business.
// The stall limit still holds while the socket's buffer stays full.
DeviceStatus NetPort::Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                            std::size_t& written) {
    written = 0;
    if (m_sock->CancelPending()) return Failed(Code::Cancelled, 0, "write");
    if (m_closed) return HungUp("write");
    std::lock_guard send(m_sendLock);
    if (!data.empty()) m_sentData = true;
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
    const DroppedTeller tellDropped{*this};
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
    auto anyAnswer = [&] { return line.baud || line.dataSize || line.parity || line.stopSize; };
    // Input the caller has not read stays, up to its cap; beyond that it
    // goes, or the socket would stay readable and the wait never end.
    while (!answered() && !m_closed && Clock::now() < deadline) {
        bool more = false;
        if (auto st = PumpUntil(deadline, more); !st) return st;
        if (Unread() >= kInputCap) DropInput();
        if (!more) break;
    }
    if (m_closed) return HungUp("configure");
    // A stream of data and not one answer: not an RFC 2217 server's port.
    if (!anyAnswer() && m_droppedBeforeOpen + Unread() >= kInputCap) {
        std::string why;
        if (const auto a = ParseNetworkAddress(m_name, why)) return NoComPortAnswer("configure " + m_name, *a);
    }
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
