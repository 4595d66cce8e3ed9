// The fleet's completion rules with a real line: a board on a pty fetches
// the whole image, and the fake clock decides when its serving settles.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "cli/device_client.h"
#include "ports/pty_pair.h"
#include "support/files.h"
#include "support/fleet_fakes.h"

namespace nosk::cli {
namespace {

using namespace std::chrono_literals;
using namespace nosk::cli::test;

class FleetLineTest : public FleetTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(serial::OpenPtyPair(m_cable)) << "no pty";
        system.real["board"] = m_cable.slavePath;
    }
    // The board fetches the whole image; true once its serving is complete
    // and waits for the line to settle.
    bool FetchAll() {
        DeviceClient client(m_cable.master);
        std::array<std::uint8_t, 4> bytes{};
        if (!client.FetchBlock(0, std::span(bytes))) return false;
        if (bytes != std::array<std::uint8_t, 4>{1, 2, 3, 4}) return false;
        // The reply is counted once it went out whole, on the port's thread.
        return nosk::test::WaitFor([&] { return fleet->PortOf("board")->SettlesAt().has_value(); }, 10s);
    }

    serial::PtyPair m_cable;
};

TEST_F(FleetLineTest, CompleteThenSettledCountsTowardsTheGoal) {
    options.ports = {"board"};
    options.quiet = true;
    options.count = 1;
    options.settle = 2s;
    ASSERT_EQ(Begin(), std::nullopt);
    ASSERT_EQ(fleet->StateOf("board"), PortState::Serving);
    ASSERT_TRUE(FetchAll());

    // A retry of the last block is still answered while the line settles.
    EXPECT_EQ(fleet->Step({}), std::nullopt);
    EXPECT_TRUE(report.records.empty());
    EXPECT_LE(fleet->NextWake(), 2s);
    EXPECT_GE(fleet->NextWake(), 0ms);
    EXPECT_EQ(After(1999ms), std::nullopt);
    EXPECT_TRUE(report.records.empty()) << "ended before the line was quiet for the settle time";

    // Settled: one complete record, and the goal of one is met.
    EXPECT_EQ(After(1ms), 0);
    ASSERT_EQ(report.records.size(), 1u);
    EXPECT_EQ(report.records[0].result, ServingResult::Complete);
    EXPECT_EQ(report.records[0].port, "board");
    EXPECT_EQ(report.records[0].serial, "S1");
    EXPECT_EQ(report.records[0].figures.length, 4u);
    ASSERT_NE(report.Last(Kind::Done), nullptr);
    EXPECT_EQ(report.Last(Kind::Done)->count, 1u);
}

TEST_F(FleetLineTest, AServingUnderWayWhenIdleExitComesFailsTheRun) {
    options.ports = {"board"};
    options.quiet = true;
    options.idleExit = 30s;
    ASSERT_EQ(Begin(), std::nullopt);
    DeviceClient client(m_cable.master);
    std::array<std::uint8_t, 2> half{};
    ASSERT_TRUE(client.FetchBlock(0, std::span(half)));
    ASSERT_TRUE(nosk::test::WaitFor([&] { return fleet->PortOf("board")->CurrentServing().Started(); }, 10s));
    // Idle counts from the last request, not from the start.
    EXPECT_EQ(After(29s), std::nullopt);
    EXPECT_EQ(After(1s), 1) << "the board got half the image";
    ASSERT_EQ(report.records.size(), 1u);
    EXPECT_NE(report.records[0].result, ServingResult::Complete);
}

// A board gone half way: its row keeps what it reached, as the status page
// and the summary do, until another board asks.
TEST_F(FleetLineTest, ABoardGoneHalfWayKeepsWhatItReachedOnItsRow) {
    options.ports = {"board"};
    options.wait = true;
    ASSERT_EQ(Begin(), std::nullopt);
    DeviceClient client(m_cable.master);
    std::array<std::uint8_t, 2> half{};
    ASSERT_TRUE(client.FetchBlock(0, std::span(half)));
    ASSERT_TRUE(nosk::test::WaitFor([&] { return fleet->PortOf("board")->CurrentServing().position == 2; }, 10s));
    EXPECT_EQ(fleet->Step({}), std::nullopt);
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_EQ(report.rows[0].state, PortState::Serving);
    EXPECT_EQ(report.rows[0].progress.fetched, std::optional<unsigned>(50));

    fleet->Lost("board", serial::DeviceStatus{serial::DeviceStatus::Code::HungUp, 0, "read board"});
    system.failing["board"] = serial::DeviceStatus{serial::DeviceStatus::Code::NoSuchPort, 0, "open board"};
    system.real.erase("board");
    EXPECT_EQ(fleet->Step({}), std::nullopt);
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_EQ(report.rows[0].state, PortState::Gone);
    EXPECT_TRUE(report.rows[0].started);
    EXPECT_EQ(report.rows[0].progress.position, 2u);
    EXPECT_EQ(report.rows[0].progress.length, 4u);
    EXPECT_EQ(report.rows[0].progress.fetched, std::optional<unsigned>(50));
    EXPECT_EQ(report.rows[0].progress.rate, 0.0);
}

}  // namespace
}  // namespace nosk::cli
