// Serial ports over the network, on 127.0.0.1 only: the device layer and the
// channel against a fake RFC 2217 server that records what it is told, and
// the whole server through ser2net with the device played on a pty.
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "channel/comm.h"
#include "ports/device.h"
#include "net/net_port.h"
#include "ports/port_names.h"
#include "service/served_port.h"
#include "service/time_stamp.h"
#include "support/files.h"
#include "support/line_rate_linux.h"
#include "support/net_posix.h"
#include "support/pty.h"
#include "support/served_record.h"
#include "support/text.h"

namespace {

using namespace nosk;
using namespace std::chrono_literals;
using nosk::test::BlockFrame;
using nosk::test::Bytes;
using nosk::test::FakeComPortServer;
using nosk::test::ImageWithIacs;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::Ser2net;
using serial::Device;
using serial::WaitResult;
using Code = serial::DeviceStatus::Code;
using Command = FakeComPortServer::Command;
using Clock = std::chrono::steady_clock;

Bytes Escaped(const Bytes& data) {
    Bytes out;
    for (auto b : data) {
        out.push_back(b);
        if (b == 0xFF) out.push_back(0xFF);
    }
    return out;
}

Bytes ReadAll(Device& dev, std::size_t n, std::chrono::milliseconds limit = 5s) {
    Bytes out;
    const auto deadline = Clock::now() + limit;
    std::uint8_t buf[4096];
    while (out.size() < n && Clock::now() < deadline) {
        if (dev.WaitReadable(100ms) != WaitResult::Readable) continue;
        std::size_t got = 0;
        if (!dev.ReadNoWait({buf, std::min(sizeof buf, n - out.size())}, got)) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

double ProcessCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

class TraceRecorder : public serial::Trace {
public:
    void Line(std::string_view text) override {
        std::lock_guard lock(m_lock);
        m_lines.emplace_back(text);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// More than the loopback's socket buffers hold: a flood taken this far is
// being read.
constexpr std::size_t kBeyondBuffers = 32u << 20;
// The stop's promise, 1 s, with room for a sanitizer on a loaded machine.
constexpr auto kStopBound = 3s;

bool HasCommand(const std::vector<Command>& cmds, const Command& want) {
    return std::any_of(cmds.begin(), cmds.end(),
                       [&](const Command& c) { return c.code == want.code && c.value == want.value; });
}

// --- the device layer against the fake server --------------------------------

// What the channel tells the server when it opens and closes a port: the
// fixed line, no flow control, DTR and RTS up, then down again at the end.
TEST(NetworkPort, ChannelSetsTheFarLineAndModemLinesInOrder) {
    FakeComPortServer server;
    CComm comm;
    ASSERT_EQ(comm.Open(FixedComParam(), server.Address()), 1) << comm.LastError().Message();
    const std::vector<Command> opened = {
        {12, {3}},                     // purge both queues
        {1, {0x00, 0x01, 0xC2, 0x00}},  // 115200 baud
        {2, {8}},                      // 8 data bits
        {3, {1}},                      // no parity
        {4, {1}},                      // one stop bit
        {5, {1}},                      // no flow control
        {5, {8}},                      // DTR on
        {5, {11}},                     // RTS on
        {12, {3}},
    };
    ASSERT_TRUE(server.WaitFor([&] { return server.CommandsLocked().size() >= opened.size(); }));
    const auto got = server.Commands();
    ASSERT_EQ(got.size(), opened.size());
    for (std::size_t i = 0; i < opened.size(); ++i) {
        EXPECT_EQ(got[i].code, opened[i].code) << i;
        EXPECT_EQ(got[i].value, opened[i].value) << i;
    }
    // Our own offers went out before any command.
    const Bytes raw = server.Raw();
    const Bytes offers = {255, 251, 0, 255, 251, 3, 255, 251, 44, 255, 253, 0, 255, 253, 3};
    EXPECT_TRUE(std::search(raw.begin(), raw.end(), offers.begin(), offers.end()) == raw.begin());

    comm.Close();
    ASSERT_TRUE(server.WaitFor([&] { return server.CommandsLocked().size() >= opened.size() + 2; }));
    const auto closed = server.Commands();
    EXPECT_TRUE(HasCommand(closed, {5, {9}}));   // DTR off
    EXPECT_TRUE(HasCommand(closed, {5, {12}}));  // RTS off
    EXPECT_TRUE(server.Data().empty());
}

// ser2net leaves some commands unanswered; opening must not wait for them.
TEST(NetworkPort, ServerThatNeverAnswersTheSettingsIsNotWaitedForForever) {
    FakeComPortServer server(/*answerSettings=*/false);
    Device dev;
    ASSERT_TRUE(dev.Open(server.Address()));
    const auto t0 = Clock::now();
    EXPECT_TRUE(dev.Configure(serial::FIXED_LINE));
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(dev.SetDtr(true));
    ASSERT_TRUE(server.WaitFor([&] { return server.CommandsLocked().size() == 6; }));
}

TEST(NetworkPort, IacBytesArriveIntactAndCommandsAreNeverCountedAsInput) {
    FakeComPortServer server;
    Device dev;
    ASSERT_TRUE(dev.Open(server.Address()));
    ASSERT_TRUE(dev.Configure(serial::FIXED_LINE));

    // Commands alone: nothing to read, and no wake-up claiming there is.
    server.Send({255, 241, 255, 250, 44, 107, 0x30, 255, 240, 255, 250, 44, 106, 0x60, 255, 240});
    EXPECT_EQ(dev.WaitReadable(300ms), WaitResult::TimedOut);
    std::size_t queued = 99;
    ASSERT_TRUE(dev.QueuedInput(queued));
    EXPECT_EQ(queued, 0u);
    std::uint8_t one[1];
    std::size_t got = 99;
    ASSERT_TRUE(dev.ReadNoWait(one, got));
    EXPECT_EQ(got, 0u);

    // From the server: data with 0xFF doubled and commands in between.
    const Bytes image = ImageWithIacs(20000);
    Bytes wire;
    const Bytes half1(image.begin(), image.begin() + 7001), half2(image.begin() + 7001, image.end());
    for (auto b : Escaped(half1)) wire.push_back(b);
    wire.insert(wire.end(), {255, 250, 44, 107, 0xFF, 0xFF, 255, 240, 255, 241});
    for (auto b : Escaped(half2)) wire.push_back(b);
    server.Send(wire);
    ASSERT_TRUE(dev.WaitReadable(5s) == WaitResult::Readable);
    ASSERT_TRUE(dev.QueuedInput(queued));
    EXPECT_GT(queued, 0u);
    EXPECT_LE(queued, image.size());
    EXPECT_EQ(ReadAll(dev, image.size()), image);

    // To the server: doubled on the wire, whole at the other end.
    std::size_t written = 0;
    ASSERT_TRUE(dev.Write(image, 1s, written));
    EXPECT_EQ(written, image.size());
    ASSERT_TRUE(server.WaitFor([&] { return server.DataSizeLocked() >= image.size(); }));
    EXPECT_EQ(server.Data(), image);
}

// The server's answer is the line it has: a rate it could not set is refused.
TEST(NetworkPort, ServerAnsweringAnotherRateIsRefused) {
    FakeComPortServer server(true, true, /*answerBaud=*/9600);
    Device dev;
    ASSERT_TRUE(dev.Open(server.Address()));
    const auto st = dev.Configure(serial::FIXED_LINE);
    EXPECT_EQ(st.code, Code::Unsupported) << st.Message();
    EXPECT_NE(st.Message().find("9600 baud, not 115200"), std::string::npos) << st.Message();
}

// A server that stops reading: the write ends at the stall limit, and what
// was cut short never spoils the stream (half an escaped 0xFF is finished
// before the next bytes).
TEST(NetworkPort, StalledServerEndsTheWriteAndTheStreamStaysWhole) {
    FakeComPortServer server;
    Device dev;
    ASSERT_TRUE(dev.Open(server.Address()));
    ASSERT_TRUE(dev.Configure(serial::FIXED_LINE));
    server.PauseReading(true);
    // Far more than the socket buffers hold. The socket takes even counts
    // here; one plain byte first puts such a cut inside an escaped pair.
    Bytes ffs(16 << 20, 0xFF);
    ffs[0] = 'x';
    // How long the write takes is mostly escaping and sending 16 MiB: no
    // bound here. That it ends at all, early, is the stall limit at work.
    std::size_t written = 0;
    const auto st = dev.Write(ffs, 300ms, written);
    EXPECT_EQ(st.code, Code::TimedOut) << st.Message();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, ffs.size());

    server.PauseReading(false);
    const Bytes tail = {'e', 'n', 'd', 0xFF, 0x00};
    std::size_t more = 0;
    ASSERT_TRUE(dev.Write(tail, 5s, more));
    Bytes expected(ffs.begin(), ffs.begin() + static_cast<std::ptrdiff_t>(written));
    expected.insert(expected.end(), tail.begin(), tail.end());
    ASSERT_TRUE(server.WaitFor([&] { return server.DataSizeLocked() >= expected.size(); }, 10s))
        << server.Data().size() << " of " << expected.size();
    const Bytes got = server.Data();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// A far end that sends data where RFC 2217 answers were due: a raw port
// written as rfc2217:// with a device printing its boot log, one that sends
// a burst and goes quiet, and one that takes the option but answers no
// setting. Each fills the input past its cap; the open still ends at its
// deadline, says what to try, and waits without burning the CPU.
TEST(NetworkPort, DataInsteadOfAnswersEndsTheOpenAtItsDeadline) {
    const Bytes comPortGreeting = {255, 251, 3, 255, 253, 3, 255, 251, 0, 255, 253, 0, 255, 253, 44};
    struct Case {
        const char* what;
        Bytes greeting;
        std::size_t size;
    };
    const Case cases[] = {
        {"raw port, 200 KB boot log", {}, 200 * 1000},
        {"128 KiB once, then quiet", {}, 128 * 1024},
        {"option taken, settings unanswered", comPortGreeting, 128 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes log = Pattern(c.size, 7);
        std::replace(log.begin(), log.end(), std::uint8_t{0xFF}, std::uint8_t{'.'});  // no Telnet commands
        nosk::test::FloodServer server(c.greeting, log, /*reads=*/true);
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = Clock::now();
        TraceRecorder trace;
        CComm comm;
        comm.SetTrace(&trace);
        ASSERT_EQ(comm.Open(FixedComParam(), server.Address()), 0);
        const auto wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = ProcessCpuSeconds() - cpu0;
        const auto st = comm.LastError();
        EXPECT_EQ(st.code, Code::Protocol) << st.Message();
        EXPECT_NE(st.Message().find("no RFC 2217 answer from 127.0.0.1:"), std::string::npos) << st.Message();
        EXPECT_NE(st.Message().find("is it a raw TCP port? try tcp://"), std::string::npos) << st.Message();
        // Negotiation (3 s) and the settings' answers (1 s) at most, with room
        // for a loaded machine; a spin never ends at all.
        EXPECT_LT(wall, 10.0);
        EXPECT_EQ(server.Sent(), c.greeting.size() + log.size());  // all of it was taken, and dropped
        // A spin burns the whole wait; reading the data costs a little of it.
        EXPECT_LT(cpu, wall / 2) << "cpu " << cpu << " s of " << wall << " s";
        // What was dropped is counted in the trace: past the input's cap,
        // and never more than was sent.
        std::size_t dropped = 0;
        const std::regex counted("dropped ([0-9]+) bytes that came before the port was open");
        for (const auto& line : trace.Lines())
            if (std::smatch m; std::regex_search(line, m, counted)) dropped += std::stoul(m[1]);
        EXPECT_GE(dropped, serial::NetPort::kInputCap);
        EXPECT_LE(dropped, log.size());
    }
}

// A stop ends an opening at once, whether the far end swallows the connect
// or takes it and never answers the options; no wait runs to its deadline.
TEST(NetworkPort, StopEndsConnectingAndAgreeingAtOnce) {
    nosk::test::SwallowingListener swallowing;
    nosk::test::SilentListener silent;
    const std::pair<std::string, std::uint16_t> cases[] = {
        {swallowing.Address(), swallowing.Port()},
        {"rfc2217://127.0.0.1:" + std::to_string(silent.Port()), silent.Port()}};
    for (const auto& [address, port] : cases) {
        SCOPED_TRACE(address);
        const std::size_t before = nosk::test::ConnectionsTo(port);
        CComm comm;
        std::stop_source stop;
        std::promise<Clock::time_point> ended;
        auto result = std::async(std::launch::async, [&] {
            const int r = comm.Open(FixedComParam(), address, stop.get_token());
            ended.set_value(Clock::now());
            return r;
        });
        auto endedAt = ended.get_future();
        // Into the connect (5 s) or the agreeing (3 s): the connection is
        // pending or made.
        const auto deadline = Clock::now() + 20s;
        while (nosk::test::ConnectionsTo(port) <= before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_GT(nosk::test::ConnectionsTo(port), before);
        ASSERT_EQ(endedAt.wait_for(0ms), std::future_status::timeout);
        const auto stoppedAt = Clock::now();
        stop.request_stop();
        ASSERT_EQ(endedAt.wait_for(10s), std::future_status::ready);
        EXPECT_LT(endedAt.get() - stoppedAt, kStopBound);
        EXPECT_EQ(result.get(), 0);
        EXPECT_EQ(comm.LastError().code, Code::Cancelled) << comm.LastError().Message();
        EXPECT_FALSE(comm.IsOpen());
    }
}

// The data a device must get whole: once a reply has gone to the far end,
// no purge may drop part of its transmit queue (it would send the rest, a
// block with a hole). Purging what the far end received is harmless.
TEST(NetworkPort, PurgeAfterDataNeverDropsTheFarEndsTransmitQueue) {
    FakeComPortServer server;
    Device dev;
    ASSERT_TRUE(dev.Open(server.Address()));
    ASSERT_TRUE(dev.Configure(serial::FIXED_LINE));
    const std::size_t before = server.Commands().size();
    const Bytes reply = ImageWithIacs(4000);
    std::size_t written = 0;
    ASSERT_TRUE(dev.Write(reply, 1s, written));
    ASSERT_TRUE(dev.SetDtr(false));
    ASSERT_TRUE(dev.Purge());
    ASSERT_TRUE(server.WaitFor([&] { return server.CommandsLocked().size() >= before + 2; }));
    const auto cmds = server.Commands();
    std::size_t purges = 0;
    for (std::size_t i = before; i < cmds.size(); ++i) {
        if (cmds[i].code != 12) continue;  // PURGE-DATA
        ++purges;
        ASSERT_EQ(cmds[i].value.size(), 1u);
        // 2: the access server's transmit buffer, 3: both.
        EXPECT_EQ(cmds[i].value[0], 1) << "purge value " << int(cmds[i].value[0]);
    }
    EXPECT_EQ(purges, 1u);
    ASSERT_TRUE(server.WaitFor([&] { return server.DataSizeLocked() >= reply.size(); }));
    EXPECT_EQ(server.Data(), reply);
}

// The same through the channel: serving a reply and closing.
TEST(NetworkPort, ClosingTheChannelAfterARequestLeavesTheReplyWhole) {
    FakeComPortServer server;
    CComm comm;
    ASSERT_EQ(comm.Open(FixedComParam(), server.Address()), 1) << comm.LastError().Message();
    ASSERT_TRUE(server.WaitFor([&] { return server.CommandsLocked().size() >= 9; }));
    const std::size_t before = server.Commands().size();
    const Bytes reply(3000, 0x5A);
    ASSERT_EQ(comm.Write(reply.data(), reply.size()), 1) << comm.LastError().Message();
    comm.Close();
    // DTR and RTS dropped; the server is never asked to purge what it is
    // still sending on (a purge of its transmit side, 2 or 3).
    ASSERT_TRUE(server.WaitFor([&] { return server.CommandsLocked().size() >= before + 2; }));
    const auto cmds = server.Commands();
    for (std::size_t i = before; i < cmds.size(); ++i)
        if (cmds[i].code == 12) {
            EXPECT_EQ(cmds[i].value, Bytes{1});
        }
    ASSERT_TRUE(server.WaitFor([&] { return server.DataSizeLocked() >= reply.size(); }));
    EXPECT_EQ(server.Data(), reply);
}

// A far end that floods Telnet requests and never reads the answers: they
// are not kept without bound; the connection is dropped, and says why.
TEST(NetworkPort, FarEndThatAsksAndNeverReadsIsDropped) {
    const Bytes comPortGreeting = {255, 253, 44};
    Bytes requests;
    requests.reserve(32u << 20);
    while (requests.size() + 6 <= (32u << 20))
        requests.insert(requests.end(), {255, 253, 24, 255, 251, 24});  // DO / WILL terminal type, refused
    nosk::test::FloodServer server(comPortGreeting, requests, /*reads=*/false);
    std::unique_ptr<serial::NetPort> port;
    const auto opened = serial::NetPort::Open(server.Address(), port);
    ASSERT_TRUE(opened) << opened.Message();
    serial::DeviceStatus st;
    std::size_t mostPending = 0;
    WaitResult r = WaitResult::TimedOut;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        r = port->WaitReadable(100ms, &st);
        mostPending = std::max(mostPending, port->PendingControl());
        if (r != WaitResult::TimedOut) break;
    }
    EXPECT_EQ(r, WaitResult::HungUp) << st.Message();
    EXPECT_EQ(st.code, Code::Dropped);
    EXPECT_NE(st.Message().find("the far end sends Telnet requests without reading the answers; connection dropped"),
              std::string::npos)
        << st.Message();
    EXPECT_LE(mostPending, serial::NetPort::kControlCap + 64 * 1024);
    EXPECT_EQ(port->PendingControl(), 0u);
    EXPECT_LT(server.Sent(), requests.size());  // cut off before the end
    std::size_t written = 0;
    EXPECT_NE(port->Write(Bytes{1}, 1s, written).Message().find("connection dropped"), std::string::npos);
}

// IAC NOP, over and over: Telnet commands without end and not one byte of
// data. A wait still ends at its time, and a cancel (a stop) ends it at once.
Bytes Nops() {
    Bytes nops;
    for (int i = 0; i < 32 * 1024; ++i) nops.insert(nops.end(), {255, 241});
    return nops;
}

TEST(NetworkPort, EndlessTelnetCommandsHoldUpNeitherAWaitNorACancel) {
    nosk::test::EndlessFlood server({255, 253, 44}, Nops());
    std::unique_ptr<serial::NetPort> port;
    const auto opened = serial::NetPort::Open(server.Address(), port);
    ASSERT_TRUE(opened) << opened.Message();
    server.Start();
    const auto t0 = Clock::now();
    serial::DeviceStatus st;
    EXPECT_EQ(port->WaitReadable(200ms, &st), WaitResult::TimedOut) << st.Message();
    EXPECT_LT(Clock::now() - t0, kStopBound);
    EXPECT_GT(server.Sent(), 0u);

    auto wait = std::async(std::launch::async, [&] {
        const auto r = port->WaitReadable(-1ms, nullptr);
        return std::pair(r, Clock::now());
    });
    ASSERT_TRUE(server.WaitForSent(server.Sent() + kBeyondBuffers)) << server.Sent();
    const auto stoppedAt = Clock::now();
    port->Cancel();
    ASSERT_EQ(wait.wait_for(30s), std::future_status::ready);
    const auto [result, endedAt] = wait.get();
    EXPECT_EQ(result, WaitResult::Cancelled);
    EXPECT_LT(endedAt - stoppedAt, kStopBound);
}

TEST(NetworkPort, ClosedConnectionIsAHangUpForEveryCall) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        FakeComPortServer server;
        Device dev;
        ASSERT_TRUE(dev.Open(server.Address()));
        auto wait = std::async(std::launch::async, [&] { return dev.WaitReadable(10s); });
        std::this_thread::sleep_for(50ms);
        server.Drop(reset);
        ASSERT_EQ(wait.wait_for(3s), std::future_status::ready);
        EXPECT_EQ(wait.get(), WaitResult::HungUp);
        std::uint8_t buf[8];
        std::size_t got = 0;
        EXPECT_EQ(dev.ReadNoWait(buf, got).code, Code::HungUp);
        std::size_t written = 0;
        const Bytes block(100000, 0x55);
        // No SIGPIPE: the test would die here if one were raised.
        EXPECT_EQ(dev.Write(block, 1s, written).code, Code::HungUp);
        EXPECT_EQ(dev.Configure(serial::FIXED_LINE).code, Code::HungUp);
    }
}

TEST(NetworkPort, CancelEndsAWaitAtOnce) {
    FakeComPortServer server;
    Device dev;
    ASSERT_TRUE(dev.Open(server.Address()));
    auto wait = std::async(std::launch::async, [&] { return dev.WaitReadable(10s); });
    std::this_thread::sleep_for(50ms);
    const auto t0 = Clock::now();
    dev.Cancel();
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(wait.get(), WaitResult::Cancelled);
    EXPECT_LT(Clock::now() - t0, kStopBound);
    std::size_t written = 0;
    EXPECT_EQ(dev.Write(Bytes{1, 2, 3}, 1s, written).code, Code::Cancelled);
    dev.ResetCancel();
    EXPECT_TRUE(dev.Write(Bytes{1, 2, 3}, 1s, written));
}

// Refusals name the address and say why.
TEST(NetworkPort, OpeningFailuresSayWhichAddressAndWhy) {
    const auto closedPort = nosk::test::FreeLoopbackPort();
    const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(closedPort);
    struct Case {
        std::string name;
        Code code;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {refused, Code::OsError, {refused, "127.0.0.1 port " + std::to_string(closedPort), "refused"}},
        {"rfc2217://127.0.0.1", Code::BadName, {"rfc2217://127.0.0.1", "no port number"}},
        {"tcp://127.0.0.1:70000", Code::BadName, {"70000", "not a port number"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device dev;
        const auto st = dev.Open(c.name);
        EXPECT_EQ(st.code, c.code) << st.Message();
        for (const auto& part : c.parts) EXPECT_NE(st.Message().find(part), std::string::npos) << st.Message();
        EXPECT_FALSE(dev.IsOpen());
    }

    // A server that will not take the Com Port option, and one that says
    // nothing at all: not RFC 2217 servers, and the message says what to try.
    FakeComPortServer noComPort(true, /*offerComPort=*/false);
    nosk::test::SilentListener silent;
    const std::pair<std::string, const char*> wrong[] = {
        {noComPort.Address(), "refused the Com Port Control option"},
        {"rfc2217://127.0.0.1:" + std::to_string(silent.Port()), "no Telnet answer"},
    };
    for (const auto& [name, why] : wrong) {
        Device dev;
        const auto t0 = Clock::now();
        const auto st = dev.Open(name);
        EXPECT_LT(Clock::now() - t0, 5s);
        EXPECT_EQ(st.code, Code::Protocol) << st.Message();
        EXPECT_NE(st.Message().find(why), std::string::npos) << st.Message();
        EXPECT_NE(st.Message().find("tcp://"), std::string::npos) << st.Message();
        EXPECT_FALSE(dev.IsOpen());
    }
}

// --- the network port in the dialog's list ------------------------------------

TEST(NetworkPort, Com5To9OpenTheAddressInNoskTelnet) {
    FakeComPortServer server;
    setenv("NOSK_TELNET", server.Address().c_str(), 1);
    EXPECT_EQ(serial::ResolveDevicePath("COM5"), server.Address());
    EXPECT_EQ(serial::ResolveDevicePath("COM9"), server.Address());
    EXPECT_EQ(serial::ResolveDevicePath("\\\\.\\TELNET"), server.Address());
    EXPECT_EQ(serial::ResolveDevicePath("COM4"), "/dev/ttyS3");  // the others stay what they were
    CComm comm;
    comParam p = FixedComParam();
    p.portNo = 7;  // as the dialog opens its seventh entry
    ASSERT_EQ(comm.Open(p), 1) << comm.LastError().Message();
    EXPECT_EQ(comm.DeviceName(), server.Address());
    EXPECT_TRUE(server.WaitFor([&] { return HasCommand(server.CommandsLocked(), {1, {0x00, 0x01, 0xC2, 0x00}}); }));
    comm.Close();

    // Only a network address counts: anything else would open a local device.
    setenv("NOSK_TELNET", "/dev/ttyS0", 1);
    EXPECT_EQ(serial::ResolveDevicePath("COM5"), std::nullopt);
    EXPECT_EQ(comm.Open(p), 0);
    unsetenv("NOSK_TELNET");
    EXPECT_EQ(serial::ResolveDevicePath("COM5"), std::nullopt);
    EXPECT_EQ(comm.Open(p), 0);
    EXPECT_NE(comm.LastError().Message().find("TELNET"), std::string::npos) << comm.LastError().Message();
}

// --- the whole server through ser2net -------------------------------------------

// `nosk`'s server opens ser2net's RFC 2217 port; ser2net opens the pty's
// slave; the test is the device on the pty's master.
class ThroughSer2net : public ::testing::Test, protected nosk::test::ServedRecord {
protected:
    void Start(bool telnet, const std::shared_ptr<const Image>& img) {
        ser = std::make_unique<Ser2net>(pty.SlavePath(), telnet, "9600n82");
        ASSERT_TRUE(ser->Running());
        image = img;
        port.SetImage(image);
        ASSERT_EQ(port.Open(ser->Address(telnet)), 1) << port.LastError().Message() << "\n" << ser->Output();
    }
    // The first request may meet a line ser2net is still setting up.
    void LinkUp() {
        ASSERT_TRUE(nosk::test::LinkUpThroughSer2net(pty)) << "no link check answered through ser2net:\n"
                                                           << ser->Output();
    }

    PtyPair pty;
    std::unique_ptr<Ser2net> ser;
    std::shared_ptr<const Image> image;
    ServedPort port{Hooks()};
};

TEST_F(ThroughSer2net, LinkTimeAndA65535ByteBlockWith0xFFBytes) {
    Start(true, std::make_shared<const Image>(ImageWithIacs(200000)));
    LinkUp();
    ASSERT_TRUE(pty.Send({0x02, 0x03, 0x03}));
    const Bytes time = pty.Receive(8);
    ASSERT_EQ(time.size(), 8u);
    EXPECT_EQ(time[1], 0x03);
    EXPECT_TRUE(DecodeTimeStamp(&time[2]).has_value());

    // The request's length is 0xFFFF: escaped by ser2net, read back whole.
    ASSERT_TRUE(pty.Send(BlockFrame(4096, 65535)));
    const Bytes block = pty.Receive(65535, 10s);
    ASSERT_EQ(block.size(), 65535u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), image->Bytes().begin() + 4096));
    ASSERT_TRUE(WaitFor([&] { return Progress().size() == 1; }));
    EXPECT_EQ(Progress()[0], 4096u + 65535u);
    EXPECT_TRUE(pty.Drain(100ms).empty());
}

// ser2net started the line at 9600 baud, two stop bits; our commands set
// it to 115200 8-N-1. (A pty has no modem lines to show DTR and RTS: the
// fake server's test checks those commands.)
TEST_F(ThroughSer2net, FarEndLineIsSetTo115200_8N1) {
    Start(true, std::make_shared<const Image>(Pattern(1000)));
    LinkUp();
    const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
}

TEST_F(ThroughSer2net, ConnectionDroppedMidBlockEndsThePortCleanly) {
    Start(true, std::make_shared<const Image>(Pattern(200000)));
    LinkUp();
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    EXPECT_EQ(pty.Receive(1000).size(), 1000u);
    ser->Kill();
    ASSERT_TRUE(WaitFor([&] { return !Lost().empty(); }, 10s)) << "the loss was never reported";
    EXPECT_EQ(Lost()[0].code, Code::HungUp) << Lost()[0].Message();
    // A network port's reply has gone out once the far end's socket took it,
    // and a loopback socket takes all 64 KiB: on a loaded machine the write
    // may be over before the kill. What must never be is a block counted
    // as served in part.
    if (!Progress().empty()) {
        EXPECT_EQ(Progress(), (std::vector<std::uint32_t>{65535u}));
    }
    const auto t0 = Clock::now();
    port.Close();
    EXPECT_LT(Clock::now() - t0, kStopBound);
}

TEST_F(ThroughSer2net, RawTcpCarriesTheSameExchange) {
    Start(false, std::make_shared<const Image>(ImageWithIacs(100000)));
    LinkUp();
    ASSERT_TRUE(pty.Send(BlockFrame(10, 65535)));
    const Bytes block = pty.Receive(65535, 10s);
    ASSERT_EQ(block.size(), 65535u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), image->Bytes().begin() + 10));
}

// The command, with COM7 pointed at ser2net through NOSK_TELNET.
// With --wait, a server that cannot be reached yet is tried again, and
// served once it listens.
TEST(NetworkPortCommand, WaitedForServerIsServedOnceItListens) {
    PtyPair pty;
    nosk::test::TempDir dir;
    const auto file = (dir / "image.bin").string();
    std::ofstream(file, std::ios::binary) << "firmware";
    const std::uint16_t port = nosk::test::FreeLoopbackPort();
    const std::string address = "rfc2217://127.0.0.1:" + std::to_string(port);
    nosk::test::Child nosk({NOSK_BINARY, "serve", "--wait", "--port", address, file});
    ASSERT_TRUE(nosk.WaitForStderr("; waiting")) << nosk.Stderr();
    EXPECT_EQ(nosk.Stderr().find("serving on"), std::string::npos) << nosk.Stderr();
    Ser2net ser(pty.SlavePath(), true, "115200n81", port);
    ASSERT_TRUE(ser.Running());
    ASSERT_TRUE(nosk.WaitForStderr("serving on " + address, 15s)) << nosk.Stderr();
    const bool linked = nosk::test::LinkUpThroughSer2net(pty);
    EXPECT_TRUE(linked) << nosk.Stderr() << ser.Output();
    nosk.Signal(SIGTERM);
    const auto exit = nosk.Wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited && exit->code == 0) << *exit << nosk.Stderr();
}

TEST(NetworkPortCommand, ServeOnTheNetworkPortNamedByNoskTelnet) {
    PtyPair pty;
    Ser2net ser(pty.SlavePath(), true);
    ASSERT_TRUE(ser.Running());
    nosk::test::TempDir dir;
    const auto file = (dir / "image.bin").string();
    const Bytes image = ImageWithIacs(70000);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    nosk::test::Child nosk({NOSK_BINARY, "serve", "--port", "COM7", file}, {"NOSK_TELNET=" + ser.Address()});
    ASSERT_TRUE(nosk.WaitForStderr("serving")) << nosk.Stderr();
    const bool linked = nosk::test::LinkUpThroughSer2net(pty);
    ASSERT_TRUE(linked) << nosk.Stderr();
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    const Bytes block = pty.Receive(65535, 10s);
    EXPECT_TRUE(block == Bytes(image.begin(), image.begin() + 65535));
    nosk.Signal(SIGINT);
    const auto exit = nosk.Wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited && exit->code == 0) << *exit << nosk.Stderr();
    EXPECT_NE(nosk.Stderr().find(ser.Address()), std::string::npos) << nosk.Stderr();

