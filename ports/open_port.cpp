#include "ports/open_port.h"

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
    return OpenMachinePort(path, out, options.trace);
}

}  // namespace nosk::serial
