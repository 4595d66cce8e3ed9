// Every port of the machine is a tty here, the virtual cable's pty end too.
#include "ports/open_port.h"

#include "line/local_line.h"

namespace nosk::serial {

DeviceStatus OpenMachinePort(const std::string& path, std::unique_ptr<Port>& out, Trace* trace) {
    return OpenLocalLine(path, out, trace);
}

DeviceStatus AdoptPort(int handle, const std::string& name, std::unique_ptr<Port>& out) {
    return AdoptLocalLine(handle, name, out);
}

}  // namespace nosk::serial
