// `nosk fetch` and `nosk demo` as a user runs them: where their bytes and
// messages go, in what order, and what a failure leaves behind; and the
// usage errors a number or --trace can cause.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/child_posix.h"
#include "support/files.h"
#include "support/pty.h"
#include "support/temp_dir_posix.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nosk::test::BlockFrame;
using nosk::test::Bytes;
using nosk::test::Contains;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::TempDir;

using nosk::test::ReadFile;
using nosk::test::ReadText;
using nosk::test::WaitFor;
using nosk::test::WriteFile;

// Runs the built nosk program as a child process and judges it by exit status, output text and the
// files it leaves. A short run goes through RunNosk, which keeps stdout and stderr apart; where
// the order of messages across both streams matters, NoskToOneFile sends them to one log instead.
// A pty stands in for the serial port: nosk is given the slave's path while the test holds the
// master, either staying silent or playing the server one reply at a time. Because nosk cannot go
// on until a reply comes, the log can be checked at known points of a fetch.
std::vector<std::string> WithBinary(const std::vector<std::string>& args) {
    std::vector<std::string> all{NOSK_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// `nosk ARGS >log 2>&1`: both streams in one file, as a user's log has them.
class NoskToOneFile : public nosk::test::Child {
public:
    NoskToOneFile(const std::vector<std::string>& args, const fs::path& log)
        : Child(Command(args), {"NOSK_LOG=" + log.string()}) {}

private:
    static std::vector<std::string> Command(const std::vector<std::string>& args) {
        // After `sh -c SCRIPT` the next word becomes $0 and the rest $@, so the quoted forms pass
        // paths with spaces unchanged. The log's path travels in the environment and needs no
        // escaping inside the script. `2>&1` after the file redirection makes both streams share
        // one open file and its write position, so neither overwrites the other. With exec, nosk
        // takes the shell's place, and the status waited for is its own.
        std::vector<std::string> all{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$NOSK_LOG\" 2>&1", NOSK_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

struct Result {
    nosk::test::ExitStatus status;
    std::string out, err;
};

// Runs nosk to its end with both streams captured. A run that outlasts 30 s is recorded with
// ADD_FAILURE because the fatal ASSERT macros cannot be used in a function that returns a value;
// the caller still gets whatever output there was.
Result RunNosk(const std::vector<std::string>& args) {
    nosk::test::Child p(WithBinary(args));
    Result r;
    if (auto st = p.Wait(30s)) r.status = *st;
    else ADD_FAILURE() << "nosk did not end; stderr: " << p.Stderr();
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

// The first request, once the program under test has opened the slave (till
// then the master reads as hung up).
Bytes ReceiveOnceOpen(PtyPair& pty, std::size_t n) {
    Bytes got;
    WaitFor(
        [&] {
            // Asks only for the bytes still lacking, so nothing of a following request is
            // swallowed. If the 20 s run out, the short result is returned as it is and the
            // caller's comparison fails with it.
            const Bytes more = pty.Receive(n - got.size(), 100ms);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() == n;
        },
        20s);
    return got;
}

// Where `text` first holds `what`; npos when it does not.
std::size_t At(const std::string& text, const std::string& what) { return text.find(what); }

// --- --out is checked before anything is sent ------------------------------

TEST(FetchOut, CannotBeWrittenIsToldBeforeTheLineIsUsed) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(10)));
    struct Case {
        std::string name, out, reason;
    };
    std::vector<Case> cases = {
        {"missing folder", (dir / "none" / "copy.bin").string(), "there is no folder " + (dir / "none").string()},
        {"a folder as --out", dir.path().string(), "it is a folder, not a file"},
        {"a file where the folder should be", (dir / "f.bin" / "copy.bin").string(),
         (dir / "f.bin").string() + " is not a folder"},
    };
    // Root may write anywhere a mode allows; sysfs lets nobody make a file.
    if (fs::is_directory("/sys") && !std::ofstream("/sys/nosk-probe.bin"))
        cases.push_back({"a place where no file can be made", "/sys/copy.bin", "no permission to write in /sys"});
    else
        ADD_FAILURE() << "/sys takes new files here: the permission case has no place to run";
    if (::geteuid() != 0) {
        fs::create_directory(dir / "locked");
        // The owner may list and enter the folder but not write in it, so making the file is the
        // one thing refused. Root is left out because mode bits do not hold it back.
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({"a read-only folder", (dir / "locked" / "copy.bin").string(),
                         "no permission to write in " + (dir / "locked").string()});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pty for each case, so that bytes found by the Drain below can come from this run
        // alone.
        PtyPair pty;
        // Nobody answers: were the line used first, the link check would fail instead.
        const Result r = RunNosk({"fetch", "--port", pty.SlavePath(), "--length", "100", "--out", c.out, "--timeout",
                                  "200", "--retries", "0"});
        EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status << "; stderr: " << r.err;
        EXPECT_EQ(r.err, "nosk: cannot write " + c.out + ": " + c.reason + "\n");
        EXPECT_TRUE(pty.Drain(200ms).empty()) << "a request went out before --out was checked";
        EXPECT_FALSE(fs::exists(c.out + ".part"));
    }
}

// --- a fetch against a server the test plays --------------------------------

// The test plays the server on the pty's master and stops answering after
// three blocks of ten, in the ways a server or cable can stop.
enum class Ending { AllAnswered, HangUp, Silence };

class FetchAgainstPlayedServer : public ::testing::TestWithParam<Ending> {};

// Follows one fetch: link check, time, then blocks. 10000 bytes from offset 500 in blocks of 1000
// are ten requests, at 500, 1500 and so on to 9500. Each request is read and compared before its
// reply goes out, which is why retries are off: a repeated request would be taken for the next
// one.
TEST_P(FetchAgainstPlayedServer, TellsLinkAndTimeAsTheyComeAndKeepsWhatItGot) {
    const Ending ending = GetParam();
    TempDir dir;
    const Bytes file = Pattern(20000);
    const auto out = dir / "copy.bin";
    const auto part = dir / "copy.bin.part";
    const auto log = dir / "log.txt";
    ASSERT_NO_FATAL_FAILURE(WriteFile(out, {'o', 'l', 'd'}));  // an earlier copy
    PtyPair pty;
    NoskToOneFile fetch({"fetch", "--port", pty.SlavePath(), "--offset", "500", "--length", "10000", "--block", "1000",
                         "--out", out.string(), "--timeout", "4000", "--retries", "0"},
                        log);

    ASSERT_EQ(ReceiveOnceOpen(pty, 3), (Bytes{0x02, 0x01, 0x03})) << ReadText(log);
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x0A, 0x03}));
    ASSERT_EQ(pty.Receive(3), (Bytes{0x02, 0x03, 0x03})) << ReadText(log);
    // The first two bytes after the command, 0xD7BF, are 55231, the Modified Julian Date of
    // 2010-02-04; 14 34 45 carry the time as packed decimal digits.
    ASSERT_TRUE(pty.Send({0x02, 0x03, 0xD7, 0xBF, 0x14, 0x34, 0x45, 0x03}));  // 2010-02-04 14:34:45 UTC
    ASSERT_EQ(pty.Receive(9), BlockFrame(500, 1000));
    // The first block is not answered yet, and the log already tells the link and the time.
    ASSERT_TRUE(WaitFor([&] { return Contains(ReadText(log), "time: 2010-02-04 14:34:45 UTC\n"); }, 10s)) << ReadText(log);
    // The wait above has shown that "time: " is there. Were "link: ok" missing, At would give
    // npos, the largest value, and this would fail too.
    EXPECT_LT(At(ReadText(log), "link: ok"), At(ReadText(log), "time: "));
    EXPECT_FALSE(Contains(ReadText(log), "bytes")) << ReadText(log);

    const int answered = ending == Ending::AllAnswered ? 10 : 3;
    for (int i = 0; i < answered; ++i) {
        const std::uint32_t offset = 500 + static_cast<std::uint32_t>(i) * 1000;
        // The request for block 0 was already read above, before the log was checked; reading
        // again here would wait for a request that comes only after the answer.
        if (i > 0) {
            ASSERT_EQ(pty.Receive(9), BlockFrame(offset, 1000)) << "block " << i;
        }
        // A block's reply is the bare file bytes, with no frame around them.
        ASSERT_TRUE(pty.Send(Bytes(file.begin() + offset, file.begin() + offset + 1000)));
    }
    if (ending != Ending::AllAnswered) {
        // Three answers cover 500 to 3499, so the fourth request is for 3500. Reading it before
        // the hang-up makes sure that nosk has taken all three blocks and is waiting for an answer
        // when the line goes.
        ASSERT_EQ(pty.Receive(9), BlockFrame(3500, 1000));
    }
    // For Silence the pty stays open and nothing is sent, so nosk has to end through its own
    // timeout, well within the 30 s below.
    if (ending == Ending::HangUp) pty.HangUp();

    const auto st = fetch.Wait(30s);
    ASSERT_TRUE(st.has_value()) << ReadText(log);
    const std::string text = ReadText(log);
    // What must have reached the disk: file bytes 500 to 10499 when all ten blocks were answered,
    // 500 to 3499 when three were.
    const Bytes fetched(file.begin() + 500, file.begin() + 500 + answered * 1000);
    if (ending == Ending::AllAnswered) {
        EXPECT_TRUE(st->exited && st->code == 0) << *st << "; " << text;
        EXPECT_LT(At(text, "time: "), At(text, "/10000 bytes")) << text;
        EXPECT_TRUE(Contains(text, "fetched 10000 bytes from offset 500")) << text;
        EXPECT_EQ(ReadFile(out), fetched);
        EXPECT_FALSE(fs::exists(part));
        // The checks below are for a fetch that stopped early, where the .part file stays and the
        // earlier copy must be untouched.
        return;
    }
    EXPECT_TRUE(st->exited && st->code == 1) << *st << "; " << text;
    // Where it stopped, why, and where the bytes are.
    EXPECT_TRUE(Contains(text, "nosk: fetch failed at offset 3500 (3000 of 10000 bytes fetched): ")) << text;
    EXPECT_TRUE(Contains(text, ending == Ending::HangUp ? "went away" : "no answer")) << text;
    EXPECT_TRUE(Contains(text, "; the first 3000 bytes are kept in " + part.string() + "\n")) << text;
    EXPECT_EQ(ReadFile(part), fetched);
    EXPECT_EQ(ReadFile(out), (Bytes{'o', 'l', 'd'})) << "the earlier copy was replaced by a part";
}

