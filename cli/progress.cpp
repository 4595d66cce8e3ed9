/*
 * Formats how far a transfer has come and how fast it runs, and reports it on a stream as a bar
 * redrawn in place or as plain lines. Update derives the rate from the last two positions it
 * accepted, and m_lineOpen remembers a bar still without its newline, which Finish supplies before
 * other text follows.
 */
#include "cli/progress.h"

#include <algorithm>

namespace nosk {

namespace {
unsigned Percent(std::uint64_t position, std::uint64_t length) {
    if (length == 0) return 0;
    // Rounds down, so 100 appears only once the position reaches the length; a position beyond it
    // is capped there.
    return static_cast<unsigned>(std::min<std::uint64_t>(100, position * 100 / length));
}
}  // namespace

std::string FormatRate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.2f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    else
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024.0);
    return text;
}

std::string FormatProgressBar(std::uint64_t position, std::uint64_t length, double bytesPerSecond, int width) {
    const unsigned pct = Percent(position, length);
    // At 45% and a width of 20 this gives 9 marks and 11 dots. The cap in Percent keeps the dot
    // count from going negative.
    const int filled = static_cast<int>(pct * static_cast<unsigned>(width) / 100);
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    bar += ']';
    char text[96];
    std::snprintf(text, sizeof text, " %3u%%  %.1f/%.1f MiB  ", pct, position / 1048576.0, length / 1048576.0);
    return bar + text + FormatRate(bytesPerSecond);
}

std::string FormatProgressLine(std::uint64_t position, std::uint64_t length, double bytesPerSecond) {
    char text[96];
    std::snprintf(text, sizeof text, "%u%% %llu/%llu bytes, ", Percent(position, length),
                  static_cast<unsigned long long>(position), static_cast<unsigned long long>(length));
    return text + FormatRate(bytesPerSecond);
}

ProgressReporter::ProgressReporter(std::FILE* out, bool live, bool quiet) : m_out(out), m_live(live), m_quiet(quiet) {}

void ProgressReporter::Update(std::uint64_t position, std::uint64_t length) {
    if (m_quiet || position == m_lastPosition) return;
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_lastTime).count();
    // A position that moved back keeps the earlier rate, as the unsigned difference would wrap to
    // a huge number. 65536 bytes in 0.5 s give 131072 bytes/s, shown as 128.0 KiB/s.
    if (seconds > 0 && position > m_lastPosition)
        m_rate = static_cast<double>(position - m_lastPosition) / seconds;
    m_lastPosition = position;
    m_lastTime = now;
    if (m_live) {
        // The erase after the text removes what a longer earlier bar left behind.
        std::fprintf(m_out, "\r%s\x1b[K", FormatProgressBar(position, length, m_rate).c_str());
        m_lineOpen = true;
    } else {
        std::fprintf(m_out, "%s\n", FormatProgressLine(position, length, m_rate).c_str());
    }
    std::fflush(m_out);
}

void ProgressReporter::Finish() {
    // Calling this again adds no second newline.
    if (m_lineOpen) std::fputc('\n', m_out);
    m_lineOpen = false;
    std::fflush(m_out);
}

void ProgressReporter::Message(const std::string& text) {
    Finish();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

}  // namespace nosk
