/*
 * Plays the device's end of a serial cable on a pseudo-terminal's master, and supplies test bytes
 * and process counts. The constructor makes the slave raw and the master non-blocking; sending and
 * receiving then share that one descriptor, looping over poll until done or out of time. Receive
 * and Drain consume the same stream, so bytes returned by one are gone for the other.
 */
#include "support/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "protocol/protocol.h"

namespace nosk::test {

PtyPair::PtyPair() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        ADD_FAILURE() << "no pty: " << std::strerror(errno);
        return;
    }
    char name[128] = {};
    if (ptsname_r(m_master, name, sizeof name) != 0) {
        ADD_FAILURE() << "ptsname: " << std::strerror(errno);
        return;
    }
    m_slavePath = name;
    // Make the line raw before anyone speaks on it: a fresh slave is in
    // cooked mode and would echo or eat control bytes.
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s >= 0) {
        termios t{};
        if (tcgetattr(s, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(s, TCSANOW, &t);
        }
        ::close(s);
    }
    // The deadlines in Send and Receive rest on this: a blocking write into a full pty could stall
    // past them.
    int fl = fcntl(m_master, F_GETFL);
    fcntl(m_master, F_SETFL, fl | O_NONBLOCK);
}

PtyPair::~PtyPair() {
    HangUp();
}

void PtyPair::HangUp() {
    if (m_master >= 0) ::close(m_master);
    // The destructor calls this again after an explicit hang-up; -1 keeps it from closing a number
    // the process has since reused.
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
        // The 5 seconds cover the whole call but are checked only when a write moves nothing. On
        // false, some of the bytes may already have gone out.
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
        if (left.count() <= 0) break;
        pollfd p{m_master, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) continue;
        // Asks for no more than is still missing, so bytes past n stay in the pty for the next
        // call.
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

// Unlike Receive, this waits through a hang-up until the window ends, so a slave opened midway is
// still heard.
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

Bytes Pattern(std::size_t n) {
    Bytes b(n);
    // The low byte repeats every 256 positions, and i >> 9 shifts each 512-byte block by one, so
    // neighbouring blocks differ: b[0] is 0, while b[512] is 3584 + 1, cut to 1.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    return b;
}

Bytes BlockFrame(std::uint32_t offset, std::uint16_t length) {
    // The request takes the length first, the reverse of this function's parameters.
    const auto f = protocol::EncodeBlockRequest({length, offset});
    return Bytes(f.begin(), f.end());
}

std::size_t OpenDescriptorCount() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        // With only descriptors 0, 1 and 2 open beforehand, the loop counts 4 and this leaves 3.
        --n;  // the directory stream itself
    }
    return n;
}

std::size_t ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    // Reached when the status file cannot be read or has no such line; a live process has at least
    // one thread, so 0 is no real count.
    return 0;
}

}  // namespace nosk::test
