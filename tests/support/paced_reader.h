// Reads the device's end of a pty cable at a fixed rate, as a line slower
// than the tool's pieces would; stops reading on request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

#include "support/bytes.h"
#include "support/pty.h"

namespace nosk::test {

class PacedReader {
public:
    PacedReader(PtyPair& pty, std::size_t bytesPerSecond)
        : m_thread([this, &pty, bytesPerSecond](std::stop_token stop) {
              using namespace std::chrono_literals;
              const auto start = std::chrono::steady_clock::now();
              while (!stop.stop_requested()) {
                  std::this_thread::sleep_for(10ms);
                  if (m_paused) continue;
                  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                  const auto due = static_cast<std::size_t>(seconds * static_cast<double>(bytesPerSecond));
                  std::lock_guard lock(m_lock);
                  if (due > m_got.size()) {
                      const Bytes more = pty.Receive(due - m_got.size(), 2ms);
                      m_got.insert(m_got.end(), more.begin(), more.end());
                  }
              }
          }) {}
    void Pause() { m_paused = true; }
    std::size_t Count() {
        std::lock_guard lock(m_lock);
        return m_got.size();
    }
    Bytes Take() {
        std::lock_guard lock(m_lock);
        return m_got;
    }

private:
    std::mutex m_lock;
    Bytes m_got;
    std::atomic<bool> m_paused{false};
    std::jthread m_thread;  // last: stops before the rest goes
};

}  // namespace nosk::test
