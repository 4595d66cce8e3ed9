// Faults a device on a serial line can cause, over real ptys.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "service/served_port.h"
#include "protocol/protocol.h"
#include "support/pty.h"

namespace {

using namespace nosk;
using namespace std::chrono_literals;
using nosk::test::BlockFrame;
using nosk::test::Bytes;
using nosk::test::Pattern;
using nosk::test::PtyPair;


// Noise may hold valid requests by chance, so the test lets the server answer them and checks
// afterwards that no error was reported and that it still understands a real request.
TEST(Faults, FloodOfRandomBytesForSecondsLeavesTheServerAnsweringLinkChecks) {
    PtyPair pty;
    // Declared before the port, and so destroyed after it, because the callbacks hold references
    // to them. Atomic, since a callback may run on another thread than the checks.
    std::atomic<int> writeErrors{0}, lost{0};
    ServedPort::Events events;
    events.writeError = [&](const serial::DeviceStatus&) { ++writeErrors; };
    events.lost = [&](const serial::DeviceStatus&) { ++lost; };
    ServedPort port(events);
    port.SetImage(std::make_shared<const Image>(Pattern(200000)));
    ASSERT_EQ(port.Open(pty.SlavePath()), 1) << port.LastError().Message();

    // The device sends noise for 3 s and reads whatever comes back, so that
    // replies to accidental requests never block the line.
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> received{0};
    // The 20 ms poll limit lets the loop see flooding turn false on a silent line; a plain
    // blocking read could hold up join for good.
    std::thread reader([&] {
        std::uint8_t buf[65536];
        while (flooding) {
            pollfd p{pty.Master(), POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                const ssize_t n = ::read(pty.Master(), buf, sizeof buf);
                if (n > 0) received += static_cast<std::size_t>(n);
            }
        }
    });
    // A fixed seed gives the same byte sequence on each run, though how far into it a run gets
    // depends on the machine's speed.
    std::mt19937 gen(7);
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 3s;
    Bytes noise(512);
    while (std::chrono::steady_clock::now() < end) {
        for (auto& b : noise) b = static_cast<std::uint8_t>(gen());
        ASSERT_TRUE(pty.Send(noise));
        sent += noise.size();
    }
    flooding = false;
    reader.join();
    pty.Drain(1500ms);  // let any last reply finish (a partial frame is dropped within 500 ms)

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
        EXPECT_EQ(pty.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03})) << "after " << sent << " noise bytes";
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(writeErrors, 0);
    // Guards against a flood too thin to mean anything: it takes at least 196 buffers of 512 bytes
    // (100352) to pass.
    EXPECT_GT(sent, 100000u);
    EXPECT_GT(port.FramesAnswered(), 0u);  // noise does contain requests now and then
}

TEST(Faults, FiveHundredOpenCloseCyclesOfTheServerLeakNoDescriptorOrThread) {
    PtyPair pty;
    ServedPort port;
    port.SetImage(std::make_shared<const Image>(Pattern(1000)));
    ASSERT_EQ(port.Open(pty.SlavePath()), 1);
    port.Close();
    // Counted after one full open and close, so that whatever the first use sets up for good is
    // not taken for a leak.
    const auto fds = nosk::test::OpenDescriptorCount();
    const auto threads = nosk::test::ThreadCount();
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(port.Open(pty.SlavePath()), 1) << "cycle " << i << ": " << port.LastError().Message();
        // Cycles 0, 100, 200, 300 and 400 also exchange a link check, which shows that a reopened
        // port really serves.
        if (i % 100 == 0) {
            ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
            ASSERT_EQ(pty.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03})) << "cycle " << i;
        }
        port.Close();
    }
    EXPECT_EQ(nosk::test::OpenDescriptorCount(), fds);
    EXPECT_EQ(nosk::test::ThreadCount(), threads);
}

TEST(Faults, DeviceThatStopsInTheMiddleOfAFrameCostsOnlyThatFrame) {
    PtyPair pty;
    ServedPort port;
    const Bytes image = Pattern(1000);
    port.SetImage(std::make_shared<const Image>(image));
    ASSERT_EQ(port.Open(pty.SlavePath()), 1);
    // Half a block request, then silence, then a fresh request.
    ASSERT_TRUE(pty.Send({0x02, 0x02, 0x10, 0x00, 0x00}));
    // The pause must outlast the frame time limit; sent sooner, the fresh request could be taken
    // as the rest of the broken one.
    std::this_thread::sleep_for(CComm::RX_FRAME_TIME_LIMIT + 200ms);
    // Asks for 16 bytes from offset 32, so the answer is image bytes 32 to 47.
    auto frame = protocol::EncodeBlockRequest({16, 32});
    ASSERT_TRUE(pty.Send(frame));
    const Bytes expected(image.begin() + 32, image.begin() + 48);
    EXPECT_EQ(pty.Receive(16), expected);
    // Silence after those 16 bytes shows that the half request got no late answer of its own.
    EXPECT_TRUE(pty.Drain(100ms).empty());
}

}  // namespace
