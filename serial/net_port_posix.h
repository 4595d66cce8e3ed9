// A serial port reached over TCP: rfc2217://HOST:PORT speaks the Telnet Com
// Port Control option to a serial device server, tcp://HOST:PORT is a raw
// byte stream. serial::Device hands its calls here for such names, so the
// channel above sees one kind of device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "serial/device.h"
#include "serial/telnet.h"
#include "serial/unique_fd_posix.h"

namespace nosk::serial {

class NetPort {
public:
    // Connects and, for rfc2217://, agrees the options with the server.
    static DeviceStatus Open(const std::string& name, std::unique_ptr<NetPort>& out);
    ~NetPort();
    NetPort(const NetPort&) = delete;
    NetPort& operator=(const NetPort&) = delete;

    int Handle() const { return m_sock.Get(); }

    DeviceStatus Configure(const LineSettings& settings);
    DeviceStatus Purge();
    WaitResult WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error);
    void Cancel();
    void ResetCancel();
    DeviceStatus QueuedInput(std::size_t& count);
    DeviceStatus ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got);
    DeviceStatus Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall, std::size_t& written);
    DeviceStatus SetDtr(bool on);
    DeviceStatus SetRts(bool on);

    // Decoded input held at most; the socket keeps the rest.
    static constexpr std::size_t kInputCap = 64 * 1024;

private:
    NetPort() = default;

    // Receive side; m_rxLock held.
    DeviceStatus Pump();
    std::size_t Unread() const { return m_input.size() - m_inputPos; }
    // Waits up to `deadline` for the socket to be readable and pumps it;
    // m_rxLock held. Ok with `more` false on time-out.
    DeviceStatus PumpUntil(std::chrono::steady_clock::time_point deadline, bool& more);

    // Send side. Everything but data (answers, commands, the rest of a
    // command or escape cut short) goes through m_control, which the holder
    // of m_sendLock sends before anything else.
    void QueueControl(std::span<const std::uint8_t> bytes);
    void TryFlushControl();
    DeviceStatus FlushControl(std::chrono::milliseconds stall);  // m_sendLock held
    DeviceStatus SendCommand(std::span<const std::uint8_t> bytes);
    // Sends all of `bytes`; `sent` counts what the socket took either way.
    DeviceStatus SendAll(std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall, std::size_t& sent);
    bool CancelPending() const;
    DeviceStatus Failed(DeviceStatus::Code code, int error, const std::string& op) const;

    std::string m_name;
    bool m_telnet = true;
    UniqueFd m_sock;
    UniqueFd m_cancelRead, m_cancelWrite;

    std::mutex m_rxLock;
    telnet::Receiver m_codec;
    std::vector<std::uint8_t> m_input;
    std::size_t m_inputPos = 0;
    std::vector<std::uint8_t> m_raw;  // receive scratch
    std::atomic<bool> m_closed{false};  // the server closed the connection
    std::atomic<int> m_closeError{0};  // the OS's reason, where there was one

    std::mutex m_sendLock;
    std::mutex m_controlLock;
    std::vector<std::uint8_t> m_control;
    std::vector<std::uint8_t> m_encoded;  // send scratch, m_sendLock held
};

}  // namespace nosk::serial
