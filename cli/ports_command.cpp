// `nosk ports`: the serial ports of this machine, a row each.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "ports/console_guard.h"
#include "console/port_table.h"
#include "ports/port_list.h"
#include "ports/port_names.h"

namespace nosk::cli {

int RunPorts() {
    const auto ports = serial::ListSerialPorts(serial::SysRoot(), serial::DevRoot());
    if (ports.empty()) {
        std::printf("no serial ports found\n");
        return 0;
    }
    // A column only where some port has something to put in it: Windows
    // has no console port and no by-id names, but names each port.
    struct Column {
        const char* heading;
        std::function<std::string(const serial::PortInfo&)> cell;
    };
    const std::vector<Column> columns{
        {"PORT", [](const auto& p) { return p.device; }},
        {"DRIVER", [](const auto& p) { return p.driver; }},
        {"NOTE", [](const auto& p) { return serial::PortNote(p); }},
        {"BY-ID", [](const auto& p) { return p.byId; }},
        {"SERIAL", [](const auto& p) { return serial::UsbSerialNumber(p.device, serial::SysRoot()); }},
        {"DESCRIPTION", [](const auto& p) { return p.description; }},
    };
    std::vector<std::vector<std::string>> cells(ports.size());
    std::vector<std::vector<std::string>> rows{{}};
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::vector<std::string> column;
        for (const auto& p : ports) column.push_back(columns[c].cell(p));
        const bool any = std::any_of(column.begin(), column.end(), [](const auto& t) { return !t.empty(); });
        if (!any && c != 0) continue;
        rows.front().push_back(columns[c].heading);
        for (std::size_t i = 0; i < ports.size(); ++i) cells[i].push_back(std::move(column[i]));
    }
    rows.insert(rows.end(), cells.begin(), cells.end());
    std::fputs(FormatColumns(rows).c_str(), stdout);
    return 0;
}

}  // namespace nosk::cli
