// Outcome of an operation on a serial device, and the text of an OS error.
#pragma once

#include <string>

namespace nosk::serial {

struct DeviceStatus {
    enum class Code {
        Ok,
        OsError,           // a system call failed: see os_error
        NotOpen,           // the operation needs an open device
        AlreadyOpen,       // this object already holds a device
        NoSuchPort,        // the name stands for no device here
        BadName,           // the name can never stand for a port (a malformed network address)
        NotASerialDevice,  // a regular file, /dev/null, ...
        Busy,              // another opener holds the device
        Unsupported,       // a setting this platform cannot apply
        TimedOut,
        Cancelled,
        HungUp,            // the other end went away (adapter pulled, pty master closed)
        Protocol,          // the other end answered, but not as the protocol says
        Dropped,           // we ended the connection, for the reason `what` ends with
    };
    Code code = Code::Ok;
    int os_error = 0;  // the platform's error code where a system call failed, else 0
    std::string what;  // the operation and the device, e.g. "open /dev/ttyUSB0"

    bool ok() const { return code == Code::Ok; }
    explicit operator bool() const { return ok(); }
    // One line: what, the OS error's text where there is one, and the cause
    // in the user's terms.
    std::string Message() const;
    // What `what` says after its operation and device ("read COM7: REASON"),
    // or nothing.
    std::string Reason() const;
    static DeviceStatus Success() { return {}; }
};

// The platform's text for an OS error code. Safe from any thread.
std::string OsErrorText(int error);
// The C library's text for an errno value, as a sentence's middle ("no such
// file or directory").
std::string ErrnoText(int error);

}  // namespace nosk::serial
