#include "fleet/transfer_meter.h"

#include <algorithm>

namespace nosk {

namespace {

double Seconds(ProgressClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

ProgressClock::duration TransferMeter::QuietLimit() const {
    ProgressClock::duration limit = QUIET_AFTER;
    if (m_lineRate > 0)
        limit += std::chrono::duration_cast<ProgressClock::duration>(
            std::chrono::duration<double>(static_cast<double>(m_lastBlockBytes) / m_lineRate));
    // A run of one block has no gap of its own yet; the spell before it is
    // the best guess.
    const auto usualGap = m_recent.size() >= 2 ? (m_recent.back().time - m_recent.front().time) /
                                                     static_cast<long>(m_recent.size() - 1)
                                               : m_gapBeforeRun;
    return std::max(limit, 2 * usualGap);
}

void TransferMeter::Reset() {
    std::lock_guard lock(m_lock);
    m_blocks = 0;
    m_first.reset();
    m_lastTotal = 0;
    m_lastBlockBytes = 0;
    m_recent.clear();
    m_gapBeforeRun = ProgressClock::duration{0};
}

void TransferMeter::Block(std::uint64_t totalBytes, ProgressClock::time_point now) {
    std::lock_guard lock(m_lock);
    ++m_blocks;
    const Sample sample{now, totalBytes};
    if (!m_first) m_first = sample;
    // After a quiet spell the rate starts afresh rather than averaging the
    // pause in.
    if (!m_recent.empty()) {
        if (const auto gap = now - m_recent.back().time; gap >= QuietLimit()) {
            m_recent.clear();
            m_gapBeforeRun = gap;
        }
    }
    m_lastBlockBytes = totalBytes - std::min(totalBytes, m_lastTotal);
    m_lastTotal = totalBytes;
    m_recent.push_back(sample);
    while (m_recent.size() >= 2 && m_recent[1].time <= now - RATE_WINDOW) m_recent.pop_front();
}

TransferMeter::Reading TransferMeter::Read(ProgressClock::time_point now) const {
    std::lock_guard lock(m_lock);
    Reading r;
    r.blocks = m_blocks;
    if (!m_first || m_recent.empty()) return r;
    const Sample& last = m_recent.back();
    r.bytes = last.bytes;
    if (const double span = Seconds(last.time - m_recent.front().time); span > 0 && last.bytes > m_recent.front().bytes)
        r.rate = static_cast<double>(last.bytes - m_recent.front().bytes) / span;
    // Only the end of each block is seen, so the first block's own time is
    // counted at the average rate of the rest.
    if (const double span = Seconds(last.time - m_first->time); span > 0 && last.bytes > m_first->bytes) {
        r.average = static_cast<double>(last.bytes - m_first->bytes) / span;
        r.seconds = static_cast<double>(last.bytes) / r.average;
    }
    // Nothing moves: the live rate is none, not the last one seen.
    if (now - last.time >= QuietLimit()) {
        r.quietFor = std::chrono::floor<std::chrono::seconds>(now - last.time);
        r.rate = 0;
    }
    return r;
}

}  // namespace nosk
