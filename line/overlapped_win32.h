// What the Windows ports share: a handle opened for overlapped I/O, whose
// every wait is on the operation's event and a cancel event together, so
// Cancel from another thread ends it at once and nothing ever spins
// (ReadFile and WriteFile reset the operation's event as they start). The
// wait for input, the reads of queued bytes and the watched writes are the
// same for each such port; what tells the ports apart (how queued bytes are
// counted, what a read needs first, how writes go) each port says itself.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_handle_win32.h"
#include "line/port.h"

namespace nosk::serial::win32 {

using Clock = std::chrono::steady_clock;
using Code = DeviceStatus::Code;

DeviceStatus Fail(Code code, DWORD error, std::string what);
// An error that says the line is gone (HungUp), else OsError.
DeviceStatus FromError(DWORD error, std::string what);
bool IsGone(DWORD error);

// Opens `path` as CreateFile takes it, for overlapped reads and writes and
// shared with nobody: Busy when another opener holds it, NoSuchPort when
// there is nothing of that name.
DeviceStatus OpenOverlapped(const std::wstring& path, const std::string& what, UniqueHandle& out);

// Settings no Windows port can take; the rest is each port's to refuse.
DeviceStatus CheckSettings(const LineSettings& settings, const std::string& what);

class OverlappedPort : public Port {
public:
    // How a port's writes go.
    struct Writes {
        // The most one write hands the driver.
        std::size_t piece = std::numeric_limits<std::size_t>::max();
        // Whether a write cancelled part-way tells what it sent. Then a
        // write that shows no movement at a look is taken back and the rest
        // handed again; otherwise it is waited on until the line counts as
        // stalled.
        bool sendsPart = true;
    };

    // Opening and adopting end here: a new P takes the handle (closed when
    // this fails) and makes its events.
    template <class P>
    static DeviceStatus Make(UniqueHandle handle, const std::string& name, const std::string& what,
                             std::unique_ptr<Port>& out) {
        auto port = std::make_unique<P>();
        if (auto st = static_cast<OverlappedPort&>(*port).Take(std::move(handle), name, what); !st) return st;
        out = std::move(port);
        return DeviceStatus::Success();
    }
    // A handle this process owns, as a P; it is ours from here on, also
    // when adopting fails.
    template <class P>
    static DeviceStatus Adopt(int handle, const std::string& name, std::unique_ptr<Port>& out) {
        UniqueHandle owned = Owned(handle);
        const std::string what = "adopt " + name;
        if (!owned.Valid()) return Fail(Code::NotOpen, 0, what + " (no handle)");
        return Make<P>(std::move(owned), name, what, out);
    }

    explicit OverlappedPort(Writes writes) : m_writes(writes) {}

    WaitResult WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error) override;
    void Cancel() override;
    void ResetCancel() override;
    DeviceStatus QueuedInput(std::size_t& count) override;
    DeviceStatus ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got) override;
    DeviceStatus Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                       std::size_t& written) override;
    int NativeHandle() const override { return 0; }

protected:
    HANDLE Handle() const { return m_handle.Get(); }
    const std::string& Name() const { return m_name; }
    // The rate the line runs at, which paces the looks at a waiting write.
    void SetRate(std::uint32_t baudRate) { m_baudRate = baudRate; }
    // Drops what the wait read ahead.
    void DropHeld() { m_aheadAt = m_aheadEnd = 0; }

    // Bytes queued in the driver: input, and output where it tells.
    struct Queues {
        DWORD in = 0;
        std::optional<DWORD> out;
    };
    virtual bool Count(Queues& queues, DWORD& error) const = 0;
    // Once the handle and the events are in place.
    virtual void Begin() {}
    // How many bytes the wait for input reads ahead, up to 4 KiB (0: a read
    // of no bytes, which ends when bytes come), with what the read needs
    // set up first; false with `error` when it cannot be.
    virtual bool WaitReads(DWORD& count, DWORD& error);
    // The wait's read ended as it started, with `n` bytes; false with
    // `error` when waiting cannot go on.
    virtual bool EndedAtOnce(DWORD n, DWORD& error);
    // Sets up a read of queued bytes; false with `error` when it cannot be.
    virtual bool ReadsQueued(DWORD& error);

private:
    static UniqueHandle Owned(int handle);
    DeviceStatus Take(UniqueHandle handle, const std::string& name, const std::string& what);

    bool CancelPending() const { return m_cancelled.load(); }
    std::size_t Held() const { return m_aheadEnd - m_aheadAt; }
    std::chrono::nanoseconds ByteTime() const;

    enum class Outcome { Done, Cancelled, TimedOut, Failed, Woken };
    Outcome Collect(OVERLAPPED& ov, DWORD& transferred, DWORD& error);
    Outcome Finish(OVERLAPPED& ov, DWORD timeout, DWORD& transferred, DWORD& error);
    DeviceStatus WriteSome(std::span<const std::uint8_t> data, std::chrono::milliseconds stall,
                           const std::string& what, Clock::time_point& lastMove, std::size_t& written);

    const Writes m_writes;
    UniqueHandle m_handle;
    UniqueHandle m_cancel;  // manual reset: set while a Cancel is pending
    UniqueHandle m_readEvent, m_writeEvent, m_waitEvent;
    // The cancel event's state, readable without a call into the system
    // (under wine every such call is a round trip to its server).
    std::atomic<bool> m_cancelled{false};
    std::string m_name;
    std::uint32_t m_baudRate = FIXED_LINE.baudRate;
    // What the wait for input read, handed out first by the next reads.
    std::array<std::uint8_t, 4096> m_ahead{};
    std::size_t m_aheadAt = 0, m_aheadEnd = 0;
};

}  // namespace nosk::serial::win32
