// Win32 backend. The port is opened for overlapped I/O; every wait is on the
// operation's event and a cancel event together, so Cancel from another
// thread ends it at once and nothing ever spins. ReadFile and WriteFile reset
// the operation's event as they start.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <utility>

#include "line/local_line.h"

#include "base/unique_handle_win32.h"

namespace nosk::serial {

namespace {

using Clock = std::chrono::steady_clock;
using Code = DeviceStatus::Code;

DeviceStatus Fail(Code code, DWORD error, std::string what) {
    return {code, static_cast<int>(error), std::move(what)};
}

// An adapter pulled in the middle of a transfer fails the next call with
// one of these; a virtual cable whose other end closed, with the pipe ones.
bool IsGone(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED ||
           error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
           error == ERROR_GEN_FAILURE || error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_NOT_READY;
}

DeviceStatus FromError(DWORD error, std::string what) {
    return Fail(IsGone(error) ? Code::HungUp : Code::OsError, error, std::move(what));
}

// "COM12" must be opened as "\\.\COM12"; a name in the device namespace
// already is one.
std::wstring DevicePath(const std::string& name) {
    std::string path = name;
    if (path.rfind("\\\\.\\", 0) != 0 && path.rfind("COM", 0) == 0) path = "\\\\.\\" + path;
    return Widen(path);
}

// An OVERLAPPED whose completion sets `event`. The event's handle goes in
// with its low bit set, which tells the system to queue nothing to a
// completion port: none is bound, and wine would ask its server each time.
OVERLAPPED Overlapped(HANDLE event) {
    OVERLAPPED ov{};
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event) | 1);
    return ov;
}

// The event an OVERLAPPED made above sets.
HANDLE EventOf(const OVERLAPPED& ov) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(ov.hEvent) & ~std::uintptr_t{1});
}

DWORD Millis(std::chrono::milliseconds ms) {
    if (ms.count() < 0) return INFINITE;
    return static_cast<DWORD>(std::min<long long>(ms.count(), INFINITE - 1));
}

}  // namespace

namespace {

struct Impl {
    UniqueHandle port;
    UniqueHandle cancel;  // manual reset: set while a Cancel is pending
    UniqueHandle readEvent, writeEvent, waitEvent;
    std::string name;
    std::uint32_t baudRate = FIXED_LINE.baudRate;
    // A named pipe stands in for a cable where there is no port (the demo):
    // no line settings, no modem lines, and its queue read with a peek.
    bool pipe = false;
    // What a port's wait for input read, handed out first by the next reads.
    std::array<std::uint8_t, 4096> ahead{};
    std::size_t aheadAt = 0, aheadEnd = 0;
    std::size_t Ahead() const { return aheadEnd - aheadAt; }

    // A port's reads come in two kinds, set by its time-outs: one returns
    // with what is queued (Queued), the other with the first byte to arrive
    // when none is queued (FirstByte). The wait for input is a Queued read
    // into `ahead`: wine holds it until bytes come, and that is the whole
    // wait there. Windows ends it at once with nothing; from then on
    // (emptyReadsReturn) the wait reads the first byte to come, and reads of
    // queued bytes switch back. Wine sends every FirstByte read through its
    // server and a signal, even of queued bytes, and a change of kind costs
    // two calls into its server: there a port never changes kind.
    enum class ReadKind { Unset, Queued, FirstByte };
    ReadKind readKind = ReadKind::Unset;
    bool emptyReadsReturn = false;
    bool SetReadKind(ReadKind kind) {
        if (pipe || kind == readKind) return true;
        COMMTIMEOUTS timeouts{};  // writes have no limit of the driver's: Write watches the line
        timeouts.ReadIntervalTimeout = MAXDWORD;
        if (kind == ReadKind::FirstByte) {
            timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
            timeouts.ReadTotalTimeoutConstant = MAXDWORD - 1;
        }
        if (!::SetCommTimeouts(port.Get(), &timeouts)) {
            readKind = ReadKind::Unset;
            return false;
        }
        readKind = kind;
        return true;
    }

