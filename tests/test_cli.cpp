// The `nosk` command as a user runs it: a subprocess with its exit status,
// its output and, for serve and fetch, a pty playing the cable.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/port_messages.h"
#include "service/time_stamp.h"
#include "protocol/protocol.h"
#include "ports/device.h"
#include "ports/port_list.h"
#include "support/child_posix.h"
#include "support/files.h"
#include "support/pty.h"
#include "support/relay_posix.h"
#include "support/temp_dir_posix.h"
#include "support/write_all_posix.h"

extern char** environ;

#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using nosk::test::BlockFrame;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::TempDir;

// Local time far from UTC, so a server that sends local time is caught.
constexpr const char* kFarZone = "TZ=ABC-05:30";

// What the device should receive for `length` bytes at `offset`: the file,
// then zeros past its end.
Bytes Slice(const Bytes& file, std::size_t offset, std::size_t length) {
    Bytes out(length, 0);
    for (std::size_t i = 0; i < length && offset + i < file.size(); ++i) out[i] = file[offset + i];
    return out;
}

using nosk::test::ReadFile;
using nosk::test::ReadText;
using nosk::test::WaitFor;
using nosk::test::WriteFile;

using nosk::test::Contains;
using nosk::test::Count;
using nosk::test::Lines;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// "YYYY-MM-DD hh:mm:ss UTC" as seconds since 1970.
std::optional<std::time_t> ParseUtc(const std::string& text) {
    std::tm tm{};
    char zone[8] = {};
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %7s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, zone) != 7 ||
        std::string(zone) != "UTC")
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return ::timegm(&tm);
}

using nosk::test::ExitStatus;

// `nosk` in a child process; see Child.
class Nosk : public nosk::test::Child {
public:
    explicit Nosk(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                  const nosk::test::ChildSession& session = {})
        : Child(WithBinary(args), extraEnv, session) {}

private:
    static std::vector<std::string> WithBinary(const std::vector<std::string>& args) {
        std::vector<std::string> all{NOSK_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

struct Result {
    ExitStatus status;
    std::string out, err;
};

// Whether the pty's slave is in exclusive mode, which outlives the opener
// that set it while the master stays open and keeps every later non-root
// opener out; nullopt when that cannot be read.
std::optional<bool> Exclusive(const std::string& slave) {
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int exclusive = 0;
    const bool read = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    ::close(fd);
    if (!read) return std::nullopt;
    return exclusive != 0;
}

// Runs a command that ends by itself.
Result RunNosk(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s,
           const std::vector<std::string>& env = {}) {
    Nosk p(args, env);
    Result r;
    if (auto st = p.Wait(timeout)) {
        r.status = *st;
    } else {
        ADD_FAILURE() << "nosk did not end within " << timeout.count() << " ms; stderr: " << p.Stderr();
    }
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

using nosk::test::Relay;

// --- serve over a pty, the test playing the device ------------------------

// The device asks; what came back (short when the reply did not come).
Bytes Exchange(PtyPair& pty, const Bytes& request, std::size_t replyLength) {
    if (!pty.Send(request)) return {};
    return pty.Receive(replyLength);
}

class ServeOverPty : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        file = Pattern(200000);
        ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "image.bin", file));
    }
    Bytes Exchange(const Bytes& request, std::size_t replyLength) {
        if (!pty.Send(request)) return {};
        return pty.Receive(replyLength);
    }

    TempDir dir;
    Bytes file;
    PtyPair pty;
};

TEST_P(ServeOverPty, AnswersTheDeviceAndStopsCleanlyOnSignal) {
    const int sig = GetParam();
    // SIGHUP as a terminal's hang-up sends it: the server's terminal goes.
    PtyPair terminal;
    nosk::test::ChildSession session;
    if (sig == SIGHUP) session.terminal = terminal.SlavePath();
    Nosk serve({"serve", "--port", pty.SlavePath(), (dir / "image.bin").string()}, {kFarZone}, session);
    ASSERT_TRUE(serve.WaitForStderr("serving")) << serve.Stderr();
    EXPECT_TRUE(Contains(serve.Stderr(), pty.SlavePath())) << serve.Stderr();
    EXPECT_TRUE(Contains(serve.Stderr(), "200000 bytes")) << serve.Stderr();

    EXPECT_EQ(Exchange({0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));

    const auto before = std::time(nullptr);
    const Bytes time = Exchange({0x02, 0x03, 0x03}, 8);
    ASSERT_EQ(time.size(), 8u);
    EXPECT_EQ(time[0], 0x02);
    EXPECT_EQ(time[1], 0x03);
    EXPECT_EQ(time[7], 0x03);
    const auto decoded = nosk::DecodeTimeStamp(&time[2]);
    ASSERT_TRUE(decoded.has_value());
    const auto stamp = ParseUtc(*decoded);
    ASSERT_TRUE(stamp.has_value()) << *decoded;
    // UTC, not the server's local time (5.5 h off here).
    EXPECT_LE(std::abs(static_cast<long long>(*stamp - before)), 5) << *decoded;

    // A whole block from inside the file, then one that runs past its end.
    for (const std::uint32_t offset : {4096u, 150000u}) {
        SCOPED_TRACE(offset);
        const Bytes block = Exchange(BlockFrame(offset, 65535), 65535);
        ASSERT_EQ(block.size(), 65535u);
        EXPECT_EQ(block, Slice(file, offset, 65535));
    }
    EXPECT_TRUE(pty.Drain(100ms).empty());  // nothing beyond the replies
    // Non-terminal stderr: plain progress lines.
    EXPECT_TRUE(serve.WaitForStderr("/200000 bytes", 5s)) << serve.Stderr();

    if (sig == SIGHUP)
        terminal.HangUp();
    else
        serve.Signal(sig);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value()) << "still running after signal " << sig;
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
    EXPECT_TRUE(Contains(serve.Stderr(), "stopped")) << serve.Stderr();
    EXPECT_TRUE(Contains(serve.Stderr(), "nosk: served 131070 bytes in 2 blocks")) << serve.Stderr();

    // The port was let go, exclusive mode too: a non-root opener gets it.
    EXPECT_EQ(Exclusive(pty.SlavePath()), std::optional<bool>(false));
    nosk::serial::Device again;
    const auto reopened = again.Open(pty.SlavePath());
    EXPECT_TRUE(reopened.ok()) << reopened.Message();
}

// SIGHUP: the terminal was closed or the ssh session lost.
INSTANTIATE_TEST_SUITE_P(Signals, ServeOverPty, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const auto& info) {
    return info.param == SIGTERM ? "SIGTERM" : info.param == SIGINT ? "SIGINT" : "SIGHUP";
});

