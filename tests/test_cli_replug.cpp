// `nosk serve` waiting for many ports while boards are unplugged and plugged
// in again: a pty linked into a folder plays the adapter, its link the name
// udev gives it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_posix.h"
#include "support/files.h"
#include "support/pty.h"
#include "support/temp_dir_posix.h"
#include "support/text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nosk::test::Bytes;
using nosk::test::Contains;
using nosk::test::Count;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::TempDir;
using nosk::test::WaitFor;
using nosk::test::WriteFile;

const Bytes kLinkCheck{0x02, 0x01, 0x03};
const Bytes kLinkAnswer{0x02, 0x01, 0x0A, 0x03};

Bytes Exchange(PtyPair& pty, const Bytes& request, std::size_t replyLength) {
    if (!pty.Send(request)) return {};
    return pty.Receive(replyLength);
}

// Asks until answered, for a device plugged in when nothing says it is
// served yet; what was asked before it was opened may be dropped.
bool AnsweredWithin(PtyPair& pty, std::chrono::milliseconds timeout) {
    return WaitFor([&] { return pty.Send(kLinkCheck) && pty.Receive(4, 250ms) == kLinkAnswer; }, timeout);
}

std::vector<std::string> WithBinary(std::vector<std::string> args) {
    args.insert(args.begin(), NOSK_BINARY);
    return args;
}

// Points `link` at `target` in one step, as udev replaces a link.
void Relink(const std::string& target, const fs::path& link) {
    const fs::path temp = link.parent_path() / ".relink";
    fs::create_symlink(target, temp);
    fs::rename(temp, link);
}

enum class Order { HangUpThenRelink, RelinkThenHangUp };

struct ReplugCase {
    const char* name;
    Order order;
    bool glob;  // --ports GLOB, else --port LINK --wait
};

class Replug : public ::testing::TestWithParam<ReplugCase> {};

// Each round the old device hangs up and the link moves to a new one, in
// either order and with nothing else changing in the folder: the new device
// is served every time.
TEST_P(Replug, NewDeviceUnderTheSameNameIsServedWhicheverComesFirst) {
    const auto& c = GetParam();
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    const fs::path byId = dir / "by-id";
    fs::create_directories(byId);
    const std::string link = (byId / "usb-Board-if00").string();
    auto current = std::make_unique<PtyPair>();
    fs::create_symlink(current->SlavePath(), link);
    const std::vector<std::string> args =
        c.glob ? std::vector<std::string>{"serve", "--ports", (byId / "usb-*").string(), (dir / "f.bin").string()}
               : std::vector<std::string>{"serve", "--wait", "--port", link, (dir / "f.bin").string()};
    nosk::test::Child serve(WithBinary(args));
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    ASSERT_TRUE(WaitFor([&] { return Count(serve.Stderr(), "nosk: serving on " + link) == 1; }, 20s))
        << serve.Stderr();
    ASSERT_EQ(Exchange(*current, kLinkCheck, 4), kLinkAnswer);

    constexpr int kRounds = 100;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        auto next = std::make_unique<PtyPair>();
        if (c.order == Order::HangUpThenRelink) {
            current->HangUp();
            Relink(next->SlavePath(), link);
        } else {
            Relink(next->SlavePath(), link);
            current->HangUp();
        }
        ASSERT_TRUE(WaitFor([&] { return Count(serve.Stderr(), "nosk: serving on " + link) == std::size_t(round) + 1; },
                            20s))
            << serve.Stderr();
        ASSERT_EQ(Exchange(*next, kLinkCheck, 4), kLinkAnswer) << serve.Stderr();
        current = std::move(next);
    }
    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    ServeMany, Replug,
    ::testing::Values(ReplugCase{"HangUpThenRelinkPorts", Order::HangUpThenRelink, true},
                      ReplugCase{"RelinkThenHangUpPorts", Order::RelinkThenHangUp, true},
                      ReplugCase{"HangUpThenRelinkPortWait", Order::HangUpThenRelink, false},
                      ReplugCase{"RelinkThenHangUpPortWait", Order::RelinkThenHangUp, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With the log's reader gone, telling that a port went away fails to write;
// that must not end the server.
TEST(ServeMany, ClosedLogReaderDoesNotStopServing) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    const fs::path byId = dir / "by-id";
    fs::create_directories(byId);
    const std::string link = (byId / "usb-Board-if00").string();
    const std::string fifo = (dir / "log").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened first, so that the child's opening for writing does not wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto first = std::make_unique<PtyPair>();
    fs::create_symlink(first->SlavePath(), link);
    nosk::test::Child serve({"sh", "-c", "exec \"$0\" serve --ports \"$1\" \"$2\" 2>\"$3\"", NOSK_BINARY,
                             (byId / "usb-*").string(), (dir / "f.bin").string(), fifo});
    std::string log;
    const bool started = WaitFor(
        [&] {
            char buf[4096];
            for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
            return Contains(log, "Ctrl-C stops");
        },
        20s);
    ::close(reader);
    ASSERT_TRUE(started) << log;
    ASSERT_EQ(Exchange(*first, kLinkCheck, 4), kLinkAnswer);

    first->HangUp();
    fs::remove(link);
    PtyPair second;
    fs::create_symlink(second.SlavePath(), link);
    // Asked until it is served: nothing else tells when.
    const bool answered = AnsweredWithin(second, 20s);
    EXPECT_TRUE(answered);
    const auto early = serve.Wait(0ms);
    EXPECT_FALSE(early.has_value()) << *early;
    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited) << *st;
}