    std::chrono::nanoseconds ByteTime() const {
        return std::chrono::nanoseconds(10'000'000'000LL / std::max<std::uint32_t>(baudRate, 1));
    }

    // The cancel event's state, readable without a call into the system
    // (under wine every such call is a round trip to its server).
    std::atomic<bool> cancelled{false};
    bool CancelPending() const { return cancelled.load(); }

    // Queued input and output, from the driver.
    std::optional<COMSTAT> Status(DWORD& error) const {
        COMSTAT st{};
        if (pipe) {
            DWORD available = 0;
            if (!::PeekNamedPipe(port.Get(), nullptr, 0, nullptr, &available, nullptr)) {
                error = ::GetLastError();
                return std::nullopt;
            }
            st.cbInQue = available;
            return st;
        }
        DWORD flags = 0;
        if (!::ClearCommError(port.Get(), &flags, &st)) {
            error = ::GetLastError();
            return std::nullopt;
        }
        return st;
    }

    // Opening and adopting end here: the events, then the port's queues and
    // time-outs.
    static DeviceStatus Make(std::unique_ptr<Impl>& out, UniqueHandle port, const std::string& name, bool pipe,
                             const std::string& what) {
        auto impl = std::make_unique<Impl>();
        impl->cancel = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        impl->readEvent = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        impl->writeEvent = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        impl->waitEvent = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!impl->cancel.Valid() || !impl->readEvent.Valid() || !impl->writeEvent.Valid() || !impl->waitEvent.Valid())
            return Fail(Code::OsError, ::GetLastError(), what + " (events)");
        impl->port = std::move(port);
        impl->name = name;
        impl->pipe = pipe;
        if (!pipe) {
            ::SetupComm(impl->port.Get(), 4096, 4096);
            impl->SetReadKind(ReadKind::Queued);
            ::PurgeComm(impl->port.Get(), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        }
        out = std::move(impl);
        return DeviceStatus::Success();
    }

    // One look at an operation whose event has fired. The event can fire
    // while the operation still reads as pending (Woken): a stray wake, or a
    // status stored after the event was set (wine's comm event waits did
    // that). That is no failure. The event is reset before the second look,
    // so a completion after it sets the event again.
    enum class Outcome { Done, Cancelled, TimedOut, Failed, Woken };
    Outcome Collect(OVERLAPPED& ov, DWORD& transferred, DWORD& error) {
        if (::GetOverlappedResult(port.Get(), &ov, &transferred, FALSE)) return Outcome::Done;
        error = ::GetLastError();
        if (error != ERROR_IO_INCOMPLETE) return Outcome::Failed;
        ::ResetEvent(EventOf(ov));
        if (!HasOverlappedIoCompleted(&ov)) return Outcome::Woken;
        if (::GetOverlappedResult(port.Get(), &ov, &transferred, FALSE)) return Outcome::Done;
        error = ::GetLastError();
        return Outcome::Failed;
    }

    // Waits for an overlapped operation or a cancel. On cancel or time-out
    // the operation is cancelled and waited for, so `ov` may be reused;
    // `transferred` then tells what it moved before it ended. A wake before
    // the operation has ended is waited past.
    Outcome Finish(OVERLAPPED& ov, DWORD timeout, DWORD& transferred, DWORD& error) {
        const auto start = Clock::now();
        for (;;) {
            DWORD left = timeout;
            if (timeout != INFINITE) {
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                left = static_cast<DWORD>(std::max<long long>(0, static_cast<long long>(timeout) - spent.count()));
            }
            const HANDLE handles[2] = {EventOf(ov), cancel.Get()};
            const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, left);
            if (r == WAIT_OBJECT_0) {
                const Outcome o = Collect(ov, transferred, error);
                if (o != Outcome::Woken) return o;
                continue;
            }
            ::CancelIoEx(port.Get(), &ov);
            ::GetOverlappedResult(port.Get(), &ov, &transferred, TRUE);
            if (r == WAIT_OBJECT_0 + 1) return Outcome::Cancelled;
            if (r == WAIT_TIMEOUT) return Outcome::TimedOut;
            error = ::GetLastError();
            return Outcome::Failed;
        }
    }

    static constexpr std::size_t PIPE_PIECE = 4096;

    static bool Unlimited(std::chrono::milliseconds stall) {
        return stall.count() < 0 || stall > std::chrono::hours(24 * 365);
    }