// SIGHUP that is no hang-up (a log rotation's "reopen your files", sent to a
// daemon or to a server whose terminal is still there) is said and serving
// goes on; a stop is still a stop.
TEST(Serve, SighupWithoutAHangUpIsNoStop) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    struct Case {
        const char* name;
        bool terminal;
        bool many;
    };
    for (const Case c : {Case{"a daemon, one port", false, false}, Case{"a daemon, --wait", false, true},
                         Case{"the terminal still there, one port", true, false},
                         Case{"the terminal still there, --wait", true, true}}) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        PtyPair terminal;
        nosk::test::ChildSession session{true, c.terminal ? terminal.SlavePath() : std::string()};
        std::vector<std::string> args{"serve", "--port", pty.SlavePath()};
        if (c.many) args.push_back("--wait");
        args.push_back((dir / "f.bin").string());
        Nosk serve(args, {}, session);
        ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
        EXPECT_EQ(Exchange(pty, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
        serve.Signal(SIGHUP);
        ASSERT_TRUE(serve.WaitForStderr("nosk: SIGHUP: serving on")) << serve.Stderr();
        EXPECT_EQ(Exchange(pty, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
        EXPECT_FALSE(Contains(serve.Stderr(), "stopped")) << serve.Stderr();
        serve.Signal(SIGTERM);
        const auto st = serve.Wait(10s);
        ASSERT_TRUE(st.has_value()) << "still running after SIGTERM";
        EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
        EXPECT_TRUE(Contains(serve.Stderr(), "stopped")) << serve.Stderr();
    }
}

// The wire trace, to a file and to stderr: noise, a split frame, a stalled
// partial frame and a block request each leave their line, in order, each
// with a time stamp.
TEST(Serve, TraceShowsEveryEventOnTheLine) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(10000)));
    for (const bool toFile : {true, false}) {
        SCOPED_TRACE(toFile ? "--trace=FILE" : "--trace");
        const std::string traceFile = (dir / "trace.txt").string();
        PtyPair pty;
        // A bare --trace before FILE must not take FILE for its own.
        Nosk serve({"serve", "--port", pty.SlavePath(), "--quiet", toFile ? "--trace=" + traceFile : "--trace",
                    (dir / "f.bin").string()});
        // The trace says "serving" once the port is open.
        ASSERT_TRUE(WaitFor([&] { return Contains(toFile ? ReadText(traceFile) : serve.Stderr(), "] serving"); }))
            << serve.Stderr();
        ASSERT_TRUE(pty.Send({0x00, 0x7F, 0x02, 0x01, 0x03}));
        ASSERT_EQ(pty.Receive(4).size(), 4u);
        ASSERT_TRUE(pty.Send({0x02, 0x02, 0x20}));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(pty.Send({0x00, 0x00, 0x01, 0x00, 0x00, 0x03}));
        ASSERT_EQ(pty.Receive(32).size(), 32u);
        ASSERT_TRUE(pty.Send({0x02, 0x02, 0x05}));
        std::this_thread::sleep_for(800ms);  // past the partial frame's time limit
        serve.Signal(SIGTERM);
        const auto status = serve.Wait(10s);
        ASSERT_TRUE(status && status->exited && status->code == 0) << serve.Stderr();

        const std::string trace = toFile ? ReadText(traceFile) : serve.Stderr();
        const std::vector<std::string> wanted = {
            "serving",
            "noise: dropped 2 bytes: 00 7F",
            "request 02 01 03",
            "reply link 02 01 0A 03: sent in",
            "request 02 02 20 00 00 01 00 00 03",
            "reply block offset 256, length 32: sent in",
            "partial frame dropped, rest not received within 500 ms: 02 02 05",
        };
        std::size_t at = 0;
        for (const auto& w : wanted) {
            const auto found = trace.find(w, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << w << "\n" << trace;
            // Each line starts with a time stamp in brackets.
            const auto lineStart = trace.rfind('\n', found);
            EXPECT_EQ(trace[lineStart == std::string::npos ? 0 : lineStart + 1], '[') << w;
            at = found + w.size();
        }
    }
}

TEST(Serve, ProgressIsPlainLinesAboutOncePerSecondNotOnePerBlock) {
    TempDir dir;
    const Bytes file = Pattern(100000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", file));
    PtyPair pty;
    Nosk serve({"serve", "--port", pty.SlavePath(), (dir / "f.bin").string()});
    ASSERT_TRUE(serve.WaitForStderr("serving")) << serve.Stderr();
    // 25 blocks over about 2.5 s.
    for (std::uint32_t i = 0; i < 25; ++i) {
        ASSERT_TRUE(pty.Send(BlockFrame(i * 4000, 4000)));
        ASSERT_EQ(pty.Receive(4000).size(), 4000u) << "block " << i;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(serve.WaitForStderr("100% 100000/100000 bytes", 5s)) << serve.Stderr();
    serve.Signal(SIGTERM);
    ASSERT_TRUE(serve.Wait(10s).has_value());

    const std::string err = serve.Stderr();
    EXPECT_EQ(err.find('\r'), std::string::npos) << "a live bar on a non-terminal";
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    std::istringstream lines(err);
    int progressLines = 0;
    for (std::string line; std::getline(lines, line);) progressLines += Contains(line, "/100000 bytes");
    EXPECT_GE(progressLines, 1);
    EXPECT_LE(progressLines, 8) << err;
}

TEST(Serve, FileOfExactlyTheCapacityIsServedToItsLastByte) {
    TempDir dir;
    const auto path = dir / "full.bin";
    {
        std::ofstream(path, std::ios::binary).put('\0');
    }
    fs::resize_file(path, nosk::protocol::IMAGE_CAPACITY);
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(nosk::protocol::IMAGE_CAPACITY - 1);
        f.put('\x5A');
    }
    PtyPair pty;
    Nosk serve({"serve", "--quiet", "--port", pty.SlavePath(), path.string()});
    // Quiet: no message to wait for, so ask until the server answers.
    // Before the slave is opened the master reports a hang-up at once, so
    // pace the asks by the clock.
    Bytes reply;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         reply.empty() && std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
        reply = pty.Receive(4, 100ms);
        if (reply.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(reply, (Bytes{0x02, 0x01, 0x0A, 0x03})) << serve.Stderr();
    pty.Drain(200ms);  // answers to the extra asks
    ASSERT_TRUE(pty.Send(BlockFrame(nosk::protocol::IMAGE_CAPACITY - 2, 4)));
    EXPECT_EQ(pty.Receive(4), (Bytes{0x00, 0x5A, 0x00, 0x00}));
    std::this_thread::sleep_for(1500ms);  // past a progress tick
    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 0) << *st;
    // --quiet: no banner, no progress; the stop notice may stay.
    EXPECT_FALSE(Contains(serve.Stderr(), "serving")) << serve.Stderr();
    EXPECT_FALSE(Contains(serve.Stderr(), " bytes, ")) << serve.Stderr();
}

TEST(Serve, DeviceHangingUpEndsWithFailureAndSaysTheDeviceIsGone) {
    struct Case {
        const char* name;
        bool midReply;
    };
    for (const Case c : {Case{"idle", false}, Case{"in the middle of a block", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(100000)));
        PtyPair pty;
        Nosk serve({"serve", "--port", pty.SlavePath(), (dir / "f.bin").string()});
        ASSERT_TRUE(serve.WaitForStderr("serving")) << serve.Stderr();
        ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
        ASSERT_EQ(pty.Receive(4).size(), 4u);
        if (c.midReply) {
            ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
            ASSERT_EQ(pty.Receive(1000).size(), 1000u);
        }
        pty.HangUp();
        const auto st = serve.Wait(10s);
        ASSERT_TRUE(st.has_value()) << "still running after the hang-up; stderr: " << serve.Stderr();
        EXPECT_TRUE(st->exited && st->code == 1) << *st;
        EXPECT_TRUE(Contains(serve.Stderr(), "the device on " + pty.SlavePath() + " went away (unplugged?)"))
            << serve.Stderr();
        // Said once, in the user's terms, and followed by the summary.
        EXPECT_EQ(Count(serve.Stderr(), "went away"), 1u) << serve.Stderr();
        EXPECT_FALSE(Contains(serve.Stderr(), "wait /") || Contains(serve.Stderr(), "read /")) << serve.Stderr();
        EXPECT_TRUE(Contains(serve.Stderr(), "nosk: served ")) << serve.Stderr();
        // A block whose reply was cut off was not served.
        if (!c.midReply) {
            EXPECT_TRUE(Contains(serve.Stderr(), "nosk: served 0 bytes in 0 blocks, 0 retries\n")) << serve.Stderr();
        }
    }
}

// utime + stime of a whole process, in seconds; -1 when it cannot be read.
double CpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i <= 13; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(Serve, IdleServerDoesNotSpin) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    PtyPair pty;
    Nosk serve({"serve", "--port", pty.SlavePath(), (dir / "f.bin").string()});
    ASSERT_TRUE(serve.WaitForStderr("serving")) << serve.Stderr();
    auto cpu = [&] { return CpuSeconds(serve.Pid()); };
    std::this_thread::sleep_for(2s);
    const double start = cpu();
    std::this_thread::sleep_for(2s);
    const double used = cpu() - start;
    ASSERT_GE(start, 0);
    // A busy loop would burn the whole 2 s.
    EXPECT_LT(used, 0.2);
    EXPECT_FALSE(serve.Wait(0ms).has_value()) << "the server quit while idle: " << serve.Stderr();
}

