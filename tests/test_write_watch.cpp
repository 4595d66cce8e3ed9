// The rule that ends a write waiting on the line, fed by hand with what a
// driver would show: the queue's count over time, bytes taken or refused.
#include "line/write_watch.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nosk::serial::WriteWatch;
using Clock = WriteWatch::Clock;

namespace {

// One look at the driver, `at` after the write began.
struct Look {
    std::chrono::milliseconds at;
    std::optional<std::size_t> queued;  // nullopt: the device cannot tell
    bool refused = false;               // the driver had just refused bytes
    bool took = false;                  // instead of a look: the driver took bytes
};

enum class End { Drained, Stalled, Waiting };

// Feeds the looks in order; the outcome at the last one.
End Feed(WriteWatch::Memory& memory, std::chrono::milliseconds stall, const std::vector<Look>& looks,
        Clock::time_point* deadline = nullptr) {
    const Clock::time_point t0{};
    WriteWatch watch(stall, memory, t0);
    End end = End::Waiting;
    for (const Look& l : looks) {
        const auto now = t0 + l.at;
        if (l.took) {
            watch.Took(now);
            end = End::Waiting;
            continue;
        }
        if (!l.refused && l.queued && watch.Drained(*l.queued)) {
            end = End::Drained;
            continue;
        }
        watch.Looked(l.queued, l.refused, now);
        end = watch.Stalled(now) ? End::Stalled : End::Waiting;
    }
    if (deadline) *deadline = watch.Deadline();
    return end;
}

}  // namespace

TEST(WriteWatch, DoneWhenTheQueueIsEmptyFailedOnlyWhenNothingMovedForTheLimit) {
    struct Case {
        const char* name;
        std::size_t floor;
        std::vector<Look> looks;
        End end;
    };
    const Case cases[] = {
        {"drains to 0", 0, {{0ms, 4000}, {200ms, 1700}, {350ms, 0}}, End::Drained},
        // The line stops while the last piece drains: never called sent.
        {"stops with 256 left", 0, {{0ms, 1024}, {70ms, 256}, {500ms, 256}, {1069ms, 256}}, End::Waiting},
        {"stops with 256 left, a second on", 0, {{0ms, 1024}, {70ms, 256}, {500ms, 256}, {1070ms, 256}},
         End::Stalled},
        // Slow but moving, one byte at a time, for far longer than the limit.
        {"slow drain", 0, {{0ms, 40}, {900ms, 39}, {1800ms, 38}, {2700ms, 37}, {3600ms, 0}}, End::Drained},
        // Bytes taken are movement too, whatever the count says.
        {"queue full but taking", 0,
         {{0ms, 4095, true}, {800ms, {}, false, true}, {900ms, 4095, true}, {1600ms, {}, false, true},
          {1700ms, 4095, true}, {2500ms, 4095, true}},
         End::Waiting},
        {"queue full, nothing taken", 0, {{0ms, 4095, true}, {500ms, 4095, true}, {1000ms, 4095, true}},
         End::Stalled},
        // A count that grows is no movement.
        {"count grows", 0, {{0ms, 100}, {600ms, 200}, {1000ms, 200}}, End::Stalled},
        // A driver whose empty reads 32: back at 32 is done...
        {"driver's empty is 32", 32, {{0ms, 1056}, {90ms, 32}}, End::Drained},
        // ...but a driver whose empty is 0 and that stops at 32 has stalled.
        {"stuck at 32 on a driver that reaches 0", 0, {{0ms, 1056}, {90ms, 32}, {1090ms, 32}}, End::Stalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWatch::Memory memory;
        memory.floor = c.floor;
        EXPECT_EQ(Feed(memory, 1000ms, c.looks), c.end);
    }
}

// A pty counts nothing (0 even while it refuses bytes) and frees room a
// kernel buffer at a time: the wait for the next step is not a stall until
// the limit plus the longest step seen, and at least 2.5 times the limit.
TEST(WriteWatch, ADeviceThatShowsOnlyRoomIsJudgedByItsSteps) {
    WriteWatch::Memory memory;
    Clock::time_point deadline;
    // No step seen yet: 2.5 times the limit from the last bytes taken.
    EXPECT_EQ(Feed(memory, 1000ms, {{0ms, {}, false, true}, {10ms, 0, true}, {2400ms, 0, true}}, &deadline),
              End::Waiting);
    EXPECT_EQ(deadline, Clock::time_point{} + 2500ms);
    EXPECT_EQ(Feed(memory, 1000ms, {{0ms, {}, false, true}, {10ms, 0, true}, {2500ms, 0, true}}), End::Stalled);
    // A device that cannot be asked at all is treated alike.
    EXPECT_EQ(Feed(memory, 1000ms, {{0ms, {}, false, true}, {10ms, {}, true}, {2500ms, {}, true}}), End::Stalled);

    // Steps of 1.8 s (2,000 bytes a second) are remembered and widen the
    // limit for later writes on the same device, to 1 + 1.8 s.
    EXPECT_EQ(Feed(memory, 1000ms,
                  {{0ms, 0, true}, {1800ms, {}, false, true}, {1810ms, 0, true}, {3600ms, {}, false, true}}),
              End::Waiting);
    EXPECT_EQ(memory.longestRoomStep, 1800ms);
    EXPECT_EQ(Feed(memory, 1000ms, {{0ms, {}, false, true}, {10ms, 0, true}, {2790ms, 0, true}}, &deadline),
              End::Waiting);
    EXPECT_EQ(deadline, Clock::time_point{} + 2800ms);

    // A counting driver that refuses bytes has a full queue: its own rule holds.
    WriteWatch::Memory uart;
    EXPECT_EQ(Feed(uart, 1000ms, {{0ms, {}, false, true}, {10ms, 4095, true}, {1000ms, 4095, true}}), End::Stalled);
}

TEST(WriteWatch, NoLimitNeverStallsAndAZeroLimitStallsAtOnce) {
    WriteWatch::Memory memory;
    Clock::time_point deadline;
    EXPECT_EQ(Feed(memory, -1ms, {{0ms, 100}, {3'600'000ms, 100}}, &deadline), End::Waiting);
    EXPECT_EQ(deadline, Clock::time_point::max());
    EXPECT_EQ(Feed(memory, 0ms, {{0ms, 100}}), End::Stalled);
}
