// The wire trace of `nosk serve --trace`: one line per event, each with the
// seconds since serving started on the monotonic clock.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/trace.h"

namespace nosk::cli {

class TraceFile : public serial::Trace {
public:
    // Writes to `out`, which the caller keeps open.
    explicit TraceFile(std::FILE* out);
    // Opens `path` for writing (replacing it); check Ok().
    explicit TraceFile(const std::string& path);

    bool Ok() const { return m_out != nullptr; }
    // Why the file could not be opened, in the C library's words (the same
    // on every platform, unlike the system's own error codes).
    std::string Error() const;
    void Line(std::string_view text) override;

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> m_owned;
    std::FILE* m_out = nullptr;
    int m_openError = 0;
    std::mutex m_lock;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

}  // namespace nosk::cli
