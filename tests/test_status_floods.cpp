// The status server under floods on the loopback, beside a served board:
// header lines without end, a thousand idle connections, clients that send a
// byte a second, pipelined requests, and a second station on the same port.
// Each flood is bounded in count and bytes; each test waits for the state it
// needs. The figures (latency, memory, descriptors) are the benchmark's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/board.h"
#include "support/bytes.h"
#include "support/child_posix.h"
#include "support/files.h"
#include "support/http_posix.h"
#include "support/net_posix.h"
#include "support/pty.h"
#include "support/status_floods_posix.h"
#include "support/temp_dir_posix.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nosk::test::Bytes;
using nosk::test::Contains;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::TempDir;
using nosk::test::WaitFor;

// What the server may hold at most: its 256 clients and a few of its own,
// beside what serving takes.
constexpr std::size_t kDescriptorLimit = 300;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' shadow memory and freed-memory quarantine come on top; an
// unbounded flood (976 MiB before) still goes far past this.
constexpr double kMemoryLimitMiB = 256;
#else
constexpr double kMemoryLimitMiB = 32;
#endif

// `nosk serve --status 127.0.0.1:0` with a table of 1,024 descriptors, as a
// plant's machine has, on the board given and the ports a glob finds.
class Station {
public:
    Station(const PtyPair& board, const fs::path& dir, const std::string& address = "127.0.0.1:0")
        : m_child({"sh", "-c", "ulimit -n 1024 && exec \"$@\"", "sh", NOSK_BINARY, "serve", "--status", address,
                   "--port", board.SlavePath(), "--ports", (dir / "plugged-*").string(), (dir / "fw.bin").string()}) {
        if (!m_child.WaitForStderr("Ctrl-C stops", 20s)) return;
        std::smatch m;
        const std::string err = m_child.Stderr();
        if (std::regex_search(err, m, std::regex(R"(status on http://127\.0\.0\.1:(\d+)/)")))
            port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    ~Station() {
        m_child.Signal(SIGTERM);
        m_child.Wait(10s);
    }
    nosk::test::Child& Child() { return m_child; }
    bool StatusAnswered(const std::string& from = "127.0.0.1") {
        nosk::test::KeptClient client(port, from);
        return client.Get("/status", 10s) == 200;
    }
    std::uint16_t port = 0;

private:
    nosk::test::Child m_child;
};

class StatusFloods : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(nosk::test::WriteFile(dir / "fw.bin", file));
        station = std::make_unique<Station>(board, dir.path());
        ASSERT_NE(station->port, 0) << station->Child().Stderr();
        ASSERT_TRUE(nosk::test::Fetch(board, file, 0, 1024));
    }
    pid_t Pid() { return station->Child().Pid(); }
    // The board is answered, the server answers, and nosk holds no more than it may.
    void StillWhole(const std::string& from = "127.0.0.2") {
        EXPECT_TRUE(nosk::test::Fetch(board, file, 2048, 4096)) << "the board was not answered";
        EXPECT_TRUE(station->StatusAnswered(from)) << "the server did not answer";
        EXPECT_LT(nosk::test::OpenDescriptors(Pid()), kDescriptorLimit);
        EXPECT_LT(nosk::test::MemoryMiB(Pid(), "VmHWM"), kMemoryLimitMiB);
        EXPECT_FALSE(station->Child().Wait(0ms).has_value()) << station->Child().Stderr();
    }

    TempDir dir;
    const Bytes file = Pattern(70000);
    PtyPair board;
    std::unique_ptr<Station> station;
};