TEST(Serve, EndsWithOneSummaryLineOfWhatWasServed) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(200000)));
    PtyPair pty;
    Nosk serve({"serve", "--port", pty.SlavePath(), (dir / "f.bin").string()});
    ASSERT_TRUE(serve.WaitForStderr("serving")) << serve.Stderr();
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    ASSERT_EQ(pty.Receive(4).size(), 4u);
    // The second block asked for twice in a row (a retry), the last past the end.
    struct Ask {
        std::uint32_t offset;
        std::uint16_t length;
    };
    std::uint64_t total = 0;
    for (const Ask a : {Ask{0, 1000}, Ask{1000, 4096}, Ask{1000, 4096}, Ask{300000, 10}}) {
        std::this_thread::sleep_for(200ms);  // so that the transfer takes a time that shows
        ASSERT_TRUE(pty.Send(BlockFrame(a.offset, a.length)));
        ASSERT_EQ(pty.Receive(a.length).size(), a.length);
        total += a.length;
    }
    serve.Signal(SIGINT);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 0) << *st;

    const std::string err = serve.Stderr();
    EXPECT_EQ(Count(err, "nosk: served"), 1u) << err;
    std::smatch m;
    const std::regex summary(
        R"(nosk: served (\d+) bytes in (\d+) blocks in ([0-9.]+) s \(([0-9.]+) (KiB|MiB)/s on average\), (\d+) retry\n)");
    ASSERT_TRUE(std::regex_search(err, m, summary)) << err;
    EXPECT_EQ(std::stoull(m[1].str()), total);
    EXPECT_EQ(m[2].str(), "4");
    EXPECT_EQ(m[6].str(), "1");
    // Three pauses lie between the first block and the last; time and rate agree.
    const double seconds = std::stod(m[3].str());
    const double rate = std::stod(m[4].str()) * (m[5].str() == "MiB" ? 1048576.0 : 1024.0);
    EXPECT_GE(seconds, 0.6) << err;
    EXPECT_NEAR(rate * seconds, static_cast<double>(total), 0.02 * static_cast<double>(total)) << err;
}

TEST(Serve, EmptyFileIsServedAsZerosWithAWarning) {
    TempDir dir;
    const auto path = dir / "empty.bin";
    ASSERT_NO_FATAL_FAILURE(WriteFile(path, {}));
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "plain");
        PtyPair pty;
        std::vector<std::string> args{"serve", "--port", pty.SlavePath(), path.string()};
        if (quiet) args.push_back("--quiet");
        Nosk serve(args);
        // Even --quiet warns: the device is about to get nothing useful.
        ASSERT_TRUE(serve.WaitForStderr("only zeros")) << serve.Stderr();
        EXPECT_TRUE(Contains(serve.Stderr(), "nosk: warning: " + path.string() + " is empty")) << serve.Stderr();
        EXPECT_EQ(Exchange(pty, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
        EXPECT_EQ(Exchange(pty, BlockFrame(0, 300), 300), Bytes(300, 0));
        EXPECT_EQ(Exchange(pty, BlockFrame(5000, 10), 10), Bytes(10, 0));
        serve.Signal(SIGTERM);
        const auto st = serve.Wait(10s);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
        EXPECT_TRUE(Contains(serve.Stderr(), "served 310 bytes in 2 blocks")) << serve.Stderr();
    }
}

// The dialog lists COM5 to COM9 as the network port; typed into the command
// they mean the same, whatever the COM folder holds, while COM4 follows it.
TEST(Serve, Com5IsTheNetworkPortAndCom4FollowsTheComFolder) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    PtyPair pty;
    fs::create_directory(dir / "com");
    fs::create_symlink(pty.SlavePath(), dir / "com" / "COM4");
    fs::create_symlink(pty.SlavePath(), dir / "com" / "COM5");
    const std::vector<std::string> env{"NOSK_COM_DIR=" + (dir / "com").string()};

    const Result r = RunNosk({"serve", "--port", "COM5", (dir / "f.bin").string()}, 20s, env);
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status << "; stderr: " << r.err;
    EXPECT_TRUE(Contains(r.err, "COM5 is the network port")) << r.err;
    EXPECT_TRUE(Contains(r.err, "does not have")) << r.err;

    Nosk serve({"serve", "--port", "COM4", (dir / "f.bin").string()}, env);
    ASSERT_TRUE(serve.WaitForStderr("serving")) << serve.Stderr();
    EXPECT_TRUE(Contains(serve.Stderr(), "on COM4 (" + (dir / "com" / "COM4").string() + ")")) << serve.Stderr();
    EXPECT_EQ(Exchange(pty, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    serve.Signal(SIGTERM);
    ASSERT_TRUE(serve.Wait(10s).has_value());
}

// --- bad inputs and usage --------------------------------------------------

TEST(Usage, BadInputsFailWithAReasonAndBadUsageIsTold) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    const auto big = dir / "big.bin";
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, nosk::protocol::IMAGE_CAPACITY + 1);  // sparse
    PtyPair free, held;
    nosk::serial::Device holder;
    ASSERT_TRUE(holder.Open(held.SlavePath()).ok());

    const std::vector<std::pair<std::string, std::string>> vars = {
        {"{file}", (dir / "f.bin").string()},     {"{big}", big.string()},
        {"{dir}", dir.path().string()},           {"{port}", free.SlavePath()},
        {"{held}", held.SlavePath()},
    };
    auto expand = [&](std::string s) {
        for (const auto& [key, value] : vars)
            for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), value);
        return s;
    };

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> inStderr;  // lower case
        std::vector<std::string> inStdout;
    };
    const Case cases[] = {
        {"serve: port missing", {"serve", "--port", "{dir}/no-such-tty", "{file}"}, 1,
         {"there is no port {dir}/no-such-tty", "no such file", "nosk ports"}, {}},
        {"serve: port held by another opener", {"serve", "--port", "{held}", "{file}"}, 1,
         {"{held} is busy: another program holds it"}, {}},
        {"serve: a regular file as the port", {"serve", "--port", "{file}", "{file}"}, 1,
         {"{file} is not a serial device"}, {}},
        {"serve: COM0", {"serve", "--port", "COM0", "{file}"}, 1, {"'com0' names no port"}, {}},
        {"serve: COM5", {"serve", "--port", "COM5", "{file}"}, 1, {"com5 is the network port", "does not have"}, {}},
        {"fetch: COM9", {"fetch", "--port", "COM9", "--length", "10"}, 1, {"com9 is the network port"}, {}},
        {"serve: COM2 where the COM folder has none", {"serve", "--port", "COM2", "{file}"}, 1,
         {"there is no port com2 ({dir}/com2)"}, {}},
        {"serve: file missing", {"serve", "--port", "{port}", "{dir}/missing.bin"}, 1,
         {"{dir}/missing.bin", "no such file"}, {}},
        {"serve: file over 8 MiB", {"serve", "--port", "{port}", "{big}"}, 1, {"{big}", "8388609", "8 mib"}, {}},
        {"serve: a folder as the file", {"serve", "--port", "{port}", "{dir}"}, 1, {"{dir}", "not a regular file"}, {}},
        {"fetch: port missing", {"fetch", "--port", "{dir}/no-such-tty", "--length", "10"}, 1,
         {"{dir}/no-such-tty", "no such file"}, {}},
        {"fetch: nobody answers", {"fetch", "--port", "{port}", "--length", "10", "--timeout", "100", "--retries", "1"},
         1, {"link check failed"}, {}},
        {"demo: file missing", {"demo", "{dir}/missing.bin"}, 1, {"{dir}/missing.bin", "no such file"}, {}},
        {"serve without --port", {"serve", "{file}"}, 2, {"--port"}, {}},
        {"serve without FILE", {"serve", "--port", "{port}"}, 2, {"file"}, {}},
        {"serve, unknown option", {"serve", "--port", "{port}", "{file}", "--frobnicate"}, 2, {"frobnicate"}, {}},
        {"fetch --block 0", {"fetch", "--port", "{port}", "--length", "10", "--block", "0"}, 2, {"--block"}, {}},
        {"fetch --block 65536", {"fetch", "--port", "{port}", "--length", "10", "--block", "65536"}, 2, {"--block"}, {}},
        {"fetch without --length", {"fetch", "--port", "{port}"}, 2, {"--length"}, {}},
        {"--status out of range", {"serve", "--port", "{port}", "{file}", "--status", "99999"}, 2, {"--status 99999"}, {}},
        {"--status with no port", {"serve", "--port", "{port}", "{file}", "--status", "127.0.0.1:"}, 2, {"--status"}, {}},
        {"--until complete with two ports", {"serve", "--port", "{port}", "--port", "{held}", "{file}", "--until", "complete"},
         2, {"give --count n instead"}, {}},
        {"--until complete with a pattern", {"serve", "--ports", "{dir}/tty*", "{file}", "--until", "complete"}, 2,
         {"give --count n instead"}, {}},
        {"--until something else", {"serve", "--port", "{port}", "{file}", "--until", "done"}, 2, {"--until"}, {}},
        {"--settle below 0", {"serve", "--port", "{port}", "{file}", "--settle", "-1"}, 2, {"--settle"}, {}},
        {"no subcommand", {}, 2, {"subcommand"}, {}},
        {"unknown subcommand", {"frobnicate"}, 2, {"unknown command 'frobnicate'; try nosk --help"}, {}},
        {"unknown subcommand after an option", {"--help", "frobnicate"}, 2, {"unknown command 'frobnicate'"}, {}},
        {"--help", {"--help"}, 0, {}, {"serve", "fetch", "ports", "demo"}},
        {"serve --help", {"serve", "--help"}, 0, {}, {"--port", "--quiet", "--force", "COM1 to COM4", "COM5 to COM9"}},
        {"--version", {"--version"}, 0, {}, {"nosk 1."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(expand(a));
        // COM names lead into the test's folder, never to a device of this machine.
        const Result r = RunNosk(args, 20s, {"NOSK_COM_DIR=" + dir.path().string()});
        EXPECT_TRUE(r.status.exited && r.status.code == c.exit) << r.status << "; stderr: " << r.err;
        // A failure is one line in the user's terms, not a trail of system calls.
        if (c.exit == 1) {
            EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.err.rfind("nosk: ", 0), 0u) << r.err;
        }
        for (const char* raw : {"ioctl", "tcgetattr", "wait /", "(lock)"})
            EXPECT_FALSE(Contains(r.err, raw)) << r.err;
        for (const auto& want : c.inStderr)
            EXPECT_TRUE(Contains(Lower(r.err), Lower(expand(want)))) << "want \"" << expand(want) << "\" in: " << r.err;
        for (const auto& want : c.inStdout) EXPECT_TRUE(Contains(r.out, want)) << "want \"" << want << "\" in: " << r.out;
    }
    // One heading for the options, and no checker's words in them.
    const std::string help = RunNosk({"serve", "--help"}).out;
    EXPECT_EQ(Count(help, "Options:"), 1u) << help;
    EXPECT_FALSE(Contains(help, "OPTIONS:") || Contains(help, "{complete}") || Contains(help, ":FLOAT")) << help;
    // The held port is still ours: the failed opener did not take it over.
    EXPECT_TRUE(holder.IsOpen());
    EXPECT_EQ(nosk::serial::Device{}.Open(held.SlavePath()).code, nosk::serial::DeviceStatus::Code::Busy);
}