    // One WriteFile, waited for until it completes, is cancelled, or is
    // taken back. While it is under way the driver's output count is looked
    // at every few hundred bytes' time; a count going down is the line
    // moving. A port's write that shows no movement is taken back
    // (cancelled: the driver tells how much it sent) and the caller hands
    // the rest again. A driver that keeps no count is seen to move only that
    // way, and wine leaves a write to a full pty waiting for a wake-up the
    // pty never gives. Fails with TimedOut once nothing has moved since
    // `lastMove` for `stall`.
    DeviceStatus WriteSome(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                           const std::string& what, Clock::time_point& lastMove, std::size_t& written) {
        written = 0;
        const auto recheck = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(ByteTime() * 256),
                                        std::chrono::milliseconds(5), std::chrono::milliseconds(100));
        OVERLAPPED ov = Overlapped(writeEvent.Get());
        DWORD n = 0;
        const DWORD length = static_cast<DWORD>(data.size());
        if (::WriteFile(port.Get(), data.data(), length, nullptr, &ov)) {
            ::GetOverlappedResult(port.Get(), &ov, &n, FALSE);
            written = n;
            // Nothing taken and nothing to wait for would go round at once.
            if (n == 0 && length > 0) return Fail(Code::OsError, 0, what + " (the device took no bytes)");
            return DeviceStatus::Success();
        }
        DWORD e = ::GetLastError();
        if (e != ERROR_IO_PENDING) return FromError(e, what);

        // Cancels the write and waits for its end; false with `e` set when
        // it ended in an error of the device's.
        auto takeBack = [&] {
            n = 0;
            ::CancelIoEx(port.Get(), &ov);
            const BOOL done = ::GetOverlappedResult(port.Get(), &ov, &n, TRUE);
            written = n;
            e = done ? ERROR_SUCCESS : ::GetLastError();
            return done || e == ERROR_OPERATION_ABORTED;
        };
        // The count as the write starts, which the first look compares with.
        std::optional<DWORD> lastQueued;
        if (const auto st = Status(e)) lastQueued = st->cbOutQue;
        for (;;) {
            const HANDLE handles[2] = {EventOf(ov), cancel.Get()};
            const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, Millis(recheck));
            if (r == WAIT_OBJECT_0) {
                switch (Collect(ov, n, e)) {
                    case Outcome::Done: written = n; return DeviceStatus::Success();
                    case Outcome::Woken: continue;  // not sent yet
                    default: written = n; return FromError(e, what);
                }
            }
            if (r != WAIT_TIMEOUT) {
                const DWORD why = r == WAIT_OBJECT_0 + 1 ? 0 : ::GetLastError();
                takeBack();
                return why == 0 ? Fail(Code::Cancelled, 0, what) : Fail(Code::OsError, why, what);
            }
            const auto st = Status(e);
            if (!st) {
                const DWORD why = e;
                takeBack();
                return FromError(why, what);
            }
            const bool moved = lastQueued && st->cbOutQue < *lastQueued;
            lastQueued = st->cbOutQue;
            if (moved) {
                lastMove = Clock::now();
                continue;
            }
            if (!pipe) {
                if (!takeBack()) return FromError(e, what);
                if (written > 0) lastMove = Clock::now();
                return DeviceStatus::Success();  // the caller hands the rest again
            }
            if (!Unlimited(stall) && Clock::now() - lastMove >= stall) {
                takeBack();
                return Fail(Code::TimedOut, 0, what);
            }
        }
    }
};

class LocalLine final : public Port {
public:
    explicit LocalLine(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

    DeviceStatus Configure(const LineSettings& settings) override;
    DeviceStatus Purge() override;
    WaitResult WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error) override;
    void Cancel() override;
    void ResetCancel() override;
    DeviceStatus QueuedInput(std::size_t& count) override;
    DeviceStatus ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got) override;
    DeviceStatus Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                       std::size_t& written) override;
    DeviceStatus SetDtr(bool on) override;
    DeviceStatus SetRts(bool on) override;
    int NativeHandle() const override { return 0; }

private:
    std::unique_ptr<Impl> m_impl;
};

// Opening and adopting end here.
DeviceStatus Made(std::unique_ptr<Impl> impl, std::unique_ptr<Port>& out) {
    out = std::make_unique<LocalLine>(std::move(impl));
    return DeviceStatus::Success();
}

}  // namespace

