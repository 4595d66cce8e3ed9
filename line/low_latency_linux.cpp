// TIOCGSERIAL/TIOCSSERIAL. Only the low-latency bit is changed and put
// back; the rest of the driver's settings go back as they were read (some
// drivers, ftdi_sio among them, refuse a changed baud_base).
#include "line/low_latency.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nosk::serial {

namespace {

void Say(Trace* trace, const std::string& text) {
    if (trace) trace->Line(text);
}

std::string Why(int error) { return std::strerror(error); }

}  // namespace

LowLatency::LowLatency(int handle, const std::string& name, Trace* trace) {
    serial_struct s{};
    if (::ioctl(handle, TIOCGSERIAL, &s) != 0) {
        // ENOTTY: a pty, or a driver with no serial settings at all.
        Say(trace, "low latency: not offered by the driver of " + name + " (" + Why(errno) + ")");
        return;
    }
    if (s.flags & ASYNC_LOW_LATENCY) {
        Say(trace, "low latency: already on for " + name);
        return;
    }
    s.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(handle, TIOCSSERIAL, &s) != 0) {
        Say(trace, "low latency: refused by the driver of " + name + " (" + Why(errno) + ")");
        return;
    }
    // cdc-acm, for one, takes the call and ignores the flag.
    serial_struct back{};
    if (::ioctl(handle, TIOCGSERIAL, &back) != 0 || !(back.flags & ASYNC_LOW_LATENCY)) {
        Say(trace, "low latency: not kept by the driver of " + name);
        return;
    }
    m_handle = handle;
    Say(trace, "low latency: on for " + name + " (ASYNC_LOW_LATENCY; off again on close)");
}

LowLatency::~LowLatency() { Restore(); }

LowLatency::LowLatency(LowLatency&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

LowLatency& LowLatency::operator=(LowLatency&& other) noexcept {
    if (this != &other) {
        Restore();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

void LowLatency::Restore() {
    const int handle = std::exchange(m_handle, -1);
    if (handle < 0) return;
    // A line that went away (EIO, ENODEV) has nothing left to put back,
    // and a closing port has no one to tell.
    serial_struct s{};
    if (::ioctl(handle, TIOCGSERIAL, &s) != 0) return;
    s.flags &= ~ASYNC_LOW_LATENCY;
    if (::ioctl(handle, TIOCSSERIAL, &s) != 0) return;
}

}  // namespace nosk::serial
