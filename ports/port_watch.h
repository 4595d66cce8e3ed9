// Tells when serial ports may have come or gone, from the system's own
// notifications: a server waiting for an adapter sleeps until the system
// says something changed where that adapter would appear.
// One implementation file per platform; this header is shared.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace nosk::serial {

// The ports a name or pattern stands for now. A pattern may have wildcards
// (*, ?, [...]) in any part: "/dev/serial/by-id/usb-FTDI*",
// "/dev/serial/by-*/usb-FTDI*". A name without wildcards stands for itself
// while it exists.
std::vector<std::string> ExpandPortPattern(const std::string& pattern);
inline bool IsPortPattern(const std::string& name) { return name.find_first_of("*?[") != std::string::npos; }

class PortWatch {
public:
    PortWatch();
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    // Ok when ready, else why the system's notifications cannot be had.
    DeviceStatus SetupError() const;

    // Watches where the ports of `patterns` would appear. A folder that does
    // not exist yet is watched through the nearest one that does; call again
    // after each change so that the watch follows folders as they appear.
    DeviceStatus Watch(const std::vector<std::string>& patterns);

    enum class Wake { Changed, Cancelled, TimedOut, Error };
    // Waits until something changed where it watches, Cancel is called or
    // `timeout` passes (negative: no limit). What it reports is taken.
    Wake Wait(std::chrono::milliseconds timeout, DeviceStatus* error = nullptr);
    // Thread-safe; the current and every later Wait return Cancelled.
    void Cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace nosk::serial