DeviceStatus OpenLocalLine(const std::string& path, std::unique_ptr<Port>& out) {
    const std::string what = "open " + path;

    UniqueHandle port(::CreateFileW(DevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
    if (!port.Valid()) {
        const DWORD e = ::GetLastError();
        // A port another program holds answers "access denied".
        const Code code = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ? Code::Busy
                          : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND   ? Code::NoSuchPort
                                                                                     : Code::OsError;
        return Fail(code, e, what);
    }
    const bool pipe = ::GetFileType(port.Get()) == FILE_TYPE_PIPE;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!pipe && !::GetCommState(port.Get(), &dcb)) return Fail(Code::NotASerialDevice, 0, what);
    std::unique_ptr<Impl> impl;
    if (auto st = Impl::Make(impl, std::move(port), path, pipe, what); !st) return st;
    return Made(std::move(impl), out);
}

DeviceStatus AdoptLocalLine(int fd, const std::string& name, std::unique_ptr<Port>& out) {
    // Handles fit in 32 bits and sign-extend back; the handle is ours from
    // here on, also when adopting fails.
    UniqueHandle owned(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)));
    const std::string what = "adopt " + name;
    if (!owned.Valid()) return Fail(Code::NotOpen, 0, what + " (no handle)");
    const bool pipe = ::GetFileType(owned.Get()) == FILE_TYPE_PIPE;
    std::unique_ptr<Impl> impl;
    if (auto st = Impl::Make(impl, std::move(owned), name, pipe, what); !st) return st;
    return Made(std::move(impl), out);
}

DeviceStatus LocalLine::Configure(const LineSettings& settings) {
    const std::string what = "configure " + m_impl->name;
    auto unsupported = [&](const std::string& why) { return Fail(Code::Unsupported, 0, what + ": " + why); };
    if (settings.baudRate == 0) return unsupported("0 baud is not a rate");
    if (settings.dataBits < 5 || settings.dataBits > 8)
        return unsupported(std::to_string(settings.dataBits) + " data bits (5 to 8 only)");
    if (m_impl->pipe) {
        // A virtual cable carries bytes at any rate; only the pacing of
        // waits takes the rate.
        m_impl->baudRate = settings.baudRate;
        return DeviceStatus::Success();
    }

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(m_impl->port.Get(), &dcb)) return FromError(::GetLastError(), what);
    dcb.BaudRate = settings.baudRate;
    dcb.ByteSize = settings.dataBits;
    dcb.Parity = static_cast<BYTE>(settings.parity);      // the codes are the DCB's
    dcb.StopBits = static_cast<BYTE>(settings.stopBits);  // likewise
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity != Parity::None;
    const bool dsr = Has(settings.flow, FlowControl::DtrDsr);
    const bool cts = Has(settings.flow, FlowControl::RtsCts);
    const bool xon = Has(settings.flow, FlowControl::XonXoff);
    dcb.fOutxDsrFlow = dsr;
    dcb.fDtrControl = dsr ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = cts;
    dcb.fRtsControl = cts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutX = xon;
    dcb.fInX = xon;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fDsrSensitivity = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(m_impl->port.Get(), &dcb)) {
        const DWORD e = ::GetLastError();
        return Fail(IsGone(e) ? Code::HungUp : Code::Unsupported, e, what + ": " + Describe(settings));
    }
    m_impl->baudRate = settings.baudRate;
    return DeviceStatus::Success();
}

