/*
 * Turns a transfer's position, length, rate, quiet time and fetched share into text, and keeps one
 * reporter's output on a stream in order. The formatters build on small helpers: each part becomes
 * a string, possibly empty, and the parts are joined into candidate lines from which the first
 * that fits the width is taken. ProgressReporter::Update either redraws a live line over the last
 * one or appends plain lines. What it remembers between calls tells it how much old text to blank
 * and whether a log line is due; Finish closes the live line before other text follows.
 */
#include "console/progress.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace nosk {

namespace {

constexpr int kDefaultColumns = 80;
constexpr int kMinBar = 10;
constexpr int kMaxBar = 60;

// Rounds down and stops at 100, so 100 shows only once the position reaches the length: 3774874 of
// 8388608 gives 45. The product needs position below about 1.8e17 to stay within 64 bits.
unsigned Percent(std::uint64_t position, std::uint64_t length) {
    if (length == 0) return 0;
    return static_cast<unsigned>(std::min<std::uint64_t>(100, position * 100 / length));
}

// Padded to four characters, so the bar and the figures after it don't shift as the percent gains
// digits.
std::string PercentText(const ProgressView& view) {
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3u%%", Percent(view.position, view.length));
    return pct;
}

// "[#####.....] ", `width` wide with its brackets.
std::string Bar(const ProgressView& view, int width) {
    // The returned text is one longer than `width`, for the blank after the bracket. Inside 10
    // cells, 45% fills 4, since fractions are dropped.
    const int inside = width - 2;
    // The cap at 1.0 keeps `inside - filled` from going negative when the position is past the
    // length.
    const double share = view.length == 0 ? 0 : std::min(1.0, static_cast<double>(view.position) / view.length);
    const int filled = static_cast<int>(share * inside);
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(inside - filled), '.');
    return bar + "] ";
}

// The rate, or that the device has gone quiet; empty while neither is known.
std::string Status(const ProgressView& view, bool brief) {
    // Quiet is tested first, so it hides a rate that is still above zero.
    if (view.quietFor) return (brief ? "quiet " : "device quiet for ") + FormatDuration(view.quietFor->count());
    if (view.rate > 0) return FormatRate(view.rate);
    return {};
}

std::string Fetched(const ProgressView& view) { return view.fetched ? FormatFetched(*view.fetched) : std::string(); }

// Empty parts are skipped together with their separator, so callers can pass a status or coverage
// that isn't known.
std::string Join(std::initializer_list<std::string> parts) {
    std::string line;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!line.empty()) line += "  ";
        line += p;
    }
    return line;
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// --- formatting ----------------------------------------------------------------

std::string FormatSizes(std::uint64_t position, std::uint64_t length) {
    char text[64];
    // The length alone picks the unit, so both numbers share it and it stays the same throughout a
    // transfer.
    if (length >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f/%.1f MiB", position / 1048576.0, length / 1048576.0);
    else if (length >= 10 * 1024)
        std::snprintf(text, sizeof text, "%.0f/%.0f KiB", position / 1024.0, length / 1024.0);
    else
        std::snprintf(text, sizeof text, "%llu/%llu B", static_cast<unsigned long long>(position),
                      static_cast<unsigned long long>(length));
    return text;
}

std::string FormatRate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.2f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    else
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024.0);
    return text;
}

std::string FormatDuration(double seconds) {
    char text[48];
    if (seconds < 1) {
        std::snprintf(text, sizeof text, "%.3f s", seconds);
        return text;
    }
    // Whole seconds fall through to the plain form: 2.5 gives "2.50 s", but 5 gives "5 s".
    if (seconds < 10 && seconds != std::floor(seconds)) {
        std::snprintf(text, sizeof text, "%.2f s", seconds);
        return text;
    }
    // Rounding comes before the unit is chosen, so 59.6 becomes "1 min 00 s" and not "60 s".
    const auto whole = static_cast<long long>(std::llround(seconds));
    if (whole < 60)
        std::snprintf(text, sizeof text, "%lld s", whole);
    else if (whole < 3600)
        std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min", whole / 3600, whole % 3600 / 60);
    return text;
}

std::string FormatProgressBar(const ProgressView& view, int columns) {
    if (columns <= 0) columns = kDefaultColumns;
    // The last column is left free: some terminals wrap as soon as it is
    // written.
    const int room = columns - 1;
    const std::string pct = PercentText(view);
    const std::string sizes = FormatSizes(view.position, view.length);
    // What follows the bar, the fullest first.
    const std::string fetched = Fetched(view);
    const std::string tails[] = {
        Join({pct, sizes, fetched, Status(view, false)}),
        Join({pct, fetched, Status(view, false)}),
        Join({pct, fetched, Status(view, true)}),
        Join({pct, sizes, Status(view, false)}),
        Join({pct, Status(view, false)}),
        Join({pct, Status(view, true)}),
    };
    for (const auto& tail : tails) {
        // The 3 covers the brackets and the blank. With 80 columns and a 29-character tail the bar
        // gets 79 - 3 - 29 = 47 cells, and the line fills exactly 79.
        const int barWidth = std::min(kMaxBar, room - 3 - static_cast<int>(tail.size()));
        if (barWidth < kMinBar) continue;
        return Bar(view, barWidth + 2) + tail;
    }
    // No room for a bar: the figures alone, cut to fit.
    std::string line = Join({pct.substr(pct.find_first_not_of(' ')), Status(view, true)});
    if (static_cast<int>(line.size()) > room) line.resize(static_cast<std::size_t>(std::max(room, 0)));
    return line;
}

