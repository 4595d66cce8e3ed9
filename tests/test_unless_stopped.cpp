// A lookup the system cannot cut short must not hold up a stop: the wait
// for it ends at once, and the call left behind ends on its own.
#include "net/unless_stopped.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"

namespace {

using namespace std::chrono_literals;
using nosk::serial::CallUnlessStopped;

// Says when it is gone: a result dropped by the call left behind.
struct Result {
    explicit Result(std::shared_ptr<std::atomic<bool>> gone) : m_gone(std::move(gone)) {}
    ~Result() { *m_gone = true; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    std::shared_ptr<std::atomic<bool>> m_gone;
};

TEST(CallUnlessStopped, GivesTheResultOrNothingAtOnceOnAStop) {
    EXPECT_EQ(CallUnlessStopped<int>([] { return 42; }, {}), 42);

    std::stop_source stopped;
    stopped.request_stop();
    bool ran = false;
    EXPECT_FALSE(CallUnlessStopped<int>([&] { return ran = true, 1; }, stopped.get_token()).has_value());
    EXPECT_FALSE(ran) << "a call already stopped was made";

    // A call stuck until the test lets it go, as a lookup waits on a name
    // server that does not answer.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&, opened = gate->get_future().share()] {
        return CallUnlessStopped<std::unique_ptr<Result>>(
            [opened, gone, entered] {
                *entered = true;
                opened.wait();
                return std::make_unique<Result>(gone);
            },
            stop.get_token());
    });
    ASSERT_TRUE(nosk::test::WaitFor([&] { return entered->load(); }, 30s));
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the stop waited for the call";
    EXPECT_FALSE(waiting.get().has_value());
    EXPECT_FALSE(*gone);
    gate->set_value();
    EXPECT_TRUE(nosk::test::WaitFor([&] { return gone->load(); }, 30s)) << "the call left behind never ended";
}

}  // namespace
