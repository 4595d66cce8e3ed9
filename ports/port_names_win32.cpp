#include "ports/port_names.h"

namespace nosk::serial {

std::optional<std::string> ResolveDevicePath(const std::string& portName) {
    if (IsNetworkPort(portName)) return NetworkPortAddress().value_or(BuildPortName(5));
    if (const auto n = ComNumber(portName); n && *n < 1) return std::nullopt;
    if (portName.empty()) return std::nullopt;
    return portName;
}

}  // namespace nosk::serial