// Unlike FormatProgressBar, this keeps the sizes in every candidate and reserves no last column;
// `width` is taken as given.
std::string FormatProgressFigures(const ProgressView& view, int width) {
    const std::string pct = PercentText(view);
    const std::string sizes = FormatSizes(view.position, view.length);
    const std::string full = Status(view, false);
    const std::string brief = Status(view, true);
    const std::string fetched = Fetched(view);
    const std::string withBar[] = {Join({pct, sizes, fetched, full}), Join({pct, sizes, fetched, brief}),
                                   Join({pct, sizes, full}), Join({pct, sizes, brief})};
    for (const auto& tail : withBar) {
        const int barWidth = std::min(kMaxBar, width - 3 - static_cast<int>(tail.size()));
        if (barWidth >= kMinBar) return Bar(view, barWidth + 2) + tail;
    }
    const std::string bare = pct.substr(pct.find_first_not_of(' '));
    const std::string withoutBar[] = {Join({bare, sizes, fetched, full}), Join({bare, sizes, fetched, brief}),
                                      Join({bare, sizes, full}), Join({bare, sizes, brief}),
                                      Join({bare, sizes, fetched}), Join({bare, sizes})};
    for (const auto& line : withoutBar)
        if (static_cast<int>(line.size()) <= width) return line;
    // Returned even when wider than `width`. The single blank makes it one shorter than the joined
    // form: 15 characters for "45% 3.6/8.0 MiB".
    return bare + " " + sizes;
}

std::string FormatProgressLine(const ProgressView& view) {
    char text[96];
    std::snprintf(text, sizeof text, "%u%% %llu/%llu bytes", Percent(view.position, view.length),
                  static_cast<unsigned long long>(view.position), static_cast<unsigned long long>(view.length));
    std::string line = text;
    if (view.fetched) line += ", " + FormatFetched(*view.fetched);
    const std::string status = Status(view, false);
    return status.empty() ? line : line + ", " + status;
}

std::string FormatFetched(unsigned percent) {
    return percent >= 100 ? "complete" : "fetched " + std::to_string(percent) + "%";
}

std::string FormatServeSummary(const TransferMeter::Reading& r, std::uint64_t retries) {
    std::string line = "served " + Plural(r.bytes, "byte", "bytes") + " in " + Plural(r.blocks, "block", "blocks");
    // Without elapsed time there is no meaningful average, so both are left out.
    if (r.seconds > 0) line += " in " + FormatDuration(r.seconds) + " (" + FormatRate(r.average) + " on average)";
    return line + ", " + Plural(retries, "retry", "retries");
}

std::string FormatCoverageSummary(unsigned percent) {
    return percent >= 100 ? "the device fetched the whole file"
                          : "the device fetched " + std::to_string(percent) + "% of the file";
}

// --- ProgressReporter ----------------------------------------------------------

ProgressReporter::ProgressReporter(std::FILE* out, cli::Redraw redraw, bool quiet, std::function<int()> columns)
    : m_out(out), m_redraw(redraw), m_quiet(quiet), m_columns(std::move(columns)) {}

void ProgressReporter::Update(std::uint64_t position, std::uint64_t length, const TransferMeter::Reading& reading,
                              std::optional<unsigned> fetched) {
    if (m_quiet) return;
    const ProgressView view{position, length, reading.rate, reading.quietFor, fetched};
    // Must be worked out before m_wasQuiet is overwritten: it is true only on the first update of
    // a quiet spell.
    const bool fellQuiet = view.quietFor && !m_wasQuiet;
    m_wasQuiet = view.quietFor.has_value();
    if (m_redraw != cli::Redraw::None) {
        const int columns = m_columns ? m_columns() : 0;
        std::string text(1, '\r');
        text += FormatProgressBar(view, columns);
        // The carriage return takes no column, so it isn't counted.
        const std::size_t width = text.size() - 1;
        if (m_redraw == cli::Redraw::Escapes) {
            text += "\x1b[K";
        } else {
            // Blanks over the rest of the last draw, short of the last
            // column, where a console would wrap.
            const std::size_t room = static_cast<std::size_t>((columns > 0 ? columns : kDefaultColumns) - 1);
            // If the last draw was 70 wide and this one is 60, ten blanks follow. The limit
            // matters when the window has been narrowed since.
            const std::size_t last = std::min(m_drawnWidth, room);
            if (last > width) text.append(last - width, ' ');
        }
        std::fputs(text.c_str(), m_out);
        m_drawnWidth = width;
        m_lineOpen = true;
    } else {
        // A log gets a line per move, and one when the device falls quiet.
        if (position == m_lastPosition && fetched == m_lastFetched && !fellQuiet) return;
        // A first update at position 0 without coverage writes nothing, as it equals the initial
        // state; so does a device that resumes without moving.
        std::fprintf(m_out, "%s\n", FormatProgressLine(view).c_str());
    }
    m_lastPosition = position;
    m_lastFetched = fetched;
    std::fflush(m_out);
}

// Harmless to repeat: the newline is written only while a live line is open. The width is reset
// because the next draw starts on an empty row.
void ProgressReporter::Finish() {
    if (m_lineOpen) std::fputc('\n', m_out);
    m_lineOpen = false;
    m_drawnWidth = 0;
    std::fflush(m_out);
}

// Printed even when the reporter is quiet; a later Update draws the live line afresh below it.
void ProgressReporter::Message(const std::string& text) {
    Finish();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

}  // namespace nosk
