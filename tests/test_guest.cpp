// `nosk serve` on the kernel's own 8250 driver: a small Linux guest under
// QEMU serves its ttyS0, a 16550A whose other side is a unix socket this
// program accepts, and this program plays the device, reading at the line's
// pace (11,520 bytes a second in 2 ms steps) so that the UART's FIFO and the
// driver's 4 KiB queue really fill and drain. Every case runs the same way
// against `nosk serve` on a host pty, and both are put side by side in one
// table. scripts/test-guest.sh provides the kernel and busybox and runs it:
//
//   NOSK_GUEST_KERNEL=vmlinux NOSK_GUEST_BUSYBOX=busybox nosk_guest_tests
//
// The guest's console is its ttyS1, a second socket: a shell reads commands
// there, which is how the trace and the driver's counters are read.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "ports/pty_pair.h"
#include "service/time_stamp.h"
#include "support/bytes.h"
#include "support/child_posix.h"
#include "support/temp_dir_posix.h"
#include "support/write_all_posix.h"

namespace {

using namespace std::chrono_literals;
using nosk::test::BlockFrame;
using nosk::test::Bytes;
using nosk::test::Child;
using nosk::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr double kLineRate = 11520;  // bytes a second at 115,200 baud, 8-N-1
constexpr std::size_t kImageBytes = 96 * 1024;
const Bytes kLinkReply = {0x02, 0x01, 0x0A, 0x03};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void SleepUntil(Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

std::string ReadText(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// --- the device's end of the line -------------------------------------------

// Reads a descriptor no faster than a line would carry the bytes: every
// 2 ms it takes what the rate allows since the last step (a late step
// catches up by one step at most, as a UART's receive FIFO would; an idle
// line earns nothing). It can stop reading after a given count, as a device
// that stops taking bytes.
class PacedLine {
public:
    PacedLine(int fd, double rate)
        : m_fd(fd), m_rate(rate), m_thread([this](std::stop_token st) { Run(st); }) {}
    ~PacedLine() {
        m_thread.request_stop();
        if (m_thread.joinable()) m_thread.join();
    }

    void Send(std::span<const std::uint8_t> bytes) { ASSERT_TRUE(nosk::test::WriteAll(m_fd, bytes.data(), bytes.size())); }
    void SetRate(double rate) {
        std::lock_guard lock(m_lock);
        m_rate = rate;
    }
    // Stops reading once `total` bytes have been read since the start.
    void StopAt(std::uint64_t total) {
        std::lock_guard lock(m_lock);
        m_stopAt = total;
    }
    void Resume() { StopAt(UINT64_MAX); }
    std::uint64_t Total() {
        std::lock_guard lock(m_lock);
        return m_total;
    }
    // Waits for the stop; the time the last byte was read.
    std::optional<Clock::time_point> WaitStopped(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_lock);
        if (!m_cv.wait_for(lock, timeout, [&] { return m_total >= m_stopAt || m_closed; }) || m_closed)
            return std::nullopt;
        return m_lastRead;
    }
    // The next n bytes read, or fewer after `timeout`; `last` gets the time
    // the last of them was read.
    Bytes Take(std::size_t n, std::chrono::milliseconds timeout, Clock::time_point* last = nullptr) {
        std::unique_lock lock(m_lock);
        m_cv.wait_for(lock, timeout, [&] { return m_got.size() >= n || m_closed; });
        n = std::min(n, m_got.size());
        Bytes out(m_got.begin(), m_got.begin() + static_cast<std::ptrdiff_t>(n));
        m_got.erase(m_got.begin(), m_got.begin() + static_cast<std::ptrdiff_t>(n));
        if (last) *last = m_lastRead;
        return out;
    }
    // Everything read until nothing came for `quiet` (at most `limit`).
    Bytes Quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        std::unique_lock lock(m_lock);
        std::uint64_t seen = m_total;
        while (Clock::now() < end) {
            if (!m_cv.wait_for(lock, quiet, [&] { return m_total != seen || m_closed; }) || m_closed) break;
            seen = m_total;
        }
        Bytes out(m_got.begin(), m_got.end());
        m_got.clear();
        return out;
    }

private:
    void Run(const std::stop_token& st) {
        // The line is hardware in real life: other jobs must not delay it.
        // Where a real-time class is not allowed this is an ordinary thread.
        sched_param prio{};
        prio.sched_priority = 10;
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &prio);
        constexpr auto kStep = 2ms;
        auto next = Clock::now();
        auto last = next;
        double budget = 0;
        std::vector<std::uint8_t> buf(4096);
        while (!st.stop_requested()) {
            next += kStep;
            SleepUntil(next);
            const auto now = Clock::now();
            if (now - next > 50ms) next = now;  // far behind: start the steps afresh
            std::size_t want = 0;
            {
                std::lock_guard lock(m_lock);
                budget = std::min(budget + m_rate * Seconds(now - last), m_rate * Seconds(2 * kStep));
                last = now;
                if (m_total >= m_stopAt || m_closed) {
                    budget = 0;
                    continue;
                }
                want = std::min<std::uint64_t>({static_cast<std::uint64_t>(budget), m_stopAt - m_total, buf.size()});
            }
            if (want == 0) continue;
            const ssize_t n = ::read(m_fd, buf.data(), want);
            const int error = errno;
            std::lock_guard lock(m_lock);
            if (n > 0) {
                // Fewer than asked for: the line was idle for a while, and
                // an idle line earns no credit for later.
                budget = static_cast<std::size_t>(n) < want ? 0 : budget - static_cast<double>(n);
                m_total += static_cast<std::uint64_t>(n);
                m_got.insert(m_got.end(), buf.begin(), buf.begin() + n);
                m_lastRead = now;
                m_cv.notify_all();
            } else if (n < 0 && (error == EAGAIN || error == EINTR || error == EIO)) {
                // Nothing there (EIO: a pty's master before the server has
                // opened the slave).
                budget = 0;
            } else {
                m_closed = true;
                m_cv.notify_all();
            }
        }
    }

    int m_fd;
    std::mutex m_lock;
    std::condition_variable m_cv;
    double m_rate;
    std::uint64_t m_stopAt = UINT64_MAX;
    std::uint64_t m_total = 0;
    Bytes m_got;
    Clock::time_point m_lastRead{};
    bool m_closed = false;
    std::jthread m_thread;  // last: stopped before the rest goes
};

// --- trace lines --------------------------------------------------------------

struct TraceLine {
    double at;  // seconds since serving began, on the server's clock
    std::string text;
};

std::vector<TraceLine> ParseTrace(const std::string& text) {
    std::vector<TraceLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3 || line[0] != '[') continue;
        const auto close = line.find("] ");
        if (close == std::string::npos) continue;
        lines.push_back({std::strtod(line.c_str() + 1, nullptr), line.substr(close + 2)});
    }
    return lines;
}

// --- the two servers ----------------------------------------------------------

// One `nosk serve` and the device's end of its line.
class Server {
public:
    virtual ~Server() = default;
    virtual std::string Name() const = 0;
    virtual std::string Trace() = 0;
    PacedLine& Line() { return *m_line; }

protected:
    std::unique_ptr<PacedLine> m_line;
};

// Link checks until one is answered whole: the server discards what came
// before it set up the line.
bool WaitAnswering(PacedLine& line) {
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
        line.Send(Bytes{0x02, 0x01, 0x03});
        const Bytes got = line.Take(4, 300ms);
        if (got == kLinkReply) {
            line.Quiet(100ms, 1s);
            return true;
        }
        line.Quiet(50ms, 1s);
    }
    return false;
}

