// `--baud`: the rate reaches the line (read back as a number from the pty's
// other side), a fetch at it comes through, a rate the driver refuses is
// told with the driver's reason and leaves the line as it was, and a rate
// that is no rate is a usage error.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/child_posix.h"
#include "support/files.h"
#include "support/line_rate_linux.h"
#include "support/pty.h"
#include "support/relay_posix.h"
#include "support/temp_dir_posix.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using nosk::test::Bytes;
using nosk::test::Child;
using nosk::test::Contains;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::ReadLineRate;
using nosk::test::Relay;
using nosk::test::TempDir;

std::vector<std::string> Nosk(std::vector<std::string> args) {
    args.insert(args.begin(), NOSK_BINARY);
    return args;
}

bool ExitedWith(const std::optional<nosk::test::ExitStatus>& st, int code) {
    return st && st->exited && st->code == code;
}

// Standard rates, one only termios2 can set (250,000: no B-constant), and
// the fastest common adapters' rates.
TEST(Baud, TheRateReachesBothLinesAndAFetchComesThrough) {
    TempDir dir;
    const Bytes file = Pattern(40000);
    nosk::test::WriteFile(dir / "image.bin", file);
    for (const std::uint32_t rate : {9600u, 115200u, 250000u, 921600u, 3000000u}) {
        const std::string r = std::to_string(rate);
        SCOPED_TRACE(r + " baud");
        PtyPair serverSide, deviceSide;
        // The faster rates through the many-port server (--wait), which
        // opens its ports on its own.
        std::vector<std::string> args = {"serve", "--port", serverSide.SlavePath(), "--baud", r};
        if (rate > 250000) args.push_back("--wait");
        args.push_back((dir / "image.bin").string());
        Child serve(Nosk(args));
        ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops")) << serve.Stderr();
        EXPECT_TRUE(Contains(serve.Stderr(), "at " + r + " 8-N-1;")) << serve.Stderr();
        // The many-port server says it serves before its port is open.
        EXPECT_TRUE(nosk::test::WaitFor([&] { return ReadLineRate(serverSide.Master()) == rate; }, 10s))
            << "the line runs at " << ReadLineRate(serverSide.Master()).value_or(0);
        Relay relay(serverSide.Master(), deviceSide.Master());

        const auto out = dir / ("out" + r + ".bin");
        Child fetch(Nosk({"fetch", "--port", deviceSide.SlavePath(), "--baud", r, "--length", "40000", "--block",
                          "4096", "--out", out.string(), "--timeout", "10000", "-q"}));
        const auto fetched = fetch.Wait(60s);
        ASSERT_TRUE(ExitedWith(fetched, 0)) << fetch.Stderr();
        EXPECT_EQ(ReadLineRate(deviceSide.Master()), rate);
        EXPECT_TRUE(nosk::test::ReadFile(out) == file) << "fetched bytes differ from the file";

        serve.Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(serve.Wait(10s), 0)) << serve.Stderr();
    }

    // The demo runs its cable at the rate, and says it.
    Child demo(Nosk({"demo", "--baud", "250000", "--block", "4096", (dir / "image.bin").string()}));
    EXPECT_TRUE(ExitedWith(demo.Wait(60s), 0)) << demo.Stderr();
    EXPECT_TRUE(Contains(demo.Stdout(), "at 250000 8-N-1")) << demo.Stdout();
    EXPECT_TRUE(Contains(demo.Stdout(), "byte-for-byte match")) << demo.Stdout();
}

namespace {

// An address-sanitized nosk refuses a preload that comes before its runtime
// unless told the order is meant.
std::string AsanWithPreload() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0";
}

}  // namespace

// A driver that cannot make the rate either says so (an error) or runs the
// line at another rate without a word; both are refused, in the driver's
// terms, and the line keeps the rate it had.
TEST(Baud, ARateTheDriverRefusesIsToldAndChangesNothing) {
    TempDir dir;
    nosk::test::WriteFile(dir / "image.bin", Pattern(100));
    struct Case {
        const char* how;
        const char* says;
    };
    const Case cases[] = {
        {"error", "the driver refused 3000000 baud: invalid argument"},
        {"fallback", "the driver refused 3000000 baud (it set 9600 baud)"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"serve", "fetch"}) {
            SCOPED_TRACE(std::string(c.how) + ", " + command);
            PtyPair pty;
            const auto before = ReadLineRate(pty.Master());
            ASSERT_TRUE(before.has_value());
            std::vector<std::string> args = {command, "--port", pty.SlavePath(), "--baud", "3000000"};
            if (std::string(command) == "serve") args.push_back((dir / "image.bin").string());
            else args.insert(args.end(), {"--length", "10", "--timeout", "200", "--retries", "0"});
            Child p(Nosk(args), {"LD_PRELOAD=" NOSK_REFUSE_RATE_PRELOAD, "NOSK_TEST_REFUSE_RATE=3000000",
                                 std::string("NOSK_TEST_REFUSE_HOW=") + c.how, AsanWithPreload()});
            const auto st = p.Wait(30s);
            EXPECT_TRUE(ExitedWith(st, 1)) << p.Stderr();
            EXPECT_TRUE(Contains(p.Stderr(), "nosk: cannot open " + pty.SlavePath() + ": " + c.says)) << p.Stderr();
            EXPECT_EQ(ReadLineRate(pty.Master()), before);
        }
    }
    // The same preload lets every other rate through.
    PtyPair pty;
    Child ok(Nosk({"serve", "--port", pty.SlavePath(), "--baud", "921600", (dir / "image.bin").string()}),
             {"LD_PRELOAD=" NOSK_REFUSE_RATE_PRELOAD, "NOSK_TEST_REFUSE_RATE=3000000", "NOSK_TEST_REFUSE_HOW=error",
              AsanWithPreload()});
    ASSERT_TRUE(ok.WaitForStderr("Ctrl-C stops")) << ok.Stderr();
    EXPECT_EQ(ReadLineRate(pty.Master()), 921600u);
    ok.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(ok.Wait(10s), 0)) << ok.Stderr();
}

TEST(Baud, WhatIsNoRateIsAUsageError) {
    PtyPair pty;
    for (const char* value : {"0", "-9600", "fast", "9600.5", "4294967296", ""}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"serve", "--port", pty.SlavePath(), "image.bin"},
              std::vector<std::string>{"fetch", "--port", pty.SlavePath(), "--length", "10"},
              std::vector<std::string>{"demo"}}) {
            SCOPED_TRACE(args.front() + " --baud '" + value + "'");
            auto all = args;
            all.insert(all.begin() + 1, {"--baud", value});
            Child p(Nosk(all));
            EXPECT_TRUE(ExitedWith(p.Wait(30s), 2)) << p.Stderr();
            EXPECT_TRUE(Contains(p.Stderr(), "--baud")) << p.Stderr();
        }
    }
}

}  // namespace
