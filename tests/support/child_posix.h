// A program run as a child process by a test, with its output collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace nosk::test {

struct ExitStatus {
    bool exited = false;  // false: killed by a signal
    int code = -1;
    int signal = 0;
};

inline std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
    return s.exited ? os << "exit " << s.code : os << "signal " << s.signal;
}

// The child `pid` once it has ended, or nullopt while it still runs after
// `timeout`.
inline std::optional<ExitStatus> WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            ExitStatus s;
            s.exited = WIFEXITED(st);
            s.code = s.exited ? WEXITSTATUS(st) : -1;
            s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
            return s;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Where a child sits among sessions. By default in the test's own; `own`:
// a session of its own without a controlling terminal, as a daemon; with a
// `terminal` (a pty's slave), a session of its own whose controlling
// terminal and stdin that is, as for a program started at a login.
struct ChildSession {
    bool own = false;
    std::string terminal;
};

// A program in a child process (found on PATH when not a path). Its stdout
// and stderr are collected as they come; the destructor kills it if it is
// still running, so no test can hang.
class Child {
public:
    explicit Child(const std::vector<std::string>& command, const std::vector<std::string>& extraEnv = {},
                   const ChildSession& session = {}) {
        std::vector<std::string> argStore;
        argStore.insert(argStore.end(), command.begin(), command.end());
        std::vector<char*> argv;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const bool overridden = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) {
                return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
            });
            if (!overridden) envStore.push_back(entry);
        }
        envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);

        int outPipe[2], errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The new session comes before the opens: a session leader opening
        // a terminal without O_NOCTTY makes it its controlling one.
        if (session.terminal.empty())
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, session.terminal.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        // The child starts with default signal handling whatever ran us.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGHUP);  // ignored under nohup, as a test runner may be
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                           (session.own || !session.terminal.empty() ? POSIX_SPAWN_SETSID : 0)));
        const int rc = ::posix_spawnp(&m_pid, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
            m_pid = -1;
            ::close(outPipe[0]);
            ::close(errPipe[0]);
            return;
        }
        m_reader = std::thread([this, out = outPipe[0], err = errPipe[0]] { Pump(out, err); });
    }

    ~Child() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            int st = 0;
            ::waitpid(m_pid, &st, 0);
        }
        if (m_reader.joinable()) m_reader.join();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }

    bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, timeout, [&] { return m_err.find(text) != std::string::npos || m_eof; }) &&
               m_err.find(text) != std::string::npos;
    }

    void Signal(int sig) const {
        if (m_pid > 0) ::kill(m_pid, sig);
    }

    // nullopt while it still runs after `timeout`.
    std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (m_pid <= 0) return ExitStatus{};
        if (!m_status) m_status = WaitForExit(m_pid, timeout);
        if (!m_status) return std::nullopt;
        // The pipes reach their end once the child is gone: all output is in.
        if (m_reader.joinable()) m_reader.join();
        return m_status;
    }

    std::string Stdout() const {
        std::lock_guard lock(m_lock);
        return m_out;
    }
    std::string Stderr() const {
        std::lock_guard lock(m_lock);
        return m_err;
    }

private:
    void Pump(int out, int err) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lock(m_lock);
                (i == 0 ? m_out : m_err).append(buf, static_cast<std::size_t>(n));
                m_cv.notify_all();
            }
        }
        std::lock_guard lock(m_lock);
        m_eof = true;
        m_cv.notify_all();
    }

    pid_t m_pid = -1;
    std::optional<ExitStatus> m_status;
    std::thread m_reader;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::string m_out, m_err;
    bool m_eof = false;
};

}  // namespace nosk::test
