// A serial cable at a real line rate, made of two pty pairs: one program
// opens slave A, the other slave B, and a thread per direction copies
// bytes between the masters no faster than the line would carry them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "bench/bench_proc.h"

namespace nosk::bench {

class LineRelay {
public:
    // bytesPerSecond: 11,520 for 115,200 baud 8-N-1 (10 bits a byte),
    // 300,000 for 3,000,000 baud.
    explicit LineRelay(std::uint32_t bytesPerSecond);  // throws
    ~LineRelay();
    LineRelay(const LineRelay&) = delete;
    LineRelay& operator=(const LineRelay&) = delete;

    const std::string& SlaveA() const { return m_a.SlavePath(); }
    const std::string& SlaveB() const { return m_b.SlavePath(); }
    // Whether both directions got a real-time scheduling class.
    bool RealTime() const { return m_realTime.load() == 2; }

private:
    Pty m_a;
    Pty m_b;
    std::uint32_t m_rate;
    std::atomic<int> m_realTime{0};
    // Last: stopped and joined before the ptys close.
    std::jthread m_aToB;
    std::jthread m_bToA;
};

}  // namespace nosk::bench
