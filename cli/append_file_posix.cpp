/*
 * Appends through a POSIX descriptor held in Impl: Append notes the file's size, writes the line,
 * and cuts a regular file back to that size if only part went out. Open has to succeed first, as
 * Append uses the descriptor unchecked.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "cli/append_file.h"
#include "base/status.h"
#include "base/unique_fd_posix.h"

namespace nosk::cli {

struct AppendFile::Impl {
    UniqueFd fd;
};

AppendFile::AppendFile() : m_impl(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() = default;

std::string AppendFile::Open(const std::string& path) {
    m_impl->fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!m_impl->fd.Valid()) return serial::ErrnoText(errno);
    struct stat st {};
    if (::fstat(m_impl->fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) return serial::ErrnoText(EISDIR);
    return {};
}

std::string AppendFile::Append(std::string_view line) {
    const int fd = m_impl->fd.Get();
    struct stat before {};
    // A pipe or terminal has no size to return to, so sized stays false and a partial write there
    // is left as it is.
    const bool sized = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    ssize_t n = 0;
    // EINTR with n below zero means nothing was written, so trying again cannot double the line.
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) return {};
    // A short write sets no errno: 10 of 40 bytes written is reported as ENOSPC.
    const int error = n < 0 ? errno : ENOSPC;
    // Half a line would spoil the next one for every reader: take it back.
    if (n > 0 && sized) {
        [[maybe_unused]] const int r = ::ftruncate(fd, before.st_size);
    }
    return serial::ErrnoText(error);
}

}  // namespace nosk::cli
