// Records what a channel tells its owner, and can wait for it; shared by the
// channel tests. The watcher thread writes; the test reads copies.
#pragma once

#include <cstdint>
#include <vector>

#include "channel/comm.h"
#include "support/bytes.h"
#include "support/guarded_record.h"

namespace nosk::test {

class RecordingOwner : public CommOwner, public GuardedRecord {
public:
    std::intptr_t OnCommMessage(unsigned message, std::uintptr_t wParam, std::intptr_t) override {
        Change([&] {
            if (message == WM_RX_FRAME && comm) m_frames.emplace_back(comm->m_RxData.begin(), comm->m_RxData.begin() + wParam);
            m_messages.push_back(message);
        });
        return 1;
    }
    std::vector<Bytes> Frames() const {
        return Read([&] { return m_frames; });
    }
    std::size_t FrameCount() const {
        return Read([&] { return m_frames.size(); });
    }
    std::size_t Count(unsigned message) const {
        return Read([&] {
            std::size_t n = 0;
            for (unsigned m : m_messages) n += m == message;
            return n;
        });
    }

    CComm* comm = nullptr;

private:
    std::vector<Bytes> m_frames;
    std::vector<unsigned> m_messages;
};

}  // namespace nosk::test
