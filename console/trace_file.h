// The wire trace of `nosk serve --trace`: one line per event, each with the
// seconds since serving started on the monotonic clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/trace.h"

namespace nosk::cli {

// Lines are handed to a writer thread of their own, so that a slow output
// (a console under wine takes tens of milliseconds a line) never holds up a
// reply. The writer gathers what comes within `batch` of a first line and
// writes it at once: woken per line, it would cost a thread switch per
// request, which a slow single-CPU machine feels in its line rate. Past
// `bound` bytes waiting, lines are dropped and counted, and the count is
// told in the trace once there is room again; nothing waiting is lost when
// the trace ends.
class TraceFile : public serial::Trace {
public:
    // Writes whole lines, as many at once as have piled up; may block.
    using Sink = std::function<void(std::string_view)>;
    static constexpr std::size_t kDefaultBound = 4 << 20;
    // Short enough that a trace read while serving (tail -f) looks current.
    static constexpr std::chrono::milliseconds kDefaultBatch{50};

    // Writes to `out`, which the caller keeps open.
    explicit TraceFile(std::FILE* out, std::size_t bound = kDefaultBound);
    // Opens `path` for writing (replacing it); check Ok().
    explicit TraceFile(const std::string& path, std::size_t bound = kDefaultBound);
    TraceFile(Sink sink, std::size_t bound, std::chrono::milliseconds batch = kDefaultBatch);
    // Writes out every line handed over before it returns.
    ~TraceFile() override;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    bool Ok() const { return static_cast<bool>(m_sink); }
    // Why the file could not be opened, in the C library's words (the same
    // on every platform, unlike the system's own error codes).
    std::string Error() const;
    // Never waits for the output.
    void Line(std::string_view text) override;
    // Waits until every line handed over so far has been written.
    void Flush();

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    static Sink ToFile(std::FILE* out);
    void Start();
    void Write();
    // Under m_lock.
    void Append(std::string_view text);
    void TellDropped();
    // Bytes waiting at which the writer stops gathering.
    std::size_t BatchFull() const;

    std::unique_ptr<std::FILE, Closer> m_owned;
    int m_openError = 0;
    Sink m_sink;
    const std::size_t m_bound;
    const std::chrono::milliseconds m_batch = kDefaultBatch;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();

    std::mutex m_lock;
    std::condition_variable m_wake;     // lines to write, or the end
    std::condition_variable m_written;  // the writer caught up
    std::string m_waiting;              // whole lines, not yet taken by the writer
    bool m_writing = false;             // the writer holds lines it has not finished writing
    bool m_stop = false;
    int m_flushers = 0;  // callers waiting in Flush: no gathering
    std::uint64_t m_dropped = 0;  // since the last time it was told
    std::thread m_writer;
};

}  // namespace nosk::cli
