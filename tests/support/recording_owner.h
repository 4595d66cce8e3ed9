// Records what a channel tells its owner, and can wait for it; shared by the
// channel tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "serial/comm.h"
#include "support/bytes.h"

namespace nosk::test {

class RecordingOwner : public CommOwner {
public:
    std::intptr_t OnCommMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override {
        std::lock_guard lock(m_lock);
        if (message == WM_RX_FRAME && comm) frames.emplace_back(comm->m_RxData.begin(), comm->m_RxData.begin() + wParam);
        messages.push_back({message, wParam, lParam});
        m_cv.notify_all();
        return 1;
    }
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, timeout, [&] { return pred(); });
    }
    std::size_t Count(unsigned message) {
        std::size_t n = 0;
        for (auto& m : messages) n += m.message == message;
        return n;
    }

    struct Message {
        unsigned message;
        std::uintptr_t wParam;
        std::intptr_t lParam;
    };
    CComm* comm = nullptr;
    std::vector<Bytes> frames;
    std::vector<Message> messages;

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
};

}  // namespace nosk::test
