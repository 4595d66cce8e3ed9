#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd_posix.h"
#include "service/read_only_file.h"

namespace nosk {

struct ReadOnlyFile::Impl {
    UniqueFd fd;
};

ReadOnlyFile::ReadOnlyFile() : m_impl(std::make_unique<Impl>()) {}
ReadOnlyFile::~ReadOnlyFile() = default;
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&&) noexcept = default;

int ReadOnlyFile::Open(const std::string& path) {
    // O_NONBLOCK so that a FIFO picked by mistake cannot hang the open.
    m_impl->fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    return m_impl->fd.Valid() ? 0 : errno;
}

int ReadOnlyFile::Stat(bool& regular, std::uint64_t& size) const {
    struct stat st {};
    if (::fstat(m_impl->fd.Get(), &st) != 0) return errno;
    regular = S_ISREG(st.st_mode);
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

ReadChunk ReadOnlyFile::Read(std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::read(m_impl->fd.Get(), into.data(), into.size());
        if (n >= 0) return {static_cast<std::size_t>(n), 0};
        if (errno != EINTR) return {0, errno};
    }
}

}  // namespace nosk
