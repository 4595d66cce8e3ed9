#include "cli/port_messages.h"

#include <cctype>

#include "ports/console_guard.h"
#include "cli/platform_text.h"
#include "ports/port_list.h"
#include "ports/port_names.h"
#include "service/port_problem.h"

namespace nosk::cli {

using Code = serial::DeviceStatus::Code;

namespace {

// The OS text as a sentence's middle: "no such file or directory".
std::string OsText(int error) {
    std::string text = serial::OsErrorText(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// A connection we ended ourselves: said as ours, with the reason the port
// gave after its operation ("read rfc2217://...: the far end sends ...").
std::string DroppedProblem(const std::string& port, const serial::DeviceStatus& st) {
    const std::string why = st.Reason();
    return "nosk dropped the connection to " + PortLabel(port) + (why.empty() ? std::string() : ": " + why);
}

// A network port's failure: the opening step and the OS's reason.
std::string NetworkProblem(const std::string& port, const serial::DeviceStatus& st) {
    const std::string label = PortLabel(port);
    std::string detail = st.what;
    const std::string opening = "open " + serial::ResolveDevicePath(port).value_or(port) + ": ";
    if (detail.rfind(opening, 0) == 0) detail.erase(0, opening.size());
    if (st.os_error != 0) detail += (detail.empty() ? "" : ": ") + OsText(st.os_error);
    if (st.code == Code::Dropped) return DroppedProblem(port, st);
    if (st.code == Code::HungUp)
        return "the connection to " + label + " was closed (the serial device server went away or dropped us)";
    if (detail.empty()) detail = st.Message();
    return "cannot open " + label + ": " + detail;
}

// The ports there are, for one named that is not: "this machine has COM1,
// COM7 (USB Serial Port); nosk ports lists them".
std::string PortsHere() {
    constexpr std::size_t kNamed = 8;
    const auto ports = serial::ListSerialPorts(SysRoot(), DevRoot());
    if (ports.empty()) return "this machine has no serial port (nosk ports lists them)";
    std::string list;
    for (std::size_t i = 0; i < ports.size() && i < kNamed; ++i) {
        const auto& p = ports[i];
        list += (i == 0 ? "" : ", ") + p.device;
        // "USB Serial Port (COM7)" says the port's name again.
        std::string name = p.description;
        if (const std::string tail = " (" + p.device + ")"; name.ends_with(tail)) name.resize(name.size() - tail.size());
        if (!name.empty()) list += " (" + name + ")";
    }
    if (ports.size() > kNamed) list += " and " + std::to_string(ports.size() - kNamed) + " more";
    return "this machine has " + list + " (nosk ports lists them)";
}

}  // namespace

std::string OpenProblem(const std::string& port, const serial::DeviceStatus& st) {
    const std::string label = PortLabel(port);
    switch (ClassifyOpen(port, st)) {
        case PortProblem::NetworkPortMissing: {
            const std::string setting = serial::NetworkPortSetting();
            return port + " is the network port" + (serial::IsNetworkPortName(port) ? " (as COM5 to COM9 are)" : "") +
                   ", which this system does not have" +
                   (setting.empty() ? std::string()
                                    : " (NOSK_TELNET='" + setting + "' is not rfc2217://HOST:PORT or tcp://HOST:PORT)") +
                   "; " + SetVariable("NOSK_TELNET", "rfc2217://HOST:PORT") +
                   " to reach it through a serial device server, or name the serial port instead, e.g. --port " +
                   ExamplePort() + " (nosk ports lists them)";
        }
        case PortProblem::Network: return NetworkProblem(port, st);
        case PortProblem::Dropped: return DroppedProblem(port, st);
        case PortProblem::Permission: return "no permission to open " + label + "; " + PermissionAdvice();
        case PortProblem::NoSuchPort:
            if (!serial::ResolveDevicePath(port)) return "'" + port + "' names no port on this system; nosk ports lists them";
            return "there is no port " + label + (st.os_error != 0 ? " (" + OsText(st.os_error) + ")" : "") + "; " +
                   (serial::ComNumber(port) ? PortsHere() : "nosk ports lists the serial ports of this machine");
        case PortProblem::NotSerial: return label + " is not a serial device";
        case PortProblem::Busy: return label + " is busy: another program holds it; close that program or pick another port";
        case PortProblem::HungUp: return LineProblem(port, st);
        case PortProblem::Other:
            // A setting the driver would not take (a rate): its words, and
            // the OS's reason where it gave one.
            if (st.code == serial::DeviceStatus::Code::Unsupported) {
                std::string why = st.Reason().empty() ? st.Message() : st.Reason();
                if (st.os_error != 0) why += ": " + OsText(st.os_error);
                return "cannot open " + label + ": " + why;
            }
            break;
    }
    return "cannot open " + label + ": " + (st.os_error != 0 ? OsText(st.os_error) : st.Message());
}

std::string LineProblem(const std::string& port, const serial::DeviceStatus& st) {
    const std::string label = PortLabel(port);
    if (st.code == Code::Dropped) return DroppedProblem(port, st);
    if (serial::OpensNetworkPort(port) && st.code == Code::HungUp) return NetworkProblem(port, st);
    if (st.code == Code::HungUp) return "the device on " + label + " went away (unplugged?)";
    if (st.os_error != 0) return label + " failed: " + OsText(st.os_error);
    return label + ": " + st.Message();
}

std::string WriteProblem(const std::string& port, const serial::DeviceStatus& st) {
    if (st.code == Code::TimedOut)
        return "a reply to the device on " + PortLabel(port) +
               " did not go out within " + std::to_string(kWriteLimitSeconds) + " s (is the line held up?); the device will ask again";
    return LineProblem(port, st);
}

std::string ExchangeProblem(const std::string& port, const serial::DeviceStatus& st) {
    const std::string label = PortLabel(port);
    switch (st.code) {
        case Code::TimedOut:
            return "no answer on " + label + " (is a server running at the other end, and the cable in?)";
        case Code::Protocol:
            return "the other end of " + label + " answered, but not as a server does (another program there?)";
        default: return LineProblem(port, st);
    }
}

}  // namespace nosk::cli
