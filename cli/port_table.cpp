/*
 * Turns the state and progress of serial ports into text and writes it to a stream. In live mode
 * Show redraws a block of rows in place; otherwise it adds a line for a port whose news differs
 * from what was last written. Live redraws rest on m_drawn, the number of rows above the cursor:
 * Show sets it, while Message and Finish return it to zero.
 */
#include "cli/port_table.h"

#include <algorithm>

namespace nosk::cli {

const char* StateName(PortState state) {
    switch (state) {
    case PortState::Waiting: return "waiting";
    case PortState::Serving: return "serving";
    case PortState::Gone: return "gone";
    case PortState::Busy: return "busy";
    case PortState::Failed: return "failed";
    }
    return "?";
}

namespace {

constexpr std::size_t kStateWidth = 7;  // "waiting", "serving"

std::string Padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

std::string FormatPortRow(const PortRowView& row, std::size_t portWidth, int columns) {
    std::string line = Padded(row.port, portWidth) + "  " + Padded(StateName(row.state), kStateWidth);
    if (!row.started) return line.substr(0, line.find_last_not_of(' ') + 1);
    // Zero or negative columns count as 80. With a port width of 12 the line is 12 + 2 + 7 = 21
    // characters, and 80 - 21 - 2 leaves 57 for the figures.
    const int room = (columns > 0 ? columns : 80) - static_cast<int>(line.size()) - 2;
    // A port name too long for the terminal leaves no room: the figures go.
    if (room < 10) return line;
    return line + "  " + FormatProgressBar(row.progress, room);
}

std::string FormatPortStatus(const PortRowView& row) {
    std::string line = row.port + ": " + StateName(row.state);
    if (row.started) line += ", " + FormatProgressLine(row.progress);
    return line;
}

std::string FormatColumns(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
        }
        // In a row of blank cells the search finds nothing, and npos + 1 wraps to 0, so the whole
        // line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }
    return out;
}

PortTable::PortTable(std::FILE* out, bool live, bool quiet, std::function<int()> columns)
    : m_out(out), m_live(live), m_quiet(quiet), m_columns(std::move(columns)) {}

void PortTable::Show(const std::vector<PortRowView>& rows) {
    if (m_quiet) return;
    if (m_live) {
        const int columns = m_columns ? m_columns() : 0;
        std::size_t width = 0;
        for (const auto& row : rows) width = std::max(width, row.port.size());
        // Back to the first row, then each row over its old self.
        if (m_drawn > 0) std::fprintf(m_out, "\x1b[%dA", m_drawn);
        // One column stays free, since a wrapped row would take two screen lines and the next
        // cursor move would fall short. An unknown width of 0 becomes -1, which FormatPortRow
        // reads as 80.
        for (const auto& row : rows)
            std::fprintf(m_out, "\r%s\x1b[K\n", FormatPortRow(row, width, columns - 1).c_str());
        m_drawn = static_cast<int>(rows.size());
        std::fflush(m_out);
        return;
    }
    for (const auto& row : rows) {
        // Quiet is compared as yes or no, not by its length, or the growing time would add a line
        // at every tick.
        const Shown now{row.state, row.progress.position, row.progress.quietFor.has_value()};
        auto it = m_shown.find(row.port);
        // A log gets a line when something moved, not one per tick.
        if (it != m_shown.end() && it->second.state == now.state && it->second.position == now.position &&
            it->second.quiet == now.quiet)
            continue;
        std::fprintf(m_out, "%s\n", FormatPortStatus(row).c_str());
        m_shown[row.port] = now;
    }
    std::fflush(m_out);
}

void PortTable::Message(const std::string& text) {
    // The rows are drawn again below the message at the next Show.
    if (m_drawn > 0) std::fprintf(m_out, "\x1b[%dA\r\x1b[J", m_drawn);
    m_drawn = 0;
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

// The rows stay on the screen, and later output goes below them instead of over them.
void PortTable::Finish() { m_drawn = 0; }

}  // namespace nosk::cli
