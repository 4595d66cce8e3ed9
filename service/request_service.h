// Turns each request frame from the device into its reply. One service per
// serial port; services may share one image.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "service/image_store.h"
#include "protocol/protocol.h"
#include "base/trace.h"

namespace nosk {

// Where replies go: the channel's write, the pause between pieces and the
// progress report. Tests record every call.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Puts the bytes on the line; false when the write failed or was cut short.
    virtual bool Write(const std::uint8_t* data, std::size_t length) = 0;
    // Waits about 1 ms after a full piece that has more to follow.
    virtual void Pause() = 0;
    // The transfer position after an answered, non-empty block.
    virtual void Progress(std::uint32_t position) = 0;
};

class RequestService {
public:
    explicit RequestService(ReplySink& sink);

    // Loads a file and makes it the served image; 1 on success, 0 on failure,
    // in which case nothing changes and LastLoadError() says why.
    int LoadFileImage(const std::string& path);
    const LoadError& LastLoadError() const { return m_lastLoadError; }

    // Serves an image that is already loaded (shared between services).
    void SetImage(std::shared_ptr<const Image> image);
    std::shared_ptr<const Image> GetImage() const;

    // Where time replies take the time from, in seconds since 1970 UTC; the
    // system clock unless a test fixes it.
    using Clock = std::function<std::int64_t()>;
    void SetClock(Clock clock) { m_clock = std::move(clock); }

    // Where each answered or dropped frame is told; null for nothing.
    void SetTrace(serial::Trace* trace) { m_trace = trace; }

    // Answers one delivered frame. Always returns 1; frames that fail the
    // checks get no reply at all.
    int OnRxFrame(const std::uint8_t* data, std::size_t length);

    // Size of the image served, and the end of the block answered last.
    std::atomic<std::uint32_t> m_dwFileLength{0};
    std::atomic<std::uint32_t> m_dwSentPos{0};

    // Largest frame the responder takes; longer ones are dropped.
    static constexpr std::size_t FRAME_COPY_LEN = 20;

private:
    bool WriteReply(std::size_t length);
    void TraceReply(std::uint8_t command, const protocol::BlockRequest& block, std::span<const std::uint8_t> reply,
                    bool sent, std::chrono::steady_clock::time_point start);

    ReplySink& m_sink;
    Clock m_clock;
    serial::Trace* m_trace = nullptr;
    mutable std::mutex m_imageLock;  // guards m_image against a load during serving
    std::shared_ptr<const Image> m_image;
    LoadError m_lastLoadError;
    std::vector<std::uint8_t> m_ReplyBuf;
};

}  // namespace nosk
