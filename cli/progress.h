// Progress of a transfer for the terminal: a live bar when stderr is a
// terminal, plain status lines otherwise, and the figures behind them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cli/terminal.h"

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

// What a progress line shows.
struct ProgressView {
    // A constructor rather than an aggregate, so that the coverage may be
    // left out where it is not known.
    ProgressView(std::uint64_t position_ = 0, std::uint64_t length_ = 0, double rate_ = 0,
                 std::optional<std::chrono::seconds> quietFor_ = std::nullopt,
                 std::optional<unsigned> fetched_ = std::nullopt)
        : position(position_), length(length_), rate(rate_), quietFor(quietFor_), fetched(fetched_) {}
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    double rate = 0;  // bytes/s; 0: not known yet
    std::optional<std::chrono::seconds> quietFor;
    // Whole percent of the file the device has fetched in this serving,
    // 100 only when every byte came; shown when set.
    std::optional<unsigned> fetched;
};

// The live line, at most `columns` wide so that it never wraps (0 or less:
// an 80-column terminal). Narrow terminals lose the sizes, then the bar.
// "[#########...........]  45%  3.6/8.0 MiB  1.25 MiB/s"
std::string FormatProgressBar(const ProgressView& view, int columns);
// The figures of one port's live line among many, at most `width`
// characters where that can be done: the percent and the position always,
// then the rate, and a bar in the room left; the bar shrinks and goes first.
// "[#####.....]  45%  3.6/8.0 MiB  1.25 MiB/s", at the narrowest "45% 3.6/8.0 MiB".
std::string FormatProgressFigures(const ProgressView& view, int width);
// "3.6/8.0 MiB", "120/300 KiB", "512/1000 B": in the unit that suits the length.
std::string FormatSizes(std::uint64_t position, std::uint64_t length);
// "45% 3774874/8388608 bytes, 1.25 MiB/s" or "..., device quiet for 12 s";
// with the coverage "45% 3774874/8388608 bytes, fetched 40%, 1.25 MiB/s"
// (or "complete").
std::string FormatProgressLine(const ProgressView& view);
std::string FormatRate(double bytesPerSecond);
// "0.125 s", "2.50 s", "5 s", "42 s", "3 min 05 s", "2 h 01 min"
std::string FormatDuration(double seconds);
// "fetched 40%", or "complete" once every byte of the file was fetched.
std::string FormatFetched(unsigned percent);
// The line a serving session ends with.
std::string FormatServeSummary(const TransferMeter::Reading& reading, std::uint64_t retries);
// The line after it: how much of the file the last device fetched.
// "the device fetched the whole file" or "the device fetched 40% of the file"
std::string FormatCoverageSummary(unsigned percent);

class ProgressReporter {
public:
    // `redraw`: how the live line is drawn over itself; None writes plain
    // lines. `columns` tells the terminal's width before each live redraw
    // (0: unknown); without it the line assumes 80 columns.
    ProgressReporter(std::FILE* out, cli::Redraw redraw, bool quiet, std::function<int()> columns = {});
    // Shows where the transfer stands: the live line is redrawn; a plain
    // line is written when the position moved or the device fell quiet.
    void Update(std::uint64_t position, std::uint64_t length, const TransferMeter::Reading& reading,
                std::optional<unsigned> fetched = std::nullopt);
    // Ends a live line so that the next message starts on its own line.
    void Finish();
    // Prints a message on a line of its own.
    void Message(const std::string& text);

private:
    std::FILE* m_out;
    cli::Redraw m_redraw;
    bool m_quiet;
    std::function<int()> m_columns;
    bool m_lineOpen = false;
    std::size_t m_drawnWidth = 0;  // of the live line on the screen
    std::uint64_t m_lastPosition = 0;
    std::optional<unsigned> m_lastFetched;
    bool m_wasQuiet = false;
};

}  // namespace nosk