class PtyServer : public Server {
public:
    PtyServer(const std::string& nosk, const std::filesystem::path& image, const TempDir& dir)
        : m_trace(dir / "pty-trace.txt") {
        const auto st = nosk::serial::OpenPtyPair(m_pair);
        if (!st) throw std::runtime_error("no pty: " + st.Message());
        m_child = std::make_unique<Child>(std::vector<std::string>{
            nosk, "serve", "--port", m_pair.slavePath, "--trace=" + m_trace.string(), "--quiet", image.string()});
        m_line = std::make_unique<PacedLine>(m_pair.master.NativeHandle(), kLineRate);
        if (!WaitAnswering(*m_line)) throw std::runtime_error("nosk serve on a pty never answered: " + m_child->Stderr());
    }
    ~PtyServer() override {
        m_line.reset();
        m_child.reset();
    }
    std::string Name() const override { return "host pty"; }
    std::string Trace() override { return ReadText(m_trace); }

private:
    nosk::serial::PtyPair m_pair;
    std::filesystem::path m_trace;
    std::unique_ptr<Child> m_child;
};

// A listening unix socket for one of the guest's serial ports.
class Listener {
public:
    explicit Listener(const std::filesystem::path& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 1) != 0)
            throw std::runtime_error("cannot listen on " + path.string() + ": " + std::strerror(errno));
    }
    ~Listener() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_conn >= 0) ::close(m_conn);
    }
    // The connection, non-blocking, or -1.
    int Accept(std::chrono::milliseconds timeout) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
        m_conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return m_conn;
    }

private:
    int m_fd = -1;
    int m_conn = -1;
};

