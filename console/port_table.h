// What `nosk serve` shows when it serves several ports: one line per port,
// redrawn in place on a terminal, or a status line per change otherwise.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console/progress.h"
#include "fleet/port_rows.h"

namespace nosk::cli {

// The port's name in at most `width` characters: whole when it fits, else
// its last part without the bus ("usb-"), then with the middle left out so
// that the end, which tells adapters apart, stays:
// "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0" at 24
// is "FT...A50285BI-if00-port0".
std::string ShortPortName(const std::string& name, std::size_t width);
// How wide the port column of live rows is on a terminal `columns` wide
// (0 or less: 80): the longest name when there is room, else what is left
// beside the figures, which come first.
std::size_t PortColumnWidth(const std::vector<PortRowView>& rows, int columns);
// "/dev/ttyUSB0  serving  [#####.....]  45%  3.6/8.0 MiB  1.25 MiB/s", the
// port shortened or padded to `portWidth`, narrower than `columns` (0 or
// less: 80) so that it never wraps. The state, percent and position stay
// down to 40 columns: the bar and the rate give way first, then the name.
std::string FormatPortRow(const PortRowView& row, std::size_t portWidth, int columns);
// "/dev/ttyUSB0: serving, 45% 3774874/8388608 bytes, 1.25 MiB/s"
std::string FormatPortStatus(const PortRowView& row);
// Rows of cells as aligned columns, one line each, no trailing blanks.
std::string FormatColumns(const std::vector<std::vector<std::string>>& rows);

class PortTable {
public:
    PortTable(std::FILE* out, bool live, bool quiet, std::function<int()> columns = {});
    // Live: redraws every row. Otherwise writes a line for each row whose
    // state changed or whose position moved since it was last written.
    void Show(const std::vector<PortRowView>& rows);
    // A message on a line of its own, above the live rows.
    void Message(const std::string& text);
    // Leaves the live rows on the screen; later output goes below them.
    void Finish();

private:
    std::FILE* m_out;
    bool m_live;
    bool m_quiet;
    std::function<int()> m_columns;
    int m_drawn = 0;  // live rows on the screen above the cursor
    struct Shown {
        PortState state;
        std::uint64_t position;
        bool quiet;
        std::optional<unsigned> fetched;
    };
    std::map<std::string, Shown> m_shown;
};

}  // namespace nosk::cli
