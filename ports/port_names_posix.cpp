/*
 * Turns a port name into a path to open, trying the network port first, then a COM number, then
 * the name itself, and reduces a device path to one canonical spelling.
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ports/port_names.h"

namespace nosk::serial {

// Linux has no COM names of its own: COM5 to COM9 keep the dialog's meaning.
bool IsNetworkPortName(const std::string& portName) {
    const auto n = ComNumber(portName);
    return n && IsNetworkPortNumber(*n);
}

std::optional<std::string> ResolveDevicePath(const std::string& portName) {
    if (IsNetworkPort(portName)) return NetworkPortAddress();
    if (const auto n = ComNumber(portName)) {
        // Numbers start at 1 while ttyS starts at 0: COM1 becomes /dev/ttyS0, and COM0 would
        // become /dev/ttyS-1.
        if (*n < 1 || IsNetworkPortNumber(*n)) return std::nullopt;
        if (const char* dir = std::getenv("NOSK_COM_DIR"); dir != nullptr && *dir != '\0')
            return std::string(dir) + "/COM" + std::to_string(*n);
        return "/dev/ttyS" + std::to_string(*n - 1);
    }
    if (portName.rfind("\\\\.\\", 0) == 0) return std::nullopt;  // a Windows device namespace name
    if (portName.empty()) return std::nullopt;
    return portName;
}

std::string DeviceName(const std::string& devicePath) {
    const std::filesystem::path given(std::u8string(devicePath.begin(), devicePath.end()));
    std::error_code error;
    // Links are followed, so a link and the node it points to give one name; parts that do not
    // exist are kept.
    const auto device = std::filesystem::weakly_canonical(given, error);
    if (error) return devicePath;
    const std::u8string text = device.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace nosk::serial
