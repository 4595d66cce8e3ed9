#include "serial/port_names.h"

#include <cstdlib>
#include <string_view>

namespace nosk::serial {

std::string BuildPortName(std::uint8_t portNo) {
    if (portNo <= 4) return "COM" + std::to_string(portNo);
    return "\\\\.\\TELNET";
}

std::optional<std::string> ResolveDevicePath(const std::string& portName) {
    std::string_view name = portName;
    if (name.size() > 3 && name.substr(0, 3) == "COM" &&
        name.find_first_not_of("0123456789", 3) == std::string_view::npos && name.size() <= 6) {
        const int n = std::atoi(portName.c_str() + 3);
        if (n < 1) return std::nullopt;
        if (const char* dir = std::getenv("NOSK_COM_DIR"); dir != nullptr && *dir != '\0')
            return std::string(dir) + "/" + portName;
        return "/dev/ttyS" + std::to_string(n - 1);
    }
    if (name.rfind("\\\\.\\", 0) == 0) return std::nullopt;  // a Windows device namespace name
    if (name.empty()) return std::nullopt;
    return portName;
}

}  // namespace nosk::serial