// Every help row fits an 80-column console, with one column to spare (a
// full row leaves a blank line after it on Windows' console); /? and -?
// show the same help as --help, as Windows tools do.
TEST(Usage, HelpFitsEightyColumnsAndSlashQuestionMarkAsksForIt) {
    const Result top = RunNosk({"--help"});
    std::vector<std::vector<std::string>> commands{{}};
    bool listed = false;
    for (const auto& line : Lines(top.out)) {
        if (line == "Subcommands:") listed = true;
        // "  serve    Answer ...": a name two spaces in; wrapped text is deeper.
        if (listed && line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ')
            commands.push_back({line.substr(2, line.find(' ', 2) - 2)});
    }
    ASSERT_GE(commands.size(), 5u) << top.out;
    for (const auto& command : commands) {
        const std::string name = command.empty() ? "nosk" : "nosk " + command.front();
        SCOPED_TRACE(name);
        auto with = [&command](const char* last) {
            auto args = command;
            args.push_back(last);
            return args;
        };
        const Result help = RunNosk(with("--help"));
        EXPECT_TRUE(help.status.exited && help.status.code == 0) << help.status;
        EXPECT_TRUE(Contains(help.out, "Usage: " + name)) << help.out;
        for (const auto& line : Lines(help.out)) {
            const auto columns = std::count_if(line.begin(), line.end(),
                                               [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
            EXPECT_LE(columns, 79) << "a row of " << columns << " columns: " << line;
        }
        for (const char* asks : {"/?", "-?"}) {
            const Result r = RunNosk(with(asks));
            EXPECT_TRUE(r.status.exited && r.status.code == 0) << asks << ": " << r.status << "; " << r.err;
            EXPECT_EQ(r.out, help.out) << asks;
        }
    }
}

// --- fetch against serve, relayed between two ptys -------------------------

TEST(Fetch, GetsTheServedBytesThroughARelayedLine) {
    TempDir dir;
    const Bytes file = Pattern(300000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "image.bin", file));
    PtyPair serverSide, deviceSide;
    Nosk serve({"serve", "--port", serverSide.SlavePath(), (dir / "image.bin").string()}, {kFarZone});
    ASSERT_TRUE(serve.WaitForStderr("serving")) << serve.Stderr();
    Relay relay(serverSide.Master(), deviceSide.Master());

    struct Case {
        std::uint32_t offset, length;
        std::uint16_t block;
    };
    const Case cases[] = {
        {0, 300000, 65535},       // the whole file
        {1234, 100001, 1000},     // an offset, a length not a multiple of the block
        {290000, 20000, 4096},    // runs 10,000 bytes past the end: zeros
        {299999, 1, 1},
    };
    const std::regex timeLine(R"(time: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)\n)");
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
        const auto out = dir / "out.bin";
        fs::remove(out);
        const auto before = std::time(nullptr);
        const Result r = RunNosk({"fetch", "--port", deviceSide.SlavePath(), "--length", std::to_string(c.length),
                              "--offset", std::to_string(c.offset), "--block", std::to_string(c.block), "--out",
                              out.string(), "--timeout", "5000"},
                             60s, {kFarZone});
        ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.status << "; stderr: " << r.err;
        EXPECT_TRUE(Contains(r.out, "link: ok\n")) << r.out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, timeLine)) << r.out;
        const auto stamp = ParseUtc(m[1].str());
        ASSERT_TRUE(stamp.has_value());
        EXPECT_LE(std::abs(static_cast<long long>(*stamp - before)), 60) << m[1].str();
        EXPECT_TRUE(Contains(r.out, "fetched " + std::to_string(c.length) + " bytes from offset " +
                                        std::to_string(c.offset)))
            << r.out;
        const Bytes got = ReadFile(out);
        ASSERT_EQ(got.size(), c.length);
        EXPECT_TRUE(got == Slice(file, c.offset, c.length)) << "fetched bytes differ from the file";
    }

    // An output that cannot be written is a failure, even when the bytes
    // only fail to go out as the file is closed.
    const Result full = RunNosk({"fetch", "--port", deviceSide.SlavePath(), "--length", "100", "--out", "/dev/full"},
                                60s, {kFarZone});
    EXPECT_TRUE(full.status.exited && full.status.code == 1) << full.status << "; stderr: " << full.err;
    EXPECT_TRUE(Contains(full.err, "/dev/full")) << full.err;

    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
}

// --- ports -----------------------------------------------------------------

class FakeSysfs {
public:
    // A tty as sysfs shows it: class/tty/NAME -> ../../devices/.../tty/NAME,
    // with device/driver pointing into the bus's drivers.
    void AddTty(const std::string& name, const std::string& driverPath, const std::string& type = "") {
        const auto devDir = dir.path() / "sys/devices/fake" / name / "port";
        const auto ttyDir = devDir / "tty" / name;
        fs::create_directories(ttyDir);
        fs::create_directories(dir.path() / "sys/class/tty");
        fs::create_symlink(fs::relative(ttyDir, dir.path() / "sys/class/tty"), dir.path() / "sys/class/tty" / name);
        fs::create_directory_symlink(devDir, ttyDir / "device");
        if (!driverPath.empty()) fs::create_symlink("../../../../" + driverPath, devDir / "driver");
        if (!type.empty()) std::ofstream(ttyDir / "type") << type << "\n";
    }
    void AddVirtualTty(const std::string& name) {
        const auto ttyDir = dir.path() / "sys/devices/virtual/tty" / name;
        fs::create_directories(ttyDir);
        fs::create_directories(dir.path() / "sys/class/tty");
        fs::create_symlink(fs::relative(ttyDir, dir.path() / "sys/class/tty"), dir.path() / "sys/class/tty" / name);
    }
    // What the kernel reports in class/tty/console/active.
    void SetConsole(const std::string& names) {
        fs::create_directories(dir.path() / "sys/class/tty/console");
        std::ofstream(dir.path() / "sys/class/tty/console/active") << names << "\n";
    }
    void AddById(const std::string& link, const std::string& target) {
        fs::create_directories(dir.path() / "dev/serial/by-id");
        fs::create_symlink(target, dir.path() / "dev/serial/by-id" / link);
    }
    std::string Sys() const { return (dir.path() / "sys").string(); }
    std::string Dev() const { return (dir.path() / "dev").string(); }

