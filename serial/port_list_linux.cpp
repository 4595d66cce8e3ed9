/*
 * Builds the port list in two passes. The first walks class/tty under sysRoot and keeps entries
 * with a readable driver link; the second attaches by-id link paths to ports already found. The
 * passes meet on the device string, so both must build it from devRoot in the same way. A
 * directory that cannot be opened adds no entries and throws nothing.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "serial/port_list.h"

namespace nosk::serial {

namespace fs = std::filesystem;

std::vector<PortInfo> ListSerialPorts(const std::string& sysRoot, const std::string& devRoot) {
    std::vector<PortInfo> ports;
    std::error_code ec;
    const fs::path classDir = fs::path(sysRoot) / "class/tty";
    for (const auto& entry : fs::directory_iterator(classDir, ec)) {
        const fs::path ttyDir = entry.path();
        // Virtual terminals and ptys have no device behind them.
        const fs::path driverLink = ttyDir / "device/driver";
        std::error_code e2;
        const fs::path driverTarget = fs::read_symlink(driverLink, e2);
        if (e2) continue;
        PortInfo info;
        info.driver = driverTarget.filename().string();
        const std::string name = ttyDir.filename().string();
        // Built-in UARTs are all registered; "type" 0 means no UART answers there.
        if (info.driver == "serial8250") {
            std::ifstream typeFile(ttyDir / "type");
            int type = 0;
            // A missing or unparsable type file counts as 0, so the port is left out.
            if (!(typeFile >> type) || type == 0) continue;
        }
        info.device = (fs::path(devRoot) / name).string();
        ports.push_back(info);
    }

    const fs::path byIdDir = fs::path(devRoot) / "serial/by-id";
    for (const auto& link : fs::directory_iterator(byIdDir, ec)) {
        std::error_code e2;
        fs::path target = fs::read_symlink(link.path(), e2);
        if (e2) continue;
        // Only the target's last part matters: a link to ../../ttyUSB0 gives /dev/ttyUSB0 when
        // devRoot is /dev.
        const std::string device = (fs::path(devRoot) / target.filename()).string();
        for (auto& p : ports)
            if (p.device == device) p.byId = link.path().string();
    }
    // Directory order is unspecified. This order is by text, so ttyS10 comes before ttyS2.
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
    return ports;
}

}  // namespace nosk::serial
