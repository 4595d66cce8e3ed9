#include "channel/comm.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "channel/frame_assembler.h"
#include "ports/port_names.h"

namespace nosk {

using serial::DeviceStatus;
using Clock = std::chrono::steady_clock;

CComm::CComm() = default;

CComm::~CComm() { Close(); }

void CComm::SetOwner(CommOwner* owner) { m_hOwner = owner; }

int CComm::Open(const comParam& param) { return Open(param, serial::BuildPortName(param.portNo)); }

int CComm::Open(const comParam& param, const std::string& deviceName) { return Open(param, deviceName, {}); }

int CComm::Open(const comParam& param, const std::string& deviceName, std::stop_token stop) {
    if (m_hComm.IsOpen() || m_watcher.joinable()) {
        SetLastError({DeviceStatus::Code::AlreadyOpen, 0, "open " + deviceName + " (" + m_hComm.Name() + " is open)"});
        return 0;
    }
    const auto path = serial::ResolveDevicePath(deviceName);
    if (!path) {
        SetLastError({DeviceStatus::Code::NoSuchPort, 0, "open " + deviceName});
        return 0;
    }
    if (auto st = m_hComm.Open(*path, {stop, m_trace}); !st) {
        SetLastError(st);
        return 0;
    }
    {
        // A network port's settings wait for the far end's answers.
        std::stop_callback cancel(stop, [this] { m_hComm.Cancel(); });
        m_hComm.Purge();
        if (Configure(param) == 0) {
            m_hComm.Close();
            return 0;
        }
        Escape(SETDTR);
        Escape(SETRTS);
        // Whatever arrived before the line was raw is noise.
        m_hComm.Purge();
    }
    if (stop.stop_requested()) {
        SetLastError({DeviceStatus::Code::Cancelled, 0, "open " + deviceName});
        m_hComm.Close();
        return 0;
    }
    m_hComm.ResetCancel();
    m_outputLeftBehind = false;
    m_bConnected = true;
    // Cleared before the watcher runs: a line it finds hung up at once must
    // keep its reason.
    SetLastError({});
    try {
        m_watcher = std::thread(RxWatchThread, this);
    } catch (const std::system_error& e) {
        m_bConnected = false;
        SetLastError({DeviceStatus::Code::OsError, e.code().value(), "start the receive watcher"});
        m_hComm.Close();
        return 0;
    }
    return 1;
}

int CComm::Configure(const comParam& param) {
    using namespace serial;
    const std::string what = "configure " + m_hComm.Name();
    auto refuse = [&](const std::string& why) {
        SetLastError({DeviceStatus::Code::Unsupported, 0, what + ": " + why});
        return 0;
    };
    // The record's bytes are codes; only known ones become settings.
    if (param.parity > static_cast<std::uint8_t>(Parity::Space))
        return refuse("parity setting " + std::to_string(param.parity));
    if (param.stopBits > static_cast<std::uint8_t>(StopBits::Two))
        return refuse("stop bit setting " + std::to_string(param.stopBits));
    constexpr auto kKnownFlow = FlowControl::DtrDsr | FlowControl::RtsCts | FlowControl::XonXoff;
    if ((param.flowBits & ~static_cast<std::uint8_t>(kKnownFlow)) != 0)
        return refuse("flow control setting " + std::to_string(param.flowBits));

    LineSettings s;
    s.baudRate = param.baudRate;
    s.dataBits = param.dataBits;
    s.parity = static_cast<Parity>(param.parity);
    s.stopBits = static_cast<StopBits>(param.stopBits);
    s.flow = static_cast<FlowControl>(param.flowBits);
    if (auto st = m_hComm.Configure(s); !st) {
        SetLastError(st);
        return 0;
    }
    return 1;
}

int CComm::Read(std::uint8_t* buffer, std::size_t maxLength) {
    std::size_t got = 0;
    if (!m_hComm.ReadNoWait({buffer, maxLength}, got)) return 0;
    return static_cast<int>(got);
}

int CComm::Write(const std::uint8_t* buffer, std::size_t length) {
    std::size_t written = 0;
    auto st = m_hComm.Write({buffer, length}, WRITE_TIME_LIMIT, written);
    if (st) return 1;
    m_outputLeftBehind = true;
    // A write cut off by Close is not an error worth telling.
    if (st.code == DeviceStatus::Code::Cancelled || !m_bConnected) return 0;
    // Nor one that meets a connection we dropped: that is the loss the
    // watcher tells, once.
    if (st.code == DeviceStatus::Code::Dropped) return 0;
    if (m_trace)
        m_trace->Line("write error after " + std::to_string(written) + " of " + std::to_string(length) +
                      " bytes: " + st.Message());
    SetLastError(st);
    Notify(WM_COMM_WRITE_ERROR, static_cast<std::uintptr_t>(st.os_error), static_cast<std::intptr_t>(written));
    return 0;
}

int CComm::Escape(int function) {
    DeviceStatus st;
    switch (function) {
        case SETDTR: st = m_hComm.SetDtr(true); break;
        case CLRDTR: st = m_hComm.SetDtr(false); break;
        case SETRTS: st = m_hComm.SetRts(true); break;
        case CLRRTS: st = m_hComm.SetRts(false); break;
        default: return 0;
    }
    return st ? 1 : 0;
}

int CComm::Close() {
    m_bConnected = false;
    m_hComm.Cancel();
    if (m_watcher.joinable()) {
        // From the owner's handler the watcher cannot be waited for; it ends
        // when the handler returns, and the next Close finishes the job.
        if (m_watcher.get_id() == std::this_thread::get_id()) return 1;
        m_watcher.join();
    }
    if (m_hComm.IsOpen()) {
        Escape(CLRDTR);
        Escape(CLRRTS);
        // Every write waits until its bytes have left, so a purge could only
        // take back what the device has not read yet (a pty discards it
        // from the other end): purge only a write left unfinished, which
        // would otherwise hold up the close.
        if (m_outputLeftBehind.exchange(false)) m_hComm.Purge();
        m_hComm.Close();
    }
    return 1;
}

std::intptr_t CComm::DeliverFrame(const std::uint8_t* data, std::size_t length) {
    length = std::min(length, m_RxData.size());
    std::memcpy(m_RxData.data(), data, length);
    return Notify(WM_RX_FRAME, length, 0);
}

DeviceStatus CComm::LastError() const {
    std::lock_guard lock(m_errorLock);
    return m_lastError;
}

void CComm::SetLastError(const DeviceStatus& status) {
    std::lock_guard lock(m_errorLock);
    m_lastError = status;
}

std::intptr_t CComm::Notify(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    return m_hOwner != nullptr ? m_hOwner->OnCommMessage(message, wParam, lParam) : 0;
}

unsigned CComm::RxWatchThread(CComm* comm) {
    if (comm == nullptr) return 0xFFFFFFFF;
    serial::FrameAssembler assembler;
    std::array<std::uint8_t, protocol::MAX_FRAME_LEN> InData{};
    // When the frame under way is dropped; max() while between frames.
    constexpr auto kNoFrame = Clock::time_point::max();
    Clock::time_point frameDeadline = kNoFrame;

    // Noise for the trace, told as one line per run of dropped bytes.
    serial::Trace* const trace = comm->m_trace;
    serial::FrameAssembler::Dropped dropped;
    std::vector<std::uint8_t> noise;
    std::size_t noiseCount = 0;
    constexpr std::size_t kNoiseShown = 32;
    auto flushNoise = [&] {
        if (noiseCount == 0) return;
        trace->Line("noise: dropped " + std::to_string(noiseCount) + (noiseCount == 1 ? " byte: " : " bytes: ") +
                    serial::Hex(noise) + (noiseCount > noise.size() ? " ..." : ""));
        noise.clear();
        noiseCount = 0;
    };

    auto lost = [&](const DeviceStatus& st) {
        if (trace) {
            flushNoise();
            trace->Line(comm->m_bConnected ? "line lost: " + st.Message() : std::string("closed"));
        }
        if (!comm->m_bConnected) return 1u;  // closing: not a loss
        comm->SetLastError(st);
        comm->Notify(WM_COMM_LOST, static_cast<std::uintptr_t>(st.os_error), 0);
        return 0u;
    };

    // Whether the queue may hold more: after a read that emptied it, or a
    // frame answered, the wait comes first (it returns at once for bytes
    // already queued), which spares an empty read per request.
    bool readFirst = true;
    while (comm->m_bConnected) {
        // Take what is already queued before waiting: requests sent back to
        // back are answered without waiting for more bytes.
        std::size_t got = 0;
        const std::size_t asked = assembler.Needed();
        if (readFirst) {
            auto st = comm->m_hComm.ReadNoWait({InData.data(), asked}, got);
            if (!st) return lost(st);
        }
        readFirst = true;
        if (got > 0) {
            readFirst = got == asked;
            for (std::size_t i = 0; i < got; ++i) {
                const std::size_t before = assembler.Pending();
                const bool complete = assembler.Push(InData[i], dropped);
                if (trace && dropped.count > 0) {
                    for (std::size_t k = 0; k < dropped.count; ++k)
                        if (noise.size() < kNoiseShown) noise.push_back(dropped.bytes[k]);
                    noiseCount += dropped.count;
                }
                if (complete) {
                    const auto frame = assembler.Frame();
                    if (trace) {
                        flushNoise();
                        trace->Line("request " + serial::Hex(frame));
                    }
                    comm->DeliverFrame(frame.data(), frame.size());
                    assembler.Reset();
                    readFirst = false;
                }
                // Each frame gets its own time limit from its first byte.
                if (assembler.Pending() == 0)
                    frameDeadline = kNoFrame;
                else if (assembler.Pending() == 1 && before != 1)
                    frameDeadline = Clock::now() + RX_FRAME_TIME_LIMIT;
            }
            continue;
        }

        auto timeout = std::chrono::milliseconds(-1);
        if (frameDeadline != kNoFrame) {
            timeout = std::chrono::ceil<std::chrono::milliseconds>(frameDeadline - Clock::now());
            if (timeout.count() <= 0) {
                // The rest of this frame is not coming.
                if (trace)
                    trace->Line("partial frame dropped, rest not received within " +
                                std::to_string(RX_FRAME_TIME_LIMIT.count()) + " ms: " + serial::Hex(assembler.Frame()));
                assembler.Reset();
                frameDeadline = kNoFrame;
                continue;
            }
        }
        if (trace) flushNoise();
        DeviceStatus waitError;
        switch (comm->m_hComm.WaitReadable(timeout, &waitError)) {
            case serial::WaitResult::Readable:
            case serial::WaitResult::TimedOut: break;
            case serial::WaitResult::Cancelled: return 1;
            case serial::WaitResult::HungUp:
                return lost(waitError.code == DeviceStatus::Code::Ok
                                ? DeviceStatus{DeviceStatus::Code::HungUp, 0, "read " + comm->m_hComm.Name()}
                                : waitError);
            case serial::WaitResult::Error: return lost(waitError);
        }
    }
    return 1;
}

}  // namespace nosk
