// The one place that turns a port's name into its transport: a network
// address into a network port, anything else into the machine's own line
// (on Windows, a virtual cable's pipe into the cable).
#pragma once

#include <memory>
#include <string>

#include "line/port.h"

namespace nosk::serial {

DeviceStatus OpenPort(const std::string& path, const OpenOptions& options, std::unique_ptr<Port>& out);
// A descriptor (on Windows a handle) this process owns, as the right port.
DeviceStatus AdoptPort(int handle, const std::string& name, std::unique_ptr<Port>& out);

}  // namespace nosk::serial
