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

#include "console/terminal.h"
#include "fleet/port_rows.h"
#include "fleet/transfer_meter.h"

namespace nosk {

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
