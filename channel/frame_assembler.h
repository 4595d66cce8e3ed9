// Cuts request frames out of the received byte stream. A frame starts with
// STX and a known command byte; its length follows from the command. Bytes
// that cannot start a frame are dropped one at a time, so the next STX starts
// a frame again. (A stray STX is the one noise byte that can cost more: STX
// is also the block command, so it can turn the next frame into a block.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/protocol.h"

namespace nosk::serial {

class FrameAssembler {
public:
    // Bytes that one Push dropped as noise: at most the byte itself and an
    // STX before it that turned out to start no frame.
    struct Dropped {
        std::array<std::uint8_t, 2> bytes{};
        std::size_t count = 0;
        void Add(std::uint8_t b) { bytes[count++] = b; }
    };

    // Bytes still needed to complete the frame under way (at least 1). Reading
    // no more than this keeps later requests in the driver's queue.
    std::size_t Needed() const {
        if (m_count == 0 || m_count == m_length) return protocol::SHORT_FRAME_LEN;
        if (m_count == 1) return protocol::SHORT_FRAME_LEN - 1;
        return m_length - m_count;
    }

    // Bytes of the frame under way; 0 when between frames.
    std::size_t Pending() const { return m_count == m_length ? 0 : m_count; }

    // Takes one byte; true when it completed a frame, then available from
    // Frame() until the next Push or Reset.
    bool Push(std::uint8_t b) {
        Dropped ignored;
        return Push(b, ignored);
    }

    // The same, adding what it drops to `dropped` (cleared first).
    bool Push(std::uint8_t b, Dropped& dropped) {
        dropped.count = 0;
        return Take(b, dropped);
    }

    std::span<const std::uint8_t> Frame() const { return {m_buf.data(), m_count}; }

    // Drops a partial frame.
    void Reset() {
        m_count = 0;
        m_length = protocol::MAX_FRAME_LEN;
    }

private:
    bool Take(std::uint8_t b, Dropped& dropped) {
        if (m_count == m_length) m_count = 0;  // the last frame was taken
        if (m_count == 0) {
            if (b == protocol::STX)
                m_buf[m_count++] = b;
            else
                dropped.Add(b);
            return false;
        }
        if (m_count == 1) {
            const auto len = protocol::FrameLength(b);
            if (!len) {
                // Not a command: the STX was noise, and this byte may itself
                // start the next frame.
                dropped.Add(m_buf[0]);
                m_count = 0;
                return Take(b, dropped);
            }
            m_length = *len;
        }
        m_buf[m_count++] = b;
        return m_count == m_length;
    }

    std::array<std::uint8_t, protocol::MAX_FRAME_LEN> m_buf{};
    std::size_t m_count = 0;
    std::size_t m_length = protocol::MAX_FRAME_LEN;
};

}  // namespace nosk::serial
