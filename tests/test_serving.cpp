// What one serving of a port records: which bytes the device fetched, the
// figures of the serving, and when it counts as complete.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "service/coverage.h"
#include "service/served_port.h"
#include "service/serving_record.h"
#include "service/sha256.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/pty.h"

namespace {

using namespace nosk;
using namespace std::chrono_literals;
using nosk::test::BlockFrame;
using nosk::test::Bytes;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct Block {
    std::uint64_t offset, length;
};

struct CoverageCase {
    const char* name;
    std::uint64_t fileLength;
    std::vector<Block> blocks;
    Ranges ranges;
    bool complete;
};

TEST(Coverage, MergesRepeatedOverlappingAndOutOfOrderBlocksAndCountsOnlyTheFile) {
    const CoverageCase cases[] = {
        {"nothing yet", 100, {}, {}, false},
        {"in order", 100, {{0, 40}, {40, 40}, {80, 20}}, {{0, 100}}, true},
        {"out of order", 100, {{80, 20}, {0, 40}, {40, 40}}, {{0, 100}}, true},
        {"the same block twice", 100, {{0, 50}, {0, 50}}, {{0, 50}}, false},
        {"overlapping", 100, {{10, 30}, {30, 30}, {0, 15}}, {{0, 60}}, false},
        {"a gap stays a gap", 100, {{0, 10}, {20, 10}}, {{0, 10}, {20, 30}}, false},
        {"a block bridging two ranges", 100, {{0, 10}, {20, 10}, {5, 20}}, {{0, 30}}, false},
        {"touching ranges join", 100, {{20, 10}, {0, 20}}, {{0, 30}}, false},
        {"past the end is cut off", 100, {{90, 65535}}, {{90, 100}}, false},
        {"wholly past the end counts nothing", 100, {{100, 10}, {4000000000u, 65535}}, {}, false},
        {"a zero-length block counts nothing", 100, {{0, 0}}, {}, false},
        {"whole file in one block", 65535, {{0, 65535}}, {{0, 65535}}, true},
        {"an empty file is complete once any block came", 0, {{0, 16}}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Coverage cov(c.fileLength);
        for (const auto& b : c.blocks) cov.Add(b.offset, b.length);
        EXPECT_EQ(cov.Ranges(), c.ranges);
        std::uint64_t covered = 0;
        for (const auto& [start, end] : c.ranges) covered += end - start;
        EXPECT_EQ(cov.Covered(), covered);
        EXPECT_EQ(cov.Complete(), c.complete);
        EXPECT_EQ(cov.Percent() == 100, c.complete);
    }
}

// A device asking for scattered bytes: past MAX_RANGES separate ranges the
// set changes form, and must still agree byte for byte with a plain map of
// the file.
TEST(Coverage, ScatteredBlocksAgreeWithAByteMapBeforeAndAfterTheSetChangesForm) {
    constexpr std::uint64_t kLength = 300000;
    Coverage cov(kLength);
    std::vector<bool> reference(kLength, false);
    const auto add = [&](std::uint64_t o, std::uint64_t n) {
        cov.Add(o, n);
        for (std::uint64_t k = o; k < o + n && k < kLength; ++k) reference[k] = true;
    };
    const auto agree = [&] {
        Ranges expected;
        for (std::uint64_t k = 0; k < kLength; ++k) {
            if (!reference[k]) continue;
            if (!expected.empty() && expected.back().second == k)
                ++expected.back().second;
            else
                expected.emplace_back(k, k + 1);
        }
        ASSERT_EQ(cov.Ranges(), expected);
        std::uint64_t covered = 0;
        for (const auto& [s, e] : expected) covered += e - s;
        ASSERT_EQ(cov.Covered(), covered);
        ASSERT_FALSE(cov.Complete());
    };
    // Three bytes in every fifteen, last to first: more separate ranges
    // than the set keeps as ranges.
    constexpr std::uint64_t kScattered = Coverage::MAX_RANGES + 500;
    for (std::uint64_t i = kScattered; i-- > 0;) {
        add(i * 15, 3);
        if (i == 500 || i == 499) {
            SCOPED_TRACE(i);
            ASSERT_NO_FATAL_FAILURE(agree());
        }
    }
    ASSERT_NO_FATAL_FAILURE(agree());
    std::mt19937 gen(11);
    std::uniform_int_distribution<std::uint64_t> offset(0, kLength + 1000), length(0, 40);
    for (int i = 0; i < 3000; ++i) add(offset(gen), length(gen));
    ASSERT_NO_FATAL_FAILURE(agree());
    // Filling it in completes it, in its new form too.
    cov.Add(0, kLength);
    EXPECT_TRUE(cov.Complete());
    EXPECT_EQ(cov.Covered(), kLength);
    EXPECT_EQ(cov.Ranges(), (Ranges{{0, kLength}}));
}

TEST(ServingRecord, Sha256AndUtcTimesAreTheStandardOnes) {
    const std::string abc = "abc";
    EXPECT_EQ(Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const Bytes big = Pattern(3 * 1024 * 1024);
    EXPECT_NE(Sha256Hex(big), Sha256Hex(std::span(big).first(big.size() - 1)));

    using namespace std::chrono;
    EXPECT_EQ(FormatUtcIso(WallClock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(FormatUtcIso(WallClock::time_point(milliseconds(1797514502123))), "2026-12-17T13:35:02.123Z");
    EXPECT_EQ(FormatUtcIso(WallClock::time_point(seconds(4102444799))), "2099-12-31T23:59:59.000Z");
}

// A port's servings as the device fetches: every request counted in the
// serving it belongs to, the serving ending the moment the last missing
// byte went out, and the next one starting from nothing on the port that
// stays open.
TEST(ServedPortServing, CompletesOnceEveryByteWentOutAndStartsTheNextFromNothing) {
    PtyPair pty;
    std::mutex lock;
    std::vector<ServingFigures> completed;
    ServedPort::Events events;
    events.complete = [&](const ServingFigures& f) {
        std::lock_guard guard(lock);
        completed.push_back(f);
    };
    ServedPort port(events);
    const Bytes image = Pattern(5000);
    port.SetImage(std::make_shared<const Image>(image));
    const auto before = WallClock::now();
    ASSERT_EQ(port.Open(pty.SlavePath()), 1) << port.LastError().Message();

    // Time, link, the second half, its first block again, then the first
    // half: out of order and repeated, complete only at the very end.
    ASSERT_TRUE(pty.Send({0x02, 0x03, 0x03}));
    ASSERT_EQ(pty.Receive(8).size(), 8u);
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    ASSERT_EQ(pty.Receive(4).size(), 4u);
    for (const auto& [offset, length] : std::vector<std::pair<std::uint32_t, std::uint16_t>>{
             {2500, 1500}, {4000, 1000}, {4000, 1000}, {0, 2499}}) {
        ASSERT_TRUE(pty.Send(BlockFrame(offset, length)));
        ASSERT_EQ(pty.Receive(length).size(), length);
    }
    {
        // A block counts once its write has ended, which may be just after
        // the device has the bytes.
        EXPECT_TRUE(nosk::test::WaitFor([&] { return port.CurrentServing().covered == 4999u; }));
        const auto now = port.CurrentServing();
        EXPECT_FALSE(now.complete);
        EXPECT_EQ(now.covered, 4999u);
        EXPECT_EQ(now.CoveragePercent(), 99u);
        std::lock_guard guard(lock);
        EXPECT_TRUE(completed.empty());
    }
    ASSERT_TRUE(pty.Send(BlockFrame(2499, 1)));
    ASSERT_EQ(pty.Receive(1).size(), 1u);
    ASSERT_TRUE(nosk::test::WaitFor([&] {
        std::lock_guard guard(lock);
        return !completed.empty();
    }));
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(completed.size(), 1u);
        const ServingFigures& f = completed[0];
        EXPECT_TRUE(f.complete);
        EXPECT_EQ(f.covered, 5000u);
        EXPECT_EQ(f.length, 5000u);
        EXPECT_EQ(f.blocks, 5u);
        EXPECT_EQ(f.blockRequests, 5u);
        EXPECT_EQ(f.bytes, 1500u + 1000 + 1000 + 2499 + 1);
        EXPECT_EQ(f.retries, 1u);
        EXPECT_EQ(f.timeRequests, 1u);
        EXPECT_EQ(f.requests, 7u);
        EXPECT_EQ(f.writeErrors, 0u);
        EXPECT_GE(f.start, before);
        EXPECT_GE(f.end, f.start);
    }
    // The next board: only what it asks counts, and a link check alone
    // makes no serving worth a record.
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    ASSERT_EQ(pty.Receive(4).size(), 4u);
    EXPECT_FALSE(port.CurrentServing().Started());
    ASSERT_TRUE(pty.Send(BlockFrame(0, 100)));
    ASSERT_EQ(pty.Receive(100).size(), 100u);
    ASSERT_TRUE(nosk::test::WaitFor([&] { return port.CurrentServing().blocks == 1; }));
    port.Close();
    const auto ended = port.EndServing();
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->complete);
    EXPECT_EQ(ended->covered, 100u);
    EXPECT_EQ(ended->requests, 2u);
    EXPECT_EQ(ended->retries, 0u);
    // Taken once: the next open starts afresh.
    EXPECT_FALSE(port.EndServing().has_value());
}

// A reply that stops moving is a write error of the serving; a reply cut
// off by the device going away is the loss, told once as such and not as
// a write error.
TEST(ServedPortServing, CountsAStuckReplyButNotOneCutOffByTheDeviceGoingAway) {
    PtyPair pty;
    std::mutex lock;
    std::vector<serial::DeviceStatus> writeErrors;
    std::atomic<bool> lost{false};
    ServedPort::Events events;
    events.writeError = [&](const serial::DeviceStatus& st) {
        std::lock_guard guard(lock);
        writeErrors.push_back(st);
    };
    events.lost = [&](const serial::DeviceStatus&) { lost = true; };
    ServedPort port(events);
    const Bytes image = Pattern(2 * 65535);
    port.SetImage(std::make_shared<const Image>(image));
    ASSERT_EQ(port.Open(pty.SlavePath()), 1) << port.LastError().Message();
    const auto errors = [&] {
        std::lock_guard guard(lock);
        return writeErrors;
    };

    // More than the pty holds, and the board reads none of it.
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    ASSERT_TRUE(nosk::test::WaitFor([&] { return !errors().empty(); }, 10s));
    EXPECT_EQ(errors()[0].code, serial::DeviceStatus::Code::TimedOut) << errors()[0].Message();
    EXPECT_EQ(port.CurrentServing().writeErrors, 1u);

    ASSERT_TRUE(pty.Send(BlockFrame(65535, 65535)));
    ASSERT_TRUE(nosk::test::WaitFor([&] { return port.CurrentServing().blockRequests == 2; }));
    pty.HangUp();
    ASSERT_TRUE(nosk::test::WaitFor([&] { return lost.load(); }, 10s));
    port.Close();  // the cut-off write has ended by now
    EXPECT_EQ(errors().size(), 1u) << errors().back().Message();
    const auto ended = port.EndServing();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->writeErrors, 1u);
    EXPECT_EQ(ended->blocks, 0u);
}

}  // namespace
