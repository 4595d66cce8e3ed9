#include "line/overlapped_win32.h"

#include <algorithm>
#include <utility>

namespace nosk::serial::win32 {

namespace {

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

bool Unlimited(std::chrono::milliseconds stall) {
    return stall.count() < 0 || stall > std::chrono::hours(24 * 365);
}

}  // namespace

DeviceStatus Fail(Code code, DWORD error, std::string what) {
    return {code, static_cast<int>(error), std::move(what)};
}

// An adapter pulled in the middle of a transfer fails the next call with
// one of these; a pipe whose other end closed, with the pipe ones.
bool IsGone(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED ||
           error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
           error == ERROR_GEN_FAILURE || error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_NOT_READY;
}

DeviceStatus FromError(DWORD error, std::string what) {
    return Fail(IsGone(error) ? Code::HungUp : Code::OsError, error, std::move(what));
}

DeviceStatus OpenOverlapped(const std::wstring& path, const std::string& what, UniqueHandle& out) {
    UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
    if (!handle.Valid()) {
        const DWORD e = ::GetLastError();
        // A port another program holds answers "access denied".
        const Code code = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ? Code::Busy
                          : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND   ? Code::NoSuchPort
                                                                                     : Code::OsError;
        return Fail(code, e, what);
    }
    out = std::move(handle);
    return DeviceStatus::Success();
}

DeviceStatus CheckSettings(const LineSettings& settings, const std::string& what) {
    auto unsupported = [&](const std::string& why) { return Fail(Code::Unsupported, 0, what + ": " + why); };
    if (settings.baudRate == 0) return unsupported("0 baud is not a rate");
    if (settings.dataBits < 5 || settings.dataBits > 8)
        return unsupported(std::to_string(settings.dataBits) + " data bits (5 to 8 only)");
    return DeviceStatus::Success();
}

UniqueHandle OverlappedPort::Owned(int handle) {
    // Handles fit in 32 bits and sign-extend back.
    return UniqueHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle)));
}

DeviceStatus OverlappedPort::Take(UniqueHandle handle, const std::string& name, const std::string& what) {
    m_cancel = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_readEvent = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_writeEvent = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_waitEvent = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_cancel.Valid() || !m_readEvent.Valid() || !m_writeEvent.Valid() || !m_waitEvent.Valid())
        return Fail(Code::OsError, ::GetLastError(), what + " (events)");
    m_handle = std::move(handle);
    m_name = name;
    Begin();
    return DeviceStatus::Success();
}

bool OverlappedPort::WaitReads(DWORD& count, DWORD& /*error*/) {
    count = 0;
    return true;
}

bool OverlappedPort::EndedAtOnce(DWORD /*n*/, DWORD& /*error*/) { return true; }

bool OverlappedPort::ReadsQueued(DWORD& /*error*/) { return true; }

std::chrono::nanoseconds OverlappedPort::ByteTime() const {
    return std::chrono::nanoseconds(10'000'000'000LL / std::max<std::uint32_t>(m_baudRate, 1));
}

// One look at an operation whose event has fired. The event can fire while
// the operation still reads as pending (Woken): a stray wake, or a status
// stored after the event was set (wine's comm event waits did that). That
// is no failure. The event is reset before the second look, so a
// completion after it sets the event again.
OverlappedPort::Outcome OverlappedPort::Collect(OVERLAPPED& ov, DWORD& transferred, DWORD& error) {
    if (::GetOverlappedResult(m_handle.Get(), &ov, &transferred, FALSE)) return Outcome::Done;
    error = ::GetLastError();
    if (error != ERROR_IO_INCOMPLETE) return Outcome::Failed;
    ::ResetEvent(EventOf(ov));
    if (!HasOverlappedIoCompleted(&ov)) return Outcome::Woken;
    if (::GetOverlappedResult(m_handle.Get(), &ov, &transferred, FALSE)) return Outcome::Done;
    error = ::GetLastError();
    return Outcome::Failed;
}

// Waits for an overlapped operation or a cancel. On cancel or time-out the
// operation is cancelled and waited for, so `ov` may be reused;
// `transferred` then tells what it moved before it ended. A wake before the
// operation has ended is waited past.
OverlappedPort::Outcome OverlappedPort::Finish(OVERLAPPED& ov, DWORD timeout, DWORD& transferred, DWORD& error) {
    const auto start = Clock::now();
    for (;;) {
        DWORD left = timeout;
        if (timeout != INFINITE) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            left = static_cast<DWORD>(std::max<long long>(0, static_cast<long long>(timeout) - spent.count()));
        }
        const HANDLE handles[2] = {EventOf(ov), m_cancel.Get()};
        const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, left);
        if (r == WAIT_OBJECT_0) {
            const Outcome o = Collect(ov, transferred, error);
            if (o != Outcome::Woken) return o;
            continue;
        }
        ::CancelIoEx(m_handle.Get(), &ov);
        ::GetOverlappedResult(m_handle.Get(), &ov, &transferred, TRUE);
        if (r == WAIT_OBJECT_0 + 1) return Outcome::Cancelled;
        if (r == WAIT_TIMEOUT) return Outcome::TimedOut;
        error = ::GetLastError();
        return Outcome::Failed;
    }
}