// A guest under QEMU: its first serial port (ttyS0) is the unix socket
// `line.sock`, its ttyS1 the console, where a shell reads commands.
// `extraArgs` add devices; `chardevs` name further unix sockets QEMU
// connects to (chardev ids of the same names); `qmp` opens QEMU's monitor.
class QemuGuest {
public:
    QemuGuest(const TempDir& dir, const std::string& tag, const std::filesystem::path& initrd,
              const std::vector<std::string>& chardevs, const std::vector<std::string>& extraArgs, bool qmp = false)
        : m_qmpPath(dir / (tag + "-qmp.sock")) {
        const char* kernel = std::getenv("NOSK_GUEST_KERNEL");
        if (!kernel) throw std::runtime_error("set NOSK_GUEST_KERNEL (scripts/test-guest.sh does)");
        m_line = std::make_unique<Listener>(dir / (tag + "-line.sock"));
        m_con = std::make_unique<Listener>(dir / (tag + "-con.sock"));
        // The guest plays the hardware: other jobs on the host must not
        // hold it up (as the paced line's thread). nice goes on at the same
        // priority where raising it is not allowed.
        std::vector<std::string> args{
            "nice", "-n", "-10", "qemu-system-x86_64", "-nodefaults", "-nographic", "-no-reboot", "-monitor", "none", "-m", "256",
            "-bios", "/usr/share/qemu/qboot.rom", "-kernel", kernel, "-initrd", initrd.string(),
            "-append", "console=ttyS1 loglevel=1 panic=-1 rdinit=/init",
            "-chardev", "socket,id=line,path=" + (dir / (tag + "-line.sock")).string(), "-serial", "chardev:line",
            "-chardev", "socket,id=con,path=" + (dir / (tag + "-con.sock")).string(), "-serial", "chardev:con"};
        for (const auto& c : chardevs) {
            m_extra.emplace_back(c, std::make_unique<Listener>(dir / (tag + "-" + c + ".sock")));
            args.insert(args.end(), {"-chardev", "socket,id=" + c + ",path=" + (dir / (tag + "-" + c + ".sock")).string()});
        }
        if (qmp) args.insert(args.end(), {"-qmp", "unix:" + m_qmpPath.string() + ",server=on,wait=off"});
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        const auto t0 = Clock::now();
        m_qemu = std::make_unique<Child>(args);
        m_lineFd = m_line->Accept(30s);
        m_console = m_con->Accept(30s);
        if (m_lineFd < 0 || m_console < 0) throw std::runtime_error("qemu did not connect: " + m_qemu->Stderr());
        for (auto& [name, listener] : m_extra)
            if (m_sockets[name] = listener->Accept(30s); m_sockets[name] < 0)
                throw std::runtime_error("qemu did not connect " + name + ": " + m_qemu->Stderr());
        if (!ReadConsoleUntil("NOSK-GUEST-READY\n", 120s, false))
            throw std::runtime_error("the guest did not start: " + m_console_text + m_qemu->Stderr());
        // What comes on the console before the shell reads it can be lost:
        // ask until it answers.
        bool answered = false;
        for (int i = 0; i < 100 && !answered; ++i) {
            const std::string probe = "echo '@@NOSK-ALIVE@@'\n";
            nosk::test::WriteAll(m_console, reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
            answered = ReadConsoleUntil("@@NOSK-ALIVE@@\n", 300ms);
        }
        if (!answered) throw std::runtime_error("the guest's shell does not answer: " + m_console_text);
        m_bootSeconds = Seconds(Clock::now() - t0);
        if (qmp) OpenQmp();
    }
    ~QemuGuest() {
        if (m_qmp >= 0) ::close(m_qmp);
        m_qemu.reset();  // killed, and waited for
    }

    int LineSocket() const { return m_lineFd; }
    int Socket(const std::string& chardev) { return m_sockets.at(chardev); }
    double BootSeconds() const { return m_bootSeconds; }

    // Runs a command in the guest's shell; its output.
    std::string Shell(const std::string& command, std::chrono::milliseconds timeout = 30s) {
        static constexpr const char* kDone = "@@NOSK-DONE@@\n";
        m_console_text.clear();
        const std::string line = command + "\necho '@@NOSK-DONE@@'\n";
        if (!nosk::test::WriteAll(m_console, reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))
            throw std::runtime_error("the guest's console is gone");
        if (!ReadConsoleUntil(kDone, timeout))
            throw std::runtime_error("no answer in the guest to: " + command + "; the console said: " + m_console_text);
        return m_console_text.substr(0, m_console_text.find(kDone));
    }

    // Sends one QMP command and waits for its answer (events before it are
    // kept for WaitEvent); the answer's line.
    std::string Qmp(const std::string& json) {
        const std::string line = json + "\n";
        if (!nosk::test::WriteAll(m_qmp, reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))
            throw std::runtime_error("QEMU's monitor is gone");
        for (;;) {
            const std::string answer = QmpLine(30s);
            if (answer.find("\"return\"") != std::string::npos || answer.find("\"error\"") != std::string::npos)
                return answer;
        }
    }
    // Waits for a QMP event whose line holds `text`.
    bool WaitEvent(const std::string& text, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            const auto at = m_qmpText.find(text);
            if (at != std::string::npos) {
                m_qmpText.erase(0, m_qmpText.find('\n', at) + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || !ReadQmp(left)) return false;
        }
    }

private:
    void OpenQmp() {
        m_qmp = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_qmpPath.c_str());
        if (m_qmp < 0 || ::connect(m_qmp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot reach QEMU's monitor: " + std::string(std::strerror(errno)));
        QmpLine(30s);  // the greeting
        Qmp(R"({"execute":"qmp_capabilities"})");
    }
    bool ReadQmp(std::chrono::milliseconds timeout) {
        pollfd p{m_qmp, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        char buf[4096];
        const ssize_t n = ::read(m_qmp, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("QEMU's monitor closed");
        m_qmpText.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // The next line from the monitor that is not an event.
    std::string QmpLine(std::chrono::milliseconds timeout) {
        for (;;) {
            std::size_t from = 0;
            for (auto nl = m_qmpText.find('\n'); nl != std::string::npos; nl = m_qmpText.find('\n', from)) {
                std::string line = m_qmpText.substr(from, nl - from);
                if (line.find("\"event\"") == std::string::npos) {
                    m_qmpText.erase(from, nl + 1 - from);
                    return line;
                }
                from = nl + 1;
            }
            if (!ReadQmp(timeout)) throw std::runtime_error("QEMU's monitor did not answer: " + m_qmpText);
        }
    }

    // Reads the console until `mark` shows. A command's last bytes can sit
    // in QEMU's console input until more come (measured here: the shell's
    // answer came only with the next command), so while waiting an empty
    // line, which the shell ignores, is sent now and then.
    bool ReadConsoleUntil(const std::string& mark, std::chrono::milliseconds timeout, bool nudge = true) {
        const auto end = Clock::now() + timeout;
        char buf[4096];
        while (m_console_text.find(mark) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{m_console, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) <= 0) {
                const std::uint8_t newline = '\n';
                if (nudge) nosk::test::WriteAll(m_console, &newline, 1);
                continue;
            }
            const ssize_t n = ::read(m_console, buf, sizeof buf);
            if (n == 0) return false;
            if (n > 0) m_console_text.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::filesystem::path m_qmpPath;
    std::unique_ptr<Listener> m_line, m_con;
    std::vector<std::pair<std::string, std::unique_ptr<Listener>>> m_extra;
    std::map<std::string, int> m_sockets;
    std::unique_ptr<Child> m_qemu;
    int m_lineFd = -1;
    int m_console = -1;
    int m_qmp = -1;
    std::string m_console_text;
    std::string m_qmpText;
    double m_bootSeconds = 0;
};

// An initramfs in dir/`tag`: busybox, the program with its shared
// libraries, the image, the kernel modules given, and an init that runs
// `setup` and then a shell on the console.
std::filesystem::path MakeInitrd(const std::string& tag, const std::string& nosk, const std::filesystem::path& image,
                                 const TempDir& dir, const std::vector<std::filesystem::path>& modules,
                                 const std::string& setup) {
    namespace fs = std::filesystem;
    const char* busybox = std::getenv("NOSK_GUEST_BUSYBOX");
    if (!busybox) throw std::runtime_error("set NOSK_GUEST_BUSYBOX (scripts/test-guest.sh does)");
    const fs::path root = dir / tag;
    for (const char* d : {"bin", "proc", "sys", "dev", "tmp", "srv", "usr/bin", "modules"}) fs::create_directories(root / d);
    fs::copy_file(busybox, root / "bin/busybox");
    fs::copy_file(nosk, root / "usr/bin/nosk");
    fs::copy_file(image, root / "srv/image.bin");
    for (const auto& m : modules) fs::copy_file(m, root / "modules" / m.filename());
    Child ldd({"ldd", nosk});
    if (!ldd.Wait(30s)) throw std::runtime_error("ldd did not finish");
    std::smatch m;
    const std::string libs = ldd.Stdout();
    for (auto it = libs.cbegin(); std::regex_search(it, libs.cend(), m, std::regex(R"((/[^ \t\n]+) \(0x)")); it = m[0].second) {
        const fs::path lib = m[1].str();
        fs::create_directories(root / lib.relative_path().parent_path());
        fs::copy_file(fs::canonical(lib), root / lib.relative_path(), fs::copy_options::overwrite_existing);
    }
    // The console is held open from the start: a serial port that nobody
    // holds drops what it receives, and its FIFO is cleared when it is
    // opened. It is raw and silent; a shell reads it through a pipe, so
    // it runs what comes without prompts or echo.
    std::ofstream(root / "init") << "#!/bin/busybox sh\n"
                                    "/bin/busybox --install -s /bin\n"
                                    "mount -t proc proc /proc\n"
                                    "mount -t sysfs sys /sys\n"
                                    "mount -t devtmpfs dev /dev\n"
                                    "exec 3<>/dev/ttyS1\n"
                                    "stty raw -echo <&3\n"
                                 << setup
                                 << "echo NOSK-GUEST-READY >&3\n"
                                    "cat <&3 | sh >&3 2>&3\n";
    fs::permissions(root / "init", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root / "bin/busybox", fs::perms::owner_all, fs::perm_options::add);
    const fs::path initrd = dir / (tag + ".cpio");
    Child cpio({"sh", "-c", "cd '" + root.string() + "' && find . | cpio -o -H newc --quiet > '" + initrd.string() + "'"});
    const auto st = cpio.Wait(60s);
    if (!st || !st->exited || st->code != 0) throw std::runtime_error("cpio failed: " + cpio.Stderr());
    return initrd;
}

class GuestServer : public Server {
public:
    GuestServer(const std::string& nosk, const std::filesystem::path& image, const TempDir& dir)
        : m_guest(dir, "uart", MakeInitrd("uart", nosk, image, dir, {}, ""), {}, {}) {
        m_counters0 = Shell("cat /proc/tty/driver/serial");
        Shell("nosk serve --port /dev/ttyS0 --trace=/tmp/trace --quiet /srv/image.bin </dev/null >/tmp/serve.log 2>&1 &");
        m_line = std::make_unique<PacedLine>(m_guest.LineSocket(), kLineRate);
        if (!WaitAnswering(*m_line))
            throw std::runtime_error("nosk serve in the guest never answered: " + Shell("cat /tmp/serve.log"));
    }
    ~GuestServer() override { m_line.reset(); }
    std::string Name() const override { return "guest 8250"; }
    std::string Trace() override { return Shell("cat /tmp/trace"); }
    double BootSeconds() const { return m_guest.BootSeconds(); }
    const std::string& CountersAtStart() const { return m_counters0; }
    std::string Shell(const std::string& command) { return m_guest.Shell(command); }

private:
    QemuGuest m_guest;
    std::string m_counters0;
};

// The driver's counters for ttyS0 from /proc/tty/driver/serial.
struct UartCounters {
    std::uint64_t tx = 0, rx = 0, overruns = 0;
    bool found = false;
};

UartCounters ParseCounters(const std::string& text) {
    UartCounters c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0: ", 0) != 0) continue;
        c.found = true;
        auto field = [&](const char* name) -> std::uint64_t {
            const auto at = line.find(std::string(" ") + name + ":");
            return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + std::strlen(name) + 2, nullptr, 10);
        };
        c.tx = field("tx");
        c.rx = field("rx");
        c.overruns = field("oe");
    }
    return c;
}

// --- the run ------------------------------------------------------------------

struct Row {
    std::string what;
    std::string guest;
    std::string pty;
};

// Both servers, started once for all the cases, and the table of results.
class Rig {
public:
    Rig() {
        m_image = nosk::test::Pattern(kImageBytes, 17);
        m_imagePath = m_dir / "image.bin";
        std::ofstream(m_imagePath, std::ios::binary)
            .write(reinterpret_cast<const char*>(m_image.data()), static_cast<std::streamsize>(m_image.size()));
        try {
            m_guest = std::make_unique<GuestServer>(NOSK_BINARY, m_imagePath, m_dir);
            m_pty = std::make_unique<PtyServer>(NOSK_BINARY, m_imagePath, m_dir);
        } catch (const std::exception& e) {
            m_error = e.what();
        }
    }
    ~Rig() {
        if (!m_rows.empty()) {
            std::printf("\n| Case (115,200 baud, read at the line's pace) | nosk serve in the guest, 8250 UART | "
                        "nosk serve on a host pty |\n|---|---|---|\n");
            for (const Row& r : m_rows) std::printf("| %s | %s | %s |\n", r.what.c_str(), r.guest.c_str(), r.pty.c_str());
            if (m_guest)
                std::printf("\nGuest: Debian's kernel on QEMU (TCG), booted to its shell in %.1f s.\n",
                            m_guest->BootSeconds());
            std::fflush(stdout);
        }
        m_pty.reset();
        m_guest.reset();
    }

    const std::string& Error() const { return m_error; }
    GuestServer& GuestSide() { return *m_guest; }
    Server& PtySide() { return *m_pty; }
    const Bytes& Image() const { return m_image; }
    void Add(Row r) { m_rows.push_back(std::move(r)); }

private:
    TempDir m_dir;
    Bytes m_image;
    std::filesystem::path m_imagePath;
    std::unique_ptr<GuestServer> m_guest;
    std::unique_ptr<PtyServer> m_pty;
    std::string m_error;
    std::vector<Row> m_rows;
};

std::string Percent(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f %%", v);
    return buf;
}

std::string Ms(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", s * 1000);
    return buf;
}

// One guest and one pty server for all the cases, in the order written.
class GuestLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_rig = std::make_unique<Rig>(); }
    static void TearDownTestSuite() { s_rig.reset(); }
    void SetUp() override { ASSERT_EQ(s_rig->Error(), ""); }
    static inline std::unique_ptr<Rig> s_rig;
    Rig& G() { return *s_rig; }
    const Bytes& Image() { return G().Image(); }
    Bytes Expected(std::uint32_t offset, std::size_t n) {
        Bytes b(n, 0);  // past the file the image reads as zeros
        for (std::size_t i = 0; i < n && offset + i < Image().size(); ++i) b[i] = Image()[offset + i];
        return b;
    }
    // Runs `body` on the guest, then on the pty; fills one row.
    void BothSides(const std::string& what, const std::function<std::string(Server&)>& body) {
        Row row{what, "", ""};
        {
            SCOPED_TRACE("guest");
            row.guest = body(G().GuestSide());
        }
        {
            SCOPED_TRACE("pty");
            row.pty = body(G().PtySide());
        }
        G().Add(row);
    }
};

// Fetches [offset, offset + total) in `block`-byte requests, one after the
// other; the line efficiency, reply bytes over the line rate against the
// time from the first request to the last byte.
// `firstByte` gets the mean and longest time from a request to its first
// byte (to the reader's 2 ms steps).
struct FirstByte {
    double mean = 0, most = 0;
};
std::string FetchAndCheck(Server& s, const Bytes& expected, std::uint32_t offset, std::uint16_t block, double rate,
                          FirstByte* firstByte = nullptr) {
    PacedLine& line = s.Line();
    const auto t0 = Clock::now();
    Clock::time_point last{};
    std::size_t done = 0;
    double firstSum = 0;
    int requests = 0;
    while (done < expected.size()) {
        const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(block, expected.size() - done));
        const auto asked = Clock::now();
        line.Send(BlockFrame(offset + static_cast<std::uint32_t>(done), n));
        Bytes got = line.Take(1, 30s, &last);
        if (firstByte && got.size() == 1) {
            const double d = Seconds(last - asked);
            firstSum += d;
            firstByte->most = std::max(firstByte->most, d);
            firstByte->mean = firstSum / ++requests;
        }
        const Bytes rest = line.Take(n - got.size(), 30s, &last);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got.size(), n) << s.Name() << ": reply at offset " << offset + done << " cut short";
        if (got.size() != n) return "failed";
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + static_cast<std::ptrdiff_t>(done)))
            << s.Name() << ": bytes differ in the reply at offset " << offset + done;
        done += n;
    }
    EXPECT_TRUE(line.Quiet(100ms, 2s).empty()) << s.Name() << ": bytes after the last reply";
    return Percent(100.0 * static_cast<double>(expected.size()) / rate / Seconds(last - t0));
}

