// What a background thread records, kept under one lock: the test reads it
// only through copies, and waits for a condition on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nosk::test {

class GuardedRecord {
public:
    // Runs `change` under the lock and wakes every waiter.
    template <class F>
    void Change(F change) {
        {
            std::lock_guard lock(m_lock);
            change();
            ++m_changes;
        }
        m_cv.notify_all();
    }
    // Runs `read` under the lock; it should return a copy.
    template <class F>
    auto Read(F read) const {
        std::lock_guard lock(m_lock);
        return read();
    }
    // True once `pred` holds. `pred` runs without the lock, so it may call
    // the readers; a change between two checks is never missed.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::uint64_t seen = Read([&] { return m_changes; });
            if (pred()) return true;
            std::unique_lock lock(m_lock);
            if (!m_cv.wait_until(lock, deadline, [&] { return m_changes != seen; })) {
                lock.unlock();
                return pred();
            }
        }
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::uint64_t m_changes = 0;
};

}  // namespace nosk::test