WaitResult OverlappedPort::WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error) {
    auto report = [&](WaitResult r, DeviceStatus s) {
        if (error) *error = std::move(s);
        return r;
    };
    const std::string what = "wait " + m_name;
    const bool endless = timeout.count() < 0;
    const auto deadline = endless ? Clock::time_point::max() : Clock::now() + timeout;
    auto failed = [&](DWORD e) {
        const DeviceStatus s = FromError(e, what);
        return report(s.code == Code::HungUp ? WaitResult::HungUp : WaitResult::Error, s);
    };
    for (;;) {
        if (CancelPending()) return report(WaitResult::Cancelled, Fail(Code::Cancelled, 0, what));
        if (Held() > 0) return report(WaitResult::Readable, DeviceStatus::Success());
        DWORD e = 0;
        Queues queues;
        if (!Count(queues, e)) return failed(e);
        if (queues.in > 0) return report(WaitResult::Readable, DeviceStatus::Success());

        // The wait is a read, which ends when bytes arrive (a comm event
        // wait under wine ends only every 10 ms, late for each request): of
        // no bytes, or of what comes, kept for the next reads.
        DWORD want = 0;
        if (!WaitReads(want, e)) return failed(e);
        want = std::min(want, static_cast<DWORD>(m_ahead.size()));
        OVERLAPPED ov = Overlapped(m_waitEvent.Get());
        DWORD n = 0;
        if (::ReadFile(m_handle.Get(), want > 0 ? m_ahead.data() : nullptr, want, nullptr, &ov)) {
            ::GetOverlappedResult(m_handle.Get(), &ov, &n, FALSE);
            m_aheadAt = 0;
            m_aheadEnd = n;
            if (!EndedAtOnce(n, e)) return failed(e);
        } else {
            e = ::GetLastError();
            if (e != ERROR_IO_PENDING) return failed(e);
            // A deadline passed since the last look is a zero wait, not an
            // endless one.
            const DWORD left = endless ? INFINITE
                                       : Millis(std::max(std::chrono::milliseconds(0),
                                                         std::chrono::ceil<std::chrono::milliseconds>(
                                                             deadline - Clock::now())));
            const auto outcome = Finish(ov, left, n, e);
            // Bytes read as the wait ended are kept either way.
            m_aheadAt = 0;
            m_aheadEnd = n;
            switch (outcome) {
                case Outcome::Done:
                case Outcome::Woken: break;
                case Outcome::Cancelled: return report(WaitResult::Cancelled, Fail(Code::Cancelled, 0, what));
                case Outcome::TimedOut:
                    if (Held() > 0) return report(WaitResult::Readable, DeviceStatus::Success());
                    return report(WaitResult::TimedOut, Fail(Code::TimedOut, 0, what));
                case Outcome::Failed:
                    // A wait some driver ended early: wait again.
                    if (e == ERROR_OPERATION_ABORTED) break;
                    return failed(e);
            }
        }
        if (!endless && Clock::now() >= deadline) {
            if (Held() > 0) return report(WaitResult::Readable, DeviceStatus::Success());
            if (Count(queues, e) && queues.in > 0) return report(WaitResult::Readable, DeviceStatus::Success());
            return report(WaitResult::TimedOut, Fail(Code::TimedOut, 0, what));
        }
    }
}

void OverlappedPort::Cancel() {
    if (m_cancel.Valid()) {
        m_cancelled.store(true);
        ::SetEvent(m_cancel.Get());
    }
}

void OverlappedPort::ResetCancel() {
    if (m_cancel.Valid()) {
        m_cancelled.store(false);
        ::ResetEvent(m_cancel.Get());
    }
}

DeviceStatus OverlappedPort::QueuedInput(std::size_t& count) {
    count = 0;
    DWORD e = 0;
    Queues queues;
    const bool counted = Count(queues, e);
    if (!counted && Held() == 0) return FromError(e, "queued input " + m_name);
    count = (counted ? queues.in : 0) + Held();
    return DeviceStatus::Success();
}

