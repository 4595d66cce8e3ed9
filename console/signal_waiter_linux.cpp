#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "console/signal_waiter.h"
#include "base/unique_fd_posix.h"

namespace nosk::cli {

namespace {

// SIGHUP: the terminal closed or the ssh session was lost; the port is let
// go as on Ctrl-C. Under nohup it is ignored, and stays so. Sent while the
// terminal is still there, or to a server that never had one, it is the
// log rotation's "reopen your files", not a stop (see HasTerminal).
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// With the terminal gone, a write to a pipe whose reader went with it fails
// rather than killing the process before the port is let go.
sigset_t BlockedSignals() {
    sigset_t set = StopSignals();
    sigaddset(&set, SIGPIPE);
    return set;
}

// Whether this process has a controlling terminal now. A hang-up takes it
// away from the whole session before SIGHUP is sent.
bool HasTerminal() {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

sigset_t g_maskBeforeHold;
bool g_held = false;

}  // namespace

void HoldStopSignals() {
    const sigset_t blocked = BlockedSignals();
    // Fails only for a bad argument; the SignalWaiter would then say so.
    g_held = pthread_sigmask(SIG_BLOCK, &blocked, &g_maskBeforeHold) == 0;
}

void ReleaseStopSignals() {
    if (g_held) g_held = pthread_sigmask(SIG_SETMASK, &g_maskBeforeHold, nullptr) != 0;
}

struct SignalWaiter::Impl {
    UniqueFd signals;  // signalfd for SIGINT, SIGTERM and SIGHUP
    UniqueFd news;     // eventfd poked by Notify
    int error = 0;
    bool hadTerminal = HasTerminal();
};

SignalWaiter::SignalWaiter() : m_impl(std::make_unique<Impl>()) {
    // Blocked signals are taken through a descriptor by whoever waits; the
    // mask is inherited by threads started later. Held from main already;
    // blocked again for a waiter made elsewhere (the tests).
    const sigset_t set = StopSignals();
    const sigset_t blocked = BlockedSignals();
    if (int e = pthread_sigmask(SIG_BLOCK, &blocked, nullptr); e != 0) {
        m_impl->error = e;
        return;
    }
    m_impl->signals = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!m_impl->signals.Valid()) {
        m_impl->error = errno;
        return;
    }
    m_impl->news = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_impl->news.Valid()) m_impl->error = errno;
}

SignalWaiter::~SignalWaiter() = default;

int SignalWaiter::SetupError() const { return m_impl->error; }

void SignalWaiter::Notify() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_impl->news.Get(), &one, sizeof one);
}

SignalWaiter::Wake SignalWaiter::Wait(std::chrono::milliseconds timeout) {
    Wake wake;
    pollfd fds[2] = {{m_impl->signals.Get(), POLLIN, 0}, {m_impl->news.Get(), POLLIN, 0}};
    const int timeoutMs = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
    if (::poll(fds, 2, timeoutMs) < 0) {
        if (errno != EINTR) wake.os_error = errno;
        return wake;
    }
    if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(m_impl->news.Get(), &count, sizeof count);
        wake.news = true;
    }
    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(m_impl->signals.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
            info.ssi_signo == SIGHUP && !(m_impl->hadTerminal && !HasTerminal())) {
            wake.reopen = true;
        } else {
            wake.signal = true;
        }
    }
    return wake;
}

}  // namespace nosk::cli
