#include "serial/device.h"

#include <cstring>

namespace nosk::serial {

namespace {

// strerror_r comes in two flavours (GNU returns the text, XSI fills the
// buffer); these overloads pick whichever the C library gave us.
[[maybe_unused]] const char* ErrorText(const char* gnuResult, const char*) { return gnuResult; }
[[maybe_unused]] const char* ErrorText(int, const char* buffer) { return buffer; }

std::string SystemText(int error) {
    char buffer[256] = {};
    return ErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

// What the user should picture when there is no errno to explain it.
const char* Hint(DeviceStatus::Code code) {
    using Code = DeviceStatus::Code;
    switch (code) {
        case Code::Busy: return "another program holds the port";
        case Code::TimedOut: return "timed out";
        case Code::Cancelled: return "cancelled";
        case Code::HungUp: return "the device went away";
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
        line += ": " + SystemText(os_error);
        if (code != Code::OsError) line += std::string(" (") + Hint(code) + ")";
    } else if (code != Code::Unsupported) {
        // An Unsupported status carries its reason in `what` already.
        line += std::string(": ") + Hint(code);
    }
    return line;
}

}  // namespace nosk::serial