TEST_F(GuestLine, LinkCheckAndTimeAreAnsweredExactly) {
    BothSides("link check, then time: round trips", [&](Server& s) {
        PacedLine& line = s.Line();
        auto t0 = Clock::now();
        Clock::time_point last{};
        line.Send(Bytes{0x02, 0x01, 0x03});
        EXPECT_EQ(line.Take(4, 5s, &last), kLinkReply);
        const double link = Seconds(last - t0);
        t0 = Clock::now();
        line.Send(Bytes{0x02, 0x03, 0x03});
        const Bytes time = line.Take(8, 5s, &last);
        const double timeTrip = Seconds(last - t0);
        EXPECT_EQ(time.size(), 8u);
        if (time.size() == 8) {
            EXPECT_EQ(time[0], 0x02);
            EXPECT_EQ(time[1], 0x03);
            EXPECT_EQ(time[7], 0x03);
            // The guest's clock is the host's (QEMU's RTC): the same second,
            // give or take the trip.
            std::uint8_t now[5];
            std::uint8_t before[5];
            const auto t = static_cast<std::int64_t>(std::time(nullptr));
            nosk::EncodeTimeStamp(now, t + 1);
            nosk::EncodeTimeStamp(before, t - 3);
            const std::string got = nosk::DecodeTimeStamp(&time[2]).value_or("(no time)");
            EXPECT_TRUE(got <= *nosk::DecodeTimeStamp(now) && got >= *nosk::DecodeTimeStamp(before))
                << got << " against " << *nosk::DecodeTimeStamp(now);
        }
        EXPECT_TRUE(line.Quiet(100ms, 2s).empty());
        return Ms(link) + ", " + Ms(timeTrip);
    });
}

TEST_F(GuestLine, WholeFileIn1KiBBlocks) {
    BothSides("whole file (96 KiB) in 1,024-byte blocks: line efficiency",
              [&](Server& s) { return FetchAndCheck(s, Image(), 0, 1024, kLineRate); });
}

TEST_F(GuestLine, WholeFileIn65535ByteBlocks) {
    BothSides("whole file in 65,535-byte blocks: line efficiency",
              [&](Server& s) { return FetchAndCheck(s, Image(), 0, 65535, kLineRate); });
}

TEST_F(GuestLine, ThreeFullBlocksAskedBackToBack) {
    BothSides("three 65,535-byte requests sent back to back: line efficiency", [&](Server& s) {
        PacedLine& line = s.Line();
        const std::uint32_t offsets[] = {0, 12345, 30000};
        Bytes asks, expected;
        for (const auto o : offsets) {
            const Bytes f = BlockFrame(o, 65535);
            asks.insert(asks.end(), f.begin(), f.end());
            const Bytes e = Expected(o, 65535);
            expected.insert(expected.end(), e.begin(), e.end());
        }
        const auto t0 = Clock::now();
        line.Send(asks);
        Clock::time_point last{};
        const Bytes got = line.Take(expected.size(), 60s, &last);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << s.Name() << ": bytes differ";
        EXPECT_TRUE(line.Quiet(100ms, 2s).empty());
        return Percent(100.0 * static_cast<double>(expected.size()) / kLineRate / Seconds(last - t0));
    });
}

// The line is slower than the pieces: the driver's queue stays full and
// drains at the reader's pace, and nothing is called stopped.
TEST_F(GuestLine, ReadersSlowerThanTheLineGetEveryByteAndNoError) {
    for (const double rate : {9600.0, 2000.0}) {
        const std::uint16_t n = rate > 5000 ? 32768 : 8192;
        BothSides("reader at " + std::to_string(static_cast<int>(rate)) + " B/s, one " + std::to_string(n) +
                      "-byte block: efficiency at that rate",
                  [&](Server& s) {
                      const auto lines = ParseTrace(s.Trace()).size();
                      s.Line().SetRate(rate);
                      const std::string r = FetchAndCheck(s, Expected(40000, n), 40000, n, rate);
                      s.Line().SetRate(kLineRate);
                      const auto trace = ParseTrace(s.Trace());
                      for (std::size_t i = lines; i < trace.size(); ++i)
                          EXPECT_EQ(trace[i].text.find("FAILED"), std::string::npos) << s.Name() << ": " << trace[i].text;
                      return r;
                  });
    }
}