DeviceStatus LocalLine::Purge() {
    if (m_impl->pipe) {
        // What has arrived is read and dropped; a pipe has no queue of ours
        // on the way out.
        std::array<std::uint8_t, 4096> junk{};
        std::size_t got = 0;
        do {
            if (auto st = ReadNoWait(junk, got); !st) return st;
        } while (got > 0);
        return DeviceStatus::Success();
    }
    m_impl->aheadAt = m_impl->aheadEnd = 0;
    if (!::PurgeComm(m_impl->port.Get(), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return FromError(::GetLastError(), "purge " + m_impl->name);
    return DeviceStatus::Success();
}

WaitResult LocalLine::WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error) {
    auto report = [&](WaitResult r, DeviceStatus s) {
        if (error) *error = std::move(s);
        return r;
    };
    Impl& d = *m_impl;
    const std::string what = "wait " + d.name;
    const bool endless = timeout.count() < 0;
    const auto deadline = endless ? Clock::time_point::max() : Clock::now() + timeout;
    auto failed = [&](DWORD e) {
        const DeviceStatus s = FromError(e, what);
        return report(s.code == Code::HungUp ? WaitResult::HungUp : WaitResult::Error, s);
    };
    for (;;) {
        if (d.CancelPending()) return report(WaitResult::Cancelled, Fail(Code::Cancelled, 0, what));
        if (d.Ahead() > 0) return report(WaitResult::Readable, DeviceStatus::Success());
        DWORD e = 0;
        const auto st = d.Status(e);
        if (!st) return failed(e);
        if (st->cbInQue > 0) return report(WaitResult::Readable, DeviceStatus::Success());

        // The wait is a read, which ends when bytes arrive (a comm event
        // wait under wine ends only every 10 ms, late for each request). On
        // a pipe, a read of no bytes; on a port, of what comes, kept for the
        // next reads (see ReadKind).
        const bool firstByte = !d.pipe && d.emptyReadsReturn;
        if (!d.pipe && !d.SetReadKind(firstByte ? Impl::ReadKind::FirstByte : Impl::ReadKind::Queued))
            return failed(::GetLastError());
        const DWORD want = d.pipe ? 0 : firstByte ? 1 : static_cast<DWORD>(d.ahead.size());
        OVERLAPPED ov = Overlapped(d.waitEvent.Get());
        DWORD n = 0;
        if (::ReadFile(d.port.Get(), d.pipe ? nullptr : d.ahead.data(), want, nullptr, &ov)) {
            ::GetOverlappedResult(d.port.Get(), &ov, &n, FALSE);
            if (!d.pipe) {
                d.aheadAt = 0;
                d.aheadEnd = n;
                // Nothing came, and this driver says so at once: from now on
                // the wait reads the first byte to come. A driver that says
                // so to that read too cannot wait, and would spin here.
                if (n == 0 && firstByte) return failed(ERROR_INVALID_FUNCTION);
                if (n == 0) d.emptyReadsReturn = true;
            }
        } else {
            e = ::GetLastError();
            if (e != ERROR_IO_PENDING) return failed(e);
            // A deadline passed since the last look is a zero wait, not an
            // endless one.
            const DWORD left = endless ? INFINITE
                                       : Millis(std::max(std::chrono::milliseconds(0),
                                                         std::chrono::ceil<std::chrono::milliseconds>(
                                                             deadline - Clock::now())));
            const auto outcome = d.Finish(ov, left, n, e);
            // Bytes read as the wait ended are kept either way.
            if (!d.pipe) {
                d.aheadAt = 0;
                d.aheadEnd = n;
            }
            switch (outcome) {
                case Impl::Outcome::Done:
                case Impl::Outcome::Woken: break;
                case Impl::Outcome::Cancelled: return report(WaitResult::Cancelled, Fail(Code::Cancelled, 0, what));
                case Impl::Outcome::TimedOut:
                    if (d.Ahead() > 0) return report(WaitResult::Readable, DeviceStatus::Success());
                    return report(WaitResult::TimedOut, Fail(Code::TimedOut, 0, what));
                case Impl::Outcome::Failed:
                    // A wait some driver ended early: wait again.
                    if (e == ERROR_OPERATION_ABORTED) break;
                    return failed(e);
            }
        }
        if (!endless && Clock::now() >= deadline) {
            if (d.Ahead() > 0) return report(WaitResult::Readable, DeviceStatus::Success());
            const auto again = d.Status(e);
            if (again && again->cbInQue > 0) return report(WaitResult::Readable, DeviceStatus::Success());
            return report(WaitResult::TimedOut, Fail(Code::TimedOut, 0, what));
        }
    }
}

void LocalLine::Cancel() {
    if (m_impl->cancel.Valid()) {
        m_impl->cancelled.store(true);
        ::SetEvent(m_impl->cancel.Get());
    }
}

void LocalLine::ResetCancel() {
    if (m_impl->cancel.Valid()) {
        m_impl->cancelled.store(false);
        ::ResetEvent(m_impl->cancel.Get());
    }
}

DeviceStatus LocalLine::QueuedInput(std::size_t& count) {
    count = 0;
    DWORD e = 0;
    const auto st = m_impl->Status(e);
    if (!st && m_impl->Ahead() == 0) return FromError(e, "queued input " + m_impl->name);
    count = (st ? st->cbInQue : 0) + m_impl->Ahead();
    return DeviceStatus::Success();
}

DeviceStatus LocalLine::ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got) {
    got = 0;
    if (buf.empty()) return DeviceStatus::Success();
    Impl& d = *m_impl;
    const std::string what = "read " + d.name;
    if (d.Ahead() > 0) {
        got = std::min(buf.size(), d.Ahead());
        std::copy_n(d.ahead.begin() + static_cast<std::ptrdiff_t>(d.aheadAt), got, buf.begin());
        d.aheadAt += got;
        buf = buf.subspan(got);
        if (buf.empty()) return DeviceStatus::Success();
    }
    DWORD e = 0;
    const auto st = d.Status(e);
    // A line gone with a byte still in hand says so on the next call.
    if (!st) return got > 0 ? DeviceStatus::Success() : FromError(e, what);
    if (st->cbInQue == 0) return DeviceStatus::Success();
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), st->cbInQue));
    if (!d.SetReadKind(Impl::ReadKind::Queued))
        return got > 0 ? DeviceStatus::Success() : FromError(::GetLastError(), what);
    OVERLAPPED ov = Overlapped(d.readEvent.Get());
    DWORD n = 0;
    if (::ReadFile(d.port.Get(), buf.data(), want, nullptr, &ov)) {
        ::GetOverlappedResult(d.port.Get(), &ov, &n, FALSE);
    } else {
        e = ::GetLastError();
        if (e != ERROR_IO_PENDING) return got > 0 ? DeviceStatus::Success() : FromError(e, what);
        // The time-outs make a read of queued bytes return at once; one that
        // waits for more (wine's, when fewer came than were asked for) is
        // taken back at once with what it has.
        ::CancelIoEx(d.port.Get(), &ov);
        if (!::GetOverlappedResult(d.port.Get(), &ov, &n, TRUE)) {
            e = ::GetLastError();
            if (e != ERROR_OPERATION_ABORTED && n == 0 && got == 0) return FromError(e, what);
        }
    }
    got += n;
    return DeviceStatus::Success();
}