    // The server going away mid-session ends serving with the reason.
    {
        PtyPair pty2;
        Ser2net ser2(pty2.SlavePath(), true);
        ASSERT_TRUE(ser2.Running());
        nosk::test::Child served({NOSK_BINARY, "serve", "--port", ser2.Address(), file});
        ASSERT_TRUE(served.WaitForStderr("serving")) << served.Stderr();
        ser2.Kill();
        const auto gone = served.Wait(10s);
        ASSERT_TRUE(gone) << served.Stderr();
        EXPECT_TRUE(gone->exited && gone->code == 1) << *gone;
        EXPECT_NE(served.Stderr().find("the connection to " + ser2.Address() + " was closed"), std::string::npos)
            << served.Stderr();
    }

    // COM5 with something other than a network address in NOSK_TELNET opens
    // nothing, and says what NOSK_TELNET should hold.
    nosk::test::Child wrong({NOSK_BINARY, "serve", "--port", "COM5", file}, {"NOSK_TELNET=/dev/ttyS0"});
    const auto w = wrong.Wait(10s);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, 1);
    EXPECT_NE(wrong.Stderr().find("NOSK_TELNET='/dev/ttyS0' is not rfc2217://HOST:PORT"), std::string::npos)
        << wrong.Stderr();

    // A server that is not there: the address and the reason.
    ser.Kill();
    nosk::test::Child refused({NOSK_BINARY, "serve", "--port", ser.Address(), file});
    const auto r = refused.Wait(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 1);
    EXPECT_NE(refused.Stderr().find("127.0.0.1 port " + std::to_string(ser.Port())), std::string::npos)
        << refused.Stderr();
    EXPECT_NE(refused.Stderr().find("refused"), std::string::npos) << refused.Stderr();
}

