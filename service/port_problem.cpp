#include "service/port_problem.h"

#include <system_error>

#include "ports/port_names.h"

namespace nosk {

namespace {

bool IsOsError(const serial::DeviceStatus& status, std::errc which) {
    return status.os_error != 0 && std::error_code(status.os_error, std::system_category()) == which;
}

}  // namespace

PortProblem ClassifyOpen(const std::string& port, const serial::DeviceStatus& st) {
    using Code = serial::DeviceStatus::Code;
    if (serial::IsNetworkPort(port) && !serial::NetworkPortAddress() &&
        (!serial::ResolveDevicePath(port) || st.code == Code::NoSuchPort))
        return PortProblem::NetworkPortMissing;
    if (st.code == Code::Dropped) return PortProblem::Dropped;
    if (serial::OpensNetworkPort(port)) return PortProblem::Network;
    if (st.code == Code::Busy) return PortProblem::Busy;
    if (st.code == Code::NotASerialDevice) return PortProblem::NotSerial;
    if (st.code == Code::NoSuchPort || IsOsError(st, std::errc::no_such_file_or_directory) ||
        IsOsError(st, std::errc::no_such_device) || IsOsError(st, std::errc::no_such_device_or_address))
        return PortProblem::NoSuchPort;
    if (IsOsError(st, std::errc::permission_denied) || IsOsError(st, std::errc::operation_not_permitted))
        return PortProblem::Permission;
    if (st.code == Code::HungUp) return PortProblem::HungUp;
    return PortProblem::Other;
}

}  // namespace nosk
