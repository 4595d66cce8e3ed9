// Windows has no pseudo-terminals: the virtual cable of the demo and the
// tests is a named pipe there (ports/pty_pair_win32.cpp makes one). Either
// end of it is a port with no line settings and no modem lines. Windows
// only, like the cable.
#pragma once

#include <memory>
#include <string>

#include "line/port.h"

namespace nosk::serial {

// Opens the client end of the pipe named `path` ("\\.\pipe\..."); a pipe
// takes one opener only (Busy or an error for the next).
DeviceStatus OpenPipeCable(const std::string& path, std::unique_ptr<Port>& out);
// Wraps a pipe handle this process already owns, such as the server end.
// It is closed with the port, and also when adopting fails.
DeviceStatus AdoptPipeCable(int handle, const std::string& name, std::unique_ptr<Port>& out);

}  // namespace nosk::serial
