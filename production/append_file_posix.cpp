#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "production/append_file.h"
#include "base/status.h"
#include "base/unique_fd_posix.h"

namespace nosk::cli {

struct AppendFile::Impl {
    UniqueFd fd;
    std::string path;
};

namespace {

// Held while one line goes out; advisory, so readers are never kept out.
class FileLock {
public:
    explicit FileLock(int fd) : m_fd(fd) {
        int r = 0;
        do {
            r = ::flock(fd, LOCK_EX);
        } while (r < 0 && errno == EINTR);
        // Where locks are not to be had (some network file systems) the
        // line still goes out in one write.
        m_held = r == 0;
    }
    ~FileLock() {
        if (m_held) {
            [[maybe_unused]] const int r = ::flock(m_fd, LOCK_UN);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return m_held; }

private:
    int m_fd;
    bool m_held = false;
};

}  // namespace

AppendFile::AppendFile() : m_impl(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() = default;

std::string AppendFile::Open(const std::string& path) {
    m_impl->path = path;
    return Reopen();
}

std::string AppendFile::Reopen() {
    // Read too, to see how the file ends; a log only writable is written.
    UniqueFd fd(::open(m_impl->path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid() && errno == EACCES) fd = UniqueFd(::open(m_impl->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.Valid()) return serial::ErrnoText(errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return serial::ErrnoText(errno);
    if (S_ISDIR(st.st_mode)) return serial::ErrnoText(EISDIR);
    m_impl->fd = std::move(fd);
    return {};
}

std::string AppendFile::Append(std::string_view line) {
    // Rotated away (renamed, or deleted) since the last line: the path
    // names another file or none, and the line belongs under the path.
    struct stat named {}, open {};
    const bool moved = ::stat(m_impl->path.c_str(), &named) != 0 || ::fstat(m_impl->fd.Get(), &open) != 0 ||
                       named.st_dev != open.st_dev || named.st_ino != open.st_ino;
    if (moved || !m_impl->fd.Valid()) {
        if (auto problem = Reopen(); !problem.empty()) return problem;
    }
    const int fd = m_impl->fd.Get();
    const FileLock lock(fd);
    struct stat before {};
    const bool sized = lock.Held() && ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    // A writer that could not take its half line back (it was killed, or
    // locks are not shared) leaves the file mid-line: start on a new one,
    // so that only that line is spoilt.
    std::string out;
    if (sized && before.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, before.st_size - 1) == 1 && last != '\n') out += '\n';
    }
    out += line;
    ssize_t n = 0;
    do {
        n = ::write(fd, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(out.size())) return {};
    const int error = n < 0 ? errno : ENOSPC;
    // Half a line would spoil the next one for every reader: take it back.
    // Only under the lock: without it, the size may include another
    // writer's line.
    if (n > 0 && sized) {
        [[maybe_unused]] const int r = ::ftruncate(fd, before.st_size);
    }
    return serial::ErrnoText(error);
}

std::FILE* OpenForWriting(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid()) return nullptr;
    std::FILE* file = ::fdopen(fd.Get(), "w");
    if (file != nullptr) fd.Release();
    return file;
}

}  // namespace nosk::cli
