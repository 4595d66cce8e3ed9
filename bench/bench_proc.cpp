/*
 * Wraps the operating system objects the benchmarks rely on: a pty pair kept open, a child process
 * with a bounded wait, and counters read from /proc. A Child is forked with its output redirected
 * and then followed through a pidfd, which lets Wait poll with a timeout. Wait stores the exit
 * status once it has reaped the process, and Stop and the destructor build on it. The /proc
 * readers hold no state and need the process to exist when they are called.
 */
#include "bench/bench_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nosk::bench {

namespace {

// Reads errno, so it must be called before another system call can overwrite it.
std::runtime_error SysError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

Pty::Pty() {
    if (auto st = serial::OpenPtyPair(m_cable); !st) throw std::runtime_error(st.Message());
    const std::string& name = m_cable.slavePath;
    // O_NOCTTY keeps the slave from becoming the bench's controlling terminal.
    m_holder = UniqueFd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (m_holder.Get() < 0) throw SysError("open " + name);
    termios t{};
    if (::tcgetattr(m_holder.Get(), &t) != 0) throw SysError("tcgetattr " + name);
    // CLOCAL ignores modem control lines, which a pty does not have, and CREAD enables receiving.
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(m_holder.Get(), TCSANOW, &t) != 0) throw SysError("tcsetattr " + name);
}

int Pty::DupMaster() const {
    // The caller owns the new descriptor and must close it. Close-on-exec keeps it out of the
    // servers started later.
    const int fd = ::fcntl(Master(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw SysError("dup pty master");
    return fd;
}

Child::Child(const std::vector<std::string>& argv, const Io& io) {
    // Built before the fork because allocating memory in the child is not async-signal-safe. The
    // pointers refer to the strings in argv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string stdio = io.stdio.empty() ? "/dev/null" : io.stdio;
    const std::string log = io.log.empty() ? "/dev/null" : io.log;
    const pid_t parent = ::getpid();

    m_pid = ::fork();
    if (m_pid < 0) throw SysError("fork");
    if (m_pid == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call. If it died
        // earlier, the child already has another parent and leaves here. Linux ties the signal to
        // the thread that forked, so that thread must live as long as the child is needed.
        if (::getppid() != parent) ::_exit(126);
        const int in = ::open(stdio.c_str(), O_RDWR | O_NOCTTY);
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || err < 0) ::_exit(126);
        ::dup2(in, STDIN_FILENO);
        ::dup2(io.stdio.empty() ? err : in, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Comes after the opens, so relative stdio and log paths are resolved in the bench's own
        // directory and not in workDir.
        if (!io.workDir.empty() && ::chdir(io.workDir.c_str()) != 0) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    m_pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    if (m_pidfd.Get() < 0) {
        // Saved before kill and waitpid, which may change errno. The destructor does not run for a
        // constructor that throws, so the child has to be killed and reaped here.
        const auto e = SysError("pidfd_open");
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        throw e;
    }
}

Child::~Child() { Stop(std::chrono::seconds(1)); }

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
    // A process can be reaped only once, so later calls must answer from the stored status.
    if (m_status) return m_status;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Rounded up so that a remaining 0.4 ms polls for 1 ms and does not time out early. A
        // deadline already past becomes 0, which makes Wait(0ms) a single look. After an
        // interrupted poll the remaining time is worked out again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{m_pidfd.Get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        int st = 0;
        if (::waitpid(m_pid, &st, 0) != m_pid) return std::nullopt;
        // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return m_status;
    }
}

int Child::Stop(std::chrono::milliseconds grace) {
    // A child that has already been reaped is never signalled, since its pid may by then belong to
    // another process.
    if (m_status || m_pid <= 0) return m_status.value_or(-1);
    ::kill(m_pid, SIGTERM);
    if (auto st = Wait(grace)) return *st;
    ::kill(m_pid, SIGKILL);
    return Wait(std::chrono::seconds(10)).value_or(-1);
}

double CpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields start after its ')'.
    const auto close = all.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    // Skips the parenthesis and the space after it, so the first word read is field 3.
    std::istringstream in(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Field 3 (state) is the first after ')'; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

// Sums of the first and third schedstat fields over all threads.
std::pair<unsigned long long, unsigned long long> SchedStat(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw SysError("opendir " + dir);
    unsigned long long ns = 0, runs = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        unsigned long long run = 0, wait = 0, count = 0;
        // A thread can end between the directory listing and this read. It is then skipped, and
        // its time is absent from the sum.
        if (f >> run >> wait >> count) {
            ns += run;
            runs += count;
        }
    }
    ::closedir(d);
    return {ns, runs};
}

}  // namespace

double SchedSeconds(pid_t pid) { return static_cast<double>(SchedStat(pid).first) / 1e9; }

std::uint64_t SchedRuns(pid_t pid) { return SchedStat(pid).second; }

// The kernel gives the peak in units of 1,024 bytes. The number starts after the six characters of
// "VmHWM:", and stoull skips the blanks before it and stops at the unit, so 5120 kB becomes
// 5,242,880.
std::uint64_t PeakRss(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
}

std::string LoadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace nosk::bench
