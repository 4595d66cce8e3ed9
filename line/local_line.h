// The machine's own serial lines: a tty (a pty's end too) on POSIX, a COM
// port on Windows. One implementation file per platform.
#pragma once

#include <memory>
#include <string>

#include "line/port.h"

namespace nosk::serial {

// Opens `path` for exclusive read and write; a second opener is refused
// (Busy), and so is anything that is not a serial line (NotASerialDevice).
// The driver's low-latency mode is held while it is open (LowLatency), and
// `trace` told of it.
DeviceStatus OpenLocalLine(const std::string& path, std::unique_ptr<Port>& out, Trace* trace = nullptr);
// Wraps a descriptor (on Windows a handle) this process already owns, such
// as the master side of a pty. No locking; it is closed with the port, and
// also when adopting fails.
DeviceStatus AdoptLocalLine(int handle, const std::string& name, std::unique_ptr<Port>& out);

}  // namespace nosk::serial
