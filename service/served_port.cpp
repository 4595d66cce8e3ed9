#include "service/served_port.h"

#include <thread>

namespace nosk {

ServedPort::ServedPort(Events events) : m_events(std::move(events)) {
    m_comm.SetOwner(this);
    NewServing(WallClock::now());
}

ServedPort::~ServedPort() { m_comm.Close(); }

void ServedPort::StartOver() {
    if (m_comm.IsOpen()) return;
    m_lastBlock.reset();
    std::lock_guard lock(m_servingLock);
    NewServing(WallClock::now());
}

void ServedPort::NewServing(WallClock::time_point start) {
    m_serving = {};
    m_serving.start = start;
    m_serving.length = m_service.m_dwFileLength;
    m_coverage.Reset(m_serving.length);
}

ServingFigures ServedPort::CurrentServing() const {
    std::lock_guard lock(m_servingLock);
    ServingFigures f = m_serving;
    f.end = WallClock::now();
    return f;
}

std::optional<ServingFigures> ServedPort::EndServing() {
    std::lock_guard lock(m_servingLock);
    ServingFigures f = m_serving;
    f.end = WallClock::now();
    NewServing(f.end);
    if (!f.Started()) return std::nullopt;
    return f;
}

std::intptr_t ServedPort::OnCommMessage(unsigned message, std::uintptr_t wParam, std::intptr_t) {
    switch (message) {
        case WM_RX_FRAME: {
            ++m_frames;
            m_lastRequest = std::chrono::steady_clock::now().time_since_epoch().count();
            const std::size_t n = wParam;
            const auto& frame = m_comm.m_RxData;
            const bool framed = n >= protocol::SHORT_FRAME_LEN && n <= frame.size() && frame[0] == protocol::STX &&
                                frame[n - 1] == protocol::ETX;
            bool retry = false, block = false;
            if (n == protocol::BLOCK_FRAME_LEN && frame[1] == protocol::REQ_BLOCK) {
                const auto req = protocol::DecodeBlockRequest(
                    std::span<const std::uint8_t, protocol::BLOCK_FRAME_LEN>(frame.data(), protocol::BLOCK_FRAME_LEN));
                retry = m_lastBlock == req;
                if (retry) ++m_retries;
                m_lastBlock = req;
                m_pendingLength = req.length;
                m_pendingOffset = req.offset;
                block = framed;
            }
            {
                std::lock_guard lock(m_servingLock);
                ++m_serving.requests;
                if (block) ++m_serving.blockRequests;
                if (retry) ++m_serving.retries;
                if (framed && n == protocol::SHORT_FRAME_LEN && frame[1] == protocol::REQ_TIME)
                    ++m_serving.timeRequests;
            }
            return m_service.OnRxFrame(frame.data(), n);
        }
        case WM_COMM_LOST:
            if (m_events.lost) m_events.lost(m_comm.LastError());
            return 1;
        case WM_COMM_WRITE_ERROR: {
            // A reply cut off by the device going away is that loss, which
            // the watcher reports and which ends the serving as gone; told
            // or counted as a write error too, it would charge the line with
            // a fault whenever a board is pulled right after its last reply,
            // before the write saw its bytes leave.
            if (m_comm.LastError().code == serial::DeviceStatus::Code::HungUp) return 1;
            {
                std::lock_guard lock(m_servingLock);
                ++m_serving.writeErrors;
            }
            if (m_events.writeError) m_events.writeError(m_comm.LastError());
            return 1;
        }
        default: return 0;
    }
}

bool ServedPort::Write(const std::uint8_t* data, std::size_t length) { return m_comm.Write(data, length) == 1; }

void ServedPort::Pause() { std::this_thread::sleep_for(protocol::TX_PAUSE); }

void ServedPort::Progress(std::uint32_t position) {
    ++m_blocks;
    m_bytes += m_pendingLength;
    std::optional<ServingFigures> done;
    {
        std::lock_guard lock(m_servingLock);
        ++m_serving.blocks;
        m_serving.bytes += m_pendingLength;
        m_serving.position = position;
        m_coverage.Add(m_pendingOffset, m_pendingLength);
        m_serving.covered = m_coverage.Covered();
        if (m_coverage.Complete()) {
            m_serving.complete = true;
            m_serving.end = WallClock::now();
            done = m_serving;
            NewServing(m_serving.end);
        }
    }
    if (m_events.progress) m_events.progress(position);
    if (done && m_events.complete) m_events.complete(*done);
}

}  // namespace nosk