// A network port whose far end swallows the connect, and one that takes it
// and never answers, beside a local port: the local board, unplugged and
// plugged in again, is served as if they were not there, and a stop ends
// their openings at once.
// A far end that swallows the connect, one that takes it and never
// answers, and a file to serve.
struct DeadEnds {
    DeadEnds() { std::ofstream(file, std::ios::binary) << "firmware"; }
    std::string Silent() const { return "rfc2217://127.0.0.1:" + std::to_string(silent.Port()); }
    nosk::test::SwallowingListener swallowing;
    nosk::test::SilentListener silent;
    nosk::test::TempDir dir;
    const std::string file = (dir / "image.bin").string();
};

// Stops the command; its exit, which must come within `limit`.
std::optional<nosk::test::ExitStatus> StopWithin(nosk::test::Child& nosk, std::chrono::milliseconds limit) {
    const auto t0 = Clock::now();
    nosk.Signal(SIGTERM);
    auto exit = nosk.Wait(10s);
    EXPECT_LT(Clock::now() - t0, limit) << nosk.Stderr();
    return exit;
}

TEST(NetworkPortCommand, UnreachableServersHoldUpNeitherOtherPortsNorAStop) {
    DeadEnds ends;
    const auto& dir = ends.dir;
    const auto& file = ends.file;
    const std::string link = (dir / "board").string();
    auto board = std::make_unique<PtyPair>();
    std::filesystem::create_symlink(board->SlavePath(), link);
    nosk::test::Child nosk(
        {NOSK_BINARY, "serve", "--wait", "--port", link, "--port", ends.swallowing.Address(), "--port", ends.Silent(), file});
    ASSERT_TRUE(nosk.WaitForStderr("serving on " + link, 20s)) << nosk.Stderr();
    ASSERT_TRUE(nosk::test::LinkUpThroughSer2net(*board, 5s)) << nosk.Stderr();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto next = std::make_unique<PtyPair>();
        board->HangUp();
        const std::filesystem::path temp = dir / "board.new";
        std::filesystem::create_symlink(next->SlavePath(), temp);
        std::filesystem::rename(temp, link);
        // The openings block for 5 s (connect) and 3 s (options) at a time;
        // a main loop held by them answers late.
        const auto t0 = Clock::now();
        ASSERT_TRUE(nosk::test::LinkUpThroughSer2net(*next, 10s)) << nosk.Stderr();
        EXPECT_LT(Clock::now() - t0, 2500ms) << nosk.Stderr();
        board = std::move(next);
    }
    const auto exit = StopWithin(nosk, 2500ms);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited && exit->code == 0) << *exit << nosk.Stderr();
}

