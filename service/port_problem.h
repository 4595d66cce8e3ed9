// What kind of trouble a port met, decided in one place for the command and
// the dialog; each words it in its own terms.
#pragma once

#include <string>

#include "base/status.h"
#include "channel/comm.h"

namespace nosk {

enum class PortProblem {
    NetworkPortMissing,  // a network port's name, and no server set for it here
    Network,             // a network port's own failure: its step and the OS's reason
    Busy,                // another program holds it
    NotSerial,
    NoSuchPort,
    Permission,
    HungUp,  // the device or connection went away
    Dropped,  // a connection this program ended
    Other,
};

// Why `port` (a name or the device it stands for) could not be opened.
// Busy comes before permission: Windows tells a port held by another
// program as "access denied".
PortProblem ClassifyOpen(const std::string& port, const serial::DeviceStatus& status);

// How long a reply may take to go out before it counts as held up, in the
// whole seconds it is told in.
inline constexpr long long kWriteLimitSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(CComm::WRITE_TIME_LIMIT).count();
static_assert(CComm::WRITE_TIME_LIMIT.count() % 1000 == 0, "told in whole seconds");

}  // namespace nosk