// The driver completes a write once its bytes have been sent. While it is
// under way the line is watched: the write fails only when no byte has left
// for `stall`.
DeviceStatus LocalLine::Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                           std::size_t& written) {
    written = 0;
    Impl& d = *m_impl;
    const std::string what = "write " + d.name;
    if (d.CancelPending()) return Fail(Code::Cancelled, 0, what);
    // A pipe shows nothing of what waits to leave it, and takes a write
    // whole or not at all: in pieces, each one taken is the line moving.
    const std::size_t piece = d.pipe ? Impl::PIPE_PIECE : std::max<std::size_t>(data.size(), 1);
    auto lastMove = Clock::now();
    while (written < data.size()) {
        std::size_t done = 0;
        const auto st = d.WriteSome(data.subspan(written, std::min(piece, data.size() - written)), stall, what,
                                    lastMove, done);
        written += done;
        if (!st) return st;
        if (done > 0)
            lastMove = Clock::now();
        else if (!Impl::Unlimited(stall) && Clock::now() - lastMove >= stall)
            return Fail(Code::TimedOut, 0, what);
    }
    return DeviceStatus::Success();
}

namespace {

DeviceStatus Escape(HANDLE port, bool pipe, DWORD function, const std::string& what) {
    // A virtual cable has no modem lines.
    if (pipe || ::EscapeCommFunction(port, function)) return DeviceStatus::Success();
    const DWORD e = ::GetLastError();
    // A line without modem control (a virtual port) has nothing to set.
    if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) return DeviceStatus::Success();
    return FromError(e, what);
}

}  // namespace

DeviceStatus LocalLine::SetDtr(bool on) {
    return Escape(m_impl->port.Get(), m_impl->pipe, on ? SETDTR : CLRDTR, "set DTR on " + m_impl->name);
}

DeviceStatus LocalLine::SetRts(bool on) {
    return Escape(m_impl->port.Get(), m_impl->pipe, on ? SETRTS : CLRRTS, "set RTS on " + m_impl->name);
}


}  // namespace nosk::serial