DeviceStatus OverlappedPort::ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got) {
    got = 0;
    if (buf.empty()) return DeviceStatus::Success();
    const std::string what = "read " + m_name;
    if (Held() > 0) {
        got = std::min(buf.size(), Held());
        std::copy_n(m_ahead.begin() + static_cast<std::ptrdiff_t>(m_aheadAt), got, buf.begin());
        m_aheadAt += got;
        buf = buf.subspan(got);
        if (buf.empty()) return DeviceStatus::Success();
    }
    DWORD e = 0;
    Queues queues;
    // A line gone with a byte still in hand says so on the next call.
    if (!Count(queues, e)) return got > 0 ? DeviceStatus::Success() : FromError(e, what);
    if (queues.in == 0) return DeviceStatus::Success();
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), queues.in));
    if (!ReadsQueued(e)) return got > 0 ? DeviceStatus::Success() : FromError(e, what);
    OVERLAPPED ov = Overlapped(m_readEvent.Get());
    DWORD n = 0;
    if (::ReadFile(m_handle.Get(), buf.data(), want, nullptr, &ov)) {
        ::GetOverlappedResult(m_handle.Get(), &ov, &n, FALSE);
    } else {
        e = ::GetLastError();
        if (e != ERROR_IO_PENDING) return got > 0 ? DeviceStatus::Success() : FromError(e, what);
        // A read of queued bytes is set up to return at once; one that
        // waits for more (wine's, when fewer came than were asked for) is
        // taken back at once with what it has.
        ::CancelIoEx(m_handle.Get(), &ov);
        if (!::GetOverlappedResult(m_handle.Get(), &ov, &n, TRUE)) {
            e = ::GetLastError();
            if (e != ERROR_OPERATION_ABORTED && n == 0 && got == 0) return FromError(e, what);
        }
    }
    got += n;
    return DeviceStatus::Success();
}

// One WriteFile, waited for until it completes, is cancelled, or is taken
// back. While it is under way the driver's output count is looked at every
// few hundred bytes' time; a count going down is the line moving. Where a
// write cancelled part-way tells what it sent, one that shows no movement
// is taken back and the caller hands the rest again: a driver that keeps no
// count is seen to move only that way, and wine leaves a write to a full
// pty waiting for a wake-up the pty never gives. Fails with TimedOut once
// nothing has moved since `lastMove` for `stall`.
DeviceStatus OverlappedPort::WriteSome(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                                       const std::string& what, Clock::time_point& lastMove, std::size_t& written) {
    written = 0;
    const auto recheck = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(ByteTime() * 256),
                                    std::chrono::milliseconds(5), std::chrono::milliseconds(100));
    OVERLAPPED ov = Overlapped(m_writeEvent.Get());
    DWORD n = 0;
    const DWORD length = static_cast<DWORD>(data.size());
    if (::WriteFile(m_handle.Get(), data.data(), length, nullptr, &ov)) {
        ::GetOverlappedResult(m_handle.Get(), &ov, &n, FALSE);
        written = n;
        // Nothing taken and nothing to wait for would go round at once.
        if (n == 0 && length > 0) return Fail(Code::OsError, 0, what + " (the device took no bytes)");
        return DeviceStatus::Success();
    }
    DWORD e = ::GetLastError();
    if (e != ERROR_IO_PENDING) return FromError(e, what);

    // Cancels the write and waits for its end; false with `e` set when it
    // ended in an error of the device's.
    auto takeBack = [&] {
        n = 0;
        ::CancelIoEx(m_handle.Get(), &ov);
        const BOOL done = ::GetOverlappedResult(m_handle.Get(), &ov, &n, TRUE);
        written = n;
        e = done ? ERROR_SUCCESS : ::GetLastError();
        return done || e == ERROR_OPERATION_ABORTED;
    };
    // The count as the write starts, which the first look compares with.
    std::optional<DWORD> lastQueued;
    if (Queues queues; Count(queues, e)) lastQueued = queues.out;
    for (;;) {
        const HANDLE handles[2] = {EventOf(ov), m_cancel.Get()};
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
        Queues queues;
        if (!Count(queues, e)) {
            const DWORD why = e;
            takeBack();
            return FromError(why, what);
        }
        const bool moved = lastQueued && queues.out && *queues.out < *lastQueued;
        lastQueued = queues.out;
        if (moved) {
            lastMove = Clock::now();
            continue;
        }
        if (m_writes.sendsPart) {
            if (!takeBack()) return FromError(e, what);
            return DeviceStatus::Success();  // the caller hands the rest again
        }
        if (!Unlimited(stall) && Clock::now() - lastMove >= stall) {
            takeBack();
            return Fail(Code::TimedOut, 0, what);
        }
    }
}

// The driver completes a write once its bytes have been sent. While it is
// under way the line is watched: the write fails only when no byte has left
// for `stall`.
DeviceStatus OverlappedPort::Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                                   std::size_t& written) {
    written = 0;
    const std::string what = "write " + m_name;
    if (CancelPending()) return Fail(Code::Cancelled, 0, what);
    auto lastMove = Clock::now();
    while (written < data.size()) {
        std::size_t done = 0;
        const auto st = WriteSome(data.subspan(written, std::min(m_writes.piece, data.size() - written)), stall,
                                  what, lastMove, done);
        written += done;
        if (!st) return st;
        if (done > 0)
            lastMove = Clock::now();
        else if (!Unlimited(stall) && Clock::now() - lastMove >= stall)
            return Fail(Code::TimedOut, 0, what);
    }
    return DeviceStatus::Success();
}

}  // namespace nosk::serial::win32
