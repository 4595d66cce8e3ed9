// The device layer against a virtual cable (a pty pair on POSIX, a named
// pipe on Windows): the code under test opens the slave end, the test plays
// the device on the master. Cases that read termios or lock files are in
// test_device_posix.cpp.
#include "ports/device.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_test.h"

using namespace std::chrono_literals;
using nosk::serial::Device;
using nosk::serial::DeviceStatus;
using nosk::serial::FIXED_LINE;
using nosk::serial::WaitResult;
using nosk::test::DeviceTest;
using nosk::test::FinishesWithin;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::WaitQueued;
using Code = DeviceStatus::Code;
using Clock = std::chrono::steady_clock;

// --- opening ---------------------------------------------------------------

TEST_F(DeviceTest, OpenOnAnOpenDeviceIsRefusedAndKeepsTheFirstPort) {
    PtyPair second;
    const int before = dev.NativeHandle();
    DeviceStatus s = dev.Open(second.SlavePath());
    EXPECT_EQ(s.code, Code::AlreadyOpen);
    EXPECT_EQ(s.os_error, 0);
    EXPECT_NE(s.Message().find(pty.SlavePath()), std::string::npos) << s.Message();
    EXPECT_EQ(dev.NativeHandle(), before);
    EXPECT_EQ(dev.Name(), pty.SlavePath());
    // The refused path was not locked on the way.
    Device other;
    EXPECT_TRUE(other.Open(second.SlavePath()));
}

TEST(DeviceOpen, OperationsOnAClosedDeviceFailCleanly) {
    Device dev;
    std::size_t n = 99;
    std::uint8_t buf[4];
    EXPECT_FALSE(dev.Configure(FIXED_LINE));
    EXPECT_FALSE(dev.Purge());
    EXPECT_FALSE(dev.QueuedInput(n));
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_FALSE(dev.ReadNoWait(buf, n));
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_FALSE(dev.Write(std::span<const std::uint8_t>(buf), 10ms, n));
    EXPECT_EQ(n, 0u);
    DeviceStatus err;
    EXPECT_EQ(dev.WaitReadable(10ms, &err), WaitResult::Error);
    EXPECT_FALSE(err);
    dev.Cancel();  // nothing to cancel, must not crash
    dev.ResetCancel();
}

// --- reading ---------------------------------------------------------------

TEST_F(DeviceTest, ReadNoWaitWithNothingQueuedReturnsAtOnce) {
    std::uint8_t buf[64];
    std::size_t got = 99;
    auto start = Clock::now();
    DeviceStatus s = dev.ReadNoWait(buf, got);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(s) << s.Message();
    EXPECT_EQ(got, 0u);
    std::size_t queued = 99;
    EXPECT_TRUE(dev.QueuedInput(queued));
    EXPECT_EQ(queued, 0u);
}

TEST_F(DeviceTest, QueuedInputCountsWhatTheMasterSentAndReadNoWaitTakesIt) {
    const std::vector<std::uint8_t> sent{0x03, 0x0d, 0x0a, 0x11, 0x13, 0x00, 0xff};
    ASSERT_TRUE(pty.Send(sent));
    EXPECT_EQ(WaitQueued(dev, sent.size()), sent.size());

    // A small buffer takes only what fits; the rest stays queued.
    std::uint8_t small[3];
    std::size_t got = 0;
    ASSERT_TRUE(dev.ReadNoWait(small, got));
    ASSERT_EQ(got, 3u);
    std::size_t queued = 0;
    ASSERT_TRUE(dev.QueuedInput(queued));
    EXPECT_EQ(queued, sent.size() - 3);

    std::uint8_t rest[64];
    ASSERT_TRUE(dev.ReadNoWait(rest, got));
    ASSERT_EQ(got, sent.size() - 3);
    std::vector<std::uint8_t> all(small, small + 3);
    all.insert(all.end(), rest, rest + got);
    EXPECT_EQ(all, sent);  // raw: no byte was interpreted or dropped
    ASSERT_TRUE(dev.ReadNoWait(rest, got));
    EXPECT_EQ(got, 0u);
}

TEST_F(DeviceTest, PurgeDropsQueuedInput) {
    ASSERT_TRUE(pty.Send({1, 2, 3, 4}));
    ASSERT_EQ(WaitQueued(dev, 4), 4u);
    ASSERT_TRUE(dev.Purge());
    std::size_t queued = 99;
    ASSERT_TRUE(dev.QueuedInput(queued));
    EXPECT_EQ(queued, 0u);
}

