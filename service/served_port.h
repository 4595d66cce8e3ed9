// One serial port serving one image: the channel, its request service and
// the glue between them. The desktop dialog holds one; the headless server
// holds one per port.
//
// Servings: one per board. A serving starts with the first request after
// the port opened (or after the serving before it ended), and ends:
// - when the port closes (the board went away, or the server stops);
// - once the board has every byte of the file and the line has then been
//   quiet for the settle time: the board may still ask for its last block
//   again, read blocks back or read past the end; each such request is
//   answered, counted as a retry of the complete serving and starts the
//   settle time over;
// - when a new board greets on a port that stays open: a link check after
//   the line was quiet for at least the settle time. Any other request,
//   however late, belongs to the serving under way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel/comm.h"
#include "service/coverage.h"
#include "service/request_service.h"
#include "service/serving_record.h"

namespace nosk {

class ServedPort : private CommOwner, private ReplySink {
public:
    using SteadyClock = std::chrono::steady_clock;
    // Tests replace the clock that times the settle time and the quiet
    // spells; the watcher's thread reads it too.
    using Now = std::function<SteadyClock::time_point()>;

    static constexpr std::chrono::milliseconds DEFAULT_SETTLE{2000};

    // Each runs on the watcher's thread and must not wait for the caller's
    // own thread.
    struct Events {
        std::function<void(std::uint32_t position)> progress;  // after each answered block
        std::function<void(const serial::DeviceStatus&)> lost;  // the device is gone
        // A reply that did not go out whole while the device was there; one
        // cut off by the device going away is told by `lost` alone.
        std::function<void(const serial::DeviceStatus&)> writeError;
        // The device has fetched every byte of the image; the serving ends
        // once the line has been quiet for the settle time (`SettlesAt`).
        std::function<void()> complete;
        // A serving ended on the watcher's thread (a new board greeted):
        // `TakeEnded` has it.
        std::function<void()> ended;
    };

    // How a serving that ended while the port stayed open ended.
    struct Ended {
        ServingFigures figures;
        ServingResult result = ServingResult::Complete;
        std::string reason;
    };

    explicit ServedPort(Events events = {});
    ~ServedPort() override;

    CComm& Comm() { return m_comm; }
    RequestService& Service() { return m_service; }

    // A new image starts a new serving.
    void SetImage(std::shared_ptr<const Image> image) {
        m_service.SetImage(std::move(image));
        std::lock_guard lock(m_servingLock);
        NewServing();
    }
    // Set while the port is closed.
    void SetSettleTime(std::chrono::milliseconds settle) { m_settle = settle; }
    std::chrono::milliseconds SettleTime() const { return m_settle; }
    void SetClock(Now now) { m_now = std::move(now); }
    // Tells every request, reply, dropped byte and write error to `trace`
    // (null: nothing). Set while the port is closed.
    void SetTrace(serial::Trace* trace) {
        m_comm.SetTrace(trace);
        m_service.SetTrace(trace);
    }
    // The rate the ports opened by name run at (the fixed line's unless
    // set). Set while the port is closed.
    void SetBaudRate(std::uint32_t baudRate) { m_baudRate = baudRate; }
    std::uint32_t BaudRate() const { return m_baudRate; }
    // Opens the port named (a path, or "COMn") or numbered in `param`, at the
    // record's settings; the fixed line unless told otherwise. 1 on success.
    // A new opening serves a new device: its first block is no retry.
    int Open(const std::string& deviceName) { return Open(FixedComParam(0, m_baudRate), deviceName); }
    int Open(const comParam& param) {
        StartOver();
        return m_comm.Open(param);
    }
    int Open(const comParam& param, const std::string& deviceName) {
        StartOver();
        return m_comm.Open(param, deviceName);
    }
    // Ended at once (0, Cancelled) by `stop` while a network port connects.
    int Open(const std::string& deviceName, std::stop_token stop) {
        StartOver();
        return m_comm.Open(FixedComParam(0, m_baudRate), deviceName, stop);
    }
    void Close() { m_comm.Close(); }
    serial::DeviceStatus LastError() const { return m_comm.LastError(); }

