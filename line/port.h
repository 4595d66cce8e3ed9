// What the channel needs of a serial port, whatever carries it: line
// settings, a wait for input that another thread can cancel at once, reads
// that never wait, writes that end when their bytes have left (or fail when
// the line stops moving), and the DTR/RTS modem lines. Each transport is
// one implementation: the local line of each platform, the network port,
// the virtual cable of the demo and the tests. Closing is destruction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>

#include "base/status.h"
#include "base/trace.h"
#include "line/line_settings.h"

namespace nosk::serial {

enum class WaitResult { Readable, TimedOut, Cancelled, HungUp, Error };

struct OpenOptions {
    // A stop ends connecting to a network port and agreeing its options at
    // once (Cancelled); a local open never waits.
    std::stop_token stop;
    // Told what a network port dropped before it was open.
    Trace* trace = nullptr;
};

class Port {
public:
    virtual ~Port() = default;

    virtual DeviceStatus Configure(const LineSettings& settings) = 0;
    virtual DeviceStatus Purge() = 0;  // discards both queues
    // Until input is queued, the other end hangs up, `timeout` passes
    // (negative: no limit) or Cancel is called. HungUp wins over Readable.
    virtual WaitResult WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error) = 0;
    // Thread-safe; the current and every later wait or write return
    // Cancelled until ResetCancel.
    virtual void Cancel() = 0;
    virtual void ResetCancel() = 0;
    virtual DeviceStatus QueuedInput(std::size_t& count) = 0;
    // What is queued, up to buf.size(); 0 bytes when nothing is. A hang-up
    // gives HungUp.
    virtual DeviceStatus ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got) = 0;
    // All of `data`, until it has left; TimedOut when nothing moved for
    // `stall` (negative: no limit). `written` tells what was handed on.
    virtual DeviceStatus Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                               std::size_t& written) = 0;
    // A port without modem lines, such as a pty, is not an error.
    virtual DeviceStatus SetDtr(bool on) = 0;
    virtual DeviceStatus SetRts(bool on) = 0;
    // For tests: the descriptor or handle (a socket's), or -1.
    virtual int NativeHandle() const = 0;
};

}  // namespace nosk::serial
