#include "ports/port_names.h"

#include <cstdlib>
#include <string_view>

#include "net/network_address.h"

namespace nosk::serial {

namespace {

constexpr int kFirstNetworkPort = 5;
constexpr int kLastNetworkPort = 9;

}  // namespace

std::optional<int> ComNumber(std::string_view name) {
    if (name.size() <= 3 || name.size() > 6 || name.substr(0, 3) != "COM" ||
        name.find_first_not_of("0123456789", 3) != std::string_view::npos)
        return std::nullopt;
    return std::atoi(std::string(name.substr(3)).c_str());
}

bool IsNetworkPortNumber(int n) { return n >= kFirstNetworkPort && n <= kLastNetworkPort; }

std::string BuildPortName(std::uint8_t portNo) {
    if (IsNetworkPortNumber(portNo)) return "\\\\.\\TELNET";
    return "COM" + std::to_string(portNo);
}

bool IsNetworkPortName(const std::string& portName) {
    const auto n = ComNumber(portName);
    return n && IsNetworkPortNumber(*n);
}

bool IsNetworkPort(const std::string& portName) {
    return IsNetworkPortName(portName) || portName == "\\\\.\\TELNET";
}

std::string NetworkPortSetting() {
    const char* value = std::getenv("NOSK_TELNET");
    return value != nullptr ? value : "";
}

std::optional<std::string> NetworkPortAddress() {
    std::string value = NetworkPortSetting();
    if (!IsNetworkAddress(value)) return std::nullopt;
    return value;
}

bool OpensNetworkPort(const std::string& portName) {
    if (IsNetworkAddress(portName)) return true;
    const auto path = ResolveDevicePath(portName);
    return path && IsNetworkAddress(*path);
}

}  // namespace nosk::serial
