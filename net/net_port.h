// A serial port reached over TCP: rfc2217://HOST:PORT speaks the Telnet Com
// Port Control option to a serial device server, tcp://HOST:PORT is a raw
// byte stream. Its logic is the same everywhere; the socket (NetSocket) is
// the platform's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "line/port.h"
#include "net/net_socket.h"
#include "net/telnet.h"

namespace nosk::serial {

class NetPort final : public Port {
public:
    // Connects and, for rfc2217://, agrees the options with the server.
    // A stop asked for meanwhile ends it at once with Cancelled.
    static DeviceStatus Open(const std::string& name, std::unique_ptr<NetPort>& out,
                             const OpenOptions& options = {});
    // Only Open can make the key: a port exists only once connected.
    class Key {
        friend class NetPort;
        Key() = default;
    };
    explicit NetPort(Key) {}
    ~NetPort() override;
    NetPort(const NetPort&) = delete;
    NetPort& operator=(const NetPort&) = delete;


    DeviceStatus Configure(const LineSettings& settings) override;
    DeviceStatus Purge() override;
    WaitResult WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error) override;
    void Cancel() override;
    void ResetCancel() override;
    DeviceStatus QueuedInput(std::size_t& count) override;
    DeviceStatus ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got) override;
    DeviceStatus Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall, std::size_t& written) override;
    DeviceStatus SetDtr(bool on) override;
    DeviceStatus SetRts(bool on) override;
    int NativeHandle() const override { return m_sock->Handle(); }

    // Decoded input held at most; the socket keeps the rest.
    static constexpr std::size_t kInputCap = 64 * 1024;
    // Answers and commands queued for a far end that does not read, at
    // most; beyond it the connection is dropped.
    static constexpr std::size_t kControlCap = 64 * 1024;
    // Bytes that bring no data (Telnet commands, escapes) one pump takes at
    // most before its caller looks again at the stop and its deadline.
    static constexpr std::size_t kCommandBudget = 64 * 1024;

    // What waits to be sent to the far end before any data.
    std::size_t PendingControl();
    // Data bytes dropped because they arrived before the port was open.
    std::size_t DroppedBeforeOpen() const { return m_droppedBeforeOpen; }

private:

    // Receive side; m_rxLock held.
    DeviceStatus Pump();
    // Queues and tries to send Telnet answers; false when the far end has
    // let too many pile up and the connection was dropped.
    bool SendAnswers(std::vector<std::uint8_t>& replies);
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
    DeviceStatus Failed(DeviceStatus::Code code, int error, const std::string& op) const;
    // A hang-up; Dropped, with the reason, when we ended the connection.
    DeviceStatus HungUp(const std::string& op) const;
    // Drops the decoded input not yet read; returns how many bytes.
    std::size_t DropInput();
    // Tells the trace what was dropped since it was last told.
    void TellDropped();
    struct DroppedTeller {
        NetPort& port;
        ~DroppedTeller() { port.TellDropped(); }
    };

    std::string m_name;
    bool m_telnet = true;
    std::unique_ptr<NetSocket> m_sock;

    std::mutex m_rxLock;
    telnet::Receiver m_codec;
    std::vector<std::uint8_t> m_input;
    std::size_t m_inputPos = 0;
    std::vector<std::uint8_t> m_raw;  // receive scratch
    std::atomic<bool> m_closed{false};  // the server closed the connection
    std::atomic<int> m_closeError{0};  // the OS's reason, where there was one
    std::atomic<bool> m_flooded{false};   // we cut a far end that asks and never reads
    std::atomic<bool> m_sentData{false};  // the far end's transmit queue may hold our bytes
    std::atomic<std::size_t> m_droppedBeforeOpen{0};
    Trace* m_trace = nullptr;  // the opener's; told only while opening
    std::size_t m_droppedTold = 0;

    std::mutex m_sendLock;
    std::mutex m_controlLock;
    std::vector<std::uint8_t> m_control;
    std::vector<std::uint8_t> m_encoded;  // send scratch, m_sendLock held
};

}  // namespace nosk::serial