// --- waiting and cancelling ------------------------------------------------

TEST_F(DeviceTest, WaitReadableReportsInputAndTimesOut) {
    DeviceStatus err;
    EXPECT_EQ(dev.WaitReadable(0ms, &err), WaitResult::TimedOut);
    EXPECT_EQ(err.code, Code::TimedOut);

    auto start = Clock::now();
    EXPECT_EQ(dev.WaitReadable(100ms), WaitResult::TimedOut);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 5s);

    // Waits shorter than a look at the line: the deadline can pass in the
    // middle of one, and the wait must still end.
    auto shortWaits = std::async(std::launch::async, [&] {
        int timedOut = 0;
        for (int i = 0; i < 300; ++i) timedOut += dev.WaitReadable(1ms) == WaitResult::TimedOut;
        return timedOut;
    });
    ASSERT_TRUE(FinishesWithin(shortWaits, 20s, pty)) << "a short wait did not end";
    EXPECT_EQ(shortWaits.get(), 300);

    ASSERT_TRUE(pty.Send({0x42}));
    EXPECT_EQ(dev.WaitReadable(5s, &err), WaitResult::Readable);
    EXPECT_TRUE(err);
    // Input stays queued until read: the wait consumed nothing.
    EXPECT_EQ(dev.WaitReadable(0ms), WaitResult::Readable);
}

