#include "bench/line_relay.h"
#include "support/write_all_posix.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>

namespace nosk::bench {

namespace {

// What a UART driver would hold for sending; beyond it the sender waits.
constexpr std::size_t kQueueCap = 4096;
// Bytes handed over per wake-up: about 0.7 ms of the line (8 bytes at
// 115,200 baud, 210 at 3,000,000), so that a fast line does not wake the
// relay more often than a slow one. The last byte queued is always handed
// over on time, so a frame's end is never late.
std::size_t Batch(std::uint32_t bytesPerSecond) { return std::max<std::size_t>(8, bytesPerSecond * 7ull / 10000); }

void SleepUntil(Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // steady_clock is CLOCK_MONOTONIC here.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}


// One direction of the line. Each byte gets the time its last bit would
// leave the wire: it starts when it was read or when the byte before it is
// done, whichever is later, and takes 1/rate s. It is handed on no sooner.
void Pace(const std::stop_token& stop, int src, int dst, std::uint32_t rate, std::atomic<int>& realTime) {
    // The line is hardware in real life: other jobs on this shared machine
    // must not delay it. It never spins, so a real-time class is safe; where
    // it is not allowed the relay runs as an ordinary thread.
    sched_param prio{};
    prio.sched_priority = 10;
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &prio) == 0) ++realTime;

    std::deque<std::pair<Clock::time_point, std::uint8_t>> queue;
    Clock::time_point segStart{};  // start of the current run of back-to-back bytes
    std::uint64_t segCount = 0;
    Clock::time_point lineFree{};
    std::array<std::uint8_t, kQueueCap> buf{};
    const std::size_t batch = Batch(rate);

    while (!stop.stop_requested()) {
        auto now = Clock::now();
        std::size_t due = 0;
        while (due < queue.size() && queue[due].first <= now) {
            buf[due] = queue[due].second;
            ++due;
        }
        if (due > 0) {
            if (!test::WriteAll(dst, buf.data(), due, stop)) return;
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(due));
        }

        if (queue.empty()) {
            // Idle line: block for input, with a time-out to notice stop.
            pollfd p{src, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR)) {
                // Cannot happen while the Pty holds its slave; never spin.
                SleepUntil(Clock::now() + std::chrono::milliseconds(5));
                continue;
            }
        }
        const std::size_t room = kQueueCap - queue.size();
        if (room > 0) {
            const ssize_t got = ::read(src, buf.data(), room);
            now = Clock::now();
            for (ssize_t i = 0; i < got; ++i) {
                if (now > lineFree) {
                    segStart = now;
                    segCount = 0;
                }
                ++segCount;
                // From the run's start, so rounding never adds up.
                lineFree = segStart + std::chrono::nanoseconds(segCount * 1'000'000'000ull / rate);
                queue.emplace_back(lineFree, buf[static_cast<std::size_t>(i)]);
            }
        }
        if (!queue.empty()) SleepUntil(queue[std::min(batch, queue.size()) - 1].first);
    }
}

}  // namespace

LineRelay::LineRelay(std::uint32_t bytesPerSecond)
    : m_rate(bytesPerSecond),
      m_aToB([this](std::stop_token st) { Pace(st, m_a.Master(), m_b.Master(), m_rate, m_realTime); }),
      m_bToA([this](std::stop_token st) { Pace(st, m_b.Master(), m_a.Master(), m_rate, m_realTime); }) {}

LineRelay::~LineRelay() = default;

}  // namespace nosk::bench