// The device stops reading for 3 s at a chosen point of a reply. The write
// must fail about a second after the line stopped, the reply must be traced
// as failed, and once the device reads again, what was queued before the
// failure arrives as the rest of the reply, and a link check and the same
// block again are answered whole.
struct StopResult {
    double errorAfter = -1;  // seconds from the line's stop to the write error; -1: none
    std::string text;
};

// `mustFail`: a pty takes a reply that fits its buffer at once and has no
// queue to watch, so a stop after that is no write error there.
// `hold`: how long the reader stands still.
StopResult StopAndRecover(Server& s, const Bytes& reply, std::uint32_t offset, std::size_t stopAfter, bool mustFail,
                          std::chrono::seconds hold = 3s) {
    StopResult r;
    PacedLine& line = s.Line();
    const auto before = ParseTrace(s.Trace()).size();
    const std::uint64_t base = line.Total();
    line.StopAt(base + stopAfter);
    const auto sent = Clock::now();
    line.Send(BlockFrame(offset, static_cast<std::uint16_t>(reply.size())));
    const auto stopped = line.WaitStopped(30s);
    EXPECT_TRUE(stopped.has_value()) << s.Name() << ": the reply never reached the stop point";
    if (!stopped) return r;
    SleepUntil(*stopped + hold);

    const auto trace = ParseTrace(s.Trace());
    std::optional<double> request, error;
    bool failed = false, sentWhole = false;
    for (std::size_t i = before; i < trace.size(); ++i) {
        const auto& t = trace[i].text;
        if (!request && t.find("request 02 02") != std::string::npos) request = trace[i].at;
        if (!error && t.find("write error") != std::string::npos) error = trace[i].at;
        if (t.find("reply block") != std::string::npos) {
            failed = failed || t.find("FAILED") != std::string::npos;
            sentWhole = sentWhole || t.find(": sent in") != std::string::npos;
        }
    }
    EXPECT_TRUE(request.has_value()) << s.Name() << ": the request is not in the trace";
    if (mustFail) {
        EXPECT_TRUE(error.has_value()) << s.Name() << ": no write error while the line stood still for " << hold.count() << " s";
        EXPECT_TRUE(failed) << s.Name() << ": the reply is not traced as failed";
        EXPECT_FALSE(sentWhole) << s.Name() << ": a reply the device did not get is traced as sent";
    }
    if (request && error) {
        // Both clocks count seconds alike; the request's arrival pins the
        // server's clock to ours.
        r.errorAfter = (*error - *request) - Seconds(*stopped - sent);
        r.text = Ms(r.errorAfter);
    } else {
        r.text = failed ? "failed, not timed" : sentWhole ? "no error (traced as sent)" : "no error";
    }

    // What was queued before the failure still leaves, as the reply's rest.
    const Bytes head = line.Take(stopAfter, 1s);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), reply.begin()) && head.size() == stopAfter)
        << s.Name() << ": the reply's first bytes differ";
    line.Resume();
    const Bytes rest = line.Quiet(300ms, 10s);
    EXPECT_LE(stopAfter + rest.size(), reply.size()) << s.Name() << ": " << rest.size() << " bytes after the stop";
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), reply.begin() + static_cast<std::ptrdiff_t>(stopAfter)))
        << s.Name() << ": the bytes after the stop are not the reply's rest";
    line.Send(Bytes{0x02, 0x01, 0x03});
    EXPECT_EQ(line.Take(4, 5s), kLinkReply) << s.Name() << ": no link check answer after the stop";
    line.Send(BlockFrame(offset, static_cast<std::uint16_t>(reply.size())));
    EXPECT_TRUE(line.Take(reply.size(), 30s) == reply) << s.Name() << ": the block asked again is not whole";
    EXPECT_TRUE(line.Quiet(100ms, 2s).empty());
    return r;
}

// Where the reader stops, in bytes of a reply of `length`: pieces of
// 10,240 bytes go to the driver one after the other, and each waits until
// the one before has left its 4 KiB queue.
struct StopCase {
    const char* what;
    std::uint16_t length;
    std::size_t stopAfter;
};

TEST_F(GuestLine, ALineThatStopsIsAWriteErrorAboutASecondLater) {
    const StopCase cases[] = {
        // The first piece is still going into the full queue.
        {"stops in the middle of a piece being queued (3,000 bytes into 30,000)", 30000, 3000},
        // The second of three pieces is all queued (from ~16 KB on) and drains.
        {"stops while a middle piece drains (17,000 bytes into 30,000)", 30000, 17000},
        // A 1,024-byte reply is queued at once; it drains when the line stops.
        {"stops while the last piece drains (256 bytes into 1,024)", 1024, 256},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t offset = 5000;
        const Bytes reply = Expected(offset, c.length);
        BothSides(std::string("reader ") + c.what + ": write error after the stop", [&](Server& s) {
            const bool guest = &s == &G().GuestSide();
            // A pty holds about 17 KB beyond what its reader took: a reply
            // whose rest fits is all taken, and a stop then is no error.
            const bool mustFail = guest || c.length - c.stopAfter > 20000;
            const StopResult r = StopAndRecover(s, reply, offset, c.stopAfter, mustFail);
            if (guest) {
                EXPECT_GE(r.errorAfter, 0.9) << "the write error came too early, or never";
                EXPECT_LE(r.errorAfter, 1.2) << "the write error came late";
            } else if (mustFail) {
                // A pty shows its reader's progress only in whole kernel
                // buffers; the limit is stretched there (WriteWatch).
                EXPECT_GE(r.errorAfter, 0.5);
                EXPECT_LE(r.errorAfter, 3.5);
            }
            return r.text;
        });
    }
}

// Last: every byte the driver sent reached the device, and none it received
// was lost.
TEST_F(GuestLine, TheDriversCountersAgreeWithTheDevice) {
    GuestServer& guest = G().GuestSide();
    guest.Line().Quiet(200ms, 5s);
    const UartCounters start = ParseCounters(guest.CountersAtStart());
    const UartCounters end = ParseCounters(guest.Shell("cat /proc/tty/driver/serial"));
    ASSERT_TRUE(start.found && end.found) << guest.Shell("cat /proc/tty/driver/serial");
    EXPECT_EQ(end.tx - start.tx, guest.Line().Total());
    EXPECT_EQ(end.overruns, 0u);
    EXPECT_GT(end.rx - start.rx, 0u);
    G().Add({"driver counters (/proc/tty/driver/serial): bytes sent / received by the device, overruns",
             std::to_string(end.tx - start.tx) + " / " + std::to_string(guest.Line().Total()) + ", " +
                 std::to_string(end.overruns),
             "—"});
}


// --- USB serial drivers -----------------------------------------------------------
//
// A second guest serves two USB serial ports (tests/guest/README.md):
// - ttyUSB0: QEMU's FTDI chip on an xHCI controller, bound by ftdi_sio; its
//   other end is a unix socket here. Unplugged and plugged again through
//   QEMU's monitor.
// - ttyACM0: a CDC-ACM gadget inside the guest (dummy_hcd, configfs, the
//   acm function), bound by cdc-acm. The gadget's own tty, ttyGS0, is relayed
//   by two busybox cats to the guest's ttyS0, whose other end is a unix
//   socket here; unplugged by unbinding cdc-acm from the device on the
//   host's side, which hangs up and removes ttyACM0 as an unplug does.
// The device is played here at the line's pace on both sockets.

