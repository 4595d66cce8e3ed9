// termios backend. The device descriptor is always non-blocking; every wait
// is a poll that also watches a self-pipe, so Cancel from another thread
// ends it at once and nothing ever spins.
#include "line/local_line.h"

#include "base/unique_fd_posix.h"
#include "line/line_rate.h"
#include "line/low_latency.h"
#include "line/write_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

namespace nosk::serial {

namespace {

using Clock = std::chrono::steady_clock;
using Code = DeviceStatus::Code;

DeviceStatus Fail(Code code, int error, std::string what) {
    DeviceStatus s;
    s.code = code;
    s.os_error = error;
    s.what = std::move(what);
    return s;
}

// EIO is how a tty reports that its other end is gone (USB adapter pulled,
// pty master closed); cdc-acm's write says ENODEV once its device is gone.
DeviceStatus FromErrno(int error, std::string what) {
    return Fail(error == EIO || error == ENODEV ? Code::HungUp : Code::OsError, error, std::move(what));
}

// The read end is readable while a Cancel is pending. Both ends are
// non-blocking: a Cancel never blocks, even with the pipe full.
struct CancelPipe {
    UniqueFd read;
    UniqueFd write;
};

std::optional<CancelPipe> MakeCancelPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    return CancelPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Mark and space parity need CMSPAR, which not every system has.
#ifdef CMSPAR
constexpr tcflag_t kStickParity = CMSPAR;
#else
constexpr tcflag_t kStickParity = 0;
#endif

// Milliseconds left until `deadline` in poll's terms (-1: no limit).
int PollTimeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::optional<Clock::time_point> DeadlineAfter(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) return std::nullopt;
    // Far-off deadlines would overflow the clock; treat them as no limit.
    if (timeout > std::chrono::hours(24 * 365)) return std::nullopt;
    return Clock::now() + timeout;
}

// Bytes the driver still holds for sending; nullopt where the device cannot
// tell (then nothing is waited for).
std::optional<std::size_t> QueuedOutput(int fd, int& error) {
    int n = 0;
    if (::ioctl(fd, TIOCOUTQ, &n) != 0) {
        error = errno;
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::max(n, 0));
}

}  // namespace

namespace {

struct Impl {
    UniqueFd fd;
    CancelPipe cancel;
    std::string name;
    bool locked = false;  // flock and TIOCEXCL taken by Open
    LineSettings line = FIXED_LINE;  // as configured; paces write waits
    WriteWatch::Memory writeMemory;  // what the driver's queue count showed so far
    LowLatency lowLatency;  // set by Open, put back before the descriptor goes

