// The device tests' fixture and helpers, shared by the portable cases and
// the POSIX-only ones: a device opened on the slave end of a fresh cable.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ports/device.h"
#include "support/pty.h"

namespace nosk::test {

// Waits until `n` bytes are queued on the device (data sent on the cable
// shows up a few milliseconds later).
inline std::size_t WaitQueued(serial::Device& dev, std::size_t n,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t count = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (dev.WaitReadable(100ms) != serial::WaitResult::Readable) continue;
        if (!dev.QueuedInput(count) || count >= n) break;
        std::this_thread::sleep_for(2ms);
    }
    return count;
}

// Waits for a background wait or write; if it is stuck, hangs up the line
// so that the thread ends and the failure is reported instead of a hang.
template <typename T>
bool FinishesWithin(std::future<T>& f, std::chrono::milliseconds limit, PtyPair& pty) {
    if (f.wait_for(limit) == std::future_status::ready) return true;
    pty.HangUp();
    f.wait();
    return false;
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(pty.SlavePath().empty());
        const auto opened = dev.Open(pty.SlavePath());
        ASSERT_TRUE(opened) << opened.Message();
        ASSERT_TRUE(dev.Configure(serial::FIXED_LINE));
    }

    PtyPair pty;
    serial::Device dev;
};

}  // namespace nosk::test
