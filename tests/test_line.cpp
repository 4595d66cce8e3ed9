// `nosk serve` on a production line, as an engineer runs it: a record of
// each serving in the log, the exits of --until, --count and --idle-exit,
// and the command run after each complete serving. The boards are played
// on ptys the tests create.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "production/append_file.h"
#include "service/sha256.h"
#include "support/board.h"
#include "support/bytes.h"
#include "support/child_posix.h"
#include "support/files.h"
#include "support/pty.h"
#include "support/temp_dir_posix.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using nosk::test::BlockFrame;
using nosk::test::Bytes;
using nosk::test::Contains;
using nosk::test::Count;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::ReadText;
using nosk::test::TempDir;
using nosk::test::WaitFor;
using nosk::test::WriteFile;

class Nosk : public nosk::test::Child {
public:
    explicit Nosk(std::vector<std::string> args, const std::vector<std::string>& env = {})
        : Child(WithBinary(std::move(args)), env) {}

private:
    static std::vector<std::string> WithBinary(std::vector<std::string> args) {
        args.insert(args.begin(), NOSK_BINARY);
        return args;
    }
};

// Every line of the log, each of which must be one whole JSON object.
std::vector<json> LogRecords(const fs::path& log) {
    std::vector<json> records;
    std::istringstream in(ReadText(log));
    for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << "not a whole record: " << line;
        records.push_back(j);
    }
    return records;
}

using nosk::test::Answered;
using nosk::test::Fetch;

std::string ShaOf(const Bytes& b) { return nosk::Sha256Hex(b).value_or("?"); }

const std::regex kUtc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

enum class End { Complete, Gone, Stopped, Failed };

struct RecordCase {
    const char* name;
    End end;
    const char* result;
    int exitCode;
};

class ServingRecords : public ::testing::TestWithParam<RecordCase> {};

