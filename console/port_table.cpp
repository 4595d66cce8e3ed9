#include "console/port_table.h"

#include <algorithm>

namespace nosk::cli {

namespace {

constexpr int kDefaultColumns = 80;
constexpr std::size_t kStateWidth = 7;  // "waiting", "serving"
constexpr int kGap = 2;                 // between columns
// A name is cut no shorter than this for the rate and bar, and no shorter
// than the minimum for the state, percent and position.
constexpr int kNameComfort = 24;
constexpr int kNameMinimum = 8;
constexpr int kBarMinimum = 12;  // "[..........] "
constexpr int kRateWidth = 12;   // "123.4 KiB/s", "quiet 12 s"

std::string Padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Room on a line of a terminal `columns` wide: the last column stays free,
// as some terminals wrap once it is written.
int Room(int columns) { return (columns > 0 ? columns : kDefaultColumns) - 1; }

// The widest percent and position of `length`: "100%  8.0/8.0 MiB".
int FiguresWidth(std::uint64_t length) { return 4 + kGap + static_cast<int>(FormatSizes(length, length).size()); }

// What a row needs beside its name: the state and, once started, the
// percent and position.
int EssentialWidth(const PortRowView& row) {
    return kGap + static_cast<int>(kStateWidth) + (row.started ? kGap + FiguresWidth(row.progress.length) : 0);
}

}  // namespace

std::string ShortPortName(const std::string& name, std::size_t width) {
    if (name.size() <= width) return name;
    // The folder tells little (/dev/serial/by-id/), nor does the bus.
    std::string base = name.substr(name.find_last_of("/\\") + 1);
    for (const std::string bus : {"usb-", "pci-", "platform-"}) {
        if (base.size() > bus.size() && base.compare(0, bus.size(), bus) == 0) {
            base.erase(0, bus.size());
            break;
        }
    }
    if (base.size() <= width) return base;
    const std::string dots = "...";
    if (width <= dots.size()) {
        std::size_t from = base.size() - width;
        while (from < base.size() && ContinuationByte(base[from])) ++from;
        return base.substr(from);
    }
    const std::size_t keep = width - dots.size();
    // The end tells adapters apart: the serial number after the last '_'
    // and the interface, "A50285BI-if00-port0". Keep it whole when it fits
    // beside a little of the start, else as much of it as fits.
    std::size_t tail = keep - keep / 3;
    if (const auto cut = base.find_last_of('_'); cut != std::string::npos) {
        const std::size_t serial = base.size() - cut - 1;
        if (serial > tail) tail = serial + 1 < keep ? serial : keep;
    }
    std::size_t head = keep - tail;
    std::size_t from = base.size() - tail;
    // Never cut a character of a UTF-8 name in two.
    while (head > 0 && ContinuationByte(base[head])) --head;
    while (from < base.size() && ContinuationByte(base[from])) ++from;
    return base.substr(0, head) + dots + base.substr(from);
}

std::size_t PortColumnWidth(const std::vector<PortRowView>& rows, int columns) {
    std::size_t longest = 0;
    int essential = 0;
    int full = 0;
    for (const auto& row : rows) {
        longest = std::max(longest, row.port.size());
        // A row that has not started yet will: keep room for its figures,
        // so that the column does not move when it does.
        PortRowView started = row;
        started.started = true;
        essential = std::max(essential, EssentialWidth(started));
        full = std::max(full, EssentialWidth(started) + kGap + kRateWidth + kBarMinimum);
    }
    const int room = Room(columns);
    const int width = std::max({room - full, std::min(kNameComfort, room - essential), kNameMinimum});
    return std::min(longest, static_cast<std::size_t>(width));
}

std::string FormatPortRow(const PortRowView& row, std::size_t portWidth, int columns) {
    const int room = Room(columns);
    // The state and figures come before a long name.
    const auto nameWidth = std::min<std::size_t>(
        portWidth, static_cast<std::size_t>(std::max(kNameMinimum, room - EssentialWidth(row))));
    std::string line = Padded(ShortPortName(row.port, nameWidth), nameWidth) + std::string(kGap, ' ') +
                       Padded(StateName(row.state), kStateWidth);
    if (row.started)
        line += std::string(kGap, ' ') +
                FormatProgressFigures(row.progress, room - static_cast<int>(line.size()) - kGap);
    line.erase(line.find_last_not_of(' ') + 1);
    // Narrower than anything fits: cut, never wrapped.
    if (static_cast<int>(line.size()) > room) line.resize(static_cast<std::size_t>(std::max(room, 0)));
    return line;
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
        const std::size_t width = PortColumnWidth(rows, columns);
        // Back to the first row, then each row over its old self.
        if (m_drawn > 0) std::fprintf(m_out, "\x1b[%dA", m_drawn);
        for (const auto& row : rows)
            std::fprintf(m_out, "\r%s\x1b[K\n", FormatPortRow(row, width, columns).c_str());
        m_drawn = static_cast<int>(rows.size());
        std::fflush(m_out);
        return;
    }
    for (const auto& row : rows) {
        const Shown now{row.state, row.progress.position, row.progress.quietFor.has_value(), row.progress.fetched};
        auto it = m_shown.find(row.port);
        // A log gets a line when something moved, not one per tick.
        if (it != m_shown.end() && it->second.state == now.state && it->second.position == now.position &&
            it->second.quiet == now.quiet && it->second.fetched == now.fetched)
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

void PortTable::Finish() { m_drawn = 0; }

}  // namespace nosk::cli
