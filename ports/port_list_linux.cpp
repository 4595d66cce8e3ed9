#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ports/port_list.h"

namespace nosk::serial {

namespace fs = std::filesystem;

namespace {

// The driver of a tty's device. Newer kernels put generic "port" and "ctrl"
// devices between a UART and its real driver: look past them.
std::string DriverName(fs::path device) {
    std::string first;
    for (int depth = 0; depth < 4 && !device.empty(); ++depth, device = device.parent_path()) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(device / "driver", ec);
        if (ec) {
            if (depth == 0) return {};
            continue;
        }
        const std::string name = target.filename().string();
        if (first.empty()) first = name;
        if (name != "port" && name != "ctrl") return name;
    }
    return first;
}

}  // namespace

std::vector<PortInfo> ListSerialPorts(const std::string& sysRoot, const std::string& devRoot) {
    std::vector<PortInfo> ports;
    std::error_code ec;
    const fs::path classDir = fs::path(sysRoot) / "class/tty";
    for (const auto& entry : fs::directory_iterator(classDir, ec)) {
        const fs::path ttyDir = entry.path();
        // Virtual terminals and ptys have no device behind them.
        std::error_code e2;
        fs::path device = fs::canonical(ttyDir / "device", e2);
        if (e2) continue;
        PortInfo info;
        info.driver = DriverName(device);
        if (info.driver.empty()) continue;
        const std::string name = ttyDir.filename().string();
        // Every UART slot is registered whether a UART answers there or not;
        // "type" 0 means nothing does.
        if (std::ifstream typeFile(ttyDir / "type"); typeFile) {
            int type = 0;
            if (!(typeFile >> type) || type == 0) continue;
        }
        info.device = (fs::path(devRoot) / name).string();
        // ftdi_sio's attribute; no other driver has it.
        if (std::ifstream timer(device / "latency_timer"); timer) {
            unsigned ms = 0;
            if (timer >> ms) info.latencyTimerMs = ms;
        }
        ports.push_back(info);
    }

    const fs::path byIdDir = fs::path(devRoot) / "serial/by-id";
    for (const auto& link : fs::directory_iterator(byIdDir, ec)) {
        std::error_code e2;
        fs::path target = fs::read_symlink(link.path(), e2);
        if (e2) continue;
        const std::string device = (fs::path(devRoot) / target.filename()).string();
        for (auto& p : ports)
            if (p.device == device) p.byId = link.path().string();
    }
    const auto consoles = ConsoleDevices(sysRoot, devRoot);
    for (auto& p : ports) p.console = std::find(consoles.begin(), consoles.end(), p.device) != consoles.end();
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
    return ports;
}

std::string PortNote(const PortInfo& port) {
    std::string note = port.console ? "console" : "";
    // Serving asks the driver for low latency, which ftdi_sio makes 1 ms.
    if (port.latencyTimerMs && *port.latencyTimerMs > 1)
        note += (note.empty() ? "" : ", ") + std::string("latency timer ") + std::to_string(*port.latencyTimerMs) +
                " ms (1 ms while served)";
    return note;
}

std::string UsbSerialNumber(const std::string& device, const std::string& sysRoot) {
    std::error_code ec;
    const fs::path node = fs::canonical(device, ec);
    if (ec) return {};
    // The tty's device, then up the tree to the USB device that holds the
    // interface: the one with a vendor id beside its serial number.
    fs::path at = fs::canonical(fs::path(sysRoot) / "class/tty" / node.filename() / "device", ec);
    if (ec) return {};
    const fs::path root = fs::canonical(sysRoot, ec);
    for (int depth = 0; depth < 8 && !ec && at.has_relative_path() && at != root; ++depth, at = at.parent_path()) {
        std::error_code e2;
        if (!fs::exists(at / "idVendor", e2)) continue;
        std::ifstream file(at / "serial");
        std::string serial;
        std::getline(file, serial);
        std::erase(serial, '\0');
        return serial;
    }
    return {};
}

std::vector<std::string> ConsoleDevices(const std::string& sysRoot, const std::string& devRoot) {
    // "tty0 ttyS0": every tty the console is written to, the last one also
    // behind /dev/console.
    std::ifstream active(fs::path(sysRoot) / "class/tty/console/active");
    std::vector<std::string> names{std::istream_iterator<std::string>(active), std::istream_iterator<std::string>()};
    std::vector<std::string> devices;
    for (const auto& name : names) devices.push_back((fs::path(devRoot) / name).string());
    devices.push_back((fs::path(devRoot) / "console").string());
    return devices;
}

bool IsConsoleDevice(const std::string& path, const std::string& sysRoot, const std::string& devRoot) {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec) return false;
    for (const auto& console : ConsoleDevices(sysRoot, devRoot)) {
        std::error_code e2;
        if (fs::canonical(console, e2) == target && !e2) return true;
    }
    return false;
}

}  // namespace nosk::serial