// One port alone, as most users serve: a stop while it connects or agrees
// options ends the command at once, not when the opening gives up.
TEST(NetworkPortCommand, AStopWhileTheOnlyPortOpensEndsAtOnce) {
    DeadEnds ends;
    const std::pair<std::string, std::uint16_t> cases[] = {{ends.swallowing.Address(), ends.swallowing.Port()},
                                                           {ends.Silent(), ends.silent.Port()}};
    for (const auto& [address, port] : cases) {
        SCOPED_TRACE(address);
        const std::size_t before = nosk::test::ConnectionsTo(port);
        nosk::test::Child nosk({NOSK_BINARY, "serve", "--port", address, ends.file});
        // Under way: the port's connect is pending (swallowed) or made (left
        // unanswered); nothing is said on stderr before the port is open.
        const auto deadline = Clock::now() + 20s;
        while (nosk::test::ConnectionsTo(port) <= before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_GT(nosk::test::ConnectionsTo(port), before) << nosk.Stderr();
        ASSERT_FALSE(nosk.Wait(0ms).has_value()) << nosk.Stderr();
        const auto exit = StopWithin(nosk, kStopBound);
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->exited && exit->code == 0) << *exit << nosk.Stderr();
        EXPECT_NE(nosk.Stderr().find("stopped before " + address + " was open"), std::string::npos) << nosk.Stderr();
    }
}

