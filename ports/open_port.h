// The one place that turns a port's name into its transport: a network
// address into a network port (open_port.cpp), anything else into one of
// the machine's own, which is the platform's choice (open_port_posix.cpp,
// open_port_win32.cpp).
#pragma once

#include <memory>
#include <string>

#include "line/port.h"

namespace nosk::serial {

DeviceStatus OpenPort(const std::string& path, const OpenOptions& options, std::unique_ptr<Port>& out);
// A descriptor (on Windows a handle) this process owns, as the right port.
DeviceStatus AdoptPort(int handle, const std::string& name, std::unique_ptr<Port>& out);
// OpenPort's part for a name that is no network address: the platform's.
DeviceStatus OpenMachinePort(const std::string& path, std::unique_ptr<Port>& out, Trace* trace = nullptr);

}  // namespace nosk::serial
