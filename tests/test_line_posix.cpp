// The command run after a complete serving, and the log's all-or-nothing
// lines, on POSIX: real processes and a real file size limit.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "production/append_file.h"
#include "production/command_runner.h"
#include "production/serving_log.h"
#include "console/signal_waiter.h"
#include "support/files.h"
#include "support/temp_dir_posix.h"
#include "support/text.h"

// Set by a test: the next redirection of a spawned command's output fails
// with this error, as it would for a descriptor past the process's limit.
std::atomic<int> g_failDup2{0};

// Stands in for the C library's for this test program alone.
extern "C" int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd, int newFd) noexcept {
    using Real = int (*)(posix_spawn_file_actions_t*, int, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "posix_spawn_file_actions_adddup2"));
    if (const int error = g_failDup2.exchange(0); error != 0) return error;
    return real(actions, fd, newFd);
}

namespace {

using namespace std::chrono_literals;
using nosk::cli::AppendFile;
using nosk::cli::RunCommand;
using nosk::test::Contains;
using nosk::test::ReadText;
using nosk::test::TempDir;
using nosk::test::WaitFor;

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(OnComplete, CommandGetsTheFieldsAsTheyAreAndItsOutputAndStatusAreKept) {
    const std::string hostile = "/dev/tty;$(echo pwned)`echo pwned` \"x\"\n";
    const auto run = RunCommand("printf '%s|' \"$NOSK_PORT\" \"$NOSK_RESULT\"; echo oops >&2; exit 3",
                                {{"NOSK_PORT", hostile}, {"NOSK_RESULT", "complete"}}, 30s, {});
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.output, hostile + "|complete|oops\n");
    EXPECT_FALSE(run.outputCut);

    // More output than is kept: the first part stays, the command is not
    // held up by a full pipe.
    const auto loud = RunCommand("head -c 200000 /dev/zero | tr '\\0' x", {}, 30s, {});
    EXPECT_EQ(loud.exitCode, 0);
    EXPECT_EQ(loud.output, std::string(nosk::cli::kCommandOutputCap, 'x'));
    EXPECT_TRUE(loud.outputCut);

    const auto missing = RunCommand("/nonexistent/label-printer", {}, 30s, {});
    EXPECT_EQ(missing.exitCode, 127);
    EXPECT_TRUE(Contains(missing.output, "label-printer")) << missing.output;
}

// The command starts as any program does, though the server holds the stop
// signals blocked from its first line (and under nohup SIGHUP is ignored):
// nothing blocked, the stop signals and SIGPIPE at their defaults.
// A command whose output could not be redirected would write into the
// server's terminal: it is not started, and its record says why.
TEST(OnComplete, CommandIsNotStartedWhenItsOutputCannotBeRedirected) {
    g_failDup2 = EBADF;
    const auto run = RunCommand("echo escaped", {}, 30s, {});
    EXPECT_EQ(g_failDup2.load(), 0) << "the redirection was not asked for";
    EXPECT_FALSE(run.started);
    EXPECT_TRUE(Contains(run.error, "its output")) << run.error;
    EXPECT_TRUE(Contains(run.error, std::generic_category().message(EBADF))) << run.error;
    EXPECT_EQ(nosk::cli::CommandJson(run).value("error", ""), run.error);
    // The next one is started as ever.
    const auto next = RunCommand("echo kept", {}, 30s, {});
    ASSERT_TRUE(next.started) << next.error;
    EXPECT_EQ(next.output, "kept\n");
}

TEST(OnComplete, CommandStartsWithNoSignalBlockedOrIgnored) {
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    struct sigaction ignore{}, hupBefore{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &hupBefore), 0);
    nosk::cli::HoldStopSignals();
    const auto run = RunCommand("grep -E '^Sig(Blk|Ign)' /proc/self/status", {}, 30s, {});
    nosk::cli::ReleaseStopSignals();
    ::sigaction(SIGHUP, &hupBefore, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(run.started) << run.error;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "SigBlk:\t0000000000000000")) << run.output;
    const auto at = run.output.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << run.output;
    const unsigned long long ignored = std::stoull(run.output.substr(at + 8, 16), nullptr, 16);
    for (const int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
        EXPECT_EQ(ignored & (1ull << (s - 1)), 0u) << "signal " << s << " ignored: " << run.output;
}

// A command that hangs, and what it started, are ended at the time-out; one
// still running when the server stops is ended at once.
TEST(OnComplete, HangingCommandAndItsChildrenAreEnded) {
    TempDir dir;
    const std::string pids = (dir / "pids").string();
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stopped" : "timed out");
        std::filesystem::remove(pids);
        std::stop_source stop;
        std::thread stopper;
        if (byStop)
            stopper = std::thread([&] {
                WaitFor([&] { return std::filesystem::exists(pids); }, 20s);
                stop.request_stop();
            });
        const auto start = std::chrono::steady_clock::now();
        // A child that ignores SIGTERM too: it must be killed. The pids'
        // file appears whole, after "started": the stop comes only then.
        // The time-out leaves a loaded machine time to get that far.
        const auto run = RunCommand("sh -c 'trap \"\" TERM; sleep 600' & echo started; echo $! >" + pids +
                                        ".new; echo $$ >>" + pids + ".new; mv " + pids + ".new " + pids + "; sleep 600",
                                    {}, byStop ? 600s : 3s, stop.get_token());
        if (stopper.joinable()) stopper.join();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.timedOut, !byStop);
        EXPECT_EQ(run.stopped, byStop);
        EXPECT_FALSE(run.exitCode.has_value());
        EXPECT_TRUE(run.signal.has_value());
        EXPECT_EQ(run.output, "started\n");
        EXPECT_LT(took, 60) << "ended long after its time";
        std::ifstream in(pids);
        for (pid_t pid; in >> pid;)
            EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }, 10s)) << "process " << pid << " outlived the command";
    }
}

// A line that does not fit is taken back whole: a reader finds whole lines
// only, and the next line goes on where the last whole one ended.
TEST(ServingLogFile, LineThatCannotBeWrittenWholeIsTakenBack) {
    TempDir dir;
    const std::string path = (dir / "log.jsonl").string();
    AppendFile file;
    ASSERT_EQ(file.Open(path), "");
    ASSERT_EQ(file.Append("{\"n\":1}\n"), "");
    const std::string big = "{\"n\":2,\"pad\":\"" + std::string(200, 'p') + "\"}\n";
    // The file may grow by 50 bytes: the next write is cut short there.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 8 + 50;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string problem = file.Append(big);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(problem.empty());
    EXPECT_EQ(ReadText(path), "{\"n\":1}\n");
    ASSERT_EQ(file.Append("{\"n\":3}\n"), "");
    EXPECT_EQ(ReadText(path), "{\"n\":1}\n{\"n\":3}\n");

    AppendFile folder;
    EXPECT_FALSE(folder.Open(dir.path().string()).empty());
    AppendFile nowhere;
    EXPECT_TRUE(Contains(nowhere.Open((dir / "missing" / "log.jsonl").string()), "no such file")) << "said why";
}

}  // namespace