// A far end that streams Telnet commands and no data never holds up a stop,
// served alone or beside a local port.
TEST(NetworkPortCommand, AStopEndsServingWhateverTheFarEndSends) {
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside a pty" : "alone");
        nosk::test::EndlessFlood server({255, 253, 44}, Nops());
        PtyPair pty;
        nosk::test::TempDir dir;
        const auto file = (dir / "image.bin").string();
        std::ofstream(file, std::ios::binary) << "firmware";
        std::vector<std::string> args{NOSK_BINARY, "serve", "--port", server.Address(), file};
        if (beside) args.insert(args.begin() + 2, {"--port", pty.SlavePath()});
        nosk::test::Child nosk(args);
        ASSERT_TRUE(nosk.WaitForStderr("on " + server.Address(), 20s)) << nosk.Stderr();
        server.Start();
        ASSERT_TRUE(server.WaitForSent(kBeyondBuffers)) << server.Sent() << nosk.Stderr();
        const auto exit = StopWithin(nosk, kStopBound);
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->exited && exit->code == 0) << *exit << nosk.Stderr();
    }
}

// A far end we drop for flooding us with requests is said to be dropped by
// us, and why; not taken for a server that went away.
TEST(NetworkPortCommand, AFarEndWeDropIsSaidToBeDroppedByUs) {
    Bytes requests;
    while (requests.size() + 6 <= (32u << 20))
        requests.insert(requests.end(), {255, 253, 24, 255, 251, 24});  // DO / WILL terminal type, refused
    nosk::test::FloodServer server({255, 253, 44}, requests, /*reads=*/false);
    nosk::test::TempDir dir;
    const auto file = (dir / "image.bin").string();
    std::ofstream(file, std::ios::binary) << "firmware";
    nosk::test::Child nosk({NOSK_BINARY, "serve", "--port", server.Address(), file});
    const auto exit = nosk.Wait(60s);
    ASSERT_TRUE(exit) << nosk.Stderr();
    EXPECT_TRUE(exit->exited && exit->code == 1) << *exit << nosk.Stderr();
    EXPECT_NE(nosk.Stderr().find("nosk dropped the connection to " + server.Address() +
                                 ": the far end sends Telnet requests without reading the answers"),
              std::string::npos)
        << nosk.Stderr();
    EXPECT_EQ(nosk.Stderr().find("went away"), std::string::npos) << nosk.Stderr();
    EXPECT_EQ(nosk.Stderr().find("cable"), std::string::npos) << nosk.Stderr();
}