// The board asks the time, half the file with one block asked twice, and
// then completes, goes away, is stopped, or its adapter fails: one record,
// whole, with that result and the serving's figures.
TEST_P(ServingRecords, EachServingEndsInOneRecordWithItsResult) {
    const auto& c = GetParam();
    TempDir dir;
    const Bytes file = Pattern(10000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    PtyPair pty;
    const std::string device = fs::canonical(pty.SlavePath()).string();  // gone with the board
    std::vector<std::string> env;
    if (c.end == End::Failed) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        env = {"LD_PRELOAD=" NOSK_FAIL_READS_PRELOAD, "NOSK_TEST_FAIL_READS=" + (dir / "fail").string(),
               std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    }
    Nosk serve({"serve", "--port", pty.SlavePath(), (dir / "fw.bin").string(), "--log", (dir / "log.jsonl").string()},
               env);
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    ASSERT_TRUE(pty.Send({0x02, 0x03, 0x03}));
    ASSERT_EQ(pty.Receive(8).size(), 8u);
    ASSERT_TRUE(Fetch(pty, file, 0, 2000));
    ASSERT_TRUE(Fetch(pty, file, 2000, 3000));
    ASSERT_TRUE(Fetch(pty, file, 2000, 3000));
    // Answered once the block before it was counted: a block whose bytes
    // arrive just as the line ends may not be known to have gone out.
    ASSERT_TRUE(Answered(pty));
    switch (c.end) {
        case End::Complete:
            ASSERT_TRUE(Fetch(pty, file, 5000, 5000));
            ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "log.jsonl") && !ReadText(dir / "log.jsonl").empty(); },
                                20s))
                << serve.Stderr();
            // The next board has not asked for a block: no record for it.
            ASSERT_TRUE(Answered(pty));
            serve.Signal(SIGTERM);
            break;
        case End::Gone: pty.HangUp(); break;
        case End::Stopped: serve.Signal(SIGTERM); break;
        case End::Failed:
            std::ofstream(dir / "fail").put('x');
            ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
            break;
    }
    const auto st = serve.Wait(30s);
    ASSERT_TRUE(st.has_value()) << serve.Stderr();
    EXPECT_TRUE(st->exited && st->code == c.exitCode) << *st << "; stderr: " << serve.Stderr();

    const auto records = LogRecords(dir / "log.jsonl");
    ASSERT_EQ(records.size(), 1u) << ReadText(dir / "log.jsonl");
    const json& r = records[0];
    EXPECT_EQ(r["result"], c.result);
    EXPECT_EQ(r["port"], pty.SlavePath());
    EXPECT_EQ(r["device"], device);
    EXPECT_TRUE(r["serial"].is_null()) << "a pty has no USB serial number";
    EXPECT_EQ(r["file"], (dir / "fw.bin").string());
    EXPECT_EQ(r["size"], 10000);
    EXPECT_EQ(r["sha256"], ShaOf(file));
    const bool complete = c.end == End::Complete;
    EXPECT_EQ(r["bytes_served"], complete ? 13000 : 8000);
    EXPECT_EQ(r["blocks"], complete ? 4 : 3);
    EXPECT_EQ(r["covered_bytes"], complete ? 10000 : 5000);
    EXPECT_EQ(r["coverage_percent"], complete ? 100.0 : 50.0);
    EXPECT_EQ(r["retries"], 1);
    EXPECT_EQ(r["time_requests"], 1);
    EXPECT_EQ(r["write_errors"], 0);
    const std::string start = r["start"], end = r["end"];
    EXPECT_TRUE(std::regex_match(start, kUtc)) << start;
    EXPECT_TRUE(std::regex_match(end, kUtc)) << end;
    EXPECT_LE(start, end);
    EXPECT_EQ(r.contains("reason"), !complete) << r.dump();
    if (c.end == End::Failed) {
        EXPECT_TRUE(Contains(r.value("reason", ""), "rotocol error")) << r.dump();
    }
    if (c.end == End::Gone) {
        EXPECT_TRUE(Contains(r.value("reason", ""), "went away")) << r.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Line, ServingRecords,
                         ::testing::Values(RecordCase{"Complete", End::Complete, "complete", 0},
                                           RecordCase{"Gone", End::Gone, "gone", 1},
                                           RecordCase{"Stopped", End::Stopped, "stopped", 0},
                                           RecordCase{"Failed", End::Failed, "failed", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --until complete ends the moment the one board has the whole file, not a
// block before; --count N once N boards have it, the ports in between
// still served; a board that goes away first ends it with 1.
TEST(Line, UntilCompleteAndCountEndOnceEnoughBoardsAreDone) {
    TempDir dir;
    const Bytes file = Pattern(30000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    const std::string fw = (dir / "fw.bin").string();
    {
        SCOPED_TRACE("--until complete");
        PtyPair pty;
        Nosk serve({"serve", "--port", pty.SlavePath(), fw, "--until", "complete", "--log", (dir / "one.jsonl").string()});
        ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
        // The blocks out of order: the last one asked is not the file's end.
        ASSERT_TRUE(Fetch(pty, file, 20000, 10000));
        ASSERT_TRUE(Fetch(pty, file, 0, 19999));
        ASSERT_TRUE(Answered(pty)) << "ended before the board had every byte";
        EXPECT_FALSE(serve.Wait(0ms).has_value()) << serve.Stderr();
        ASSERT_TRUE(Fetch(pty, file, 19999, 1)) << serve.Stderr();
        const auto st = serve.Wait(20s);
        ASSERT_TRUE(st.has_value()) << serve.Stderr();
        EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
        EXPECT_TRUE(Contains(serve.Stderr(), "1 serving complete; done")) << serve.Stderr();
        const auto records = LogRecords(dir / "one.jsonl");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["result"], "complete");
    }
    {
        SCOPED_TRACE("--count 2");
        PtyPair a, b;
        Nosk serve({"serve", "--port", a.SlavePath(), "--port", b.SlavePath(), fw, "--count", "2"});
        ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
        ASSERT_TRUE(Fetch(a, file, 0, 30000));
        ASSERT_TRUE(serve.WaitForStderr(a.SlavePath() + ": complete")) << serve.Stderr();
        ASSERT_TRUE(Fetch(b, file, 0, 15000));
        // One board done on each port would be two; this is the first.
        ASSERT_TRUE(Answered(a));
        EXPECT_FALSE(serve.Wait(0ms).has_value()) << serve.Stderr();
        ASSERT_TRUE(Fetch(b, file, 15000, 15000)) << serve.Stderr();
        const auto st = serve.Wait(20s);
        ASSERT_TRUE(st.has_value()) << serve.Stderr();
        EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
        EXPECT_TRUE(Contains(serve.Stderr(), "2 servings complete; done")) << serve.Stderr();
    }
    {
        SCOPED_TRACE("--until complete, the board gone first");
        PtyPair pty;
        Nosk serve({"serve", "--port", pty.SlavePath(), fw, "--until", "complete", "--log", (dir / "gone.jsonl").string()});
        ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
        ASSERT_TRUE(Fetch(pty, file, 0, 1000));
        pty.HangUp();
        const auto st = serve.Wait(20s);
        ASSERT_TRUE(st.has_value()) << serve.Stderr();
        EXPECT_TRUE(st->exited && st->code == 1) << *st << "; stderr: " << serve.Stderr();
        const auto records = LogRecords(dir / "gone.jsonl");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["result"], "gone");
    }
}

// What boards do once they have every byte: retry the last block, read
// back, ask the time, read past the end. --count waits for each to settle,
// answers all of it, and keeps one complete record per board with what it
// asked again.
TEST(Line, CountAnswersWhatBoardsAskOnceTheyHaveEveryByte) {
    TempDir dir;
    const Bytes file = Pattern(30000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    struct Afterword {
        const char* name;
        std::function<bool(PtyPair&)> ask;
        int retries;
    };
    const std::vector<Afterword> afterwords{
        {"last block retried", [&](PtyPair& p) { return Fetch(p, file, 20000, 10000); }, 1},
        {"read back", [&](PtyPair& p) { return Fetch(p, file, 0, 10000) && Fetch(p, file, 10000, 10000); }, 2},
        {"time asked", [](PtyPair& p) { return p.Send({0x02, 0x03, 0x03}) && p.Receive(8).size() == 8; }, 0},
        {"past the end",
         [](PtyPair& p) { return p.Send(BlockFrame(30000, 5000)) && p.Receive(5000) == Bytes(5000, 0); }, 1},
    };
    std::vector<std::unique_ptr<PtyPair>> boards;
    std::vector<std::string> args{"serve", (dir / "fw.bin").string(), "--count", std::to_string(afterwords.size()),
                                  "--log", (dir / "log.jsonl").string(), "--settle", "3"};
    for (std::size_t i = 0; i < afterwords.size(); ++i) {
        boards.push_back(std::make_unique<PtyPair>());
        args.insert(args.end(), {"--port", boards.back()->SlavePath()});
    }
    Nosk serve(args);
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    for (std::size_t i = 0; i < afterwords.size(); ++i) {
        SCOPED_TRACE(afterwords[i].name);
        ASSERT_TRUE(Fetch(*boards[i], file, 0, 10000));
        ASSERT_TRUE(Fetch(*boards[i], file, 10000, 10000));
        ASSERT_TRUE(Fetch(*boards[i], file, 20000, 10000));
        ASSERT_TRUE(afterwords[i].ask(*boards[i])) << "unanswered; stderr: " << serve.Stderr();
    }
    const auto st = serve.Wait(60s);
    ASSERT_TRUE(st.has_value()) << serve.Stderr();
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
    EXPECT_TRUE(Contains(serve.Stderr(), "4 servings complete; done")) << serve.Stderr();
    const auto records = LogRecords(dir / "log.jsonl");
    ASSERT_EQ(records.size(), afterwords.size()) << ReadText(dir / "log.jsonl");
    for (std::size_t i = 0; i < afterwords.size(); ++i) {
        SCOPED_TRACE(afterwords[i].name);
        const auto r = std::find_if(records.begin(), records.end(),
                                    [&](const json& j) { return j["port"] == boards[i]->SlavePath(); });
        ASSERT_NE(r, records.end());
        EXPECT_EQ((*r)["result"], "complete");
        EXPECT_EQ((*r)["covered_bytes"], 30000);
        EXPECT_EQ((*r)["retries"], afterwords[i].retries) << r->dump();
    }
}

struct IdleCase {
    const char* name;
    std::uint32_t fetched;  // bytes of the 20000 the board fetches
    int exitCode;
};

class IdleExit : public ::testing::TestWithParam<IdleCase> {};

// --idle-exit: the line ends once no request came for that long, and not
// before; 0 when every serving that started completed.
TEST_P(IdleExit, EndsOnceNoRequestCameForThatLong) {
    const auto& c = GetParam();
    TempDir dir;
    const Bytes file = Pattern(20000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    PtyPair pty;
    Nosk serve({"serve", "--port", pty.SlavePath(), (dir / "fw.bin").string(), "--idle-exit", "2"});
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    // Requests a second apart, for longer than the idle time, keep it up.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(1s);
        ASSERT_TRUE(Answered(pty)) << "ended while the board still asked; stderr: " << serve.Stderr();
    }
    for (std::uint32_t at = 0; at < c.fetched; at += 10000) {
        ASSERT_TRUE(Fetch(pty, file, at, 10000));
    }
    const auto last = std::chrono::steady_clock::now();
    const auto st = serve.Wait(30s);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
    ASSERT_TRUE(st.has_value()) << serve.Stderr();
    EXPECT_TRUE(st->exited && st->code == c.exitCode) << *st << "; stderr: " << serve.Stderr();
    EXPECT_GE(after, 1.9) << "ended before the line was idle for 2 s";
    EXPECT_TRUE(Contains(serve.Stderr(), "no request for 2 s; done")) << serve.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Line, IdleExit,
                         ::testing::Values(IdleCase{"EveryServingComplete", 20000, 0},
                                           IdleCase{"OneServingHalfDone", 10000, 1},
                                           IdleCase{"NoServingStarted", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The command after a complete serving gets the record's fields as
// variables, even a port name full of shell syntax, which nothing runs;
// its status and output go to a record of its own that names the serving.
// It inherits none of the server's files: not the trace, not the log.
TEST(Line, OnCompleteGetsTheRecordInItsEnvironment) {
    TempDir dir;
    const Bytes file = Pattern(5000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    PtyPair pty;
    const fs::path port = dir / "tty;$(touch pwned);`touch pwned2`";
    fs::create_symlink(pty.SlavePath(), port);
    const std::string out = (dir / "env.txt").string();
    const std::string fds = (dir / "fds.txt").string();
    Nosk serve({"serve", "--port", port.string(), (dir / "fw.bin").string(), "--until", "complete", "--log",
                (dir / "log.jsonl").string(), "--trace=" + (dir / "trace.txt").string(), "--on-complete",
                "env | grep '^NOSK_' | grep -v '^NOSK_RECORD=' | sort > '" + out + "'; ls -l /proc/$$/fd/ > '" +
                    fds + "'; echo labelled"},
               {"PWD=" + dir.path().string()});
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    ASSERT_TRUE(Fetch(pty, file, 0, 5000));
    const auto st = serve.Wait(30s);
    ASSERT_TRUE(st.has_value()) << serve.Stderr();
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
    const std::string env = ReadText(out);
    EXPECT_TRUE(Contains(env, "NOSK_PORT=" + port.string() + "\n")) << env;
    EXPECT_TRUE(Contains(env, "NOSK_RESULT=complete\n")) << env;
    EXPECT_TRUE(Contains(env, "NOSK_SERIAL=\n")) << env;
    EXPECT_TRUE(Contains(env, "NOSK_SHA256=" + ShaOf(file) + "\n")) << env;
    EXPECT_TRUE(Contains(env, "NOSK_BYTES_SERVED=5000\n")) << env;
    EXPECT_TRUE(Contains(env, "NOSK_COVERAGE_PERCENT=100.0\n")) << env;
    EXPECT_FALSE(fs::exists(dir / "pwned") || fs::exists("pwned") || fs::exists(dir / "pwned2") || fs::exists("pwned2"));
    const auto records = LogRecords(dir / "log.jsonl");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["kind"], "serving");
    EXPECT_EQ(records[0]["result"], "complete");
    const std::string id = records[0]["serving_id"];
    EXPECT_TRUE(Contains(env, "NOSK_SERVING_ID=" + id + "\n")) << env;
    EXPECT_EQ(records[1]["kind"], "on_complete");
    EXPECT_EQ(records[1]["serving_id"], id);
    EXPECT_EQ(records[1]["port"], port.string());
    EXPECT_FALSE(records[1].contains("result")) << "a command's record is no serving";
    const json& run = records[1]["on_complete"];
    EXPECT_EQ(run["exit_code"], 0) << run.dump();
    EXPECT_EQ(run["output"], "labelled\n");
    EXPECT_EQ(run["timed_out"], false);
    const std::string open = ReadText(fds);
    EXPECT_TRUE(Contains(open, "fds.txt")) << open;  // what the listing itself wrote to
    EXPECT_FALSE(Contains(open, "trace.txt")) << open;
    EXPECT_FALSE(Contains(open, "log.jsonl")) << open;
    EXPECT_FALSE(Contains(open, "/dev/pts/")) << open;
}

// A command that hangs is ended at its time-out, with what it started; its
// record says so, and the line goes on to its end. The serving's own
// record is written before the command runs.
TEST(Line, HangingOnCompleteCommandIsEndedAtItsTimeOut) {
    TempDir dir;
    const Bytes file = Pattern(5000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    PtyPair pty;
    const std::string pidFile = (dir / "pid").string();
    Nosk serve({"serve", "--port", pty.SlavePath(), (dir / "fw.bin").string(), "--until", "complete", "--log",
                (dir / "log.jsonl").string(), "--on-complete", "echo $$ > " + pidFile + "; exec sleep 600",
                "--on-complete-timeout", "1"});
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    ASSERT_TRUE(Fetch(pty, file, 0, 5000));
    ASSERT_TRUE(WaitFor([&] { return !ReadText(pidFile).empty(); }, 20s)) << serve.Stderr();
    const pid_t pid = std::stoi(ReadText(pidFile));
    {
        const auto records = LogRecords(dir / "log.jsonl");
        ASSERT_EQ(records.size(), 1u) << "the serving's record waits for the command";
        EXPECT_EQ(records[0]["result"], "complete");
    }
    // Served meanwhile: the command runs beside the line.
    ASSERT_TRUE(Answered(pty));
    const auto st = serve.Wait(30s);
    ASSERT_TRUE(st.has_value()) << serve.Stderr();
    EXPECT_TRUE(st->exited && st->code == 0) << *st << "; stderr: " << serve.Stderr();
    EXPECT_TRUE(Contains(serve.Stderr(), "still ran after 1 s and was ended")) << serve.Stderr();
    EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, 10s)) << "the command's sleep still runs";
    const auto records = LogRecords(dir / "log.jsonl");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["result"], "complete");
    EXPECT_EQ(records[1]["serving_id"], records[0]["serving_id"]);
    EXPECT_EQ(records[1]["on_complete"]["timed_out"], true) << records[1].dump();
    EXPECT_TRUE(records[1]["on_complete"]["exit_code"].is_null());
}

// Boards one after another on one port, each greeting with a link check
// and fetching the whole (small) file: one record each.
void ServeBoards(PtyPair& pty, const Bytes& file, int boards) {
    for (int i = 0; i < boards; ++i) {
        ASSERT_TRUE(Answered(pty)) << "board " << i;
        ASSERT_TRUE(Fetch(pty, file, 0, static_cast<std::uint16_t>(file.size()))) << "board " << i;
    }
}

std::size_t LineCount(const fs::path& file) {
    const std::string text = ReadText(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A log rotated by renaming it, or deleted, is followed: the next records
// go to a new file under its name, none lost and none to the old file. A
// server killed mid-serving leaves only whole records.
TEST(Log, RotatedOrDeletedLogIsFollowedAndAKillLeavesWholeRecords) {
    TempDir dir;
    const Bytes file = Pattern(300);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    const fs::path log = dir / "log.jsonl";
    PtyPair pty;
    Nosk serve({"serve", "--port", pty.SlavePath(), (dir / "fw.bin").string(), "--log", log.string(), "--settle", "0"});
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
    ASSERT_NO_FATAL_FAILURE(ServeBoards(pty, file, 3));
    ASSERT_TRUE(WaitFor([&] { return LineCount(log) == 3; }, 20s)) << serve.Stderr();
    fs::rename(log, dir / "log.jsonl.1");
    ASSERT_NO_FATAL_FAILURE(ServeBoards(pty, file, 3));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(log) && LineCount(log) == 3; }, 20s)) << serve.Stderr();
    EXPECT_EQ(LineCount(dir / "log.jsonl.1"), 3u);
    fs::remove(log);
    ASSERT_NO_FATAL_FAILURE(ServeBoards(pty, file, 2));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(log) && LineCount(log) == 2; }, 20s)) << serve.Stderr();
    // Mid-serving: that board has no record, every other one has.
    ASSERT_TRUE(Answered(pty));
    ASSERT_TRUE(Fetch(pty, file, 0, 100));
    serve.Signal(SIGKILL);
    ASSERT_TRUE(serve.Wait(10s).has_value());
    const auto records = LogRecords(log);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r["result"], "complete") << r.dump();
    EXPECT_EQ(LogRecords(dir / "log.jsonl.1").size(), 3u);
    EXPECT_FALSE(Contains(serve.Stderr(), "could not be written")) << serve.Stderr();
}

