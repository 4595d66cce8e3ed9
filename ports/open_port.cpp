#include "ports/open_port.h"

#include "line/local_line.h"
#include "net/net_port.h"
#include "net/network_address.h"

namespace nosk::serial {

DeviceStatus OpenPort(const std::string& path, const OpenOptions& options, std::unique_ptr<Port>& out) {
    if (IsNetworkAddress(path)) {
        std::unique_ptr<NetPort> net;
        if (auto st = NetPort::Open(path, net, options); !st) return st;
        out = std::move(net);
        return DeviceStatus::Success();
    }
    return OpenLocalLine(path, out);
}

DeviceStatus AdoptPort(int handle, const std::string& name, std::unique_ptr<Port>& out) {
    return AdoptLocalLine(handle, name, out);
}

}  // namespace nosk::serial
