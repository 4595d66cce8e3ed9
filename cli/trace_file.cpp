#include "cli/trace_file.h"

#include <cerrno>
#include <system_error>

namespace nosk::cli {

TraceFile::TraceFile(std::FILE* out) : m_out(out) {}

TraceFile::TraceFile(const std::string& path) : m_owned(std::fopen(path.c_str(), "w")), m_out(m_owned.get()) {
    if (m_out == nullptr) m_openError = errno;
}

std::string TraceFile::Error() const { return std::generic_category().message(m_openError); }

void TraceFile::Line(std::string_view text) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    std::lock_guard lock(m_lock);
    std::fprintf(m_out, "[%12.6f] %.*s\n", seconds, static_cast<int>(text.size()), text.data());
    // Line by line, so that a trace read while serving (tail -f) is current.
    std::fflush(m_out);
}

}  // namespace nosk::cli