    TempDir dir;
};

TEST(Ports, ListsPresentUartsAndAdaptersWithDriversAndById) {
    FakeSysfs t;
    t.AddTty("ttyS0", "bus/platform/drivers/serial8250", "0");  // registered, no UART there
    t.AddTty("ttyS1", "bus/platform/drivers/serial8250", "4");
    t.AddTty("ttyUSB0", "bus/usb-serial/drivers/ftdi_sio");
    t.AddVirtualTty("tty0");
    t.AddById("usb-FTDI_X-if00-port0", "../../ttyUSB0");

    const auto ports = nosk::serial::ListSerialPorts(t.Sys(), t.Dev());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].device, t.Dev() + "/ttyS1");
    EXPECT_EQ(ports[0].driver, "serial8250");
    EXPECT_EQ(ports[0].byId, "");
    EXPECT_EQ(ports[1].device, t.Dev() + "/ttyUSB0");
    EXPECT_EQ(ports[1].driver, "ftdi_sio");
    EXPECT_EQ(ports[1].byId, t.Dev() + "/serial/by-id/usb-FTDI_X-if00-port0");
}

// The adapter's USB serial number, read from the USB device above the
// tty's interface, whichever name the port is given by; none for a UART.
TEST(Ports, UsbSerialNumberComesFromTheAdapterAboveTheTty) {
    FakeSysfs t;
    const auto usb = t.dir.path() / "sys/devices/pci0000:00/usb1/1-2";
    const auto tty = usb / "1-2:1.0/ttyUSB0";
    fs::create_directories(tty / "tty/ttyUSB0");
    std::ofstream(usb / "idVendor") << "0403\n";
    std::ofstream(usb / "serial") << "A50285BI\n";
    fs::create_directories(t.dir.path() / "sys/class/tty");
    fs::create_symlink(fs::relative(tty / "tty/ttyUSB0", t.dir.path() / "sys/class/tty"),
                       t.dir.path() / "sys/class/tty/ttyUSB0");
    fs::create_directory_symlink(tty, tty / "tty/ttyUSB0/device");
    t.AddTty("ttyS1", "bus/platform/drivers/serial8250", "4");
    fs::create_directories(t.Dev());
    std::ofstream(t.Dev() + "/ttyUSB0").put('x');
    std::ofstream(t.Dev() + "/ttyS1").put('x');
    t.AddById("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");

    using nosk::serial::UsbSerialNumber;
    EXPECT_EQ(UsbSerialNumber(t.Dev() + "/ttyUSB0", t.Sys()), "A50285BI");
    EXPECT_EQ(UsbSerialNumber(t.Dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", t.Sys()),
              "A50285BI");
    EXPECT_EQ(UsbSerialNumber(t.Dev() + "/ttyS1", t.Sys()), "");
    EXPECT_EQ(UsbSerialNumber(t.Dev() + "/missing", t.Sys()), "");
}

TEST(Ports, NoTreeMeansNoPorts) {
    TempDir empty;
    EXPECT_TRUE(nosk::serial::ListSerialPorts((empty / "sys").string(), (empty / "dev").string()).empty());
}

// Since Linux 6.5 a UART's tty device hangs below a serial-base "port"
// device, so its device/driver names "port", not serial8250; the empty
// slots must still be left out.
TEST(Ports, EmptyUartSlotsAreLeftOutUnderTheSerialBaseLayout) {
    FakeSysfs t;
    t.AddTty("ttyS0", "bus/serial-base/drivers/port", "4");
    t.AddTty("ttyS1", "bus/serial-base/drivers/port", "0");
    t.AddTty("ttyS2", "bus/serial-base/drivers/port", "0");

    const auto ports = nosk::serial::ListSerialPorts(t.Sys(), t.Dev());
    std::vector<std::string> devices;
    for (const auto& p : ports) devices.push_back(p.device);
    EXPECT_EQ(devices, std::vector<std::string>{t.Dev() + "/ttyS0"});
}

TEST(Ports, CommandListsDevicePathsUnderAHeader) {
    const Result r = RunNosk({"ports"});
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status << "; stderr: " << r.err;
    const auto lines = Lines(r.out);
    ASSERT_GE(lines.size(), 1u) << "no output at all";
    if (lines[0] == "no serial ports found") return;
    EXPECT_EQ(lines[0].rfind("PORT ", 0), 0u) << r.out;
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("/dev/", 0), 0u) << lines[i];
}

// The console is found from what sysfs says and matched through symlinks;
// the fake tree's "devices" are plain files, so nothing can be opened.
TEST(Ports, ConsoleIsMarkedAndRecognisedThroughSymlinks) {
    FakeSysfs t;
    t.AddTty("ttyS0", "bus/platform/drivers/serial8250", "4");
    t.AddTty("ttyS1", "bus/platform/drivers/serial8250", "4");
    t.SetConsole("tty0 ttyS0");
    fs::create_directories(t.Dev());
    std::ofstream(t.Dev() + "/ttyS0").put('x');
    std::ofstream(t.Dev() + "/ttyS1").put('x');
    t.AddById("usb-console-adapter", "../../ttyS0");
    fs::create_symlink(t.Dev() + "/ttyS0", t.dir / "COM1");

    const auto ports = nosk::serial::ListSerialPorts(t.Sys(), t.Dev());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_TRUE(ports[0].console);
    EXPECT_FALSE(ports[1].console);

    using nosk::serial::IsConsoleDevice;
    EXPECT_TRUE(IsConsoleDevice(t.Dev() + "/ttyS0", t.Sys(), t.Dev()));
    EXPECT_TRUE(IsConsoleDevice(t.Dev() + "/serial/by-id/usb-console-adapter", t.Sys(), t.Dev()));
    EXPECT_TRUE(IsConsoleDevice((t.dir / "COM1").string(), t.Sys(), t.Dev()));
    EXPECT_TRUE(IsConsoleDevice(t.Dev() + "/../dev/ttyS0", t.Sys(), t.Dev()));
    EXPECT_FALSE(IsConsoleDevice(t.Dev() + "/ttyS1", t.Sys(), t.Dev()));
    EXPECT_FALSE(IsConsoleDevice(t.Dev() + "/missing", t.Sys(), t.Dev()));
    // No console reported: no serial port is one.
    FakeSysfs none;
    none.AddTty("ttyS0", "bus/platform/drivers/serial8250", "4");
    for (const auto& p : nosk::serial::ListSerialPorts(none.Sys(), none.Dev())) EXPECT_FALSE(p.console) << p.device;
}