// A filesystem of its own, so small that a log fills it: mounted for the
// test (as root, which CI is), skipped where it cannot be.
class SmallFilesystem {
public:
    SmallFilesystem(const fs::path& at, const char* size) : m_at(at) {
        fs::create_directories(at);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0)
            m_mounted = true;
        else
            m_error = std::strerror(errno);
    }
    ~SmallFilesystem() {
        if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }
    const std::string& Error() const { return m_error; }

private:
    fs::path m_at;
    bool m_mounted = false;
    std::string m_error;
};

// Two stations append to one log until its filesystem is full: every line
// is one whole record, and every record a station did not say it lost is
// there, each once.
TEST(Log, TwoWritersAtTheEdgeOfAFullDiskLeaveOnlyWholeRecords) {
    TempDir dir;
    SmallFilesystem small(dir / "small", "24k");
    if (!small.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.Error();
    const Bytes file = Pattern(200);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    const fs::path log = dir / "small" / "log.jsonl";
    PtyPair a, b;
    std::vector<std::unique_ptr<Nosk>> servers;
    for (const auto* pty : {&a, &b}) {
        servers.push_back(std::make_unique<Nosk>(std::vector<std::string>{
            "serve", "--port", pty->SlavePath(), (dir / "fw.bin").string(), "--log", log.string(), "--settle", "0"}));
        ASSERT_TRUE(servers.back()->WaitForStderr("Ctrl-C stops")) << servers.back()->Stderr();
    }
    // Long enough to fill 24 KiB twice over.
    constexpr int kBoards = 80;
    std::thread other([&] { ServeBoards(b, file, kBoards); });
    ServeBoards(a, file, kBoards);
    other.join();
    // Every board's record was tried: written or said lost.
    for (std::size_t i = 0; i < 2; ++i) {
        auto& serve = *servers[i];
        ASSERT_TRUE(WaitFor([&] { return Count(serve.Stderr(), ": complete, the device has fetched") == kBoards; }, 30s))
            << serve.Stderr();
        serve.Signal(SIGTERM);
        ASSERT_TRUE(serve.Wait(20s).has_value());
    }
    const std::string text = ReadText(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::map<std::string, std::size_t> written;
    std::set<std::string> ids;
    for (const auto& r : LogRecords(log)) {
        ++written[r.value("port", "?")];
        EXPECT_TRUE(ids.insert(r.value("serving_id", "")).second) << "twice: " << r.dump();
    }
    std::size_t lost = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& port = (i == 0 ? a : b).SlavePath();
        const std::size_t told = Count(servers[i]->Stderr(), "the record could not be written");
        lost += told;
        EXPECT_EQ(written[port] + told, static_cast<std::size_t>(kBoards)) << servers[i]->Stderr();
    }
    EXPECT_GT(lost, 0u) << "the filesystem never filled: the test shows nothing";
}

// The same at the rate of a loop: two writers of their own, each with its
// own descriptor, append as fast as they can to a log whose filesystem is
// full, so that nearly every line lands at the edge.
TEST(Log, AppendsRacingAtTheEdgeOfAFullDiskLoseNothingTheyCalledWritten) {
    TempDir dir;
    SmallFilesystem small(dir / "small", "16k");
    if (!small.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.Error();
    const std::string log = (dir / "small" / "log.jsonl").string();
    constexpr int kLines = 3000;
    std::array<int, 2> written{};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            nosk::cli::AppendFile file;
            ASSERT_EQ(file.Open(log), "");
            for (int i = 0; i < kLines; ++i) {
                const std::string line = json{{"writer", w}, {"seq", i}, {"pad", std::string(150 + i % 97, 'x')}}.dump() + "\n";
                if (file.Append(line).empty()) ++written[static_cast<std::size_t>(w)];
            }
        });
    }
    for (auto& t : writers) t.join();
    std::array<std::set<int>, 2> seen;
    std::istringstream in(ReadText(log));
    for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << "not a whole line: " << line;
        EXPECT_TRUE(seen[j["writer"].get<std::size_t>()].insert(j["seq"].get<int>()).second);
    }
    for (std::size_t w = 0; w < 2; ++w) {
        EXPECT_EQ(seen[w].size(), static_cast<std::size_t>(written[w])) << "writer " << w;
        EXPECT_LT(written[w], kLines) << "the filesystem never filled: the test shows nothing";
    }
}

}  // namespace
