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

// Blocks are given as offset and length, ranges as start and end with the end left out. The block
// {20, 10} therefore covers the range {20, 30}.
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
        // Each case gets a Coverage of its own, so no range leaks from one row of the table into
        // the next.
        Coverage cov(c.fileLength);
        for (const auto& b : c.blocks) cov.Add(b.offset, b.length);
        EXPECT_EQ(cov.Ranges(), c.ranges);
        // The expected count is worked out from the expected ranges, so the table can't contradict
        // itself. This holds only while a row's ranges don't overlap: {0, 10} and {20, 30} give 10
        // + 10 = 20.
        std::uint64_t covered = 0;
        for (const auto& [start, end] : c.ranges) covered += end - start;
        EXPECT_EQ(cov.Covered(), covered);
        EXPECT_EQ(cov.Complete(), c.complete);
        // Percent must be 100 exactly when Complete is true, in both directions. The empty file is
        // the odd case: it has 0 covered bytes and still counts as 100 percent once a block came.
        EXPECT_EQ(cov.Percent() == 100, c.complete);
    }
}

// A device asking for scattered bytes: past MAX_RANGES separate ranges the
// set changes form, and must still agree byte for byte with a plain map of
// the file.
TEST(Coverage, ScatteredBlocksAgreeWithAByteMapBeforeAndAfterTheSetChangesForm) {
    // The scattered blocks below start at i * 15, so they stay inside the file only while i is
    // below 20000. Raising MAX_RANGES beyond 19500 would need a longer file here.
    constexpr std::uint64_t kLength = 300000;
    Coverage cov(kLength);
    std::vector<bool> reference(kLength, false);
    // Applies one block to the set and to the map alike. The bound k < kLength cuts the map at the
    // end of the file, as Coverage is expected to do with the same block.
    const auto add = [&](std::uint64_t o, std::uint64_t n) {
        cov.Add(o, n);
        for (std::uint64_t k = o; k < o + n && k < kLength; ++k) reference[k] = true;
    };
    // Rebuilds the ranges from the byte map and compares them with the set. A marked byte that
    // follows straight on the last range extends it, any other opens a new one: bytes 0 to 2 and
    // 15 to 17 give {0, 3} and {15, 18}.
    const auto agree = [&] {
        Ranges expected;
        for (std::uint64_t k = 0; k < kLength; ++k) {
            if (!reference[k]) continue;
            if (!expected.empty() && expected.back().second == k)
                ++expected.back().second;
            else
                expected.emplace_back(k, k + 1);
        }
        // A failed ASSERT leaves only this lambda, not the test. That is why the calls are wrapped
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(cov.Ranges(), expected);
        std::uint64_t covered = 0;
        for (const auto& [s, e] : expected) covered += e - s;
        ASSERT_EQ(cov.Covered(), covered);
        // Because of this line agree may be called only while some byte is still missing. The
        // filled file at the end is checked without it.
        ASSERT_FALSE(cov.Complete());
    };
    // Three bytes in every fifteen, last to first: more separate ranges
    // than the set keeps as ranges.
    constexpr std::uint64_t kScattered = Coverage::MAX_RANGES + 500;
    // The decrement sits in the condition because i is unsigned: the body sees kScattered - 1
    // first and 0 last, and the loop ends without i going below zero inside it.
    for (std::uint64_t i = kScattered; i-- > 0;) {
        add(i * 15, 3);
        // These two steps stand on either side of the limit. Once block 500 is added there are
        // kScattered - 500 = MAX_RANGES separate ranges, and block 499 makes one more.
        if (i == 500 || i == 499) {
            SCOPED_TRACE(i);
            ASSERT_NO_FATAL_FAILURE(agree());
        }
    }
    ASSERT_NO_FATAL_FAILURE(agree());
    // A fixed seed keeps the blocks the same from run to run, so a failure can be repeated.
    std::mt19937 gen(11);
    // Offsets reach 1000 bytes past the end and lengths include 0, so cut-off, outside and empty
    // blocks all come up.
    std::uniform_int_distribution<std::uint64_t> offset(0, kLength + 1000), length(0, 40);
    // The file can't become complete here: 3000 blocks of at most 40 bytes add at most 120000
    // bytes, and the scattered ones hold at most a fifth of the 300000.
    for (int i = 0; i < 3000; ++i) add(offset(gen), length(gen));
    ASSERT_NO_FATAL_FAILURE(agree());
    // Filling it in completes it, in its new form too.
    cov.Add(0, kLength);
    EXPECT_TRUE(cov.Complete());
    EXPECT_EQ(cov.Covered(), kLength);
    // However many pieces the set held, a full file must come back as a single range.
    EXPECT_EQ(cov.Ranges(), (Ranges{{0, kLength}}));
}