INSTANTIATE_TEST_SUITE_P(Endings, FetchAgainstPlayedServer,
                         ::testing::Values(Ending::AllAnswered, Ending::HangUp, Ending::Silence),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and each must be unique.
                             return info.param == Ending::AllAnswered ? "AllAnswered"
                                    : info.param == Ending::HangUp    ? "HangUpAfterThreeBlocks"
                                                                      : "SilenceAfterThreeBlocks";
                         });

// --- demo: its lines in order in one log ------------------------------------

TEST(Demo, HeadingAndLinkComeBeforeTheProgressInOneLog) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "f.bin", Pattern(100000)));
    NoskToOneFile demo({"demo", "--block", "1000", (dir / "f.bin").string()}, dir / "log.txt");
    const auto st = demo.Wait(60s);
    const std::string text = ReadText(dir / "log.txt");
    ASSERT_TRUE(st && st->exited && st->code == 0) << text;
    const std::vector<std::string> order = {"demo: serving", "demo: link ok", "/100000 bytes", "byte-for-byte match"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Presence comes first: a missing later text would give npos, which is greater than any
        // position and would pass the order check below.
        ASSERT_NE(At(text, order[i]), std::string::npos) << order[i] << " missing:\n" << text;
        if (i > 0) {
            EXPECT_LT(At(text, order[i - 1]), At(text, order[i])) << order[i] << " before " << order[i - 1] << ":\n"
                                                                  << text;
        }
    }
}

