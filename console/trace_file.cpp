/*
 * Buffers time-stamped lines in memory and has one thread write them out in batches. Line appends
 * to m_waiting under m_lock; Write swaps that buffer out and calls the sink with the lock
 * released, so a slow output doesn't block callers. Flush and the destructor cut the gathering
 * short and wait for the writer to catch up.
 */
#include "console/trace_file.h"

#include "production/append_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace nosk::cli {

TraceFile::TraceFile(std::FILE* out, std::size_t bound) : m_sink(ToFile(out)), m_bound(bound) { Start(); }

TraceFile::TraceFile(const std::string& path, std::size_t bound)
    : m_owned(OpenForWriting(path)), m_bound(bound) {
    if (m_owned == nullptr) {
        // m_sink stays empty and no thread starts, so Ok() is false, Line returns at once and the
        // destructor has nothing to join.
        m_openError = errno;
        return;
    }
    m_sink = ToFile(m_owned.get());
    Start();
}

TraceFile::TraceFile(Sink sink, std::size_t bound, std::chrono::milliseconds batch)
    : m_sink(std::move(sink)), m_bound(bound), m_batch(batch) {
    Start();
}

TraceFile::~TraceFile() {
    if (!m_writer.joinable()) return;
    {
        std::lock_guard lock(m_lock);
        TellDropped();
        m_stop = true;
    }
    m_wake.notify_one();
    m_writer.join();
}

TraceFile::Sink TraceFile::ToFile(std::FILE* out) {
    return [out](std::string_view lines) {
        std::fwrite(lines.data(), 1, lines.size(), out);
        // Batch by batch, so that a trace read while serving (tail -f) is current.
        std::fflush(out);
    };
}

// The default 4 MiB bound gives 64 KiB; a bound of 1000 gives 500, so a small buffer is drained
// before it fills.
std::size_t TraceFile::BatchFull() const { return std::min<std::size_t>(m_bound / 2, 64 << 10); }

void TraceFile::Start() { m_writer = std::thread([this] { Write(); }); }

std::string TraceFile::Error() const { return std::generic_category().message(m_openError); }

void TraceFile::Append(std::string_view text) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "[%12.6f] ", seconds);
    m_waiting.append(stamp, static_cast<std::size_t>(n > 0 ? n : 0));
    m_waiting.append(text);
    m_waiting += '\n';
}

void TraceFile::TellDropped() {
    if (m_dropped == 0) return;
    Append("trace: " + std::to_string(m_dropped) + (m_dropped == 1 ? " line" : " lines") +
           " dropped here: the output could not keep up");
    m_dropped = 0;
}

void TraceFile::Line(std::string_view text) {
    if (!m_sink) return;
    {
        std::lock_guard lock(m_lock);
        // With a bound of 100 and 90 bytes waiting, an 11-byte text is dropped.
        if (m_waiting.size() + text.size() > m_bound) {
            ++m_dropped;
            return;
        }
        // The writer waits for a first line, or gathers until its batch is
        // full; other lines need not wake it.
        const bool wake = m_waiting.empty() || m_waiting.size() + text.size() >= BatchFull();
        // Before the new text, so that the notice stands where the lines are missing.
        TellDropped();
        Append(text);
        if (!wake) return;
    }
    m_wake.notify_one();
}

void TraceFile::Flush() {
    std::unique_lock lock(m_lock);
    // An empty m_waiting is not enough: the writer empties it before the sink has run.
    const auto caughtUp = [this] { return m_waiting.empty() && !m_writing; };
    if (caughtUp()) return;
    ++m_flushers;
    m_wake.notify_one();
    m_written.wait(lock, caughtUp);
    --m_flushers;
}

void TraceFile::Write() {
    std::string lines;
    std::unique_lock lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_waiting.empty() || m_stop; });
        // Stopping alone does not end the loop; lines still waiting are written first.
        if (m_waiting.empty()) return;
        m_wake.wait_for(lock, m_batch, [this] { return m_stop || m_flushers > 0 || m_waiting.size() >= BatchFull(); });
        lines.clear();
        // The cleared string goes back as the new buffer, so the two take turns.
        std::swap(lines, m_waiting);
        m_writing = true;
        lock.unlock();
        m_sink(lines);
        lock.lock();
        m_writing = false;
        if (m_waiting.empty()) m_written.notify_all();
    }
}

}  // namespace nosk::cli