TEST_F(DeviceTest, WaitReadableWakesForInputArrivingDuringAnEndlessWait) {
    auto waiter = std::async(std::launch::async, [&] { return dev.WaitReadable(-1ms); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(pty.Send({0x01}));
    ASSERT_TRUE(FinishesWithin(waiter, 5s, pty)) << "input did not end the wait";
    EXPECT_EQ(waiter.get(), WaitResult::Readable);
}

TEST_F(DeviceTest, CancelEndsAnEndlessWaitAndHoldsUntilReset) {
    auto waiter = std::async(std::launch::async, [&] { return dev.WaitReadable(-1ms); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "wait ended by itself";
    auto cancelledAt = Clock::now();
    dev.Cancel();
    ASSERT_TRUE(FinishesWithin(waiter, 1s, pty)) << "cancel did not end the wait";
    EXPECT_LT(Clock::now() - cancelledAt, 1s);
    EXPECT_EQ(waiter.get(), WaitResult::Cancelled);

    // Sticky: later waits and writes are cancelled too, even with input queued.
    ASSERT_TRUE(pty.Send({0x55}));
    // The queue count is not a wait, so the cancel does not stop it.
    std::size_t queued = 0;
    for (const auto until = Clock::now() + 5s; queued == 0 && Clock::now() < until;
         std::this_thread::sleep_for(2ms))
        ASSERT_TRUE(dev.QueuedInput(queued));
    ASSERT_EQ(queued, 1u);
    DeviceStatus err;
    EXPECT_EQ(dev.WaitReadable(1s, &err), WaitResult::Cancelled);
    EXPECT_EQ(err.code, Code::Cancelled);
    EXPECT_EQ(dev.WaitReadable(1s), WaitResult::Cancelled);
    const std::uint8_t byte = 0x66;
    std::size_t written = 99;
    EXPECT_EQ(dev.Write(std::span(&byte, 1), 1s, written).code, Code::Cancelled);
    EXPECT_EQ(written, 0u);

    dev.ResetCancel();
    EXPECT_EQ(dev.WaitReadable(5s), WaitResult::Readable);
    EXPECT_TRUE(dev.Write(std::span(&byte, 1), 1s, written));
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(pty.Receive(1), std::vector<std::uint8_t>{0x66});

    // Several cancels are cleared by one reset.
    dev.Cancel();
    dev.Cancel();
    dev.ResetCancel();
    std::uint8_t buf[4];
    std::size_t got = 0;
    ASSERT_TRUE(dev.ReadNoWait(buf, got));
    EXPECT_EQ(dev.WaitReadable(0ms), WaitResult::TimedOut);
}

// --- hang-up ---------------------------------------------------------------

// What was sent before the hang-up is a platform's matter (a pty drops it,
// a pipe still gives it): see test_device_posix.cpp.
TEST_F(DeviceTest, HangUpIsReportedByEveryOperation) {
    pty.HangUp();

    DeviceStatus err;
    EXPECT_EQ(dev.WaitReadable(1s, &err), WaitResult::HungUp);
    EXPECT_EQ(err.code, Code::HungUp);
    // Also when the wait is already under way when the other end goes.
    EXPECT_EQ(dev.WaitReadable(-1ms), WaitResult::HungUp);

    std::uint8_t buf[16];
    std::size_t got = 99;
    EXPECT_EQ(dev.ReadNoWait(buf, got).code, Code::HungUp);
    EXPECT_EQ(got, 0u);
    std::size_t queued = 0;
    EXPECT_EQ(dev.QueuedInput(queued).code, Code::HungUp);
    std::size_t written = 99;
    EXPECT_EQ(dev.Write(std::span<const std::uint8_t>(buf), 1s, written).code, Code::HungUp);
    EXPECT_EQ(written, 0u);
    EXPECT_NE(dev.Write(std::span<const std::uint8_t>(buf), 1s, written).Message().find(pty.SlavePath()),
              std::string::npos);
}

TEST_F(DeviceTest, HangUpEndsAWaitInProgress) {
    auto waiter = std::async(std::launch::async, [&] { return dev.WaitReadable(-1ms); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    pty.HangUp();
    if (waiter.wait_for(5s) != std::future_status::ready) {
        dev.Cancel();
        FAIL() << "hang-up did not end the wait";
    }
    EXPECT_EQ(waiter.get(), WaitResult::HungUp);
}

// --- writing ---------------------------------------------------------------

TEST_F(DeviceTest, WriteOfAFullBlockCompletesWhileTheMasterReads) {
    const auto data = Pattern(65535);
    auto reader = std::async(std::launch::async, [&] { return pty.Receive(data.size(), 10s); });
    std::size_t written = 0;
    DeviceStatus s = dev.Write(data, 10s, written);
    EXPECT_TRUE(s) << s.Message();
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(reader.get(), data);
}

TEST_F(DeviceTest, WriteWithNobodyReadingTimesOutAndReportsWhatWentOut) {
    const auto data = Pattern(65535);
    std::size_t written = 0;
    auto start = Clock::now();
    auto writer = std::async(std::launch::async, [&] { return dev.Write(data, 200ms, written); });
    ASSERT_TRUE(FinishesWithin(writer, 10s, pty)) << "the deadline did not end the write";
    auto took = Clock::now() - start;
    DeviceStatus s = writer.get();
    EXPECT_EQ(s.code, Code::TimedOut) << s.Message();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 5s);
    // `written` is exactly what the other end gets.
    auto arrived = pty.Drain(300ms);
    EXPECT_EQ(arrived, std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(written)));

    // A zero budget still writes what fits without waiting.
    const std::uint8_t two[2] = {7, 8};
    EXPECT_TRUE(dev.Write(two, 0ms, written));
    EXPECT_EQ(written, 2u);
}

TEST_F(DeviceTest, CancelInterruptsABlockedWrite) {
    const auto data = Pattern(65535);
    std::size_t written = 0;
    auto writer = std::async(std::launch::async, [&] { return dev.Write(data, 30s, written); });
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout) << "write did not block";
    auto cancelledAt = Clock::now();
    dev.Cancel();
    ASSERT_TRUE(FinishesWithin(writer, 1s, pty)) << "cancel did not end the write";
    EXPECT_LT(Clock::now() - cancelledAt, 1s);
    EXPECT_EQ(writer.get().code, Code::Cancelled);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    // As with a time-out, the count is what the other end gets.
    EXPECT_EQ(pty.Drain(300ms), std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(written)));
}

TEST_F(DeviceTest, EmptyWriteSucceeds) {
    std::size_t written = 99;
    EXPECT_TRUE(dev.Write({}, 0ms, written));
    EXPECT_EQ(written, 0u);
}

// --- modem lines -----------------------------------------------------------

TEST_F(DeviceTest, ModemLinesOnAPtyAreNotAnError) {
    for (bool on : {true, false}) {
        DeviceStatus s = dev.SetDtr(on);
        EXPECT_TRUE(s) << s.Message();
        s = dev.SetRts(on);
        EXPECT_TRUE(s) << s.Message();
    }
}

