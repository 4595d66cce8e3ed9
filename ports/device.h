// A port opened by its name, as the channel needs it: exclusive open, line
// settings, a wait for input that another thread can cancel at once, reads
// that never wait, writes that end when their bytes have left, and the
// DTR/RTS modem lines. The name picks the transport (open_port.h); the
// device holds it and knows nothing of its kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "line/port.h"

namespace nosk::serial {

class Device {
public:
    Device();
    ~Device();
    Device(Device&&) noexcept;
    Device& operator=(Device&&) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Opens `path` for exclusive read and write; a second opener is refused
    // (Busy), and so is anything that is not a serial line (NotASerialDevice).
    // rfc2217://HOST:PORT and tcp://HOST:PORT connect to a serial port over
    // the network (a serial device server such as ser2net); a closed
    // connection then reads as HungUp.
    DeviceStatus Open(const std::string& path, const OpenOptions& options = {});
    // Wraps a descriptor this process already owns (the master side of a pty
    // in tests and the demo). No locking; the descriptor is closed by Close.
    DeviceStatus Adopt(int fd, const std::string& name);
    bool IsOpen() const;
    const std::string& Name() const;

    DeviceStatus Configure(const LineSettings& settings);
    DeviceStatus Purge();  // discards both queues

    // Blocks until input is queued, the other end hangs up, `timeout` passes
    // (negative: no limit) or Cancel is called. HungUp wins over Readable.
    WaitResult WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error = nullptr);
    // Thread-safe; makes the current and every later wait or write return
    // Cancelled until ResetCancel.
    void Cancel();
    void ResetCancel();

    // Count of received bytes waiting to be read.
    DeviceStatus QueuedInput(std::size_t& count);
    // Reads what is queued, up to buf.size(); 0 bytes when nothing is queued.
    // A hang-up gives HungUp.
    DeviceStatus ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got);
    // Writes all of `data` and waits until the driver's queue is empty,
    // however slowly it drains. Fails with TimedOut when the line stops
    // moving: no byte taken or sent for `stall` (negative: no limit; on a
    // pty, which shows its reader's progress only in steps of a kernel
    // buffer, see WriteWatch); also on Cancel, hang-up or a device error.
    // `written` tells how much was handed to the driver either way.
    // On a network port the write ends once the socket has taken the bytes.
    DeviceStatus Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                       std::size_t& written);

    // Raises (true) or drops (false) a modem line. A device without modem
    // lines, such as a pty, is not an error.
    DeviceStatus SetDtr(bool on);
    DeviceStatus SetRts(bool on);

    void Close();

    // For tests: the descriptor (the socket of a network port), or -1.
    int NativeHandle() const;

private:
    std::unique_ptr<Port> m_port;
    std::string m_name;
};

}  // namespace nosk::serial
