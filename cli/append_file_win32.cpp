/*
 * Appends through a C runtime descriptor held in Impl: Append seeks to the end to learn the size,
 * writes, and cuts the file back to that size after a partial write. Open has to succeed first.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "cli/append_file.h"
#include "base/status.h"
#include "base/unique_handle_win32.h"

namespace nosk::cli {

struct AppendFile::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::_close(fd);
    }
};

AppendFile::AppendFile() : m_impl(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() = default;

std::string AppendFile::Open(const std::string& path) {
    // Binary mode keeps a newline from growing into two bytes on disk, and _O_NOINHERIT keeps
    // child processes from holding the file open.
    m_impl->fd = ::_wopen(Widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (m_impl->fd < 0) return serial::ErrnoText(errno);
    return {};
}

std::string AppendFile::Append(std::string_view line) {
    const int fd = m_impl->fd;
    // The end position doubles as the size to restore; it is -1 where seeking fails, and then no
    // cut is tried.
    const long long before = ::_lseeki64(fd, 0, SEEK_END);
    const int n = ::_write(fd, line.data(), static_cast<unsigned>(line.size()));
    if (n == static_cast<int>(line.size())) return {};
    const int error = n < 0 ? errno : ENOSPC;
    // Half a line would spoil the next one for every reader: take it back.
    if (n > 0 && before >= 0) ::_chsize_s(fd, before);
    return serial::ErrnoText(error);
}

}  // namespace nosk::cli