const char* const kUsbModules[] = {"usb-common", "usbcore",   "xhci-hcd", "xhci-pci",     "usbserial",
                                   "ftdi_sio",   "cdc-acm",   "udc-core", "dummy_hcd",    "u_serial",
                                   "configfs",   "libcomposite", "usb_f_acm"};
constexpr const char* kGadget = "/sys/kernel/config/usb_gadget/nosk";
constexpr const char* kFtdiTimer = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";

std::string UsbSetup() {
    std::string setup = "for m in";
    for (const char* m : kUsbModules) setup += std::string(" ") + m;
    setup += "; do insmod /modules/$m.ko || echo \"NOSK-INSMOD-FAILED $m\" >&3; done\n";
    setup += std::string("mount -t configfs none /sys/kernel/config\n") + "g=" + kGadget + "\n" +
             "mkdir $g $g/strings/0x409 $g/configs/c.1 $g/functions/acm.usb0\n"
             "echo 0x1d6b > $g/idVendor; echo 0x0104 > $g/idProduct\n"
             "echo nosk-acm > $g/strings/0x409/serialnumber\n"
             "ln -s $g/functions/acm.usb0 $g/configs/c.1/\n"
             "while [ ! -e /dev/ttyGS0 ]; do sleep 0.05; done\n"
             // Raw before anything flows: an echo would send the server's
             // replies back to it. The gadget's tty keeps its settings.
             "stty -F /dev/ttyGS0 raw -echo\n"
             "ls /sys/class/udc > /tmp/udc\n"
             "cat /tmp/udc > $g/UDC\n"
             "exec 4<>/dev/ttyS0\n"
             "stty raw -echo <&4\n"
             // An unplug hangs up the gadget's tty: the relays open it again.
             // Their pids are kept to start them afresh after a re-plug.
             "(while :; do cat /dev/ttyGS0 >&4 & echo $! >/tmp/relay-in; wait; sleep 0.05; done) &\n"
             "(while :; do cat <&4 >/dev/ttyGS0 & echo $! >/tmp/relay-out; wait; sleep 0.05; done) &\n";
    return setup;
}

// `nosk serve` on one USB port in the guest, started and stopped by the test.
class UsbServer : public Server {
public:
    UsbServer(QemuGuest& guest, std::string name, std::string tag, int socket)
        : m_guest(guest), m_name(std::move(name)), m_tag(std::move(tag)) {
        m_line = std::make_unique<PacedLine>(socket, kLineRate);
    }
    ~UsbServer() override {
        try {
            Stop();
        } catch (const std::exception&) {
        }
        m_line.reset();
    }
    std::string Name() const override { return m_name; }
    std::string Trace() override { return m_guest.Shell("cat /tmp/trace-" + m_tag); }
    QemuGuest& Guest() { return m_guest; }
    const std::string& Tag() const { return m_tag; }

    // Starts the server with `options` (the port, --wait ...); true once
    // it answers a link check.
    bool Start(const std::string& options) {
        Stop();
        m_guest.Shell("rm -f /tmp/trace-" + m_tag + "; nosk serve " + options + " --trace=/tmp/trace-" + m_tag +
                      " --quiet /srv/image.bin </dev/null >/tmp/serve-" + m_tag + ".log 2>&1 & echo $! >/tmp/pid-" + m_tag);
        m_running = true;
        return WaitAnswering(*m_line);
    }
    // Stops it (as Ctrl-C does) and waits until it has ended.
    void Stop() {
        if (!m_running) return;
        m_running = false;
        m_guest.Shell("p=$(cat /tmp/pid-" + m_tag + "); kill -INT $p; while kill -0 $p 2>/dev/null; do sleep 0.05; done");
    }
    std::string ServeLog() { return m_guest.Shell("cat /tmp/serve-" + m_tag + ".log"); }

private:
    QemuGuest& m_guest;
    std::string m_name, m_tag;
    bool m_running = false;
};

// The USB guest, both servers, and the table of results.
class UsbRig {
public:
    UsbRig() {
        m_image = nosk::test::Pattern(kImageBytes, 17);
        m_imagePath = m_dir / "image.bin";
        std::ofstream(m_imagePath, std::ios::binary)
            .write(reinterpret_cast<const char*>(m_image.data()), static_cast<std::streamsize>(m_image.size()));
        try {
            const char* modules = std::getenv("NOSK_GUEST_MODULES");
            if (!modules) throw std::runtime_error("set NOSK_GUEST_MODULES (scripts/test-guest.sh does)");
            std::vector<std::filesystem::path> files;
            for (const char* m : kUsbModules) files.push_back(std::filesystem::path(modules) / (std::string(m) + ".ko"));
            const auto initrd = MakeInitrd("usb", NOSK_BINARY, m_imagePath, m_dir, files, UsbSetup());
            m_guest = std::make_unique<QemuGuest>(
                m_dir, "usb", initrd, std::vector<std::string>{"ftdi"},
                std::vector<std::string>{"-device", "qemu-xhci,id=xhci", "-device",
                                         "usb-serial,bus=xhci.0,port=1,chardev=ftdi,id=ftdi"},
                true);
            for (const char* node : {"/dev/ttyUSB0", "/dev/ttyACM0"})
                if (!WaitNode(node, true))
                    throw std::runtime_error(std::string(node) + " did not come: " + m_guest->Shell("dmesg | tail -n 30"));
            // cdc-acm's control interface, unbound and bound for an unplug.
            m_guest->Shell("ls /sys/bus/usb/drivers/cdc_acm | grep ':1[.]0$' > /tmp/acm-if");
            // QEMU's FT232 starts with its latency timer at 0; a real one
            // is at 16 ms under Linux. Set so, it must read 1 while served
            // and 16 again after, and `nosk ports` must note it.
            m_guest->Shell(std::string("echo 16 > ") + kFtdiTimer);
            m_timerBefore = m_guest->Shell(std::string("cat ") + kFtdiTimer);
            m_portsBefore = m_guest->Shell("nosk ports");
            m_ftdi = std::make_unique<UsbServer>(*m_guest, "ftdi_sio (ttyUSB0)", "ftdi", m_guest->Socket("ftdi"));
            m_acm = std::make_unique<UsbServer>(*m_guest, "cdc-acm (ttyACM0)", "acm", m_guest->LineSocket());
            if (!m_ftdi->Start("--port /dev/ttyUSB0"))
                throw std::runtime_error("nosk serve on ttyUSB0 never answered: " + m_ftdi->ServeLog());
            if (!m_acm->Start("--port /dev/ttyACM0"))
                throw std::runtime_error("nosk serve on ttyACM0 never answered: " + m_acm->ServeLog());
        } catch (const std::exception& e) {
            m_error = e.what();
        }
    }
    ~UsbRig() {
        if (!m_rows.empty()) {
            std::printf("\n| Case (115,200 baud, read at the line's pace) | ftdi_sio, ttyUSB0 (QEMU's FTDI) | "
                        "cdc-acm, ttyACM0 (dummy_hcd gadget) |\n|---|---|---|\n");
            for (const Row& r : m_rows) std::printf("| %s | %s | %s |\n", r.what.c_str(), r.guest.c_str(), r.pty.c_str());
            if (m_guest)
                std::printf("\nUSB guest: booted, modules loaded, to its shell in %.1f s.\n", m_guest->BootSeconds());
            std::fflush(stdout);
        }
        m_ftdi.reset();
        m_acm.reset();
        m_guest.reset();
    }