// --- usage: numbers, --trace, and the messages' form -------------------------

TEST(Usage, NumbersNameTheirRangeAndASpacedTraceFileIsToldToBeJoined) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", Pattern(100)));
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "trace.txt", {'k', 'e', 'p', 't'}));
    const std::string fw = (dir / "fw.bin").string(), trace = (dir / "trace.txt").string();
    const std::string missing = (dir / "missing.bin").string();
    // Lives through the whole loop, so --port names a device that exists and the refusals are
    // about the other arguments.
    PtyPair pty;
    const std::string port = pty.SlavePath();
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;  // the first line of stderr, or its start
    };
    // Complete and acceptable by itself, so that one added option is the only thing wrong. The
    // --length cases are spelled out because this list already has one.
    const std::vector<std::string> fetch = {"fetch", "--port", port, "--length", "10"};
    // Takes the base list by value, so each case extends its own copy.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // Usage errors exit with 2, a file that cannot be loaded with 1. In the --offset plus --length
    // case each number is within its own range, but 4294967295 + 2 is 4294967297, one more than
    // the sum may be.
    const Case cases[] = {
        {with(fetch, {"--offset", "99999999999"}), 2, "--offset must be 0 to 4294967295, not 99999999999\n"},
        {with(fetch, {"--offset", "-1"}), 2, "--offset must be 0 to 4294967295, not -1\n"},
        {{"fetch", "--port", port, "--length", "99999999999"}, 2, "--length must be 0 to 4294967295, not 99999999999\n"},
        {{"fetch", "--port", port, "--length", "ten"}, 2, "--length must be 0 to 4294967295, not ten\n"},
        {with(fetch, {"--block", "70000"}), 2, "--block must be 1 to 65535, not 70000\n"},
        {with(fetch, {"--timeout", "0"}), 2, "--timeout must be 1 to 600000, not 0\n"},
        {with(fetch, {"--retries", "101"}), 2, "--retries must be 0 to 100, not 101\n"},
        {{"demo", "--block", "0"}, 2, "--block must be 1 to 65535, not 0\n"},
        {{"fetch", "--port", port, "--offset", "4294967295", "--length", "2"}, 2,
         "nosk: --offset plus --length must be at most 4294967296"},
        {{"serve", "--port", port, "--trace", trace, fw}, 2,
         "nosk: a bare --trace writes the trace to stderr and takes no word after it; to trace to " + trace +
             ", write --trace=" + trace + "\n"},
        {{"serve", "--trace", trace, "--port", port, fw}, 2, "nosk: a bare --trace writes the trace to stderr"},
        {{"serve", "--port", port, fw, "--trace", trace}, 2, "nosk: a bare --trace writes the trace to stderr"},
        // The loader's message starts a sentence in the desktop program; here it follows "nosk: ".
        {{"serve", "--port", port, missing}, 1, "nosk: cannot load \"" + missing + "\""},
        {{"serve", "--port", port, "--port", port, missing}, 1, "nosk: cannot load \"" + missing + "\""},
        {{"demo", missing}, 1, "nosk: cannot load \"" + missing + "\""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Result r = RunNosk(c.args);
        EXPECT_TRUE(r.status.exited && r.status.code == c.exit) << r.status << "; stderr: " << r.err;
        // rfind from position 0 can match only at the very start, so this tests a prefix. An
        // expected text ending in a newline thereby fixes the whole first line, the others just
        // its beginning.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << "stderr: " << r.err;
    }
    // Checked after the loop, so it covers all the cases that gave this file as a separate word
    // after --trace.
    EXPECT_EQ(ReadFile(dir / "trace.txt"), (Bytes{'k', 'e', 'p', 't'})) << "a refused --trace touched its file";

    // The help shows the forms that work.
    EXPECT_TRUE(Contains(RunNosk({"serve", "--help"}).out, "  --trace[=FILE] "));
    EXPECT_TRUE(Contains(RunNosk({"fetch", "--help"}).out, "Usage: nosk fetch --port PORT --length N [OPTIONS]\n"));
}

}  // namespace