    std::uint32_t Position() const { return m_service.m_dwSentPos; }
    std::uint32_t Length() const { return m_service.m_dwFileLength; }
    std::uint64_t FramesAnswered() const { return m_frames; }
    // Blocks whose reply went out in full, and their bytes.
    std::uint64_t BlocksServed() const { return m_blocks; }
    std::uint64_t BytesServed() const { return m_bytes; }
    // Block requests that repeat the one before them, and every block asked
    // once the device had the whole file.
    std::uint64_t Retries() const { return m_retries; }
    // Replies that did not go out whole while the device was there.
    std::uint64_t WriteErrors() const { return m_writeErrors; }

    // When the device last sent a frame; the clock's epoch when it never did.
    SteadyClock::time_point LastRequest() const { return SteadyClock::time_point(SteadyClock::duration(m_lastRequest.load())); }

    // The serving under way: its figures so far, coverage included. Safe
    // from any thread.
    ServingFigures CurrentServing() const;
    // Whether the serving under way was already told as ended (a complete
    // one that settled): what the board asks next still counts in it, but
    // it makes no record of its own.
    bool CurrentTold() const;
    // When the complete serving under way will have settled, if the line
    // stays quiet; none while it is not complete, already settled, or a
    // request is being answered.
    std::optional<SteadyClock::time_point> SettlesAt() const;
    // The servings that ended while the port stayed open: those a new
    // board's greeting ended, then the complete one under way if it has
    // settled by `now`. Each is handed over once.
    std::vector<Ended> TakeEnded(SteadyClock::time_point now);
    std::vector<Ended> TakeEnded() { return TakeEnded(m_now()); }
    // When the last answer ended: the line has been quiet since. None
    // while a request is being answered, or before the first.
    std::optional<SteadyClock::time_point> QuietSince() const;
    // Once the port is closed: the serving that ended with it, when the
    // device asked for a block in it and it was not handed over already.
    // A board that had every byte is complete whatever ended its line;
    // another ends with `result` for `reason`. The next open starts anew.
    std::optional<Ended> EndServing(ServingResult result = ServingResult::Stopped, std::string reason = {});

private:
    std::intptr_t OnCommMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    bool Write(const std::uint8_t* data, std::size_t length) override;
    void Pause() override;
    void Progress(std::uint32_t position) override;
    // A new opening serves a new device. Only while no watcher runs, which
    // alone touches the last block otherwise.
    void StartOver();
    void NewServing();  // under m_servingLock
    // Counts a frame in the serving it belongs to, ending the one before
    // it when a new board greets. Under m_servingLock.
    bool CountFrame(const std::uint8_t* frame, std::size_t n, SteadyClock::time_point now);

    Events m_events;
    Now m_now = [] { return SteadyClock::now(); };
    std::chrono::milliseconds m_settle = DEFAULT_SETTLE;
    std::uint32_t m_baudRate = serial::FIXED_LINE.baudRate;
    RequestService m_service{*this};
    std::atomic<std::uint64_t> m_frames{0};
    std::atomic<std::uint64_t> m_blocks{0};
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::uint64_t> m_retries{0};
    std::atomic<std::uint64_t> m_writeErrors{0};
    std::atomic<SteadyClock::rep> m_lastRequest{0};
    // The block request under way and the one before it; watcher thread only.
    std::optional<protocol::BlockRequest> m_lastBlock;
    std::uint16_t m_pendingLength = 0;
    std::uint32_t m_pendingOffset = 0;
    // The serving under way; written on the watcher's thread, read anywhere.
    mutable std::mutex m_servingLock;
    ServingFigures m_serving;
    Coverage m_coverage;
    bool m_told = false;      // handed over as ended, settled
    bool m_answering = false;  // a request is being answered
    // The end of the last answer: the line is quiet from then on.
    std::optional<SteadyClock::time_point> m_quietSince;
    std::deque<Ended> m_ended;
    CComm m_comm;  // last: closed (and its watcher stopped) before the rest goes
};

}  // namespace nosk
