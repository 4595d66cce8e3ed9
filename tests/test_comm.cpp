// The channel and its watcher, and the whole server, over a virtual cable
// (a pty pair through the tty driver on POSIX, a named pipe on Windows).
// Cases that reopen one port or read its POSIX device names are in
// test_comm_posix.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "service/served_port.h"
#include "service/time_stamp.h"
#include "protocol/protocol.h"
#include "channel/comm.h"
#include "channel/frame_assembler.h"
#include "support/paced_reader.h"
#include "support/pty.h"
#include "support/recording_owner.h"
#include "support/served_record.h"

namespace {

using namespace nosk;
using namespace std::chrono_literals;
using nosk::test::BlockFrame;
using nosk::test::Bytes;
using nosk::test::PacedReader;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::RecordingOwner;

class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        owner.comm = &comm;
        comm.SetOwner(&owner);
        ASSERT_EQ(comm.Open(FixedComParam(), pty.SlavePath()), 1) << comm.LastError().Message();
    }
    PtyPair pty;
    RecordingOwner owner;
    CComm comm;
};

TEST(Frames, CutByCommandByteAndResynchronisedAfterNoise) {
    struct Case {
        const char* name;
        Bytes sent;
        std::vector<Bytes> frames;
    };
    const Case cases[] = {
        {"link", {0x02, 0x01, 0x03}, {{0x02, 0x01, 0x03}}},
        {"block", {0x02, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03},
         {{0x02, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03}}},
        // The watcher does not judge the last byte; the responder does.
        {"bad ETX still delivered", {0x02, 0x01, 0x07}, {{0x02, 0x01, 0x07}}},
        {"noise byte before a frame", {0x05, 0x02, 0x01, 0x03}, {{0x02, 0x01, 0x03}}},
        {"noise run before a frame", {0xFF, 0x00, 0x03, 0x13, 0x02, 0x03, 0x03}, {{0x02, 0x03, 0x03}}},
        {"unknown command, then a frame", {0x02, 0x09, 0x03, 0x02, 0x01, 0x03}, {{0x02, 0x01, 0x03}}},
        // An STX where a command should be starts the frame again.
        {"STX as command byte", {0x02, 0x02, 0x01, 0x03}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a fresh cable and channel so a partial frame cannot leak over.
        PtyPair pty;
        RecordingOwner owner;
        CComm comm;
        owner.comm = &comm;
        comm.SetOwner(&owner);
        ASSERT_EQ(comm.Open(FixedComParam(), pty.SlavePath()), 1) << comm.LastError().Message();
        ASSERT_TRUE(pty.Send(c.sent));
        if (c.frames.empty()) {
            std::this_thread::sleep_for(200ms);
        } else {
            EXPECT_TRUE(owner.WaitFor([&] { return owner.FrameCount() >= c.frames.size(); }));
            std::this_thread::sleep_for(20ms);  // nothing more may follow
        }
        EXPECT_EQ(owner.Frames(), c.frames);
    }
}

TEST_F(Watcher, FrameSplitByGapsIsDeliveredAndStalledPartialIsDropped) {
    // Pieces 30 ms apart, as a USB adapter's latency timer delivers them.
    const Bytes frame = BlockFrame(0x10, 0x20);
    ASSERT_TRUE(pty.Send(std::span(frame).first(2)));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(pty.Send(std::span(frame).subspan(2, 3)));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(pty.Send(std::span(frame).subspan(5)));
    ASSERT_TRUE(owner.WaitFor([&] { return owner.FrameCount() == 1; }));
    EXPECT_EQ(owner.Frames()[0], frame);

    // A partial block frame that never completes must not swallow the next request.
    ASSERT_TRUE(pty.Send({0x02, 0x02, 0x00}));
    std::this_thread::sleep_for(CComm::RX_FRAME_TIME_LIMIT + 300ms);
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    ASSERT_TRUE(owner.WaitFor([&] { return owner.FrameCount() == 2; }));
    EXPECT_EQ(owner.Frames()[1], (Bytes{0x02, 0x01, 0x03}));
}

TEST_F(Watcher, IdleWatcherDoesNotSpin) {
    using nosk::test::ProcessCpuSeconds;
    double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(1s);
    // A busy poll would burn the whole second.
    EXPECT_LT(ProcessCpuSeconds() - before, 0.2);
    // And with a partial frame pending, the wait is bounded but still not a spin.
    ASSERT_TRUE(pty.Send({0x02}));
    before = ProcessCpuSeconds();
    std::this_thread::sleep_for(400ms);
    EXPECT_LT(ProcessCpuSeconds() - before, 0.1);
}

TEST_F(Watcher, HangUpEndsTheWatcherAndTellsTheOwner) {
    pty.HangUp();
    ASSERT_TRUE(owner.WaitFor([&] { return owner.Count(WM_COMM_LOST) == 1; }));
    EXPECT_EQ(comm.LastError().code, serial::DeviceStatus::Code::HungUp);
    const auto start = std::chrono::steady_clock::now();
    comm.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(comm.IsOpen());
    EXPECT_EQ(owner.Count(WM_COMM_LOST), 1u);
}

// The whole server over a pty: the device's view.
class Served : public ::testing::Test, protected nosk::test::ServedRecord {
protected:
    void SetUp() override {
        image = std::make_shared<const Image>(Pattern(300000));
        port.SetImage(image);
        ASSERT_EQ(port.Open(pty.SlavePath()), 1) << port.LastError().Message();
    }
    PtyPair pty;
    std::shared_ptr<const Image> image;
    ServedPort port{Hooks()};
};

TEST_F(Served, AnswersLinkTimeAndBlocksOverTheLine) {
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    EXPECT_EQ(pty.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03}));

    ASSERT_TRUE(pty.Send({0x02, 0x03, 0x03}));
    const Bytes time = pty.Receive(8);
    ASSERT_EQ(time.size(), 8u);
    EXPECT_EQ(time[0], 0x02);
    EXPECT_EQ(time[1], 0x03);
    EXPECT_EQ(time[7], 0x03);
    EXPECT_TRUE(DecodeTimeStamp(&time[2]).has_value());

    ASSERT_TRUE(pty.Send(BlockFrame(4096, 65535)));
    const Bytes block = pty.Receive(65535);
    ASSERT_EQ(block.size(), 65535u) << (WriteErrors().empty() ? std::string("no write error") : WriteErrors()[0].Message());
    EXPECT_EQ(block, Bytes(image->Bytes().begin() + 4096, image->Bytes().begin() + 4096 + 65535));
    ASSERT_TRUE(WaitFor([&] { return Progress().size() == 1; }));
    EXPECT_EQ(Progress()[0], 4096u + 65535u);
    // Nothing before or after the reply.
    EXPECT_TRUE(pty.Drain(100ms).empty());
}