// Header lines without end are cut off with 431 long before memory grows;
// so are many small headers in one request, and one header too long.
TEST_F(StatusFloods, HeadersWithoutEndAreRefusedAndCostNoMemory) {
    for (int client = 0; client < 4; ++client) {
        SCOPED_TRACE("streaming client " + std::to_string(client));
        const auto r = nosk::test::StreamHeaders(station->port, 64 * 1024 * 1024);
        EXPECT_EQ(r.status, 431) << r.sent << " bytes sent";
        EXPECT_LT(r.sent, 1024u * 1024u) << "the server read on";
    }
    struct Case {
        const char* name;
        std::string headers;
    };
    std::string many, some;
    for (int i = 0; i < 20000; ++i) many += "A" + std::to_string(i) + ": b\r\n";
    for (int i = 0; i < 100; ++i) some += "A" + std::to_string(i) + ": b\r\n";
    const Case cases[] = {
        {"20,000 small headers", many},
        {"100 small headers", some},
        {"one header of 20,000 bytes", "X: " + std::string(20000, 'x') + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = nosk::test::RawHttp(station->port, "GET /status HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
        ASSERT_TRUE(a.has_value()) << "no answer";
        EXPECT_EQ(a->status, 431) << a->headers;
    }
    // A browser's share of headers is fine.
    std::string browser;
    for (int i = 0; i < 30; ++i) browser += "Sec-Thing-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
    const auto a = nosk::test::RawHttp(station->port, "GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + browser + "\r\n");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200) << a->headers;
    StillWhole();
}

// A thousand idle connections from one address take a bounded share of
// descriptors; another address is answered meanwhile, a board plugged in
// meanwhile is served, and once the idle ones are let go their own address
// is answered too. Idle connections from many addresses fill every slot,
// yet the descriptors stay bounded and a client gets in once they time out.
TEST_F(StatusFloods, ThousandsOfIdleConnectionsTakeABoundedShare) {
    // This side holds them all: room for them whatever the shell gave.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 4096);
    files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0) << "too few descriptors for the flood";
    {
        nosk::test::IdleFlood flood(station->port, 1100);
        ASSERT_EQ(flood.Opened(), 1100u);
        EXPECT_TRUE(station->StatusAnswered("127.0.0.2")) << "another address was not answered";
        PtyPair plugged;
        fs::create_symlink(plugged.SlavePath(), dir / "plugged-1");
        ASSERT_TRUE(station->Child().WaitForStderr("serving on " + (dir / "plugged-1").string(), 30s))
            << station->Child().Stderr();
        EXPECT_TRUE(WaitFor([&] { return plugged.Send({0x02, 0x01, 0x03}) && plugged.Receive(4, 250ms) == Bytes{0x02, 0x01, 0x0A, 0x03}; }, 20s))
            << "the board plugged in during the flood was not answered";
        EXPECT_LT(nosk::test::OpenDescriptors(Pid()), kDescriptorLimit);
        EXPECT_TRUE(WaitFor([&] { return station->StatusAnswered("127.0.0.1"); }, 60s))
            << "the flooding address was never answered again";
        StillWhole();
        // The link goes before the pty: one left behind would name
        // whatever pty takes its number next.
        fs::remove(dir / "plugged-1");
    }
    {
        std::vector<std::unique_ptr<nosk::test::IdleFlood>> floods;
        for (int host = 10; host < 30; ++host)
            floods.push_back(std::make_unique<nosk::test::IdleFlood>(station->port, 60, "127.0.1." + std::to_string(host)));
        EXPECT_LT(nosk::test::OpenDescriptors(Pid()), kDescriptorLimit);
        EXPECT_TRUE(WaitFor([&] { return station->StatusAnswered("127.0.0.3"); }, 60s))
            << "no client got in after the idle ones timed out";
        StillWhole("127.0.0.3");
    }
}

// Sixteen clients sending one byte a second neither stall the server nor
// keep their connections: each is dropped before its request is whole.
TEST_F(StatusFloods, ClientsSendingAByteASecondAreDroppedAndStallNothing) {
    nosk::test::SlowClients slow(station->port, 16, 1000ms, 120);
    ASSERT_TRUE(WaitFor([&] { return slow.bytesSent.load() >= 1; }, 10s));
    for (int probe = 0; probe < 5; ++probe) EXPECT_TRUE(station->StatusAnswered()) << "probe " << probe;
    EXPECT_TRUE(WaitFor([&] { return slow.done.load(); }, 150s));
    EXPECT_EQ(slow.dropped.load(), 16) << "the server waited for the whole of a slow request";
    EXPECT_LT(slow.bytesSent.load(), 120u);
    StillWhole("127.0.0.1");
}

// Requests sent in one write are all answered, in order.
TEST_F(StatusFloods, PipelinedRequestsAreAllAnswered) {
    EXPECT_EQ(nosk::test::Pipelined(station->port, 3), 3);
    EXPECT_EQ(nosk::test::Pipelined(station->port, 50), 50);
    EXPECT_EQ(nosk::test::Pipelined(station->port, 20, "/status"), 20);
    StillWhole();
}

// A second station, or any program that would share the port, is refused
// at start and says why; the first one goes on answering alone.
TEST_F(StatusFloods, ASecondStationOnTheSamePortIsRefused) {
    PtyPair other;
    nosk::test::Child second({NOSK_BINARY, "serve", "--port", other.SlavePath(), (dir / "fw.bin").string(), "--status",
                              "127.0.0.1:" + std::to_string(station->port)});
    const auto st = second.Wait(20s);
    ASSERT_TRUE(st.has_value()) << second.Stderr();
    EXPECT_TRUE(st->exited && st->code == 1) << *st;
    EXPECT_TRUE(Contains(second.Stderr(), "cannot listen on 127.0.0.1 port " + std::to_string(station->port) +
                                              ": the port is taken"))
        << second.Stderr();
    // Whatever answers on the port now is the first station.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(station->StatusAnswered());
    // A listener that offers to share its port is refused as well.
    nosk::UniqueFd sharer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ASSERT_EQ(::setsockopt(sharer.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(sharer.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(sharer.Get(), 4), 0);
    ASSERT_EQ(::getsockname(sharer.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string shared = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    nosk::test::Child third({NOSK_BINARY, "serve", "--port", other.SlavePath(), (dir / "fw.bin").string(), "--status", shared});
    const auto st3 = third.Wait(20s);
    ASSERT_TRUE(st3.has_value()) << third.Stderr();
    EXPECT_TRUE(st3->exited && st3->code == 1) << *st3;
    EXPECT_TRUE(Contains(third.Stderr(), "the port is taken")) << third.Stderr();
    StillWhole();
}

}  // namespace
