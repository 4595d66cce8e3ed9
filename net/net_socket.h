// A connected TCP socket for network serial ports; one implementation file
// per platform (net_socket_posix.cpp, net_socket_win32.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "net/network_address.h"

namespace nosk::serial {

// A connected TCP socket that never blocks a call, with waits that a Cancel
// from another thread ends at once.
class NetSocket {
public:
    using Clock = std::chrono::steady_clock;

    // Why connecting failed: the host's name did not resolve (`text` the
    // resolver's reason), or no address answered (`error` the OS's code of
    // the last try; `timedOut` when the time ran out).
    struct ConnectFailure {
        bool host = false;
        bool timedOut = false;
        bool cancelled = false;  // the stop was asked for
        int error = 0;
        std::string text;
    };
    // Connects to one of the host's addresses by `deadline`, or until a
    // stop is asked for. Looking up the name takes as long as the system's
    // resolver does, but a stop ends the wait for it.
    static std::unique_ptr<NetSocket> Connect(const NetworkAddress& address, Clock::time_point deadline,
                                              ConnectFailure& failure, std::stop_token stop = {});
    ~NetSocket();
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    enum class Io {
        Done,        // `count` bytes moved, at least one
        WouldBlock,  // nothing to read, or no room to write, now
        Closed,      // the other end closed the stream (reading)
        Gone,        // the connection was reset or lost; `error` says how
        Failed,      // any other error, in `error`
    };
    Io Receive(std::span<std::uint8_t> buf, std::size_t& count, int& error);
    Io Send(std::span<const std::uint8_t> bytes, std::size_t& count, int& error);

    // Until the socket may have something to read (or room to write), the
    // deadline passes (nullopt: none) or a Cancel is pending. Ready may be
    // early: the next Receive or Send tells.
    enum class Wait { Ready, TimedOut, Cancelled, Failed };
    Wait WaitFor(bool write, std::optional<Clock::time_point> deadline, int& error);

    // Thread-safe; every wait returns Cancelled until ResetCancel.
    void Cancel();
    void ResetCancel();
    bool CancelPending() const;

    // Ends the connection both ways; later calls see it closed or gone.
    void Shutdown();

    // For tests: the descriptor.
    int Handle() const;

    struct Impl;
    explicit NetSocket(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace nosk::serial