TEST_F(Served, SilentOnZeroLengthBadEtxAndUnknownCommands) {
    const Bytes silent[] = {
        BlockFrame(5, 0),
        {0x02, 0x01, 0x07},
        {0x02, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x02, 0x04, 0x03},
    };
    for (const auto& f : silent) ASSERT_TRUE(pty.Send(f));
    EXPECT_TRUE(pty.Drain(300ms).empty());
    // Still listening afterwards, and no progress for any of them.
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    EXPECT_EQ(pty.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    EXPECT_TRUE(Progress().empty());
    EXPECT_EQ(port.Position(), 5u);  // the zero-length block moved it
}

TEST_F(Served, RequestsSentBackToBackAreAllAnsweredInOrder) {
    Bytes burst = {0x02, 0x01, 0x03, 0x02, 0x03, 0x03};
    const Bytes block = BlockFrame(100, 10);
    burst.insert(burst.end(), block.begin(), block.end());
    burst.insert(burst.end(), {0x02, 0x01, 0x03});
    ASSERT_TRUE(pty.Send(burst));
    const Bytes reply = pty.Receive(4 + 8 + 10 + 4);
    ASSERT_EQ(reply.size(), 26u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    EXPECT_EQ(reply[4], 0x02);
    EXPECT_EQ(reply[5], 0x03);
    EXPECT_EQ(reply[11], 0x03);
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 22),
              Bytes(image->Bytes().begin() + 100, image->Bytes().begin() + 110));
    EXPECT_EQ(Bytes(reply.begin() + 22, reply.end()), (Bytes{0x02, 0x01, 0x0A, 0x03}));
}

// A block asked for again right after itself is a retry; the same block
// later, after another one, is not.
TEST_F(Served, CountsBlocksBytesAndRetries) {
    const std::pair<std::uint32_t, std::uint16_t> asks[] = {{0, 100}, {0, 100}, {100, 50}, {0, 100}, {0, 0}};
    for (const auto& [offset, length] : asks) {
        ASSERT_TRUE(pty.Send(BlockFrame(offset, length)));
        ASSERT_EQ(pty.Receive(length).size(), length);
    }
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));  // answered after every block before it
    ASSERT_EQ(pty.Receive(4).size(), 4u);
    EXPECT_EQ(port.BlocksServed(), 4u);  // the empty block sends nothing
    EXPECT_EQ(port.BytesServed(), 350u);
    EXPECT_EQ(port.Retries(), 1u);
}

