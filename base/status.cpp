#include "base/status.h"

#include <cctype>
#include <system_error>

namespace nosk::serial {

namespace {

// What the user should picture for each outcome.
const char* Cause(DeviceStatus::Code code) {
    using Code = DeviceStatus::Code;
    switch (code) {
        case Code::Busy: return "another program holds the port";
        case Code::NotOpen: return "the port is not open";
        case Code::AlreadyOpen: return "a port is already open here";
        case Code::NoSuchPort: return "no such port on this system";
        case Code::BadName: return "not a port name or address";
        case Code::NotASerialDevice: return "not a serial device";
        case Code::TimedOut: return "timed out";
        case Code::Cancelled: return "cancelled";
        case Code::HungUp: return "the device went away";
        case Code::Protocol: return "unexpected reply";
        case Code::Dropped: return "connection dropped";
        case Code::Unsupported: return "not supported";
        case Code::OsError: return "failed";
        case Code::Ok: return "ok";
    }
    return "failed";
}

}  // namespace

std::string DeviceStatus::Message() const {
    if (code == Code::Ok) return what.empty() ? "ok" : what + ": ok";
    std::string line = what.empty() ? std::string("serial device") : what;
    if (os_error != 0) {
        line += ": " + OsErrorText(os_error);
        if (code != Code::OsError) line += std::string(" (") + Cause(code) + ")";
    } else if (code == Code::Busy) {
        line += std::string(": busy (") + Cause(code) + ")";
    } else if (code == Code::Dropped) {
        line += std::string("; ") + Cause(code);
    } else if (code != Code::Unsupported && code != Code::BadName) {
        // These carry their reason in `what` already.
        line += std::string(": ") + Cause(code);
    }
    return line;
}

std::string DeviceStatus::Reason() const {
    // No device name holds ": " (an address's colons are never followed by
    // a space).
    const auto at = what.find(": ");
    return at == std::string::npos ? std::string() : what.substr(at + 2);
}

std::string ErrnoText(int error) {
    std::string text = std::generic_category().message(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace nosk::serial
