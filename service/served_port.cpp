#include "service/served_port.h"

#include <thread>

namespace nosk {

ServedPort::ServedPort(Events events) : m_events(std::move(events)) { m_comm.SetOwner(this); }

ServedPort::~ServedPort() { m_comm.Close(); }

std::intptr_t ServedPort::OnCommMessage(unsigned message, std::uintptr_t wParam, std::intptr_t) {
    switch (message) {
        case WM_RX_FRAME:
            ++m_frames;
            return m_service.OnRxFrame(m_comm.m_RxData.data(), wParam);
        case WM_COMM_LOST:
            if (m_events.lost) m_events.lost(m_comm.LastError());
            return 1;
        case WM_COMM_WRITE_ERROR:
            if (m_events.writeError) m_events.writeError(m_comm.LastError());
            return 1;
        default: return 0;
    }
}

bool ServedPort::Write(const std::uint8_t* data, std::size_t length) { return m_comm.Write(data, length) == 1; }

void ServedPort::Pause() { std::this_thread::sleep_for(protocol::TX_PAUSE); }

void ServedPort::Progress(std::uint32_t position) {
    if (m_events.progress) m_events.progress(position);
}

}  // namespace nosk
