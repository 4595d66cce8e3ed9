#include "ports/console_guard.h"

#include <cstdlib>

#include "ports/port_list.h"
#include "ports/port_names.h"

namespace nosk::serial {

namespace {

std::string RootFromEnv(const char* name, const char* otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

}  // namespace

std::string SysRoot() { return RootFromEnv("NOSK_SYS_ROOT", "/sys"); }
std::string DevRoot() { return RootFromEnv("NOSK_DEV_ROOT", "/dev"); }

bool IsConsolePort(const std::string& port, const std::string& sysRoot, const std::string& devRoot) {
    const auto device = ResolveDevicePath(port);
    return device && IsConsoleDevice(*device, sysRoot, devRoot);
}

std::optional<std::string> ConsoleRefusal(const std::string& port, const std::string& doing, const std::string& verb) {
    if (!IsConsolePort(port)) return std::nullopt;
    return PortLabel(port) + " is the system console's port, and " + doing +
           " there disturbs the system console; pick another port, or give --force to " + verb + " there anyway";
}

}  // namespace nosk::serial