    // Waits until a device node is there.
    bool WaitNode(const std::string& node, bool there, std::chrono::seconds limit = 20s) {
        const std::string test = there ? "[ ! -e " + node + " ]" : "[ -e " + node + " ]";
        const std::string out = m_guest->Shell("n=0; while " + test + " && [ $n -lt " + std::to_string(limit.count() * 20) +
                                                   " ]; do sleep 0.05; n=$((n+1)); done; " +
                                                   (there ? "[ -e " : "[ ! -e ") + node + " ] && echo NODE-OK",
                                               limit + 10s);
        return out.find("NODE-OK") != std::string::npos;
    }

    const std::string& Error() const { return m_error; }
    UsbServer& Ftdi() { return *m_ftdi; }
    UsbServer& Acm() { return *m_acm; }
    QemuGuest& Guest() { return *m_guest; }
    const Bytes& Image() const { return m_image; }
    // The FTDI port's latency timer and `nosk ports` before the first serving.
    const std::string& TimerBefore() const { return m_timerBefore; }
    const std::string& PortsBefore() const { return m_portsBefore; }
    void Add(Row r) { m_rows.push_back(std::move(r)); }

private:
    TempDir m_dir;
    Bytes m_image;
    std::filesystem::path m_imagePath;
    std::unique_ptr<QemuGuest> m_guest;
    std::unique_ptr<UsbServer> m_ftdi, m_acm;
    std::string m_error;
    std::string m_timerBefore, m_portsBefore;
    std::vector<Row> m_rows;
};

class GuestUsb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!s_rig) s_rig = std::make_unique<UsbRig>();
    }
    // The rig is shared with the re-plug cases; it goes at the end.
    static void Finish() { s_rig.reset(); }
    void SetUp() override { ASSERT_EQ(s_rig->Error(), ""); }
    static inline std::unique_ptr<UsbRig> s_rig;
    UsbRig& U() { return *s_rig; }
    Bytes Expected(std::uint32_t offset, std::size_t n) {
        Bytes b(n, 0);
        for (std::size_t i = 0; i < n && offset + i < U().Image().size(); ++i) b[i] = U().Image()[offset + i];
        return b;
    }
    void BothPorts(const std::string& what, const std::function<std::string(Server&)>& body) {
        Row row{what, "", ""};
        {
            SCOPED_TRACE("ftdi_sio");
            row.guest = body(U().Ftdi());
        }
        {
            SCOPED_TRACE("cdc-acm");
            row.pty = body(U().Acm());
        }
        U().Add(row);
    }
};

TEST_F(GuestUsb, LinkCheckAndTimeAreAnswered) {
    BothPorts("link check, then time: round trips", [&](Server& s) {
        PacedLine& line = s.Line();
        auto t0 = Clock::now();
        Clock::time_point last{};
        line.Send(Bytes{0x02, 0x01, 0x03});
        EXPECT_EQ(line.Take(4, 5s, &last), kLinkReply);
        const double link = Seconds(last - t0);
        t0 = Clock::now();
        line.Send(Bytes{0x02, 0x03, 0x03});
        const Bytes time = line.Take(8, 5s, &last);
        EXPECT_EQ(time.size(), 8u);
        if (time.size() == 8) {
            EXPECT_EQ(time[1], 0x03);
            const auto t = static_cast<std::int64_t>(std::time(nullptr));
            std::uint8_t now[5], before[5];
            nosk::EncodeTimeStamp(now, t + 1);
            nosk::EncodeTimeStamp(before, t - 3);
            const std::string got = nosk::DecodeTimeStamp(&time[2]).value_or("(no time)");
            EXPECT_TRUE(got <= *nosk::DecodeTimeStamp(now) && got >= *nosk::DecodeTimeStamp(before)) << got;
        }
        EXPECT_TRUE(line.Quiet(100ms, 2s).empty());
        return Ms(link) + ", " + Ms(Seconds(last - t0));
    });
}

// A number the guest's shell printed, or nullopt.
std::optional<long> Number(const std::string& text) {
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::nullopt;
    return n;
}

// Serving holds the driver's low-latency mode: ftdi_sio's timer reads 1 ms
// while the port is served and its old value after. cdc-acm has no such
// mode; the trace says what each driver did.
TEST_F(GuestUsb, LowLatencyIsHeldWhileServedAndPutBackAfter) {
    QemuGuest& g = U().Guest();
    UsbServer& ftdi = U().Ftdi();
    auto timer = [&] { return Number(g.Shell(std::string("cat ") + kFtdiTimer)); };
    auto told = [](const std::string& trace) {
        for (const auto& t : ParseTrace(trace))
            if (t.text.rfind("low latency:", 0) == 0) return t.text;
        return std::string("(nothing in the trace)");
    };
    const auto before = Number(U().TimerBefore());
    EXPECT_EQ(before, 16) << U().TimerBefore();
    bool noted = false;
    std::istringstream ports(U().PortsBefore());
    for (std::string line; std::getline(ports, line);)
        if (line.rfind("/dev/ttyUSB0 ", 0) == 0) noted = line.find("latency timer 16 ms") != std::string::npos;
    EXPECT_TRUE(noted) << "nosk ports did not note the timer:\n" << U().PortsBefore();

    const auto during = timer();
    EXPECT_EQ(during, 1);
    const std::string ftdiTold = told(ftdi.Trace());
    EXPECT_EQ(ftdiTold, "low latency: on for /dev/ttyUSB0 (ASYNC_LOW_LATENCY; off again on close)");
    const std::string acmTold = told(U().Acm().Trace());
    EXPECT_NE(acmTold.find("/dev/ttyACM0"), std::string::npos) << acmTold;
    ftdi.Stop();
    const auto after = timer();
    EXPECT_EQ(after, before) << "the old timer was not put back";
    // Served as before for the cases after this one.
    ASSERT_TRUE(ftdi.Start("--port /dev/ttyUSB0")) << ftdi.ServeLog();
    EXPECT_EQ(timer(), 1);
    auto shown = [](const std::optional<long>& n) { return n ? std::to_string(*n) : std::string("?"); };
    U().Add({"latency timer (sysfs, ms) before / while served / after; the trace",
             shown(before) + " / " + shown(during) + " / " + shown(after) + "; " + ftdiTold, acmTold});
}

// The server's part of a reply: the write and the wait for the driver's
// queue to drain, from the trace's "sent in" since line `from`.
std::string ReplyWrites(const std::vector<TraceLine>& trace, std::size_t from) {
    double sum = 0, most = 0;
    int n = 0;
    for (std::size_t i = from; i < trace.size(); ++i) {
        const auto at = trace[i].text.find(": sent in ");
        if (trace[i].text.rfind("reply block", 0) != 0 || at == std::string::npos) continue;
        const double ms = std::strtod(trace[i].text.c_str() + at + 10, nullptr);
        sum += ms;
        most = std::max(most, ms);
        ++n;
    }
    return n == 0 ? "none traced" : Ms(sum / n / 1000) + " / " + Ms(most / 1000);
}

TEST_F(GuestUsb, WholeFileInBothBlockSizes) {
    BothPorts("whole file (96 KiB) in 1,024-byte blocks: efficiency; request to first byte, mean / most; "
              "the server's write and drain wait, mean / most", [&](Server& s) {
        const auto lines = ParseTrace(s.Trace()).size();
        FirstByte first;
        const std::string r = FetchAndCheck(s, U().Image(), 0, 1024, kLineRate, &first);
        return r + "; " + Ms(first.mean) + " / " + Ms(first.most) + "; " + ReplyWrites(ParseTrace(s.Trace()), lines);
    });
    BothPorts("whole file in 65,535-byte blocks: efficiency",
              [&](Server& s) { return FetchAndCheck(s, U().Image(), 0, 65535, kLineRate); });
}