// What `nosk` writes to a terminal that the test holds: its stderr is a pty's
// slave, read from the master as it comes.
class TerminalLog {
public:
    TerminalLog() : m_reader([this](std::stop_token stop) { Pump(stop); }) {}
    const std::string& Path() const { return m_pty.SlavePath(); }
    std::string Text() const {
        std::lock_guard lock(m_lock);
        return m_text;
    }

private:
    void Pump(std::stop_token stop) {
        char buf[4096];
        while (!stop.stop_requested()) {
            pollfd p{m_pty.Master(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(m_pty.Master(), buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(10ms);  // no writer yet, or it left
                continue;
            }
            std::lock_guard lock(m_lock);
            m_text.append(buf, static_cast<std::size_t>(n));
        }
    }
    PtyPair m_pty;
    mutable std::mutex m_lock;
    std::string m_text;
    std::jthread m_reader;  // last: stopped before the rest goes
};

// How many rows the live table had when it was last drawn over: each redraw
// moves up over the rows drawn before.
int LastTableRows(const std::string& text) {
    static const std::regex up("\x1b\\[([0-9]+)A");
    int rows = -1;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), up); it != std::sregex_iterator(); ++it)
        rows = std::stoi((*it)[1].str());
    return rows;
}

// Boards on names of their own, each link made under a temporary name the
// pattern also matches and then renamed: each is served, the server's own
// hold is never taken for another program's, and the names gone are let go
// of, so the table keeps only the board still there.
TEST(ServeMany, BoardsOnNamesOfTheirOwnAreLetGoOfOnceGone) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    const fs::path byId = dir / "by-id";
    fs::create_directories(byId);
    TerminalLog terminal;
    nosk::test::Child serve({"sh", "-c", "exec \"$0\" serve --ports \"$1\" \"$2\" 2>\"$3\"", NOSK_BINARY,
                             (byId / "usb-*").string(), (dir / "f.bin").string(), terminal.Path()});
    ASSERT_TRUE(WaitFor([&] { return Contains(terminal.Text(), "Ctrl-C stops"); }, 20s)) << terminal.Text();

    constexpr int kBoards = 8;
    for (int i = 1; i <= kBoards; ++i) {
        SCOPED_TRACE(i);
        const fs::path link = byId / ("usb-Board" + std::to_string(i) + "-if00");
        const fs::path temp = byId / ("usb-Board" + std::to_string(i) + "-if00.tmp");
        PtyPair board;
        fs::create_symlink(board.SlavePath(), temp);
        fs::rename(temp, link);
        ASSERT_TRUE(AnsweredWithin(board, 20s)) << terminal.Text();
        board.HangUp();
        fs::remove(link);
        ASSERT_TRUE(WaitFor([&] { return Count(terminal.Text(), "went away") == std::size_t(i); }, 20s))
            << terminal.Text();
    }
    PtyPair last;
    fs::create_symlink(last.SlavePath(), byId / "usb-Last-if00");
    ASSERT_TRUE(AnsweredWithin(last, 20s)) << terminal.Text();
    EXPECT_TRUE(WaitFor([&] { return LastTableRows(terminal.Text()) == 1; }, 20s))
        << "rows: " << LastTableRows(terminal.Text()) << "\n" << terminal.Text();
    EXPECT_FALSE(Contains(terminal.Text(), "another program")) << terminal.Text();

    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << terminal.Text();
}

// Runs as `nobody` when this process may switch to it and `nobody` can run
// the program; else nullopt.
std::optional<std::vector<std::string>> AsNobody() {
    if (::geteuid() != 0) return std::nullopt;
    const std::vector<std::string> prefix{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    auto probe = prefix;
    probe.insert(probe.end(), {"test", "-x", NOSK_BINARY});
    nosk::test::Child check(probe);
    const auto st = check.Wait(10s);
    if (!st || !st->exited || st->code != 0) return std::nullopt;
    return prefix;
}

// A port its user may not open yet is looked at again, and served once its
// permission is mended, whether named by a link to it or as it stands.
TEST(ServeMany, PortWhosePermissionIsMendedLaterIsServed) {
    const auto prefix = AsNobody();
    if (!prefix) GTEST_SKIP() << "needs root and setpriv to run the server as nobody";
    struct Case {
        const char* name;
        bool throughLink;
    };
    for (const Case c : {Case{"a link matched by --ports", true}, Case{"the port with --wait", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
        fs::permissions(dir / "f.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        PtyPair pty;
        fs::permissions(pty.SlavePath(), fs::perms::none);
        fs::create_symlink(pty.SlavePath(), dir / "dev-board");
        auto args = *prefix;
        args.push_back(NOSK_BINARY);
        if (c.throughLink)
            args.insert(args.end(), {"serve", "--ports", (dir / "dev*").string()});
        else
            args.insert(args.end(), {"serve", "--wait", "--port", pty.SlavePath()});
        args.push_back((dir / "f.bin").string());
        nosk::test::Child serve(args);
        ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops", 20s)) << serve.Stderr();
        ASSERT_TRUE(serve.WaitForStderr("waiting", 20s)) << serve.Stderr();
        EXPECT_FALSE(Contains(serve.Stderr(), "serving on")) << serve.Stderr();
        fs::permissions(pty.SlavePath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::group_write | fs::perms::others_read |
                                             fs::perms::others_write);
        EXPECT_TRUE(serve.WaitForStderr("serving on", 20s)) << serve.Stderr();
        EXPECT_EQ(Exchange(pty, kLinkCheck, 4), kLinkAnswer) << serve.Stderr();
        serve.Signal(SIGTERM);
        const auto st = serve.Wait(10s);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
    }
}

}  // namespace
