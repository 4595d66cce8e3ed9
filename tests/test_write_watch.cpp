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
    std::size_t bytes = 0;              // how many it took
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
            watch.Took(l.bytes, now);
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

// The line at 115,200 baud: a byte takes 86.8 µs. A count that stands while
// the line moves must not be called stalled; a count that stands because the
// line stopped must be, about the limit after it stopped. Each driver's
// count moves its own way (see write_watch.h).
TEST(WriteWatch, ACountThatStandsForWholeTransfersIsJudgedByTheTimeItsBytesTake) {
    constexpr auto kByte = std::chrono::nanoseconds(86'805);
    struct Case {
        const char* name;
        std::size_t partialFall;  // what earlier writes on the device showed
        std::vector<Look> looks;
        End end;
        std::chrono::milliseconds deadline;  // when it counts as stalled, after the last look's state
    };
    const Case cases[] = {
        // cdc-acm: 10,240 for the transfer in flight until the device has
        // taken all of it. A reader at 9,600 B/s takes 1.07 s, and the
        // device's own buffers add to that; 10,240 bytes take 889 ms.
        {"cdc-acm, reader at 9,600 B/s", 0,
         {{0ms, {}, false, true, 10240}, {1ms, 10240}, {800ms, 10240}, {1500ms, 10240}, {1501ms, 0}}, End::Drained, 0ms},
        {"cdc-acm, second transfer after a long first", 0,
         {{0ms, {}, false, true, 10240}, {1ms, 10240}, {1700ms, 10240}, {1800ms, {}, false, true, 10240}, {1801ms, 10240},
          {3600ms, 10240}},
         End::Waiting, 1800ms + 1000ms + 889ms},
        {"cdc-acm, line stopped", 0, {{0ms, {}, false, true, 10240}, {1ms, 10240}, {1000ms, 10240}, {1889ms, 10240}},
         End::Stalled, 1889ms},
        // A short reply still stands as a whole transfer: the count says
        // 10,240 whatever is in it, and stands no longer than that takes.
        {"cdc-acm, 1,024-byte reply", 0, {{0ms, {}, false, true, 1024}, {1ms, 10240}, {300ms, 10240}, {301ms, 0}},
         End::Drained, 0ms},
        // The 8250 falls by a FIFO's worth every few milliseconds: once
        // that is known, a stop is a stall a second after it, plus one step.
        {"8250, line stops with 3,000 queued", 16,
         {{0ms, {}, false, true}, {1ms, 4000}, {24ms, 3700}, {47ms, 3400}, {70ms, 3100}, {80ms, 3000},
          {1000ms, 3000}, {1107ms, 3000}},
         End::Stalled, 1107ms},
        // ftdi_sio falls by bulk packets of up to 512 bytes.
        {"ftdi_sio, line stops", 0,
         {{0ms, {}, false, true}, {1ms, 4096}, {45ms, 3584}, {90ms, 3072}, {1090ms, 3072}, {1135ms, 3072}},
         End::Stalled, 1135ms},
        {"ftdi_sio, slow reader: a packet every 0.9 s", 0,
         {{0ms, {}, false, true}, {1ms, 4096}, {45ms, 3584}, {945ms, 3072}, {1845ms, 2560}, {2745ms, 2048}},
         End::Waiting, 3790ms},
        // The first write on a device not yet seen to fall in steps: the
        // whole count may stand, here 4,000 bytes or 348 ms more.
        {"first write, line stopped at once", 0, {{0ms, {}, false, true}, {1ms, 4000}, {1348ms, 4000}},
         End::Stalled, 1348ms},
        // A pty counts nothing: its own rule, the standing count adds nothing.
        {"pty", 0, {{0ms, {}, false, true}, {10ms, 0, true}, {2400ms, 0, true}}, End::Waiting, 2500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWatch::Memory memory;
        memory.largestPartialFall = c.partialFall;
        const Clock::time_point t0{};
        WriteWatch watch(1000ms, memory, t0, kByte);
        End end = End::Waiting;
        for (const Look& l : c.looks) {
            const auto now = t0 + l.at;
            if (l.took) {
                watch.Took(l.bytes, now);
                end = End::Waiting;
            } else if (!l.refused && l.queued && watch.Drained(*l.queued)) {
                end = End::Drained;
            } else {
                watch.Looked(l.queued, l.refused, now);
                end = watch.Stalled(now) ? End::Stalled : End::Waiting;
            }
        }
        EXPECT_EQ(end, c.end);
        if (c.end != End::Drained) {
            EXPECT_EQ(std::chrono::ceil<std::chrono::milliseconds>(watch.Deadline() - t0), c.deadline);
        }
    }
}

// What a driver's count showed is kept for its later writes: once the 8250
// is seen to fall in small steps, a stop is no longer given the whole queue.
TEST(WriteWatch, TheStepsADriverFallsByAreRemembered) {
    constexpr auto kByte = std::chrono::nanoseconds(86'805);
    WriteWatch::Memory memory;
    Clock::time_point deadline;
    const Clock::time_point t0{};
    {
        WriteWatch watch(1000ms, memory, t0, kByte);
        watch.Took(4095, t0);
        watch.Looked(4000, false, t0 + 1ms);
        watch.Looked(3700, false, t0 + 24ms);
        watch.Looked(3650, false, t0 + 30ms);
        deadline = watch.Deadline();
    }
    EXPECT_EQ(memory.largestPartialFall, 300u);
    EXPECT_EQ(std::chrono::ceil<std::chrono::milliseconds>(deadline - t0), 30ms + 1000ms + 27ms);
    // A fall to the empty says nothing of the steps.
    WriteWatch::Memory acm;
    WriteWatch watch(1000ms, acm, t0, kByte);
    watch.Looked(10240, false, t0);
    watch.Looked(0, false, t0 + 900ms);
    EXPECT_EQ(acm.largestPartialFall, 0u);
}

// A device with buffers of its own (a Linux gadget behind its tty) takes the
// first transfers of a reply at once and the next only once it has room
// for a whole one: the count then stands while the device still holds what
// it took. That is no stop until its line could have carried all of it,
// plus the limit; a byte-counting driver keeps its own rule.
TEST(WriteWatch, BytesADeviceTookEarlyAreGivenTheLineTimeTheyNeed) {
    constexpr auto kByte = std::chrono::nanoseconds(86'805);
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        std::size_t partialFall;
        std::chrono::milliseconds lastStands;  // how long the sixth piece's count stands
        End end;
    };
    // Five pieces of 10,240 bytes taken within 50 ms, the sixth written at
    // 60 ms: 61,440 bytes need 5,333 ms on the line.
    const Case cases[] = {
        {"cdc-acm, the device reads what it holds", 0, 6332ms, End::Waiting},
        {"cdc-acm, the device stopped", 0, 6334ms, End::Stalled},
        // Seen to count bytes as they leave: a second and one step after
        // the last move, as before.
        {"8250, line stopped", 16, 1062ms, End::Stalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWatch::Memory memory;
        memory.largestPartialFall = c.partialFall;
        for (int piece = 0; piece < 5; ++piece) {
            const auto at = t0 + piece * 10ms;
            WriteWatch watch(1000ms, memory, at, kByte);
            watch.Took(10240, at);
            watch.Looked(10240, false, at + 1ms);
            watch.Looked(0, false, at + 5ms);
        }
        const auto at = t0 + 60ms;
        WriteWatch watch(1000ms, memory, at, kByte);
        watch.Took(10240, at);
        const std::size_t stands = c.partialFall ? 3000 : 10240;
        watch.Looked(stands, false, at + 1ms);
        const auto now = t0 + c.lastStands;
        watch.Looked(stands, false, now);
        EXPECT_EQ(watch.Stalled(now) ? End::Stalled : End::Waiting, c.end);
    }
}