// cdc-acm's count stands for a whole 10,240-byte transfer until the device
// has taken all of it, and the gadget here takes the first transfers of a
// reply at once and the next only in the 4 KiB steps its relay frees: a
// reader at or below the line's rate is no stop.
// (QEMU's FTDI stalls the whole guest while the reader here lags, so its
// slow and stopped readers tell nothing.)
TEST_F(GuestUsb, AReaderAtOrBelowTheLineRateGetsEveryByteOnCdcAcm) {
    UsbServer& s = U().Acm();
    for (const double rate : {9600.0, kLineRate}) {
        SCOPED_TRACE(rate);
        const auto lines = ParseTrace(s.Trace()).size();
        s.Line().SetRate(rate);
        const std::string r = FetchAndCheck(s, Expected(0, 2 * 65535), 0, 65535, rate);
        s.Line().SetRate(kLineRate);
        const auto trace = ParseTrace(s.Trace());
        std::string told;  // the server's side, shown when the run failed
        bool failed = r == "failed";
        for (std::size_t i = lines; i < trace.size(); ++i) {
            told += "\n[" + std::to_string(trace[i].at) + "] " + trace[i].text;
            failed = failed || trace[i].text.find("FAILED") != std::string::npos;
        }
        EXPECT_FALSE(failed) << "the server's trace of the run:" << told;
        U().Add({"reader at " + std::to_string(static_cast<int>(rate)) +
                     " B/s, two 65,535-byte blocks: efficiency at that rate",
                 "—", r});
    }
}

TEST_F(GuestUsb, AReaderThatStopsIsAWriteErrorOnCdcAcm) {
    UsbServer& s = U().Acm();
    const std::uint32_t offset = 5000;
    const Bytes reply = Expected(offset, 30000);
    // The relay and the gadget hold some kilobytes between the reader and
    // ttyACM0, taken at once: the stop is told a second after the line
    // could have carried them, about 2.5 s after it.
    const StopResult r = StopAndRecover(s, reply, offset, 3000, true, 6s);
    EXPECT_GE(r.errorAfter, 0.9) << "the write error came too early, or never";
    EXPECT_LE(r.errorAfter, 5.0) << "the write error came late";
    U().Add({"reader stops 3,000 bytes into 30,000: write error after the stop", "—", r.text});
}

// Unplugs the port `times` times while a 65,535-byte reply goes out and
// plugs it in again at once; every unplug must give one `gone` record and
// every re-plug be served again.
struct ReplugCount {
    int servedAgain = 0, gone = 0, records = 0;
};

ReplugCount Replug(UsbServer& s, const std::string& options, int times, const std::function<void()>& unplug,
                   const std::function<void()>& plug) {
    ReplugCount c;
    QemuGuest& g = s.Guest();
    const std::string log = "/tmp/log-" + s.Tag();
    g.Shell("rm -f " + log);
    EXPECT_TRUE(s.Start(options + " --wait --log " + log)) << s.ServeLog();
    PacedLine& line = s.Line();
    for (int i = 0; i < times; ++i) {
        line.Send(BlockFrame(0, 65535));
        EXPECT_EQ(line.Take(1024, 10s).size(), 1024u) << "unplug " << i << ": the reply did not start";
        unplug();
        // What the far end still holds of the cut reply is of no interest:
        // take it at once (QEMU's FTDI has queued tens of kilobytes in the
        // socket, 4 s at the line's pace).
        line.SetRate(1e9);
        line.Quiet(200ms, 5s);
        line.SetRate(kLineRate);
        plug();
        const auto t0 = Clock::now();
        bool served = false;
        while (!served && Clock::now() - t0 < 20s) {
            line.Send(Bytes{0x02, 0x01, 0x03});
            served = line.Take(4, 300ms) == kLinkReply;
        }
        line.Quiet(100ms, 1s);
        // A block, so that each serving has covered something.
        if (served) {
            line.Send(BlockFrame(4096, 1024));
            served = line.Take(1024, 10s).size() == 1024u;
        }
        if (served)
            ++c.servedAgain;
        else
            ADD_FAILURE() << "re-plug " << i << " was not served again: "
                          << g.Shell("ls /dev/ttyUSB* /dev/ttyACM*; tail -n 2 " + log + "; tail -n 8 /tmp/trace-" +
                                     s.Tag() + "; tail -n 5 /tmp/serve-" + s.Tag() + ".log; ls -l /proc/$(cat /tmp/pid-" + s.Tag() +
                                     ")/fd; ps | grep -v ']$'");
    }
    s.Stop();
    auto count = [&](const std::string& what) {
        return std::atoi(g.Shell("grep -c '" + what + "' " + log + " || true").c_str());
    };
    c.gone = count("\"result\":\"gone\"");
    c.records = count("\"result\"");
    return c;
}

class UsbReplug : public GuestUsb {
protected:
    void Unplug(UsbServer& s) {
        if (&s == &U().Ftdi()) {
            U().Guest().Qmp(R"({"execute":"device_del","arguments":{"id":"ftdi"}})");
            EXPECT_TRUE(U().Guest().WaitEvent("DEVICE_DELETED", 10s)) << "the FTDI device was not removed";
        } else {
            // The host's side lets go of the device, as on an unplug:
            // ttyACM0 is hung up and removed. (Unbinding the gadget's UDC
            // does that too, but mid-reply the gadget's tty then often
            // passed nothing more after the bind: the server had the new
            // ttyACM0 open and no request came.)
            U().Guest().Shell("echo $(cat /tmp/acm-if) > /sys/bus/usb/drivers/cdc_acm/unbind");
        }
    }
    void Plug(UsbServer& s) {
        if (&s == &U().Ftdi())
            U().Guest().Qmp(R"({"execute":"device_add","arguments":{"driver":"usb-serial","bus":"xhci.0","port":"1",)"
                            R"("chardev":"ftdi","id":"ftdi"}})");
        else
            U().Guest().Shell("echo $(cat /tmp/acm-if) > /sys/bus/usb/drivers/cdc_acm/bind");
    }
    void Run(const std::string& what, const std::string& ftdiOptions, const std::string& acmOptions) {
        constexpr int kTimes = 20;
        BothPorts(what, [&](Server& server) {
            auto& s = static_cast<UsbServer&>(server);
            const bool ftdi = &s == &U().Ftdi();
            const ReplugCount c =
                Replug(s, ftdi ? ftdiOptions : acmOptions, kTimes, [&] { Unplug(s); }, [&] { Plug(s); });
            EXPECT_EQ(c.servedAgain, kTimes);
            EXPECT_EQ(c.gone, kTimes) << "every unplug gives one gone record";
            EXPECT_GE(c.records, kTimes + 1) << "and the serving under way at the end one more";
            // Served as before for the cases after this one.
            EXPECT_TRUE(s.Start(ftdi ? "--port /dev/ttyUSB0" : "--port /dev/ttyACM0")) << s.ServeLog();
            return std::to_string(c.servedAgain) + "/" + std::to_string(kTimes) + " served again; " +
                   std::to_string(c.gone) + " gone in " + std::to_string(c.records) + " records";
        });
    }
};

TEST_F(UsbReplug, ANamedPortIsServedAgainAfterEveryReplug) {
    Run("20 unplugs mid-reply, --port NAME --wait", "--port /dev/ttyUSB0", "--port /dev/ttyACM0");
}

TEST_F(UsbReplug, APatternsPortIsServedAgainAfterEveryReplug) {
    Run("20 unplugs mid-reply, --ports PATTERN --wait", "--ports '/dev/ttyUSB*'", "--ports '/dev/ttyACM*'");
    Finish();
}

}  // namespace