TEST(Ports, CommandPrintsAnAlignedTableWithTheConsoleMarked) {
    FakeSysfs t;
    t.AddTty("ttyS0", "bus/platform/drivers/serial8250", "4");
    t.AddTty("ttyUSB0", "bus/usb-serial/drivers/ftdi_sio");
    t.AddById("usb-FTDI_X-if00-port0", "../../ttyUSB0");
    t.SetConsole("ttyS0");
    const Result r = RunNosk({"ports"}, 20s, {"NOSK_SYS_ROOT=" + t.Sys(), "NOSK_DEV_ROOT=" + t.Dev()});
    ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.status << "; stderr: " << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("PORT ", 0), 0u) << r.out;
    EXPECT_EQ(lines[1].rfind(t.Dev() + "/ttyS0 ", 0), 0u) << r.out;
    EXPECT_EQ(lines[2].rfind(t.Dev() + "/ttyUSB0 ", 0), 0u) << r.out;
    for (const auto& line : lines) EXPECT_NE(line.back(), ' ') << "trailing blank in \"" << line << "\"";
    // Every row's cells start under their heading.
    const auto driverColumn = lines[0].find("DRIVER");
    const auto noteColumn = lines[0].find("NOTE");
    const auto byIdColumn = lines[0].find("BY-ID");
    ASSERT_NE(byIdColumn, std::string::npos) << r.out;
    EXPECT_EQ(lines[1].find("serial8250"), driverColumn) << r.out;
    EXPECT_EQ(lines[2].find("ftdi_sio"), driverColumn) << r.out;
    EXPECT_EQ(lines[1].find("console"), noteColumn) << r.out;
    EXPECT_FALSE(Contains(lines[2], "console")) << r.out;
    EXPECT_EQ(lines[2].find(t.Dev() + "/serial/by-id/usb-FTDI_X-if00-port0"), byIdColumn) << r.out;
}

// ftdi_sio shows its adapter's latency timer in sysfs; a port whose timer
// holds received bytes longer than 1 ms is noted, none other.
TEST(Ports, AnFtdiLatencyTimerAboveOneMillisecondIsNoted) {
    FakeSysfs t;
    const std::pair<const char*, const char*> timers[] = {{"ttyUSB0", "16"}, {"ttyUSB1", "1"}, {"ttyUSB2", "0"}};
    for (const auto& [name, ms] : timers) {
        t.AddTty(name, "bus/usb-serial/drivers/ftdi_sio");
        std::ofstream(t.dir.path() / "sys/devices/fake" / name / "port/latency_timer") << ms << "\n";
    }
    t.AddTty("ttyACM0", "bus/usb/drivers/cdc_acm");
    t.AddTty("ttyS0", "bus/platform/drivers/serial8250", "4");
    t.SetConsole("ttyS0");

    const auto ports = nosk::serial::ListSerialPorts(t.Sys(), t.Dev());
    ASSERT_EQ(ports.size(), 5u);
    std::map<std::string, std::optional<unsigned>> read;
    for (const auto& p : ports) read[fs::path(p.device).filename().string()] = p.latencyTimerMs;
    EXPECT_EQ(read["ttyUSB0"], 16u);
    EXPECT_EQ(read["ttyUSB1"], 1u);
    EXPECT_EQ(read["ttyUSB2"], 0u);
    EXPECT_EQ(read["ttyACM0"], std::nullopt);
    EXPECT_EQ(read["ttyS0"], std::nullopt);

    const Result r = RunNosk({"ports"}, 20s, {"NOSK_SYS_ROOT=" + t.Sys(), "NOSK_DEV_ROOT=" + t.Dev()});
    ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.status << "; stderr: " << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    const auto noteColumn = lines[0].find("NOTE");
    ASSERT_NE(noteColumn, std::string::npos) << r.out;
    for (const auto& line : lines) {
        if (Contains(line, "/ttyUSB0 "))
            EXPECT_EQ(line.find("latency timer 16 ms (1 ms while served)"), noteColumn) << r.out;
        else if (Contains(line, "/ttyS0 "))
            EXPECT_EQ(line.find("console"), noteColumn) << r.out;
        else
            EXPECT_FALSE(Contains(line, "latency")) << r.out;
    }
}

