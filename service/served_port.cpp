#include "service/served_port.h"

#include <thread>

namespace nosk {

ServedPort::ServedPort(Events events) : m_events(std::move(events)) {
    m_comm.SetOwner(this);
    NewServing();
}

ServedPort::~ServedPort() { m_comm.Close(); }

void ServedPort::StartOver() {
    if (m_comm.IsOpen()) return;
    m_lastBlock.reset();
    std::lock_guard lock(m_servingLock);
    NewServing();
}

void ServedPort::NewServing() {
    m_serving = {};
    m_serving.length = m_service.m_dwFileLength;
    m_coverage.Reset(m_serving.length);
    m_told = false;
    m_quietSince.reset();
}

ServingFigures ServedPort::CurrentServing() const {
    std::lock_guard lock(m_servingLock);
    ServingFigures f = m_serving;
    f.end = WallClock::now();
    return f;
}

bool ServedPort::CurrentTold() const {
    std::lock_guard lock(m_servingLock);
    return m_told;
}

std::optional<ServedPort::SteadyClock::time_point> ServedPort::SettlesAt() const {
    std::lock_guard lock(m_servingLock);
    if (!m_serving.complete || m_told || m_answering || !m_quietSince) return std::nullopt;
    return *m_quietSince + m_settle;
}

std::vector<ServedPort::Ended> ServedPort::TakeEnded(SteadyClock::time_point now) {
    std::lock_guard lock(m_servingLock);
    std::vector<Ended> ended(std::make_move_iterator(m_ended.begin()), std::make_move_iterator(m_ended.end()));
    m_ended.clear();
    if (m_serving.complete && !m_told && !m_answering && m_quietSince && now - *m_quietSince >= m_settle) {
        m_told = true;
        ended.push_back({m_serving, ServingResult::Complete, {}});
    }
    return ended;
}

std::optional<ServedPort::SteadyClock::time_point> ServedPort::QuietSince() const {
    std::lock_guard lock(m_servingLock);
    if (m_answering) return std::nullopt;
    return m_quietSince;
}

std::optional<ServedPort::Ended> ServedPort::EndServing(ServingResult result, std::string reason) {
    std::lock_guard lock(m_servingLock);
    ServingFigures f = m_serving;
    const bool told = m_told;
    NewServing();
    if (!f.Started() || told) return std::nullopt;
    // A complete board's serving ended when its last answer did.
    if (f.complete) return Ended{f, ServingResult::Complete, {}};
    f.end = WallClock::now();
    return Ended{f, result, std::move(reason)};
}

bool ServedPort::CountFrame(const std::uint8_t* frame, std::size_t n, SteadyClock::time_point now) {
    const bool framed = n >= protocol::SHORT_FRAME_LEN && frame[0] == protocol::STX && frame[n - 1] == protocol::ETX;
    const bool link = framed && n == protocol::SHORT_FRAME_LEN && frame[1] == protocol::REQ_LINK;
    // A new board greets: the link checked after the line was quiet for the
    // settle time. What the board before it had makes its record.
    bool ended = false;
    if (link && m_serving.requests > 0 && m_quietSince && now - *m_quietSince >= m_settle) {
        if (m_serving.Started() && !m_told) {
            const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - *m_quietSince).count();
            const std::string spell = "after " + std::to_string(quiet) + " s of quiet";
            if (m_serving.complete)
                m_ended.push_back({m_serving, ServingResult::Complete, {}});
            else
                m_ended.push_back({m_serving, ServingResult::Gone,
                                   "another board checked the link " + spell + "; this one had not fetched every byte"});
            ended = true;
        }
        NewServing();
        m_lastBlock.reset();
    }
    if (m_serving.requests == 0) m_serving.start = WallClock::now();
    ++m_serving.requests;
    if (framed && n == protocol::SHORT_FRAME_LEN && frame[1] == protocol::REQ_TIME) ++m_serving.timeRequests;
    if (n == protocol::BLOCK_FRAME_LEN && frame[1] == protocol::REQ_BLOCK) {
        const auto req = protocol::DecodeBlockRequest(
            std::span<const std::uint8_t, protocol::BLOCK_FRAME_LEN>(frame, protocol::BLOCK_FRAME_LEN));
        // Once the device has every byte, whatever block it asks is asked
        // again: its last one retried, a read-back, padding past the end.
        const bool retry = m_lastBlock == req || m_serving.complete;
        if (retry) {
            ++m_retries;
            ++m_serving.retries;
        }
        m_lastBlock = req;
        m_pendingLength = req.length;
        m_pendingOffset = req.offset;
        if (framed) ++m_serving.blockRequests;
    }
    m_answering = true;
    return ended;
}

std::intptr_t ServedPort::OnCommMessage(unsigned message, std::uintptr_t wParam, std::intptr_t) {
    switch (message) {
        case WM_RX_FRAME: {
            ++m_frames;
            const auto now = m_now();
            m_lastRequest = now.time_since_epoch().count();
            const std::size_t n = wParam;
            const auto& frame = m_comm.m_RxData;
            bool ended = false;
            {
                std::lock_guard lock(m_servingLock);
                ended = CountFrame(frame.data(), n <= frame.size() ? n : 0, now);
            }
            if (ended && m_events.ended) m_events.ended();
            const auto result = m_service.OnRxFrame(frame.data(), n);
            {
                // The settle time runs from the end of the last answer: a
                // 64 KiB reply takes seconds on the line.
                std::lock_guard lock(m_servingLock);
                m_answering = false;
                m_quietSince = m_now();
                m_serving.end = WallClock::now();
            }
            return result;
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
            ++m_writeErrors;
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
    bool completed = false;
    {
        std::lock_guard lock(m_servingLock);
        ++m_serving.blocks;
        m_serving.bytes += m_pendingLength;
        m_serving.position = position;
        if (!m_serving.complete) {
            m_coverage.Add(m_pendingOffset, m_pendingLength);
            m_serving.covered = m_coverage.Covered();
            if (m_coverage.Complete()) {
                m_serving.complete = true;
                completed = true;
            }
        }
    }
    if (m_events.progress) m_events.progress(position);
    if (completed && m_events.complete) m_events.complete();
}

}  // namespace nosk
