// The serial devices of this machine, found without opening any of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nosk::serial {

struct PortInfo {
    std::string device;    // /dev/ttyUSB0
    std::string driver;    // ftdi_sio, serial8250, ...
    std::string byId;      // /dev/serial/by-id/... where the system gives one
    std::string description;  // what the system calls it: "USB Serial Port (COM7)"
    bool console = false;  // the kernel writes its console messages here
    // An FTDI adapter's latency timer, where the system tells: received
    // bytes wait up to this long in the adapter.
    std::optional<unsigned> latencyTimerMs;
};

// What `nosk ports` notes about a port: the console, and an FTDI latency
// timer above 1 ms with where it is set; empty when nothing.
std::string PortNote(const PortInfo& port);

// How a port found here is shown among others: its name in the system's
// words with the port it opens ("USB Serial Port (COM7)"), "Serial port
// (COM7)" where the system has no name for it, or the device path.
std::string ShownName(const PortInfo& port);

// Roots are parameters so that tests can lay out a fake tree.
std::vector<PortInfo> ListSerialPorts(const std::string& sysRoot = "/sys", const std::string& devRoot = "/dev");

// The USB serial number of the adapter behind `device` (a path whose links
// are followed; on Windows a "COMn" name), as the system tells it without
// opening the port; empty when it is no USB device or the adapter has none.
std::string UsbSerialNumber(const std::string& device, const std::string& sysRoot = "/sys");

// The device paths the kernel uses as its console (under devRoot), from
// what the system reports, without opening any device.
std::vector<std::string> ConsoleDevices(const std::string& sysRoot = "/sys", const std::string& devRoot = "/dev");

// Whether `path` is, or leads through symlinks to, one of the console
// devices. Opens nothing.
bool IsConsoleDevice(const std::string& path, const std::string& sysRoot = "/sys",
                     const std::string& devRoot = "/dev");

}  // namespace nosk::serial
