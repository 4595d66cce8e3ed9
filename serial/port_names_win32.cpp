/*
 * Turns COM5 to COM9 into the network port's name, rejects COM0 and empty names, and passes others
 * through unchanged.
 */
#include "serial/port_names.h"

namespace nosk::serial {

std::optional<std::string> ResolveDevicePath(const std::string& portName) {
    if (const auto n = ComNumber(portName)) {
        if (*n < 1) return std::nullopt;
        if (IsNetworkPortNumber(*n)) return BuildPortName(static_cast<std::uint8_t>(*n));
    }
    if (portName.empty()) return std::nullopt;
    return portName;
}

}  // namespace nosk::serial
