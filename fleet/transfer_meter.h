// How fast a transfer goes, from the moments its blocks went out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace nosk {

using ProgressClock = std::chrono::steady_clock;

// Measures a transfer from the moments its blocks went out. Blocks may be
// counted on one thread and the figures read on another.
class TransferMeter {
public:
    // `lineBytesPerSecond`: what the line carries at most (0: no limit). A
    // block of 64 KiB takes almost 6 s at 115,200 baud, and the device is not
    // quiet while it waits for one.
    explicit TransferMeter(double lineBytesPerSecond = 0) : m_lineRate(lineBytesPerSecond) {}

    // The device counts as quiet when no block came for this long beyond the
    // time the last one took on the line, or for twice its usual gap between
    // blocks when that is longer (a device may pause to store each block).
    static constexpr std::chrono::seconds QUIET_AFTER{5};
    // The live rate is taken over at least this much of the latest blocks.
    static constexpr std::chrono::seconds RATE_WINDOW{5};

    // After each block, with the bytes sent so far in all.
    void Block(std::uint64_t totalBytes, ProgressClock::time_point now = ProgressClock::now());
    // Starts over, as for a new transfer.
    void Reset();

    struct Reading {
        std::uint64_t bytes = 0;
        std::uint64_t blocks = 0;
        double rate = 0;     // over the last few seconds of blocks, bytes/s; 0: not known yet, or quiet
        double average = 0;  // over the whole transfer, bytes/s; 0: not known yet
        double seconds = 0;  // the whole transfer's time; 0: not known yet
        std::optional<std::chrono::seconds> quietFor;  // set: the device stopped asking
    };
    Reading Read(ProgressClock::time_point now = ProgressClock::now()) const;

private:
    struct Sample {
        ProgressClock::time_point time;
        std::uint64_t bytes;
    };
    ProgressClock::duration QuietLimit() const;

    const double m_lineRate;
    mutable std::mutex m_lock;
    std::uint64_t m_blocks = 0;
    std::optional<Sample> m_first;
    std::uint64_t m_lastTotal = 0;
    std::uint64_t m_lastBlockBytes = 0;
    // The blocks of the current run (since the device last fell quiet),
    // pruned to the rate window and the one block before it.
    std::deque<Sample> m_recent;
    ProgressClock::duration m_gapBeforeRun{0};  // the quiet spell that ended the last run
};

}  // namespace nosk