// The fake system's console is the test's own pty, reached as the fake
// /dev/ttyS0, through a symlink and as COM1: no real device is ever opened.
TEST(Serve, RefusesTheConsolePortUnlessForced) {
    TempDir dir;
    const auto file = (dir / "f.bin").string();
    ASSERT_NO_FATAL_FAILURE(WriteFile(file, Pattern(1000)));
    PtyPair pty;
    FakeSysfs t;
    t.SetConsole("tty0 ttyS0");
    fs::create_directories(t.Dev());
    fs::create_symlink(pty.SlavePath(), t.Dev() + "/ttyS0");
    fs::create_directory(dir / "com");
    fs::create_symlink(t.Dev() + "/ttyS0", dir / "com" / "COM1");
    const std::vector<std::string> env{"NOSK_SYS_ROOT=" + t.Sys(), "NOSK_DEV_ROOT=" + t.Dev(),
                                       "NOSK_COM_DIR=" + (dir / "com").string()};
    {
        // Held, so that a server opening the port before checking would say
        // "busy" rather than refuse.
        nosk::serial::Device holder;
        ASSERT_TRUE(holder.Open(pty.SlavePath()).ok());
        for (const std::string& port : {pty.SlavePath(), t.Dev() + "/ttyS0", std::string("COM1")}) {
            SCOPED_TRACE(port);
            const Result r = RunNosk({"serve", "--port", port, file}, 20s, env);
            EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status << "; stderr: " << r.err;
            EXPECT_TRUE(Contains(r.err, port)) << r.err;
            EXPECT_TRUE(Contains(r.err, "disturbs the system console")) << r.err;
            EXPECT_TRUE(Contains(r.err, "--force")) << r.err;
            EXPECT_FALSE(Contains(r.err, "busy")) << r.err;
        }
        // Playing the device there would write requests to the console too.
        const Result r = RunNosk({"fetch", "--port", "COM1", "--length", "4"}, 20s, env);
        EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status << "; stderr: " << r.err;
        EXPECT_TRUE(Contains(r.err, "disturbs the system console")) << r.err;
        EXPECT_FALSE(Contains(r.err, "busy")) << r.err;
    }
    // Another port of the same fake system is served as usual.
    PtyPair other;
    {
        Nosk serve({"serve", "--port", other.SlavePath(), file}, env);
        ASSERT_TRUE(serve.WaitForStderr("serving")) << serve.Stderr();
        EXPECT_EQ(Exchange(other, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
        serve.Signal(SIGTERM);
        ASSERT_TRUE(serve.Wait(10s).has_value());
    }
    // --force: the user knows.
    Nosk serve({"serve", "--force", "--port", "COM1", file}, env);
    ASSERT_TRUE(serve.WaitForStderr("serving")) << serve.Stderr();
    EXPECT_EQ(Exchange(pty, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
}

// --- demo ------------------------------------------------------------------

// --- many ports from one server ---------------------------------------------

// The device's side of a whole transfer: every block of `file`, checked.
void FetchAll(PtyPair& pty, const Bytes& file) {
    for (std::size_t offset = 0; offset < file.size(); offset += 65535) {
        const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(65535, file.size() - offset));
        ASSERT_TRUE(pty.Send(BlockFrame(static_cast<std::uint32_t>(offset), length)));
        ASSERT_EQ(pty.Receive(length), Slice(file, offset, length)) << "block at " << offset;
    }
}

// The summary row of `port`, or "" when there is none.
std::string SummaryRow(const std::string& err, const std::string& port) {
    for (const auto& line : Lines(err))
        if (line.rfind(port + " ", 0) == 0) return line;
    return "";
}

TEST(ServeMany, OnePortHangingUpLeavesTheOtherToFinishItsTransfer) {
    TempDir dir;
    const Bytes file = Pattern(200000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", file));
    PtyPair a, b;
    Nosk serve({"serve", "--port", a.SlavePath(), "--port", b.SlavePath(), (dir / "f.bin").string()});
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    EXPECT_EQ(Count(serve.Stderr(), "nosk: serving on "), 2u) << serve.Stderr();

    // Both devices ask at once; one goes away in the middle of its reply.
    ASSERT_TRUE(b.Send(BlockFrame(0, 65535)));
    ASSERT_TRUE(a.Send(BlockFrame(0, 65535)));
    ASSERT_EQ(a.Receive(1000).size(), 1000u);
    a.HangUp();
    ASSERT_EQ(b.Receive(65535), Slice(file, 0, 65535));
    ASSERT_TRUE(serve.WaitForStderr("went away")) << serve.Stderr();
    ASSERT_NO_FATAL_FAILURE(FetchAll(b, file));
    EXPECT_EQ(Exchange(b, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    EXPECT_FALSE(serve.Wait(0ms).has_value()) << "one port gone ended the server: " << serve.Stderr();

    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    // Going away is no failure of the server's.
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
    const std::string err = serve.Stderr();
    EXPECT_TRUE(Contains(SummaryRow(err, a.SlavePath()), "gone")) << err;
    const std::string rowB = SummaryRow(err, b.SlavePath());
    // Let go as the server ended, not still serving.
    EXPECT_TRUE(Contains(rowB, "stopped") && Contains(rowB, " 265535 ")) << err;  // the first block twice
}

// With several ports the trace on stderr is written out before the closing
// words, even when the last request came just before the stop.
TEST(ServeMany, TheTraceEndsBeforeTheClosingWords) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    PtyPair a, b;
    Nosk serve({"serve", "--port", a.SlavePath(), "--port", b.SlavePath(), "--trace", (dir / "f.bin").string()});
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    EXPECT_EQ(Exchange(a, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st && st->exited && st->code == 0) << serve.Stderr();
    const std::string err = serve.Stderr();
    const auto reply = err.find("reply link 02 01 0A 03");
    ASSERT_NE(reply, std::string::npos) << err;
    EXPECT_LT(reply, err.find("nosk: stopped")) << err;
}

// A port that is not there yet is served when it appears, and again when it
// goes and comes back, under the same name: a pty linked into a watched
// folder plays the adapter being plugged in.
TEST(ServeMany, PortsThatAppearOrComeBackAreServed) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(5000)));
    const fs::path byId = dir / "serial" / "by-id";  // made later, as udev does
    const std::string link = (byId / "usb-Test_Board-if00").string();
    Nosk serve({"serve", "--ports", (byId / "usb-Test*").string(), (dir / "f.bin").string()});
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        PtyPair pty;
        fs::create_directories(byId);
        fs::create_symlink(pty.SlavePath(), link);
        ASSERT_TRUE(
            WaitFor([&] { return Count(serve.Stderr(), "nosk: serving on " + link) == std::size_t(round); }, 20s))
            << serve.Stderr();
        EXPECT_EQ(Exchange(pty, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
        EXPECT_EQ(Exchange(pty, BlockFrame(0, 100), 100), Slice(Pattern(5000), 0, 100));
        // Unplugged: the device hangs up and its link goes.
        pty.HangUp();
        ASSERT_TRUE(WaitFor([&] { return Count(serve.Stderr(), "went away") == std::size_t(round); }, 20s))
            << serve.Stderr();
        fs::remove(link);
    }
    serve.Signal(SIGINT);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
    EXPECT_TRUE(Contains(SummaryRow(serve.Stderr(), link), "gone")) << serve.Stderr();
}

// A board swapped on a port that is waited for: the new board's line starts
// from nothing, as the first board's did, not from where the old board
// ended; the summary counts every board served there.
TEST(ServeMany, SwappedBoardStartsFromNothingAndTheSummaryCountsEveryBoard) {
    TempDir dir;
    const Bytes file = Pattern(200000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", file));
    const std::string link = (dir / "ttyBoard").string();
    Nosk serve({"serve", "--wait", "--port", link, (dir / "f.bin").string()});
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    // The status lines of the port since it was last opened.
    const auto sinceOpened = [&] {
        const std::string err = serve.Stderr();
        std::vector<std::string> lines;
        const auto at = err.rfind("nosk: serving on " + link);
        if (at == std::string::npos) return lines;
        for (const auto& line : Lines(err.substr(at)))
            if (line.rfind(link + ": ", 0) == 0) lines.push_back(line);
        return lines;
    };
    {
        PtyPair old;
        fs::create_symlink(old.SlavePath(), link);
        ASSERT_TRUE(WaitFor([&] { return Count(serve.Stderr(), "nosk: serving on " + link) == 1; }, 20s))
            << serve.Stderr();
        ASSERT_NO_FATAL_FAILURE(FetchAll(old, file));
        ASSERT_TRUE(serve.WaitForStderr(link + ": serving, 100% 200000/200000 bytes", 20s)) << serve.Stderr();
        old.HangUp();
        ASSERT_TRUE(WaitFor([&] { return Count(serve.Stderr(), "went away") == 1; }, 20s)) << serve.Stderr();
        fs::remove(link);
    }
    PtyPair board;
    fs::create_symlink(board.SlavePath(), link);
    ASSERT_TRUE(WaitFor([&] { return Count(serve.Stderr(), "nosk: serving on " + link) == 2; }, 20s))
        << serve.Stderr();
    ASSERT_TRUE(WaitFor([&] { return !sinceOpened().empty(); }, 20s)) << serve.Stderr();
    EXPECT_EQ(sinceOpened().front(), link + ": serving") << serve.Stderr();
    EXPECT_EQ(Exchange(board, BlockFrame(0, 100), 100), Slice(file, 0, 100));
    ASSERT_TRUE(WaitFor([&] { return sinceOpened().size() >= 2; }, 20s)) << serve.Stderr();
    EXPECT_EQ(sinceOpened()[1].rfind(link + ": serving, 0% 100/200000 bytes", 0), 0u) << serve.Stderr();

    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
    // Four blocks to the old board, one to the new.
    EXPECT_TRUE(std::regex_search(SummaryRow(serve.Stderr(), link), std::regex(R"(^\S+ +stopped +200100 +5 +0 )")))
        << serve.Stderr();
}

// What the server says about what it was given: a pattern that matches
// nothing yet is waited for, and one port named twice, under one name or
// two, is served once rather than found busy. Its terminal hanging up
// stops it as SIGTERM does, and the port is let go.
TEST(ServeMany, SaysWhatItWaitsForAndServesAPortNamedTwiceOnce) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    PtyPair pty;
    const std::string& port = pty.SlavePath();
    const std::string link = (dir / "link-to-pty").string();
    fs::create_symlink(port, link);
    const std::string glob = (dir / "by-id" / "usb-*").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string said;
        std::string served;  // the one row the summary has; "" for none
    };
    const Case cases[] = {
        {"a pattern that matches nothing yet", {"--ports", glob}, "nosk: waiting for ports matching " + glob + "\n", ""},
        {"a port and a link to it", {"--port", port, "--port", link},
         "nosk: " + port + " and " + link + " are the same port, given twice; serving it once\n", port},
        {"a link and the port", {"--port", link, "--port", port},
         "nosk: " + link + " and " + port + " are the same port, given twice; serving it once\n", link},
        {"one name twice", {"--port", port, "--port", port}, "nosk: " + port + " is given twice; serving it once\n",
         port},
        {"a port and a pattern that matches its link", {"--port", port, "--ports", (dir / "link-*").string()},
         "nosk: " + port + " and " + link + " are the same port, given twice; serving it once\n", port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back((dir / "f.bin").string());
        PtyPair terminal;
        Nosk serve(args, {}, nosk::test::ChildSession{true, terminal.SlavePath()});
        ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
        EXPECT_EQ(Count(serve.Stderr(), c.said), 1u) << serve.Stderr();
        EXPECT_FALSE(Contains(serve.Stderr(), "busy")) << serve.Stderr();
        EXPECT_FALSE(Contains(serve.Stderr(), "waiting for ports matching " + (dir / "link-*").string()))
            << serve.Stderr();
        if (!c.served.empty()) {
            EXPECT_EQ(Count(serve.Stderr(), "nosk: serving on "), 1u) << serve.Stderr();
            EXPECT_EQ(Exchange(pty, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
        }
        terminal.HangUp();
        const auto st = serve.Wait(10s);
        ASSERT_TRUE(st.has_value()) << "still running after its terminal hung up";
        EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
        const std::string err = serve.Stderr();
        EXPECT_TRUE(Contains(err, "nosk: stopped\n")) << err;
        const auto table = err.find("\nPORT ");
        ASSERT_NE(table, std::string::npos) << err;
        const auto rows = Lines(err.substr(table + 1));
        EXPECT_EQ(rows.size(), c.served.empty() ? 1u : 2u) << err;
        if (!c.served.empty()) {
            EXPECT_TRUE(Contains(SummaryRow(err, c.served), "stopped")) << err;
        }
        EXPECT_EQ(Exclusive(port), std::optional<bool>(false));
    }
}

// Without --wait a port that is not there is a failure, but the others are
// served; with --wait it is waited for.
TEST(ServeMany, MissingPortsFailUnlessWaitedFor) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    const std::string missing = (dir / "ttyMissing").string();
    {
        Result r = RunNosk({"serve", "--port", missing, "--port", (dir / "ttyAlsoMissing").string(),
                            (dir / "f.bin").string()});
        EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status << "; " << r.err;
        EXPECT_TRUE(Contains(r.err, missing)) << r.err;
    }
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "--wait" : "no --wait");
        PtyPair pty;
        std::vector<std::string> args{"serve", "--port", missing, "--port", pty.SlavePath(), (dir / "f.bin").string()};
        if (wait) args.push_back("--wait");
        Nosk serve(args);
        ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
        EXPECT_EQ(Exchange(pty, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
        serve.Signal(SIGTERM);
        const auto st = serve.Wait(10s);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(st->exited && st->code == (wait ? 0 : 1)) << *st << "; stderr: " << serve.Stderr();
        EXPECT_TRUE(Contains(SummaryRow(serve.Stderr(), missing), wait ? "waiting" : "failed")) << serve.Stderr();
    }
}

// A match that opens but is no serial line is waited for like a missing
// port: told once as waiting, shown as waiting, and a stop is no failure.
TEST(ServeMany, AMatchThatIsNoSerialDeviceIsWaitedForAndAStopExitsZero) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "ttyFile", Pattern(10)));
    const std::string file = (dir / "ttyFile").string();
    Nosk serve({"serve", "--ports", (dir / "tty*").string(), (dir / "f.bin").string()});
    ASSERT_TRUE(serve.WaitForStderr(file + " is not a serial device; waiting")) << serve.Stderr();
    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
    EXPECT_TRUE(Contains(SummaryRow(serve.Stderr(), file), "waiting")) << serve.Stderr();
    EXPECT_FALSE(Contains(serve.Stderr(), "failed")) << serve.Stderr();
}

// Nothing tells when another program lets go of a port: a busy port is
// tried again now and then, and served once free.
TEST(ServeMany, BusyPortIsServedOnceTheOtherProgramLetsGo) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    PtyPair pty;
    auto holder = std::make_unique<nosk::serial::Device>();
    ASSERT_TRUE(holder->Open(pty.SlavePath()).ok());
    Nosk serve({"serve", "--wait", "--port", pty.SlavePath(), (dir / "f.bin").string()});
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    EXPECT_TRUE(Contains(serve.Stderr(), "waiting")) << serve.Stderr();
    EXPECT_FALSE(Contains(serve.Stderr(), "serving on")) << serve.Stderr();
    holder.reset();
    ASSERT_TRUE(serve.WaitForStderr("serving on", 10s)) << serve.Stderr();
    EXPECT_EQ(Exchange(pty, {0x02, 0x01, 0x03}, 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    serve.Signal(SIGTERM);
    const auto st = serve.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
}

TEST(ServeMany, TenPortsWaitedForCostNoCpu) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(1000)));
    std::vector<std::string> args{"serve", "--wait", "--ports", (dir / "by-id" / "usb-*").string()};
    for (int i = 0; i < 10; ++i) args.insert(args.end(), {"--port", (dir / ("ttyUSB" + std::to_string(i))).string()});
    args.push_back((dir / "f.bin").string());
    Nosk serve(args);
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    std::this_thread::sleep_for(1s);
    const double start = CpuSeconds(serve.Pid());
    std::this_thread::sleep_for(2s);
    ASSERT_GE(start, 0);
    // A polling loop shows here; sleeping until the system says something
    // changed costs nothing.
    EXPECT_LT(CpuSeconds(serve.Pid()) - start, 0.05);
    EXPECT_FALSE(serve.Wait(0ms).has_value()) << serve.Stderr();
}