// An address that can never work fails its port at once, waiting or not;
// a host name that does not resolve is said once and tried again.
TEST(NetworkPortCommand, AddressesThatCanNeverWorkFailAtOnceEvenWhenWaiting) {
    nosk::test::TempDir dir;
    const auto file = (dir / "image.bin").string();
    std::ofstream(file, std::ios::binary) << "firmware";
    nosk::test::Child unknown({NOSK_BINARY, "serve", "--wait", "--port", "tcp://no-such-host.invalid:4000", file});
    struct Case {
        const char* address;
        const char* why;
    };
    const Case cases[] = {
        {"tcp://127.0.0.1:99999", "'99999' is not a port number"},
        {"tcp://127.0.0.1:0", "'0' is not a port number"},
        {"tcp://127.0.0.1:abc", "'abc' is not a port number"},
        {"tcp://:4000", "no host before the port number"},
        {"rfc2217://[::1:4000", "unclosed ["},
        {"rfc2217://127.0.0.1", "no port number after the host"},
    };
    for (const auto& c : cases) {
        for (const bool wait : {true, false}) {
            SCOPED_TRACE(std::string(c.address) + (wait ? " --wait" : ""));
            std::vector<std::string> args{NOSK_BINARY, "serve", "--port", c.address, file};
            if (wait) args.insert(args.begin() + 2, "--wait");
            nosk::test::Child bad(args);
            const auto exit = bad.Wait(10s);
            ASSERT_TRUE(exit) << bad.Stderr();
            EXPECT_TRUE(exit->exited && exit->code == 1) << *exit << bad.Stderr();
            EXPECT_NE(bad.Stderr().find(c.address), std::string::npos) << bad.Stderr();
            EXPECT_NE(bad.Stderr().find(c.why), std::string::npos) << bad.Stderr();
        }
    }
    // Beside a port that can be served, the bad one fails and the other
    // is served on.
    PtyPair pty;
    nosk::test::Child mixed({NOSK_BINARY, "serve", "--wait", "--port", "tcp://127.0.0.1:0", "--port", pty.SlavePath(), file});
    ASSERT_TRUE(mixed.WaitForStderr("serving on " + pty.SlavePath())) << mixed.Stderr();
    EXPECT_TRUE(mixed.WaitForStderr("'0' is not a port number")) << mixed.Stderr();
    EXPECT_TRUE(nosk::test::LinkUpThroughSer2net(pty, 5s)) << mixed.Stderr();
    mixed.Signal(SIGTERM);
    const auto mixedExit = mixed.Wait(10s);
    ASSERT_TRUE(mixedExit);
    EXPECT_EQ(mixedExit->code, 1) << mixed.Stderr();  // a port failed

    // Tried again on the timer (every 5 s), told once.
    ASSERT_TRUE(unknown.WaitForStderr("cannot find host 'no-such-host.invalid'")) << unknown.Stderr();
    EXPECT_NE(unknown.Stderr().find("; waiting"), std::string::npos) << unknown.Stderr();
    std::this_thread::sleep_for(6s);
    EXPECT_FALSE(unknown.Wait(0ms)) << unknown.Stderr();
    EXPECT_EQ(nosk::test::Count(unknown.Stderr(), "cannot find host"), 1u) << unknown.Stderr();
    unknown.Signal(SIGTERM);
    const auto unknownExit = unknown.Wait(10s);
    ASSERT_TRUE(unknownExit);
    EXPECT_TRUE(unknownExit->exited) << *unknownExit;
}

}  // namespace

