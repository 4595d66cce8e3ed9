// The serial port channel: opens one device at fixed settings, runs the
// receive watcher that cuts request frames out of the input, hands each frame
// to its owner and waits until the owner has answered it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "ports/device.h"
#include "base/trace.h"

namespace nosk {

// Message ids between the channel and its owner. Windows' own headers
// define WM_USER and the escape functions below as macros with these very
// values; where they came first, theirs stand.
#ifndef WM_USER
inline constexpr unsigned WM_USER = 0x400;
#endif
static_assert(WM_USER == 0x400);
inline constexpr unsigned WM_RX_FRAME = WM_USER + 100;     // wParam: frame length; frame in m_RxData
// Progress reaches a window through its own event queue, never as a message
// from the channel; the id names what such a message would carry.
inline constexpr unsigned WM_TX_PROGRESS = WM_USER + 200;  // wParam: transfer position
// The watcher ended because the device failed or hung up. wParam: errno (0
// for a hang-up); the channel's LastError() says more.
inline constexpr unsigned WM_COMM_LOST = WM_USER + 101;
// A write failed or was cut short. wParam: errno (0 for a time-out), lParam:
// bytes that went out.
inline constexpr unsigned WM_COMM_WRITE_ERROR = WM_USER + 102;

class CommOwner {
public:
    virtual ~CommOwner() = default;
    // Called on the watcher's thread; the watcher waits for the result.
    virtual std::intptr_t OnCommMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
};

#pragma pack(push, 1)
struct comParam {
    std::uint8_t portNo = 0;  // counted from 1
    std::uint8_t spare = 0;
    std::uint8_t dataBits = 0;
    std::uint8_t flowBits = 0;  // serial::FlowControl bits
    std::uint8_t parity = 0;    // serial::Parity code
    std::uint8_t stopBits = 0;  // serial::StopBits code
    std::uint32_t baudRate = 0;
};
#pragma pack(pop)
static_assert(sizeof(comParam) == 10);

// The port-settings record for the fixed line, at its own rate unless told
// another; the port number is the caller's.
constexpr comParam FixedComParam(std::uint8_t portNo = 0, std::uint32_t baudRate = serial::FIXED_LINE.baudRate) {
    comParam p;
    p.portNo = portNo;
    p.spare = 0;
    p.dataBits = serial::FIXED_LINE.dataBits;
    p.flowBits = static_cast<std::uint8_t>(serial::FIXED_LINE.flow);
    p.parity = static_cast<std::uint8_t>(serial::FIXED_LINE.parity);
    p.stopBits = static_cast<std::uint8_t>(serial::FIXED_LINE.stopBits);
    p.baudRate = baudRate;
    return p;
}

// Escape functions for the modem lines.
#ifndef SETRTS
inline constexpr int SETRTS = 3;
inline constexpr int CLRRTS = 4;
inline constexpr int SETDTR = 5;
inline constexpr int CLRDTR = 6;
#endif
static_assert(SETRTS == 3 && CLRRTS == 4 && SETDTR == 5 && CLRDTR == 6);

class CComm {
public:
    CComm();
    ~CComm();
    CComm(const CComm&) = delete;
    CComm& operator=(const CComm&) = delete;

    void SetOwner(CommOwner* owner);
    // Where the watcher and the writes tell what happens on the line; null
    // (the default) for nothing. Set while the port is closed.
    void SetTrace(serial::Trace* trace) { m_trace = trace; }

    // Opens the port numbered in `param` (see BuildPortName), or `deviceName`
    // as given, configures it and starts the watcher. 1 on success; 0 on
    // failure, with LastError() saying why. Refused while already open.
    int Open(const comParam& param);
    int Open(const comParam& param, const std::string& deviceName);
    // The same, ended at once (0, Cancelled) when `stop` is asked for while
    // a network port connects or agrees its settings.
    int Open(const comParam& param, const std::string& deviceName, std::stop_token stop);
    // Applies the record's line settings; codes it does not know are refused.
    int Configure(const comParam& param);
    // Reads what is queued, up to maxLength; never waits. 0 when nothing is
    // queued or the read failed.
    int Read(std::uint8_t* buffer, std::size_t maxLength);
    // Writes the block and returns once it has been sent. 1 when all of it
    // went out; 0 when the line stopped moving or the device failed,
    // and the owner is told with WM_COMM_WRITE_ERROR unless the port is
    // being closed.
    int Write(const std::uint8_t* buffer, std::size_t length);
    int Escape(int function);
    // Stops the watcher, waits for it, drops DTR and RTS and closes the
    // device. Returns 1. Not to be called from the owner's handler.
    int Close();
    std::intptr_t DeliverFrame(const std::uint8_t* data, std::size_t length);

    bool IsOpen() const { return m_hComm.IsOpen(); }
    std::string DeviceName() const { return m_hComm.Name(); }
    serial::DeviceStatus LastError() const;

    // A partial frame is dropped when it is not complete this long after its
    // first byte arrived.
    static constexpr std::chrono::milliseconds RX_FRAME_TIME_LIMIT{500};
    // A write fails when the line has not moved (no byte taken or sent) for
    // this long; a slow line that keeps moving is not a failure.
    static constexpr std::chrono::milliseconds WRITE_TIME_LIMIT{1000};

    serial::Device m_hComm;
    std::atomic<bool> m_bConnected{false};
    // A write ended before all its bytes had left (failed or cancelled).
    std::atomic<bool> m_outputLeftBehind{false};
    std::array<std::uint8_t, 4096> m_RxData{};
    CommOwner* m_hOwner = nullptr;

private:
    static unsigned RxWatchThread(CComm* comm);
    void SetLastError(const serial::DeviceStatus& status);
    std::intptr_t Notify(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

    serial::Trace* m_trace = nullptr;
    std::thread m_watcher;
    mutable std::mutex m_errorLock;
    serial::DeviceStatus m_lastError;
};

}  // namespace nosk
