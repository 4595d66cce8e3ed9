#include "ports/port_names.h"

namespace nosk::serial {

// Every COM name is the Windows port of that name; the network port has
// names of its own.
bool IsNetworkPortName(const std::string&) { return false; }

std::optional<std::string> ResolveDevicePath(const std::string& portName) {
    if (IsNetworkPort(portName)) return NetworkPortAddress().value_or("\\\\.\\TELNET");
    if (const auto n = ComNumber(portName)) {
        if (*n < 1) return std::nullopt;
        // COM10 on open only through the device namespace.
        return "\\\\.\\COM" + std::to_string(*n);
    }
    if (portName.empty()) return std::nullopt;
    return portName;
}

std::string DeviceName(const std::string& devicePath) {
    std::string_view name(devicePath);
    if (name.rfind("\\\\.\\", 0) == 0) name.remove_prefix(4);
    if (const auto n = ComNumber(name); n && *n >= 1) return "COM" + std::to_string(*n);
    return devicePath;
}

}  // namespace nosk::serial
