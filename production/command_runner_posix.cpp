#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "production/command_runner.h"
#include "base/unique_fd_posix.h"

extern char** environ;

namespace nosk::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> MergedEnvironment(const Environment& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        bool overridden = false;
        for (const auto& [key, value] : env) overridden = overridden || key == name;
        if (!overridden) out.push_back(entry);
    }
    for (const auto& [key, value] : env) out.push_back(key + "=" + value);
    return out;
}

// Reads what is there into `run`, keeping up to the cap; false at the end.
bool ReadSome(int fd, CommandRun& run) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    const std::size_t room = kCommandOutputCap - std::min(kCommandOutputCap, run.output.size());
    run.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) > room) run.outputCut = true;
    return true;
}

// The spawn's file actions and attributes, destroyed however the set-up
// ends.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    int init = posix_spawn_file_actions_init(&actions);
    ~SpawnActions() {
        if (init == 0) posix_spawn_file_actions_destroy(&actions);
    }
};
struct SpawnAttributes {
    posix_spawnattr_t attr;
    int init = posix_spawnattr_init(&attr);
    ~SpawnAttributes() {
        if (init == 0) posix_spawnattr_destroy(&attr);
    }
};

// The first step of a set-up that failed: "cannot set up the command
// (its output): Bad file descriptor". Empty when every step went.
class SpawnSetUp {
public:
    void Step(int rc, const char* what) {
        if (rc != 0 && m_problem.empty())
            m_problem = std::string("cannot set up the command (") + what + "): " + std::generic_category().message(rc);
    }
    const std::string& Problem() const { return m_problem; }

private:
    std::string m_problem;
};

}  // namespace

CommandRun RunCommand(const std::string& command, const Environment& env, std::chrono::milliseconds timeout,
                      std::stop_token stop) {
    CommandRun run;
    run.command = command;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.error = std::generic_category().message(errno);
        return run;
    }
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    std::vector<std::string> argStore{"/bin/sh", "-c", command};
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = MergedEnvironment(env);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Every step is checked: a command whose output was not redirected
    // would write into the server's terminal.
    SpawnSetUp setUp;
    SpawnActions files;
    setUp.Step(files.init, "its files");
    if (files.init == 0) {
        setUp.Step(posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                   "its input");
        setUp.Step(posix_spawn_file_actions_adddup2(&files.actions, writeEnd.Get(), STDOUT_FILENO), "its output");
        setUp.Step(posix_spawn_file_actions_adddup2(&files.actions, writeEnd.Get(), STDERR_FILENO), "its errors");
    }
    // Its own process group, so that a time-out ends what it started too;
    // and the signals this program keeps blocked given back their defaults.
    SpawnAttributes attributes;
    setUp.Step(attributes.init, "its attributes");
    if (attributes.init == 0) {
        sigset_t none, defaults;
        setUp.Step(sigemptyset(&none) != 0 ? errno : 0, "its signals");
        setUp.Step(sigemptyset(&defaults) != 0 ? errno : 0, "its signals");
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
            setUp.Step(sigaddset(&defaults, s) != 0 ? errno : 0, "its signals");
        posix_spawnattr_t& attr = attributes.attr;
        setUp.Step(posix_spawnattr_setsigmask(&attr, &none), "its signal mask");
        setUp.Step(posix_spawnattr_setsigdefault(&attr, &defaults), "its signals' defaults");
        setUp.Step(posix_spawnattr_setpgroup(&attr, 0), "its process group");
        setUp.Step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP),
                   "its flags");
    }
    if (!setUp.Problem().empty()) {
        run.error = setUp.Problem();
        return run;
    }
    pid_t pid = -1;
    const auto start = Clock::now();
    const int rc = ::posix_spawn(&pid, argv[0], &files.actions, &attributes.attr, argv.data(), envp.data());
    writeEnd.Reset();
    if (rc != 0) {
        run.error = std::generic_category().message(rc);
        return run;
    }
    run.started = true;

    const auto deadline = start + timeout;
    std::optional<Clock::time_point> killAt;  // set once it was asked to end
    bool open = true;
    int status = 0;
    for (;;) {
        if (open) {
            pollfd p{readEnd.Get(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) open = ReadSome(readEnd.Get(), run);
        } else {
            ::usleep(20000);
        }
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        const auto now = Clock::now();
        if (!killAt && (now >= deadline || stop.stop_requested())) {
            (now >= deadline ? run.timedOut : run.stopped) = true;
            ::kill(-pid, SIGTERM);
            killAt = now + kCommandGrace;
        } else if (killAt && now >= *killAt) {
            ::kill(-pid, SIGKILL);
            killAt = Clock::time_point::max();
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    // What it wrote last; a child it left behind may hold the pipe open.
    const auto drainUntil = Clock::now() + std::chrono::milliseconds(500);
    while (open && Clock::now() < drainUntil) {
        pollfd p{readEnd.Get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) open = ReadSome(readEnd.Get(), run);
    }
    // Whatever it left behind in its group goes once it was ended.
    if (run.timedOut || run.stopped) ::kill(-pid, SIGKILL);
    return run;
}

}  // namespace nosk::cli