    // Time one byte takes on the line.
    std::chrono::nanoseconds ByteTime() const {
        return std::chrono::nanoseconds(1'000'000'000LL * BitsPerByte(line) / std::max<std::uint32_t>(line.baudRate, 1));
    }

    ~Impl() { Close(); }

    // Opening and adopting end here, once nothing can fail any more.
    static void Take(std::unique_ptr<Impl>& impl, UniqueFd fd, CancelPipe cancel, const std::string& name,
                     bool locked) {
        if (!impl) impl = std::make_unique<Impl>();
        impl->fd = std::move(fd);
        impl->cancel = std::move(cancel);
        impl->name = name;
        impl->locked = locked;
    }

    void Close() {
        lowLatency = {};
        if (locked && fd.Valid()) {
            // TIOCEXCL outlives our descriptor on a pty whose master stays
            // open, which would lock out the next non-root opener.
            ::ioctl(fd.Get(), TIOCNXCL);
            ::flock(fd.Get(), LOCK_UN);
        }
        locked = false;
        fd.Reset();
        cancel.read.Reset();
        cancel.write.Reset();
        name.clear();
    }

    // Mirrors the pipe, so that a write can look without a system call.
    std::atomic<bool> cancelled{false};
    bool CancelPending() const { return cancelled.load(); }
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
    int NativeHandle() const override { return m_impl->fd.Get(); }

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace

DeviceStatus OpenLocalLine(const std::string& path, std::unique_ptr<Port>& out, Trace* trace) {
    const std::string what = "open " + path;

    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
        const int e = errno;
        // EBUSY: TIOCEXCL held by another (non-root) opener.
        const Code code = e == EBUSY ? Code::Busy : e == ENOENT || e == ENODEV || e == ENXIO ? Code::NoSuchPort
                                                                                            : Code::OsError;
        return Fail(code, e, what);
    }
    // A file or /dev/null opens like anything else; only a tty has termios.
    if (termios t{}; ::tcgetattr(fd.Get(), &t) != 0) {
        const int e = errno;
        return e == ENOTTY ? Fail(Code::NotASerialDevice, 0, what) : FromErrno(e, what);
    }
    // TIOCEXCL alone does not stop root; an flock does, for anyone who asks.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) return Fail(Code::Busy, 0, what);
        return Fail(Code::OsError, e, what + " (lock)");
    }
    auto cancel = MakeCancelPipe();
    if (!cancel) return Fail(Code::OsError, errno, what + " (cancel pipe)");
    // Last step that can fail, so a failure never leaves the sticky flag set.
    if (::ioctl(fd.Get(), TIOCEXCL) != 0) return Fail(Code::OsError, errno, what + " (exclusive mode)");
    std::unique_ptr<Impl> impl;
    Impl::Take(impl, std::move(fd), std::move(*cancel), path, true);
    impl->lowLatency = LowLatency(impl->fd.Get(), path, trace);
    out = std::make_unique<LocalLine>(std::move(impl));
    return DeviceStatus::Success();
}

DeviceStatus AdoptLocalLine(int fd, const std::string& name, std::unique_ptr<Port>& out) {
    // The descriptor is ours from here on, also when adopting fails.
    UniqueFd owned(fd);
    const std::string what = "adopt " + name;
    if (!owned.Valid()) return Fail(Code::NotOpen, 0, what + " (no descriptor)");
    int flags = ::fcntl(owned.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(owned.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return Fail(Code::OsError, errno, what);
    auto cancel = MakeCancelPipe();
    if (!cancel) return Fail(Code::OsError, errno, what + " (cancel pipe)");
    std::unique_ptr<Impl> impl;
    Impl::Take(impl, std::move(owned), std::move(*cancel), name, false);
    out = std::make_unique<LocalLine>(std::move(impl));
    return DeviceStatus::Success();
}


DeviceStatus LocalLine::Configure(const LineSettings& settings) {
    const std::string what = "configure " + m_impl->name;
    auto unsupported = [&](const std::string& why) { return Fail(Code::Unsupported, 0, what + ": " + why); };

    // Check everything before touching the line; what only the driver can
    // refuse (the rate) is undone when it does.
    if (settings.baudRate == 0) return unsupported("0 baud is not a rate");

    tcflag_t size = 0;
    switch (settings.dataBits) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default: return unsupported(std::to_string(settings.dataBits) + " data bits (5 to 8 only)");
    }

    tcflag_t parity = 0;
    switch (settings.parity) {
        case Parity::None: break;
        case Parity::Odd: parity = PARENB | PARODD; break;
        case Parity::Even: parity = PARENB; break;
        case Parity::Mark: parity = PARENB | kStickParity | PARODD; break;
        case Parity::Space: parity = PARENB | kStickParity; break;
    }
    if (settings.parity >= Parity::Mark && kStickParity == 0)
        return unsupported("mark and space parity are not supported on this platform");

    tcflag_t stop = 0;
    switch (settings.stopBits) {
        case StopBits::One: break;
        case StopBits::Two: stop = CSTOPB; break;
        case StopBits::OneAndHalf: return unsupported("one and a half stop bits are not supported on this platform");
    }

    if (Has(settings.flow, FlowControl::DtrDsr))
        return unsupported("DTR/DSR handshake is not supported on this platform");

    const int fd = m_impl->fd.Get();
    termios before{};
    if (::tcgetattr(fd, &before) != 0) return FromErrno(errno, what);
    termios t = before;
    ::cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | kStickParity);
    t.c_cflag |= CLOCAL | CREAD | size | parity | stop;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (Has(settings.flow, FlowControl::RtsCts)) t.c_cflag |= CRTSCTS;
    if (Has(settings.flow, FlowControl::XonXoff)) {
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }
    // Reads never wait in the driver; waiting is WaitReadable's job.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // The rate is set on its own, as a number: the C library knows only
    // the rates it has a constant for.
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return FromErrno(errno, what);
    const std::string rate = std::to_string(settings.baudRate) + " baud";
    auto undo = [&](DeviceStatus refusal) {
        // The refusal is what counts; a line left half set is worth a word.
        if (::tcsetattr(fd, TCSANOW, &before) != 0)
            refusal.what += " (its old settings could not be put back: " + std::generic_category().message(errno) + ")";
        return refusal;
    };
    if (const int e = SetLineRate(fd, settings.baudRate); e != 0) {
        if (e == EIO || e == ENODEV) return FromErrno(e, what);
        return undo(Fail(Code::Unsupported, e, what + ": the driver refused " + rate));
    }
    // A driver that cannot make a rate mostly says nothing and runs at
    // another (the 8250 at the old one or 9600): only reading back tells.
    int error = 0;
    const auto got = LineRate(fd, error);
    if (!got) return FromErrno(error, what);
    if (!RateTaken(settings.baudRate, *got))
        return undo(unsupported("the driver refused " + rate + " (it set " + std::to_string(*got) + " baud)"));
    m_impl->line = settings;
    return DeviceStatus::Success();
}

DeviceStatus LocalLine::Purge() {
    if (::tcflush(m_impl->fd.Get(), TCIOFLUSH) != 0) return FromErrno(errno, "purge " + m_impl->name);
    // Nothing of ours is queued now: whatever the driver still counts is
    // its empty (see WriteWatch::Memory).
    int error = 0;
    m_impl->writeMemory = {};
    m_impl->writeMemory.floor = QueuedOutput(m_impl->fd.Get(), error).value_or(0);
    return DeviceStatus::Success();
}

WaitResult LocalLine::WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error) {
    auto report = [&](WaitResult r, DeviceStatus s) {
        if (error) *error = std::move(s);
        return r;
    };
    const std::string& name = m_impl->name;
    const auto deadline = DeadlineAfter(timeout);
    for (;;) {
        std::array<pollfd, 2> p{{{m_impl->fd.Get(), POLLIN, 0}, {m_impl->cancel.read.Get(), POLLIN, 0}}};
        int n = ::poll(p.data(), p.size(), PollTimeout(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return report(WaitResult::Error, Fail(Code::OsError, errno, "wait " + name));
        }
        if (n == 0) return report(WaitResult::TimedOut, Fail(Code::TimedOut, 0, "wait " + name));
        // The cancel is left pending: it holds until ResetCancel.
        if (p[1].revents & POLLIN) return report(WaitResult::Cancelled, Fail(Code::Cancelled, 0, "wait " + name));
        // A hang-up also reports POLLIN, so look at it first.
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return report(WaitResult::HungUp, Fail(Code::HungUp, 0, "wait " + name));
        if (p[0].revents & POLLIN) return report(WaitResult::Readable, DeviceStatus::Success());
    }
}

void LocalLine::Cancel() {
    // Only a lock-free store and a write(2): safe from another thread or a
    // signal handler.
    static_assert(std::atomic<bool>::is_always_lock_free);
    m_impl->cancelled = true;
    if (m_impl->cancel.write.Valid()) {
        // A full pipe already says "cancelled"; the byte may be dropped.
        const std::uint8_t one = 1;
        [[maybe_unused]] auto r = ::write(m_impl->cancel.write.Get(), &one, sizeof one);
    }
}

void LocalLine::ResetCancel() {
    m_impl->cancelled = false;
    if (m_impl->cancel.read.Valid()) {
        std::array<std::uint8_t, 64> bytes{};
        while (::read(m_impl->cancel.read.Get(), bytes.data(), bytes.size()) > 0) {
        }
    }
}

DeviceStatus LocalLine::QueuedInput(std::size_t& count) {
    count = 0;
    int n = 0;
    if (::ioctl(m_impl->fd.Get(), FIONREAD, &n) != 0) return FromErrno(errno, "queued input " + m_impl->name);
    count = static_cast<std::size_t>(std::max(n, 0));
    return DeviceStatus::Success();
}

DeviceStatus LocalLine::ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got) {
    got = 0;
    if (buf.empty()) return DeviceStatus::Success();
    for (;;) {
        ssize_t n = ::read(m_impl->fd.Get(), buf.data(), buf.size());
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return DeviceStatus::Success();
        }
        // With VMIN=VTIME=0 an empty queue reads as 0, not EAGAIN, and so
        // does a hung-up line: only poll can tell them apart.
        if (n == 0) {
            pollfd p{m_impl->fd.Get(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
                return Fail(Code::HungUp, 0, "read " + m_impl->name);
            return DeviceStatus::Success();
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return DeviceStatus::Success();
        return FromErrno(errno, "read " + m_impl->name);
    }
}

// A write completes when its bytes have left the driver's queue, and fails
// only when the line stops moving: no byte taken or sent for `stall`
// (WriteWatch holds the rule). A tty reports room only when its queue is
// nearly empty, and a pty does not wake a writer when its reader frees
// room, so the waits also look again on a timer.
DeviceStatus LocalLine::Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                           std::size_t& written) {
    written = 0;
    const std::string what = "write " + m_impl->name;
    if (m_impl->CancelPending()) return Fail(Code::Cancelled, 0, what);
    const int fd = m_impl->fd.Get();
    const auto byteTime = m_impl->ByteTime();
    // How often a draining write looks again: the time a few hundred bytes take.
    const auto recheck = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(byteTime * 256),
                                    std::chrono::milliseconds(5), std::chrono::milliseconds(100));
    // A write waiting for room: a serial driver wakes it when its queue is
    // nearly empty; a pty never does, and its room is found on the timer.
    // Every queue met holds several KiB (a pty's tens), so a look each time
    // 1 KiB takes on the line leaves the line busy, at a quarter of the
    // wake-ups of the drain's pace (on a pty at 115,200 baud: 64 KiB
    // replies fill 99.97 % of the line as before, at about half the CPU).
    const auto roomRecheck = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(byteTime * 1024),
                                        std::chrono::milliseconds(20), std::chrono::milliseconds(250));
    WriteWatch watch(stall, m_impl->writeMemory, Clock::now(), byteTime);
    int queueError = 0;

    // Sleeps up to `wait`, the stall deadline or until there is room (when
    // `forRoom`); false with `result` set when the write is over.
    auto pause = [&](std::chrono::milliseconds wait, bool forRoom, DeviceStatus& result) {
        const auto deadline = watch.Deadline();
        if (deadline != Clock::time_point::max())
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        wait = std::max(wait, std::chrono::milliseconds(1));
        std::array<pollfd, 2> p{{{fd, static_cast<short>(forRoom ? POLLOUT : 0), 0},
                                 {m_impl->cancel.read.Get(), POLLIN, 0}}};
        if (::poll(p.data(), p.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
            result = Fail(Code::OsError, errno, what);
            return false;
        }
        if (p[1].revents & POLLIN) {
            result = Fail(Code::Cancelled, 0, what);
            return false;
        }
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            result = Fail(Code::HungUp, 0, what);
            return false;
        }
        return true;
    };

    DeviceStatus result;
    while (written < data.size()) {
        const std::size_t want = data.size() - written;
        const ssize_t n = ::write(fd, data.data() + written, want);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            watch.Took(static_cast<std::size_t>(n), Clock::now());
            // A non-blocking write takes all the room there is: a short
            // one means the queue is full, and writing again would only
            // be refused.
            if (static_cast<std::size_t>(n) == want) continue;
        } else {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return FromErrno(errno, what);
            // A device that takes nothing without saying why would loop until the deadline.
            if (n == 0) return Fail(Code::OsError, 0, what + " (the device took no bytes)");
        }
        // The queue is full: wait for room, then try again.
        watch.Looked(QueuedOutput(fd, queueError), true, Clock::now());
        if (watch.Stalled(Clock::now())) return Fail(Code::TimedOut, 0, what);
        if (!pause(roomRecheck, true, result)) return result;
    }

    // Everything is queued: wait until it has left, for as long as the
    // queue keeps moving.
    for (;;) {
        const auto queued = QueuedOutput(fd, queueError);
        // A line that went away while draining says so on the queue query;
        // a device that cannot tell has nothing to wait for.
        if (!queued) return queueError == EIO ? Fail(Code::HungUp, EIO, what) : DeviceStatus::Success();
        if (watch.Drained(*queued)) return DeviceStatus::Success();
        const auto now = Clock::now();
        watch.Looked(queued, false, now);
        if (watch.Stalled(now)) return Fail(Code::TimedOut, 0, what);
        const auto drain = std::chrono::ceil<std::chrono::milliseconds>(byteTime * watch.Left(*queued));
        // The tty reports room only below 256 queued bytes (WAKEUP_CHARS) and
        // is woken when the driver frees some: from a count above that, the
        // wait ends when it falls (cdc-acm's whole transfer taken), not at
        // the next look, and the next request is read that much sooner.
        if (!pause(std::min(drain, recheck), *queued >= 256, result)) return result;
    }
}

namespace {

DeviceStatus SetModemLine(int fd, int line, bool on, const std::string& what) {
    int bits = line;
    if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return DeviceStatus::Success();
    // A pty (or any line without modem control) has nothing to set.
    if (errno == ENOTTY || errno == EINVAL) return DeviceStatus::Success();
    return FromErrno(errno, what);
}

}  // namespace

DeviceStatus LocalLine::SetDtr(bool on) {
    return SetModemLine(m_impl->fd.Get(), TIOCM_DTR, on, "set DTR on " + m_impl->name);
}

DeviceStatus LocalLine::SetRts(bool on) {
    return SetModemLine(m_impl->fd.Get(), TIOCM_RTS, on, "set RTS on " + m_impl->name);
}


}  // namespace nosk::serial
