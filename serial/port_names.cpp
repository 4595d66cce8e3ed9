/*
 * Translates between port numbers, COM names and device paths, with one number range set aside for
 * the network port. ComNumber does the parsing for the other functions, so they agree on what
 * counts as a COM name.
 */
#include "serial/port_names.h"

#include <cstdlib>
#include <string_view>

namespace nosk::serial {

namespace {

constexpr int kFirstNetworkPort = 5;
constexpr int kLastNetworkPort = 9;

// The number of a "COMn" name, or nullopt for any other name.
std::optional<int> ComNumber(std::string_view name) {
    // The length limit leaves at most three digits, so atoi cannot overflow. "COM" alone fails,
    // while "COM007" gives 7.
    if (name.size() <= 3 || name.size() > 6 || name.substr(0, 3) != "COM" ||
        name.find_first_not_of("0123456789", 3) != std::string_view::npos)
        return std::nullopt;
    return std::atoi(std::string(name.substr(3)).c_str());
}

bool IsNetworkPortNumber(int n) { return n >= kFirstNetworkPort && n <= kLastNetworkPort; }

}  // namespace

std::string BuildPortName(std::uint8_t portNo) {
    if (IsNetworkPortNumber(portNo)) return "\\\\.\\TELNET";
    return "COM" + std::to_string(portNo);
}

bool IsNetworkPortName(const std::string& portName) {
    const auto n = ComNumber(portName);
    return n && IsNetworkPortNumber(*n);
}

std::optional<std::string> ResolveDevicePath(const std::string& portName) {
    if (const auto n = ComNumber(portName)) {
        // Checked before the environment variable, so a folder cannot redirect COM0 or a network
        // number.
        if (*n < 1 || IsNetworkPortNumber(*n)) return std::nullopt;
        // An empty variable counts as unset.
        if (const char* dir = std::getenv("NOSK_COM_DIR"); dir != nullptr && *dir != '\0')
            return std::string(dir) + "/" + portName;
        return "/dev/ttyS" + std::to_string(*n - 1);
    }
    const std::string_view name = portName;
    if (name.rfind("\\\\.\\", 0) == 0) return std::nullopt;  // a Windows device namespace name
    if (name.empty()) return std::nullopt;
    return portName;
}

}  // namespace nosk::serial
