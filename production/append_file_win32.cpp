#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "production/append_file.h"
#include "base/status.h"
#include "base/unique_handle_win32.h"

namespace nosk::cli {

struct AppendFile::Impl {
    int fd = -1;
    std::string path;
    ~Impl() {
        if (fd >= 0) ::_close(fd);
    }
};

namespace {

// Held while one line goes out. Windows locks are mandatory, so the lock
// is taken on a byte far past any log's end: writers wait for each other,
// readers are never kept out.
class FileLock {
public:
    explicit FileLock(int fd) : m_file(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) {
        if (m_file == INVALID_HANDLE_VALUE) return;
        m_held = ::LockFileEx(m_file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, Token()) != 0;
    }
    ~FileLock() {
        if (m_held) ::UnlockFileEx(m_file, 0, 1, 0, Token());
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return m_held; }

private:
    OVERLAPPED* Token() {
        m_at = {};
        m_at.Offset = 0;
        m_at.OffsetHigh = 0x7FFFFFFF;
        return &m_at;
    }
    HANDLE m_file;
    OVERLAPPED m_at{};
    bool m_held = false;
};

}  // namespace

AppendFile::AppendFile() : m_impl(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() = default;

std::string AppendFile::Open(const std::string& path) {
    m_impl->path = path;
    return Reopen();
}

// Windows does not let an open log be renamed or deleted: nothing to follow.
std::string AppendFile::Reopen() {
    m_impl->fd = ::_wopen(Widen(m_impl->path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (m_impl->fd < 0) return serial::ErrnoText(errno);
    return {};
}

std::string AppendFile::Append(std::string_view line) {
    const int fd = m_impl->fd;
    const FileLock lock(fd);
    const long long before = lock.Held() ? ::_lseeki64(fd, 0, SEEK_END) : -1;
    const int n = ::_write(fd, line.data(), static_cast<unsigned>(line.size()));
    if (n == static_cast<int>(line.size())) return {};
    const int error = n < 0 ? errno : ENOSPC;
    // Half a line would spoil the next one for every reader: take it back.
    if (n > 0 && before >= 0) ::_chsize_s(fd, before);
    return serial::ErrnoText(error);
}

std::FILE* OpenForWriting(const std::string& path) {
    // "N": not inherited by the programs the server starts.
    return ::_wfopen(Widen(path).c_str(), L"wN");
}

}  // namespace nosk::cli
