#include <cstdlib>

#include "ports/port_names.h"

namespace nosk::serial {

std::optional<std::string> ResolveDevicePath(const std::string& portName) {
    if (IsNetworkPort(portName)) return NetworkPortAddress();
    if (const auto n = ComNumber(portName)) {
        if (*n < 1 || IsNetworkPortNumber(*n)) return std::nullopt;
        if (const char* dir = std::getenv("NOSK_COM_DIR"); dir != nullptr && *dir != '\0')
            return std::string(dir) + "/" + portName;
        return "/dev/ttyS" + std::to_string(*n - 1);
    }
    if (portName.rfind("\\\\.\\", 0) == 0) return std::nullopt;  // a Windows device namespace name
    if (portName.empty()) return std::nullopt;
    return portName;
}

}  // namespace nosk::serial
