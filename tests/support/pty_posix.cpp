/*
 * Plays the far end of a serial cable for tests by holding a pty's master, and measures what the
 * test process itself uses. Construction opens the pair and copies the master's descriptor, on
 * which sending and receiving then loop with poll under a deadline. Hanging up closes the master
 * and clears that copy, so it comes after the last transfer. The free functions share no state
 * with the pair; they read /proc or getrusage so a test can compare values before and after.
 */
#include "support/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>


namespace nosk::test {

PtyPair::PtyPair() {
    // A constructor has no result to return, so a failed open is recorded as a non-fatal test
    // failure and the test body still runs.
    if (auto st = serial::OpenPtyPair(m_cable); !st) {
        ADD_FAILURE() << st.Message();
        return;
    }
    m_master = m_cable.master.NativeHandle();
}

PtyPair::~PtyPair() {
    // HangUp may itself open m_keepNumber, so the close has to come after it.
    HangUp();
    if (m_keepNumber >= 0) ::close(m_keepNumber);
}

void PtyPair::HangUp() {
    // Opened while the master is still there (after, it cannot be). May be
    // refused (another non-root opener's exclusive mode): then the number
    // is free at once, as before.
    if (m_master >= 0 && m_keepNumber < 0)
        m_keepNumber = ::open(m_cable.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    m_cable.master.Close();
    m_master = -1;
}

bool PtyPair::Send(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < bytes.size()) {
        ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        // Checked only when a write made no progress, so the five seconds bound stalls, not a
        // transfer that keeps moving.
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{m_master, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

bool PtyPair::Send(std::initializer_list<std::uint8_t> bytes) {
    return Send(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

std::vector<std::uint8_t> PtyPair::Receive(std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> out;
    out.reserve(n);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t buf[65536];
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from poll, which would wait without end.
        if (left.count() <= 0) break;
        pollfd p{m_master, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) continue;
        // Never reads past n: later bytes stay queued for the next call. For n = 70000, a full
        // first read of 65536 leaves a want of 4464.
        std::size_t want = std::min(sizeof buf, n - out.size());
        ssize_t got = ::read(m_master, buf, want);
        if (got > 0) {
            out.insert(out.end(), buf, buf + got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            // EIO: the slave side is closed and nothing is left.
            if (p.revents & POLLHUP) break;
            ::poll(nullptr, 0, 1);
        }
    }
    return out;
}

// Unlike Receive, a hang-up does not end this early; it lasts the whole window, so an empty result
// means silence throughout.
std::vector<std::uint8_t> PtyPair::Drain(std::chrono::milliseconds window) {
    std::vector<std::uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + window;
    std::uint8_t buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t got = ::read(m_master, buf, sizeof buf);
        if (got > 0)
            out.insert(out.end(), buf, buf + got);
        else
            ::poll(nullptr, 0, 5);  // slave not open: POLLHUP without data
    }
    return out;
}

std::size_t OpenDescriptorCount() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        --n;  // the directory stream itself
    }
    return n;
}

std::size_t ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // "Threads:" is 8 characters long, and stoul skips the blank space before the number.
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

double ProcessCpuSeconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    // Microseconds are summed before dividing, so no carry is needed: 1.6 s user and 0.7 s system
    // give 1 + 1.3 = 2.3.
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace nosk::test
