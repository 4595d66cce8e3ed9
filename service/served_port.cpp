#include "service/served_port.h"

#include <thread>

namespace nosk {

ServedPort::ServedPort(Events events) : m_events(std::move(events)) { m_comm.SetOwner(this); }

ServedPort::~ServedPort() { m_comm.Close(); }

std::intptr_t ServedPort::OnCommMessage(unsigned message, std::uintptr_t wParam, std::intptr_t) {
    switch (message) {
        case WM_RX_FRAME: {
            ++m_frames;
            const std::size_t n = wParam;
            const auto& frame = m_comm.m_RxData;
            if (n == protocol::BLOCK_FRAME_LEN && frame[1] == protocol::REQ_BLOCK) {
                const auto req = protocol::DecodeBlockRequest(
                    std::span<const std::uint8_t, protocol::BLOCK_FRAME_LEN>(frame.data(), protocol::BLOCK_FRAME_LEN));
                if (m_lastBlock == req) ++m_retries;
                m_lastBlock = req;
                m_pendingLength = req.length;
            }
            return m_service.OnRxFrame(frame.data(), n);
        }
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
    ++m_blocks;
    m_bytes += m_pendingLength;
    if (m_events.progress) m_events.progress(position);
}

}  // namespace nosk