// --baud goes out as SET-BAUDRATE with the rate, standard or not; a server
// that answers another rate is refused in its words; ser2net puts its own
// line at the rate.
TEST(NetworkPortCommand, BaudGoesOutAsSetBaudrate) {
    nosk::test::TempDir dir;
    const auto file = (dir / "image.bin").string();
    std::ofstream(file, std::ios::binary) << "firmware";
    for (const std::uint32_t rate : {921600u, 250000u, 3000000u}) {
        SCOPED_TRACE(rate);
        FakeComPortServer server;
        nosk::test::Child nosk({NOSK_BINARY, "serve", "--port", server.Address(), "--baud", std::to_string(rate), file});
        ASSERT_TRUE(nosk.WaitForStderr("Ctrl-C stops")) << nosk.Stderr();
        const Command sent{1,
                           {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
                            static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)}};
        EXPECT_TRUE(HasCommand(server.Commands(), sent));
        EXPECT_FALSE(HasCommand(server.Commands(), {1, {0x00, 0x01, 0xC2, 0x00}}));  // never 115200 on the way
        nosk.Signal(SIGTERM);
        const auto exit = nosk.Wait(10s);
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->exited && exit->code == 0) << *exit << nosk.Stderr();
    }

    FakeComPortServer refusing(true, true, /*answerBaud=*/115200);
    nosk::test::Child refused({NOSK_BINARY, "serve", "--port", refusing.Address(), "--baud", "921600", file});
    const auto exit = refused.Wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited && exit->code == 1) << *exit << refused.Stderr();
    EXPECT_TRUE(nosk::test::Contains(refused.Stderr(), "the server set 115200 baud, not 921600")) << refused.Stderr();

    PtyPair pty;
    const std::uint16_t port = nosk::test::FreeLoopbackPort();
    Ser2net ser(pty.SlavePath(), true, "9600n81", port);
    ASSERT_TRUE(ser.Running());
    nosk::test::Child served({NOSK_BINARY, "serve", "--port", "rfc2217://127.0.0.1:" + std::to_string(port), "--baud",
                              "921600", file});
    ASSERT_TRUE(served.WaitForStderr("Ctrl-C stops", 15s)) << served.Stderr() << ser.Output();
    EXPECT_TRUE(nosk::test::WaitFor([&] { return nosk::test::ReadLineRate(pty.Master()) == 921600u; }))
        << "ser2net's line runs at " << nosk::test::ReadLineRate(pty.Master()).value_or(0);
    EXPECT_TRUE(nosk::test::LinkUpThroughSer2net(pty)) << served.Stderr() << ser.Output();
    served.Signal(SIGTERM);
    const auto end = served.Wait(10s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited && end->code == 0) << *end << served.Stderr();
}