TEST(ServingRecord, Sha256AndUtcTimesAreTheStandardOnes) {
    const std::string abc = "abc";
    EXPECT_EQ(Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The hash of no bytes at all is a defined value, so empty input must give it and not count as
    // a failure.
    EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const Bytes big = Pattern(3 * 1024 * 1024);
    // Leaving out the last byte of 3 MiB must change the hash, which shows that long input is read
    // to its very end. Two failed hashes would compare equal and fail here too.
    EXPECT_NE(Sha256Hex(big), Sha256Hex(std::span(big).first(big.size() - 1)));

    using namespace std::chrono;
    EXPECT_EQ(FormatUtcIso(WallClock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
    // 1797514502123 ms are 20804 whole days and 48902.123 seconds. The rest is 13:35:02.123, so
    // the milliseconds must survive the formatting.
    EXPECT_EQ(FormatUtcIso(WallClock::time_point(milliseconds(1797514502123))), "2026-12-17T13:35:02.123Z");
    // This is the last second before the year 2100, beyond what a signed 32-bit count of seconds
    // can hold. A time given in whole seconds still prints three zeros after the point.
    EXPECT_EQ(FormatUtcIso(WallClock::time_point(seconds(4102444799))), "2099-12-31T23:59:59.000Z");
}

// A board on a port, played step by step against a served port whose
// clock the test moves: what the device does, and how long the line then
// stays quiet.
struct Step {
    // Unnoticed: the clock moves while the owner's loop does not look.
    enum Kind { Block, Link, Time, Quiet, Unnoticed, HangUpAndNewBoard } kind;
    // Offset and length matter only for a Block step, quiet only for Quiet and Unnoticed. The
    // other kinds leave all three at zero.
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    std::chrono::milliseconds quiet{0};
};
Step Fetch(std::uint32_t offset, std::uint16_t length) { return {Step::Block, offset, length, {}}; }
constexpr Step kLink{Step::Link};
constexpr Step kTime{Step::Time};
Step QuietFor(std::chrono::milliseconds ms) { return {Step::Quiet, 0, 0, ms}; }
Step Unnoticed(std::chrono::milliseconds ms) { return {Step::Unnoticed, 0, 0, ms}; }
constexpr Step kHangUp{Step::HangUpAndNewBoard};

// The figures one record must show. timeRequests comes last with a default, so that rows in which
// no time is asked can leave it out.
struct Expected {
    ServingResult result;
    std::uint64_t covered;
    std::uint64_t retries;
    std::uint64_t timeRequests = 0;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    // In the order in which the servings end. An empty list means that the steps must leave no
    // record.
    std::vector<Expected> records;
};

// Exactly four blocks of 1024 bytes, as kWhole fetches them.
constexpr std::uint32_t kFile = 4096;
// Measured on the test's own clock, so the two seconds pass at once and no test sleeps through
// them.
constexpr auto kSettle = 2000ms;
// The table kSequences copies from this while it is being initialised. Both are set up in the
// order they stand in the file, so this has to stay above it.
const std::vector<Step> kWhole{Fetch(0, 1024), Fetch(1024, 1024), Fetch(2048, 1024), Fetch(3072, 1024)};

// The first list is taken by value and extended, so kWhole itself stays as it is however often it
// is used. Calls nest to join more than two parts.
std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of SequenceCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class ServingSequences : public ::testing::TestWithParam<SequenceCase> {};

// One record per board, whatever it asks once it has every byte: the
// serving ends when the line settles, the port closes, or a new board
// greets after a quiet spell.
TEST_P(ServingSequences, GiveOneRecordPerBoard) {
    const auto& c = GetParam();
    // The time is kept as a plain tick count so that it can be atomic and still be added to. It
    // stands still except where a Quiet or Unnoticed step moves it.
    std::atomic<ServedPort::SteadyClock::rep> clock{ServedPort::SteadyClock::now().time_since_epoch().count()};
    const auto now = [&] { return ServedPort::SteadyClock::time_point(ServedPort::SteadyClock::duration(clock.load())); };
    std::atomic<bool> lost{false};
    ServedPort::Events events;
    events.lost = [&](const serial::DeviceStatus&) { lost = true; };
    ServedPort port(events);
    // Clock, settle time and image are all set before Open, so that the first request already
    // meets them.
    port.SetClock(now);
    port.SetSettleTime(kSettle);
    const Bytes image = Pattern(kFile);
    port.SetImage(std::make_shared<const Image>(image));
    // Held by pointer because a step may replace the board, and its pty with it, in the middle of
    // a case.
    auto pty = std::make_unique<PtyPair>();
    ASSERT_EQ(port.Open(pty->SlavePath()), 1) << port.LastError().Message();

    std::vector<ServedPort::Ended> records;
    // Plays the part of the owner's loop: it collects the servings that have ended as of the
    // test's present time.
    const auto take = [&] {
        for (auto& e : port.TakeEnded(now())) records.push_back(std::move(e));
    };
    // Requests sent since the port was last opened, to be compared with FramesAnswered. It goes
    // back to 0 when the port is opened again.
    std::uint64_t asked = 0;
    for (const auto& step : c.steps) {
        switch (step.kind) {
            case Step::Block: {
                ASSERT_TRUE(pty->Send(BlockFrame(step.offset, step.length)));
                const Bytes got = pty->Receive(step.length);
                ASSERT_EQ(got.size(), step.length) << "block at " << step.offset << " unanswered";
                // A block that reaches past the file still has to bring its full length, but its
                // bytes are compared only if it lies wholly inside. Fetch(4096, 1024) ends at 5120
                // and so is only counted.
                if (step.offset + step.length <= kFile) {
                    EXPECT_EQ(got, Bytes(image.begin() + step.offset, image.begin() + step.offset + step.length));
                }
                break;
            }
            case Step::Link:
                ASSERT_TRUE(pty->Send({0x02, 0x01, 0x03}));
                ASSERT_EQ(pty->Receive(4).size(), 4u);
                break;
            case Step::Time:
                ASSERT_TRUE(pty->Send({0x02, 0x03, 0x03}));
                ASSERT_EQ(pty->Receive(8).size(), 8u);
                break;
            case Step::Quiet:
            case Step::Unnoticed:
                clock += std::chrono::duration_cast<ServedPort::SteadyClock::duration>(step.quiet).count();
                // Quiet lets the owner look after the clock has moved, so a settled serving is
                // collected here. After Unnoticed the next request arrives first, and the port
                // itself has to tell that the line had been quiet.
                if (step.kind == Step::Quiet) take();
                // Nothing was asked, so there is no answer to wait for and asked must not grow.
                continue;
            case Step::HangUpAndNewBoard:
                pty->HangUp();
                ASSERT_TRUE(nosk::test::WaitFor([&] { return lost.load(); }, 10s));
                // The order matters: once the loss is known, the port is closed, then servings
                // that have already ended are taken, and only then is an open one ended as Gone. A
                // serving that has every byte must come out Complete all the same, as
                // GoneWhileSettling expects.
                port.Close();
                take();
                if (auto e = port.EndServing(ServingResult::Gone, "gone")) records.push_back(std::move(*e));
                lost = false;
                // The new pty is made before the old one is freed.
                pty = std::make_unique<PtyPair>();
                ASSERT_EQ(port.Open(pty->SlavePath()), 1) << port.LastError().Message();
                asked = 0;
                continue;
        }
        // The answer has ended (the device may have its bytes just before).
        ++asked;
        // A quiet line alone could still be the one after the request before, so the count of
        // answers must have caught up too. Only then may a later step move the clock.
        ASSERT_TRUE(nosk::test::WaitFor([&] { return port.QuietSince().has_value() && port.FramesAnswered() >= asked; }));
        take();
    }
    port.Close();
    take();
    // Ends whatever is still open, as when the server is stopped. OnlyLinkAndTime shows that
    // nothing comes back when no block was ever asked for.
    if (auto e = port.EndServing(ServingResult::Stopped, "stopped")) records.push_back(std::move(*e));

    // Stops the test on a mismatch, because the loop below uses the same index in both lists.
    ASSERT_EQ(records.size(), c.records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const auto& got = records[i];
        const auto& want = c.records[i];
        // Comparing the names instead of the values makes a failure readable.
        EXPECT_STREQ(ResultName(got.result), ResultName(want.result)) << got.reason;
        EXPECT_EQ(got.figures.covered, want.covered);
        EXPECT_EQ(got.figures.complete, want.result == ServingResult::Complete);
        EXPECT_EQ(got.figures.retries, want.retries);
        EXPECT_EQ(got.figures.timeRequests, want.timeRequests);
        EXPECT_LE(got.figures.start, got.figures.end);
        // A serving starts with its first request, not where the one
        // before it ended.
        if (i > 0) {
            EXPECT_GE(got.figures.start, records[i - 1].figures.end);
        }
    }
}

// Each fetch of bytes already sent counts as one retry, so ReadBack, which asks for all four
// blocks twice, has 4. Blocks wholly past the end, asked after the last byte, count as well:
// PaddingPastTheEnd has 2. Covered never goes beyond kFile.
const std::vector<SequenceCase> kSequences{
    {"WholeFileThenQuiet", Then(Then({kLink, kTime}, kWhole), {QuietFor(kSettle)}),
     {{ServingResult::Complete, kFile, 0, 1}}},
    {"LastBlockRetried", Then(kWhole, {Fetch(3072, 1024), QuietFor(kSettle)}), {{ServingResult::Complete, kFile, 1}}},
    {"RetriedJustBeforeSettling", Then(kWhole, {QuietFor(kSettle - 1ms), Fetch(3072, 1024), QuietFor(kSettle - 1ms),
                                                Fetch(3072, 1024), QuietFor(kSettle)}),
     {{ServingResult::Complete, kFile, 2}}},
    {"ReadBack", Then(Then(kWhole, kWhole), {QuietFor(kSettle)}), {{ServingResult::Complete, kFile, 4}}},
    {"TimeAskedAfterTheLastBlock", Then(kWhole, {kTime, QuietFor(kSettle)}), {{ServingResult::Complete, kFile, 0, 1}}},
    {"PaddingPastTheEnd", Then(kWhole, {Fetch(4096, 1024), Fetch(5120, 1024), QuietFor(kSettle)}),
     {{ServingResult::Complete, kFile, 2}}},
    // Its record was written when it settled: a late retry is answered and
    // makes no second one.
    {"RetriedAfterSettling", Then(kWhole, {QuietFor(kSettle), Fetch(3072, 1024), QuietFor(kSettle)}),
     {{ServingResult::Complete, kFile, 0}}},
    {"GoneWhileSettling", Then(kWhole, {kHangUp}), {{ServingResult::Complete, kFile, 0}}},
    {"GoneHalfWay", {Fetch(0, 2048), kHangUp}, {{ServingResult::Gone, 2048, 0}}},
    {"SwappedWithHangUp", Then(Then(kWhole, {kHangUp}), Then(kWhole, {QuietFor(kSettle)})),
     {{ServingResult::Complete, kFile, 0}, {ServingResult::Complete, kFile, 0}}},
    {"SwappedWithoutHangUp",
     Then(Then(kWhole, {QuietFor(kSettle), kLink, kTime}), {Fetch(0, 1024), Fetch(1024, 1024)}),
     {{ServingResult::Complete, kFile, 0}, {ServingResult::Stopped, 2048, 0, 1}}},
    {"SwappedWithoutHangUpBeforeSettling",
     Then(Then(kWhole, {Unnoticed(kSettle), kLink}), Then(kWhole, {QuietFor(kSettle)})),
     {{ServingResult::Complete, kFile, 0}, {ServingResult::Complete, kFile, 0}}},
    {"UnfinishedBoardSwappedWithoutHangUp", Then({Fetch(0, 1024), Unnoticed(kSettle), kLink}, Then(kWhole, {QuietFor(kSettle)})),
     {{ServingResult::Gone, 1024, 0}, {ServingResult::Complete, kFile, 0}}},
    // A link check within the settle time is the same board.
    {"LinkCheckedInAShortPause", Then({Fetch(0, 2048), QuietFor(kSettle - 1ms), kLink}, Then(kWhole, {QuietFor(kSettle)})),
     {{ServingResult::Complete, kFile, 0}}},
    {"StoppedHalfWay", {kLink, Fetch(0, 1024)}, {{ServingResult::Stopped, 1024, 0}}},
    {"OnlyLinkAndTime", {kLink, kTime, QuietFor(kSettle), kLink}, {}},
};

// The case names become part of the test names, so they must be unique and made of letters and
// digits without spaces.
INSTANTIATE_TEST_SUITE_P(Requests, ServingSequences, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply that stops moving is a write error of the serving; a reply cut
// off by the device going away is the loss, told once as such and not as
// a write error.
TEST(ServedPortServing, CountsAStuckReplyButNotOneCutOffByTheDeviceGoingAway) {
    PtyPair pty;
    // Guards writeErrors, which the callback fills while the test reads it.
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
    // Long enough that both blocks asked for below lie wholly inside the image.
    const Bytes image = Pattern(2 * 65535);
    port.SetImage(std::make_shared<const Image>(image));
    ASSERT_EQ(port.Open(pty.SlavePath()), 1) << port.LastError().Message();
    // Hands out a copy made under the lock, so the caller can look at it while the callback adds
    // more.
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
    // The board goes away only after the port has taken the second request, so that there is a
    // reply to cut off. The unread bytes of the first still fill the pty.
    ASSERT_TRUE(nosk::test::WaitFor([&] { return port.CurrentServing().blockRequests == 2; }));
    pty.HangUp();
    ASSERT_TRUE(nosk::test::WaitFor([&] { return lost.load(); }, 10s));
    port.Close();  // the cut-off write has ended by now
    // Still the one error from the stuck reply: the second reply ended with the loss and was
    // reported through lost alone.
    EXPECT_EQ(errors().size(), 1u) << errors().back().Message();
    const auto ended = port.EndServing();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->figures.writeErrors, 1u);
    // Both blocks were asked for but neither went out whole, so blocks stays 0 although
    // blockRequests reached 2.
    EXPECT_EQ(ended->figures.blocks, 0u);
}

}  // namespace