TEST_F(Served, HangUpInTheMiddleOfABlockEndsServingAndTellsTheOwner) {
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    EXPECT_EQ(pty.Receive(1000).size(), 1000u);
    pty.HangUp();
    ASSERT_TRUE(WaitFor([&] { return Lost().size() == 1; }));
    EXPECT_TRUE(Progress().empty());  // the block never went out whole
    const auto start = std::chrono::steady_clock::now();
    port.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(Served, WriteCutShortByTheTimeLimitIsReportedNotCounted) {
    // Nobody reads: the pty fills up and the first 10,240-byte piece cannot
    // go out within the 1 s limit.
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    ASSERT_TRUE(WaitFor([&] { return !WriteErrors().empty(); }, 5s));
    EXPECT_EQ(WriteErrors()[0].code, serial::DeviceStatus::Code::TimedOut) << WriteErrors()[0].Message();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Progress().empty());
    EXPECT_EQ(WriteErrors().size(), 1u);  // the rest of the reply was not attempted
    // The server answers the next request once the line is read again.
    pty.Drain(200ms);
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    EXPECT_EQ(pty.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
}

// What a device bringing-up engineer sees: every request, reply and dropped
// byte, in order.
TEST(Trace, TellsRequestsRepliesNoiseAndDroppedFrames) {
    struct Recorder : serial::Trace {
        void Line(std::string_view text) override {
            std::lock_guard lock(m);
            lines.emplace_back(text);
        }
        std::vector<std::string> Take() {
            std::lock_guard lock(m);
            return lines;
        }
        std::mutex m;
        std::vector<std::string> lines;
    } recorder;
    PtyPair pty;
    ServedPort port;
    port.SetImage(std::make_shared<const Image>(Pattern(5000)));
    port.SetTrace(&recorder);
    ASSERT_EQ(port.Open(pty.SlavePath()), 1) << port.LastError().Message();

    ASSERT_TRUE(pty.Send({0x05, 0x06, 0x02, 0x09, 0x02, 0x01, 0x03}));  // noise, then a link check
    ASSERT_EQ(pty.Receive(4).size(), 4u);
    ASSERT_TRUE(pty.Send({0x02, 0x02, 0x10}));  // a block request split by a gap
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(pty.Send({0x00, 0x00, 0x10, 0x00, 0x00, 0x03}));
    ASSERT_EQ(pty.Receive(16).size(), 16u);
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x07}));  // no ETX
    ASSERT_TRUE(pty.Send({0x02, 0x03}));         // stalls
    std::this_thread::sleep_for(CComm::RX_FRAME_TIME_LIMIT + 300ms);
    port.Close();

    const std::vector<std::string> expected = {
        "noise: dropped 4 bytes: 05 06 02 09",
        "request 02 01 03",
        "reply link 02 01 0A 03: sent in",
        "request 02 02 10 00 00 10 00 00 03",
        "reply block offset 4096, length 16: sent in",
        "request 02 01 07",
        "dropped: the frame does not end with ETX (03)",
        "partial frame dropped, rest not received within 500 ms: 02 03",
    };
    auto lines = recorder.Take();
    // Opening a pty first tells that it has no low-latency mode; the
    // virtual cable on Windows is no serial line and tells nothing.
    if (!lines.empty() && lines.front().rfind("low latency: not offered by the driver of " + pty.SlavePath(), 0) == 0)
        lines.erase(lines.begin());
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
}

// A line slower than 10,240 bytes a second: once the cable's buffer is full,
// a piece of a reply takes longer than a second to be taken, but the line
// never stops. Every byte of two blocks asked back to back arrives, in
// order, and no write fails.
TEST_F(Served, SlowLineGetsBackToBackBlocksWhole) {
    PacedReader line(pty, 8000);
    Bytes asks = BlockFrame(0, 20480);
    const Bytes second = BlockFrame(20480, 20480);
    asks.insert(asks.end(), second.begin(), second.end());
    ASSERT_TRUE(pty.Send(asks));
    const std::size_t total = 2 * 20480;
    ASSERT_TRUE(WaitFor([&] { return Progress().size() == 2 || !WriteErrors().empty(); }, 30s));
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (line.Count() < total && WriteErrors().empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(WriteErrors().empty()) << WriteErrors().front().Message();
    const Bytes got = line.Take();
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image->Bytes().begin())) << "bytes out of place";
    EXPECT_EQ(Progress(), (std::vector<std::uint32_t>{20480, 40960}));
}

// A line that stops (the device stops reading, or flow control holds it)
// is reported within about a second of its last movement.
TEST_F(Served, LineThatStopsMovingIsReportedAsAWriteError) {
    PacedReader line(pty, 40000);
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (line.Count() < 20000 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    ASSERT_GE(line.Count(), 20000u);
    line.Pause();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return !WriteErrors().empty(); }, 10s));
    const auto after = std::chrono::steady_clock::now() - stopped;
    EXPECT_EQ(WriteErrors()[0].code, serial::DeviceStatus::Code::TimedOut) << WriteErrors()[0].Message();
    EXPECT_GE(after, 900ms);
    EXPECT_LT(after, 3s);
    EXPECT_TRUE(Progress().empty());
}

TEST_F(Served, CloseDuringALongReplyReturnsPromptly) {
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    EXPECT_EQ(pty.Receive(100).size(), 100u);  // the reply has begun; nobody reads on
    const auto start = std::chrono::steady_clock::now();
    port.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(WriteErrors().empty());  // a stop is not a write error
}

}  // namespace