TEST(Demo, ServesAndFetchesBackByteForByte) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "small.bin", Pattern(100000)));
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "empty.bin", {}));
    const std::vector<std::vector<std::string>> runs = {
        {"demo", "--quiet"},  // the generated 4 MiB sample
        {"demo", (dir / "small.bin").string()},
        {"demo", "--block", "999", (dir / "small.bin").string()},
        {"demo", (dir / "empty.bin").string()},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        const Result r = RunNosk(args, 120s);
        EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status << "; stderr: " << r.err;
        EXPECT_TRUE(Contains(r.out, "byte-for-byte match")) << r.out;
        EXPECT_FALSE(Contains(r.out, "MISMATCH")) << r.out;
    }
}


// --- the messages, as units ------------------------------------------------

TEST(Messages, PortProblemsAreSaidInTheUsersTerms) {
    using nosk::serial::DeviceStatus;
    using Code = DeviceStatus::Code;
    enum class Use { Open, Line, Write, Exchange };
    struct Case {
        const char* name;
        Use use;
        std::string port;
        DeviceStatus status;
        std::vector<std::string> want;
        std::vector<std::string> never;
    };
    const Case cases[] = {
        {"no permission", Use::Open, "/dev/ttyUSB0", {Code::OsError, EACCES, "open /dev/ttyUSB0"},
         {"no permission to open /dev/ttyUSB0", "dialout group"}, {"open /dev/ttyUSB0:", "Permission denied"}},
        {"busy", Use::Open, "/dev/ttyUSB0", {Code::Busy, EBUSY, "open /dev/ttyUSB0"},
         {"/dev/ttyUSB0 is busy: another program holds it"}, {"open /dev/ttyUSB0:"}},
        {"not a tty", Use::Open, "/tmp/x", {Code::NotASerialDevice, 0, "open /tmp/x"},
         {"/tmp/x is not a serial device"}, {"open /tmp", "tcgetattr", "ioctl"}},
        {"missing", Use::Open, "/dev/ttyUSB9", {Code::NoSuchPort, ENOENT, "open /dev/ttyUSB9"},
         {"there is no port /dev/ttyUSB9", "no such file", "nosk ports"}, {}},
        {"network port", Use::Open, "COM7", {Code::NoSuchPort, 0, "open COM7"},
         {"COM7 is the network port", "does not have"}, {}},
        {"pulled while idle", Use::Line, "/dev/ttyUSB0", {Code::HungUp, 0, "wait /dev/pts/1"},
         {"the device on /dev/ttyUSB0 went away (unplugged?)"}, {"wait", "pts"}},
        {"pulled while reading", Use::Line, "/dev/ttyUSB0", {Code::HungUp, EIO, "read /dev/ttyUSB0"},
         {"the device on /dev/ttyUSB0 went away (unplugged?)"}, {"read /dev", "nput/output"}},
        {"pulled while writing", Use::Write, "/dev/ttyUSB0", {Code::HungUp, 0, "write /dev/ttyUSB0"},
         {"the device on /dev/ttyUSB0 went away"}, {"write /dev"}},
        {"reply stuck", Use::Write, "/dev/ttyUSB0", {Code::TimedOut, 0, "write /dev/ttyUSB0"},
         {"did not go out within 1 s", "/dev/ttyUSB0"}, {"write /dev"}},
        {"no server", Use::Exchange, "/dev/ttyUSB1", {Code::TimedOut, 0, "reply from /dev/ttyUSB1: 0 of 4 bytes"},
         {"no answer on /dev/ttyUSB1"}, {"0 of 4"}},
        {"another program answers", Use::Exchange, "/dev/ttyUSB1", {Code::Protocol, 0, "link check on /dev/ttyUSB1"},
         {"answered, but not as a server does"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        using namespace nosk::cli;
        const std::string text = c.use == Use::Open    ? OpenProblem(c.port, c.status)
                                 : c.use == Use::Line  ? LineProblem(c.port, c.status)
                                 : c.use == Use::Write ? WriteProblem(c.port, c.status)
                                                       : ExchangeProblem(c.port, c.status);
        for (const auto& w : c.want) EXPECT_TRUE(Contains(Lower(text), Lower(w))) << "want \"" << w << "\" in: " << text;
        for (const auto& n : c.never) EXPECT_FALSE(Contains(text, n)) << "\"" << n << "\" in: " << text;
    }
    // A COM name is shown with the device behind it.
    ::unsetenv("NOSK_COM_DIR");
    EXPECT_EQ(nosk::cli::PortLabel("COM3"), "COM3 (/dev/ttyS2)");
    EXPECT_EQ(nosk::cli::PortLabel("/dev/ttyUSB0"), "/dev/ttyUSB0");
}

}  // namespace
