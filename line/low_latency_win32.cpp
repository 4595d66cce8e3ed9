// Nothing to set: a COM port has no low-latency switch. The FTDI driver
// keeps its latency timer in the port's Advanced settings (the registry's
// LatencyTimer under the device's parameters), which `nosk ports` shows.
#include "line/low_latency.h"

#include <utility>

namespace nosk::serial {

LowLatency::LowLatency(int, const std::string& name, Trace* trace) {
    if (trace)
        trace->Line("low latency: nothing to set on " + name +
                    " (an FTDI adapter's latency timer is in the port's Advanced settings)");
}

LowLatency::~LowLatency() = default;

LowLatency::LowLatency(LowLatency&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

LowLatency& LowLatency::operator=(LowLatency&& other) noexcept {
    m_handle = std::exchange(other.m_handle, -1);
    return *this;
}

void LowLatency::Restore() {}

}  // namespace nosk::serial
