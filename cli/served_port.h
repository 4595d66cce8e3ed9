// One serial port serving one image: the channel, its request service and
// the glue between them. The headless server runs one per port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dialog/request_service.h"
#include "serial/comm.h"

namespace nosk {

class ServedPort : private CommOwner, private ReplySink {
public:
    struct Events {
        std::function<void(std::uint32_t position)> progress;    // on the watcher's thread
        std::function<void(const serial::DeviceStatus&)> lost;   // the device is gone
        std::function<void(const serial::DeviceStatus&)> writeError;
    };

    explicit ServedPort(Events events = {});
    ~ServedPort() override;

    void SetImage(std::shared_ptr<const Image> image) { m_service.SetImage(std::move(image)); }
    // Opens the port at the fixed line settings: 115,200 baud, 8-N-1, no
    // flow control, DTR and RTS raised. 1 on success.
    int Open(const std::string& deviceName);
    void Close() { m_comm.Close(); }
    serial::DeviceStatus LastError() const { return m_comm.LastError(); }

    std::uint32_t Position() const { return m_service.m_dwSentPos; }
    std::uint32_t Length() const { return m_service.m_dwFileLength; }
    std::uint64_t FramesAnswered() const { return m_frames; }

    static comParam FixedSettings();

private:
    std::intptr_t OnCommMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    bool Write(const std::uint8_t* data, std::size_t length) override;
    void Pause() override;
    void Progress(std::uint32_t position) override;

    Events m_events;
    RequestService m_service{*this};
    std::atomic<std::uint64_t> m_frames{0};
    CComm m_comm;  // last: closed (and its watcher stopped) before the rest goes
};

}  // namespace nosk
