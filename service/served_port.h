// One serial port serving one image: the channel, its request service and
// the glue between them. The desktop dialog holds one; the headless server
// holds one per port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "channel/comm.h"
#include "service/coverage.h"
#include "service/request_service.h"
#include "service/serving_record.h"

namespace nosk {

class ServedPort : private CommOwner, private ReplySink {
public:
    // Each runs on the watcher's thread and must not wait for the caller's
    // own thread.
    struct Events {
        std::function<void(std::uint32_t position)> progress;  // after each answered block
        std::function<void(const serial::DeviceStatus&)> lost;  // the device is gone
        // A reply that did not go out whole while the device was there; one
        // cut off by the device going away is told by `lost` alone.
        std::function<void(const serial::DeviceStatus&)> writeError;
        // The device has fetched every byte of the image: the serving ends
        // here, and the next one starts on the port that stays open.
        std::function<void(const ServingFigures&)> complete;
    };

    explicit ServedPort(Events events = {});
    ~ServedPort() override;

    CComm& Comm() { return m_comm; }
    RequestService& Service() { return m_service; }

    // A new image starts a new serving.
    void SetImage(std::shared_ptr<const Image> image) {
        m_service.SetImage(std::move(image));
        std::lock_guard lock(m_servingLock);
        NewServing(WallClock::now());
    }
    // Tells every request, reply, dropped byte and write error to `trace`
    // (null: nothing). Set while the port is closed.
    void SetTrace(serial::Trace* trace) {
        m_comm.SetTrace(trace);
        m_service.SetTrace(trace);
    }
    // Opens the port named (a path, or "COMn") or numbered in `param`, at the
    // record's settings; the fixed line unless told otherwise. 1 on success.
    // A new opening serves a new device: its first block is no retry.
    int Open(const std::string& deviceName) { return Open(FixedComParam(), deviceName); }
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
        return m_comm.Open(FixedComParam(), deviceName, stop);
    }
    void Close() { m_comm.Close(); }
    serial::DeviceStatus LastError() const { return m_comm.LastError(); }

    std::uint32_t Position() const { return m_service.m_dwSentPos; }
    std::uint32_t Length() const { return m_service.m_dwFileLength; }
    std::uint64_t FramesAnswered() const { return m_frames; }
    // Blocks whose reply went out in full, and their bytes.
    std::uint64_t BlocksServed() const { return m_blocks; }
    std::uint64_t BytesServed() const { return m_bytes; }
    // Block requests that repeat the one before them: the device asked again.
    std::uint64_t Retries() const { return m_retries; }

    // When the device last sent a frame; the clock's epoch when it never did.
    std::chrono::steady_clock::time_point LastRequest() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastRequest.load()));
    }

    // The serving under way: its figures so far, coverage included. Safe
    // from any thread.
    ServingFigures CurrentServing() const;
    // Once the port is closed: the figures of the serving that ended with
    // it, when the device asked for a block in it; the next open starts a
    // new one.
    std::optional<ServingFigures> EndServing();

private:
    std::intptr_t OnCommMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    bool Write(const std::uint8_t* data, std::size_t length) override;
    void Pause() override;
    void Progress(std::uint32_t position) override;
    // A new opening serves a new device. Only while no watcher runs, which
    // alone touches the last block otherwise.
    void StartOver();
    void NewServing(WallClock::time_point start);  // under m_servingLock

    Events m_events;
    RequestService m_service{*this};
    std::atomic<std::uint64_t> m_frames{0};
    std::atomic<std::uint64_t> m_blocks{0};
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::uint64_t> m_retries{0};
    std::atomic<std::chrono::steady_clock::rep> m_lastRequest{0};
    // The block request under way and the one before it; watcher thread only.
    std::optional<protocol::BlockRequest> m_lastBlock;
    std::uint16_t m_pendingLength = 0;
    std::uint32_t m_pendingOffset = 0;
    // The serving under way; written on the watcher's thread, read anywhere.
    mutable std::mutex m_servingLock;
    ServingFigures m_serving;
    Coverage m_coverage;
    CComm m_comm;  // last: closed (and its watcher stopped) before the rest goes
};

}  // namespace nosk
