// Low-latency mode of a serial driver. A USB adapter holds the bytes it
// receives until its latency timer runs out (16 ms on FTDI parts under
// Linux), so each request reaches the server that much late. On Linux the
// driver is asked for ASYNC_LOW_LATENCY, which ftdi_sio turns into a 1 ms
// timer; ptys and many drivers do not take it, which is no error. Windows
// has nothing to set: the FTDI driver keeps its timer in the port's
// Advanced settings.
#pragma once

#include <string>

#include "base/trace.h"

namespace nosk::serial {

// Holds low-latency mode on an open line and puts the driver's old flag
// back when it goes, so the port is left as it was found.
class LowLatency {
public:
    LowLatency() = default;
    // Asks the driver of `handle` for low-latency mode; the handle must stay
    // open for as long as this lives. What came of it goes to `trace`
    // (may be null).
    LowLatency(int handle, const std::string& name, Trace* trace);
    ~LowLatency();
    LowLatency(LowLatency&& other) noexcept;
    LowLatency& operator=(LowLatency&& other) noexcept;
    LowLatency(const LowLatency&) = delete;
    LowLatency& operator=(const LowLatency&) = delete;

    // True while this set the mode and has the old flag to put back.
    bool Holds() const { return m_handle >= 0; }

private:
    void Restore();

    int m_handle = -1;
};

}  // namespace nosk::serial
