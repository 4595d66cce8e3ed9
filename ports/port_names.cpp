#include "ports/port_names.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "net/network_address.h"
#include "ports/port_list.h"

namespace nosk::serial {

namespace {

constexpr int kFirstNetworkPort = 5;
constexpr int kLastNetworkPort = 9;

bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<int> ComNumber(std::string_view name) {
    if (name.size() <= 3 || name.size() > 6 || !SameLetters(name.substr(0, 3), "COM") ||
        name.find_first_not_of("0123456789", 3) != std::string_view::npos)
        return std::nullopt;
    return std::atoi(std::string(name.substr(3)).c_str());
}

bool IsNetworkPortNumber(int n) { return n >= kFirstNetworkPort && n <= kLastNetworkPort; }

std::string BuildPortName(std::uint8_t portNo) {
    if (IsNetworkPortNumber(portNo)) return "\\\\.\\TELNET";
    return "COM" + std::to_string(portNo);
}

bool IsNetworkPort(const std::string& portName) {
    return IsNetworkPortName(portName) || SameLetters(portName, "TELNET") || SameLetters(portName, "\\\\.\\TELNET");
}

std::string PortLabel(const std::string& portName) {
    const auto device = ResolveDevicePath(portName);
    // "\\.\COM7" is how COM7 is opened, not another name for it.
    if (!device || *device == portName || SameLetters(*device, "\\\\.\\" + portName)) return portName;
    return portName + " (" + *device + ")";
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

std::string ShownName(const PortInfo& port) {
    const std::string tail = "(" + port.device + ")";
    if (!port.description.empty())
        return port.description.find(tail) != std::string::npos ? port.description : port.description + " " + tail;
    // A bare "COM7" would read as the list's own COM7.
    if (ComNumber(port.device)) return "Serial port " + tail;
    return port.device;
}

}  // namespace nosk::serial
