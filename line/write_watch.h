// When a write that waits on the line is over: done once its bytes have left
// the driver's queue, failed once the line stopped moving (no byte taken by
// the driver, none left its queue) for the stall limit, plus the time the
// bytes the count stands for need at the line's rate where the driver
// counts in whole transfers, and never before the line could have carried
// every byte such a driver took. The device backend tells it what it sees;
// the rule itself is the same everywhere.
//
// What the output count (TIOCOUTQ) does on the drivers met so far:
// - 8250 UART: the bytes in its 4 KiB ring; falls a FIFO's worth (16 bytes)
//   at a time as the UART takes them, so it moves every few milliseconds.
// - ftdi_sio (and the other usb-serial drivers): its 4 KiB fifo plus the
//   bytes of the transfers in flight; falls by one bulk packet (64 to 512
//   bytes) at a time.
// - cdc-acm: 10,240 bytes for each transfer in flight, whatever is left of
//   it; falls only when the device has taken a whole transfer, so it stands
//   0.9 s at 115,200 baud while the line moves, then drops to 0. A device
//   with buffers of its own takes the first transfers at once and the next
//   only as its buffers free room for a whole one, in steps of the size it
//   frees: a Linux gadget behind a 4 KiB tty ring, read at 9,600 B/s, let
//   transfers stand 0.4 to 1.9 s (see Memory::lineClear).
// - pty: always 0, even while it refuses bytes (see Memory::longestRoomStep).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

namespace nosk::serial {

class WriteWatch {
public:
    using Clock = std::chrono::steady_clock;

    // What the device keeps between writes.
    struct Memory {
        // Some drivers never count their queue down to 0; the count they
        // report with nothing queued (read right after discarding the
        // queue) is their empty. Waiting for 0 there would call every
        // reply stalled; waiting only for a time bound would call a
        // stopped line sent.
        std::size_t floor = 0;
        // A device that cannot count its queue (a pty: the count is 0 even
        // while it refuses bytes) shows its reader's progress only as room,
        // and a pty frees room a whole kernel buffer at a time (up to
        // 3.5 KiB: 1.0 to 1.8 s apart for a reader of 2,000 bytes a
        // second). There the line counts as stopped only after the limit
        // plus the longest such step seen, and at least half as long again.
        Clock::duration longestRoomStep{};
        // The largest fall of the count seen between two looks that left
        // bytes queued: a driver that counts bytes as they leave (the 8250,
        // usb-serial) shows such falls; one that counts whole transfers
        // (cdc-acm) only ever falls to its empty, and its count may stand
        // for as long as the bytes it stands for take on the line.
        std::size_t largestPartialFall = 0;
        // When the line, at its rate, would have carried every byte the
        // driver took so far. A driver that counts whole transfers shows
        // nothing of bytes the device took early and still holds: the
        // device takes no more until it has room for a whole transfer, at
        // the latest once its line has carried what it holds. Until then
        // its standing count is no stop.
        Clock::time_point lineClear{};
    };

    // A negative or huge `stall` means no limit. `byteTime` is what one byte
    // takes on the line (zero: not known, no allowance for a standing count).
    WriteWatch(std::chrono::milliseconds stall, Memory& memory, Clock::time_point now,
               std::chrono::nanoseconds byteTime = {})
        : m_memory(memory),
          m_unlimited(stall.count() < 0 || stall > std::chrono::hours(24 * 365)),
          m_stall(m_unlimited ? Clock::duration{} : Clock::duration(stall)),
          m_byteTime(byteTime),
          m_lastMove(now) {}

    // The driver took `bytes`.
    void Took(std::size_t bytes, Clock::time_point now) {
        if (m_roomOnly && m_refused) m_memory.longestRoomStep = std::max(m_memory.longestRoomStep, now - m_lastMove);
        m_refused = false;
        m_lastMove = now;
        m_known = false;  // the count grew by what was taken
        m_memory.lineClear = std::max(m_memory.lineClear, now) +
                             std::chrono::duration_cast<Clock::duration>(m_byteTime * bytes);
    }

    // A look at the driver's output count (nullopt where the device cannot
    // tell); `refused` when the driver has just refused bytes.
    void Looked(std::optional<std::size_t> queued, bool refused, Clock::time_point now) {
        if (refused) {
            m_refused = true;
            // A driver that counts cannot be full with nothing queued.
            if (!queued || *queued == 0) m_roomOnly = true;
        }
        if (queued && m_known && *queued < m_queued) {
            m_lastMove = now;
            if (!Drained(*queued))
                m_memory.largestPartialFall = std::max(m_memory.largestPartialFall, m_queued - *queued);
        }
        m_known = queued.has_value();
        m_queued = queued.value_or(0);
    }

    bool Drained(std::size_t queued) const { return queued <= m_memory.floor; }
    // Bytes still to leave above the driver's empty.
    std::size_t Left(std::size_t queued) const { return queued > m_memory.floor ? queued - m_memory.floor : 0; }

    // When the write counts as stalled if nothing moves before.
    Clock::time_point Deadline() const {
        if (m_unlimited) return Clock::time_point::max();
        Clock::duration limit = m_stall;
        if (m_roomOnly) limit += std::max(m_stall * 3 / 2, m_memory.longestRoomStep);
        Clock::time_point from = m_lastMove + std::chrono::duration_cast<Clock::duration>(m_byteTime * StandingBytes());
        if (WholeTransfers()) from = std::max(from, m_memory.lineClear);
        return from + limit;
    }
    bool Stalled(Clock::time_point now) const { return now >= Deadline(); }

    // Bytes the count may stand for while the line still moves: what is
    // queued above the empty, or on a driver seen to count bytes as they
    // leave, no more than the largest step it fell by.
    std::size_t StandingBytes() const {
        if (!m_known) return 0;
        const std::size_t left = Left(m_queued);
        return m_memory.largestPartialFall > 0 ? std::min(left, m_memory.largestPartialFall) : left;
    }

    // The count stands for whole transfers: bytes are queued, and the
    // driver was never seen to count them down as they left.
    bool WholeTransfers() const {
        return m_known && !m_roomOnly && m_memory.largestPartialFall == 0 && Left(m_queued) > 0;
    }

private:
    Memory& m_memory;
    bool m_unlimited;
    Clock::duration m_stall;
    std::chrono::nanoseconds m_byteTime;
    Clock::time_point m_lastMove;
    std::size_t m_queued = 0;
    bool m_known = false;     // m_queued holds the driver's count
    bool m_refused = false;   // refused bytes since the last take
    bool m_roomOnly = false;  // the device shows no queue count
};

}  // namespace nosk::serial
