#include <windows.h>

#include <algorithm>

#include "base/unique_handle_win32.h"
#include "service/read_only_file.h"

namespace nosk {

struct ReadOnlyFile::Impl {
    UniqueHandle file;
};

ReadOnlyFile::ReadOnlyFile() : m_impl(std::make_unique<Impl>()) {}
ReadOnlyFile::~ReadOnlyFile() = default;
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&&) noexcept = default;

int ReadOnlyFile::Open(const std::string& path) {
    // Others may go on reading and writing it; a file changed while it loads
    // shows as a short read. A folder opens too (backup semantics), so that
    // it is refused as not a file rather than as "access denied".
    m_impl->file = UniqueHandle(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return m_impl->file.Valid() ? 0 : static_cast<int>(::GetLastError());
}

int ReadOnlyFile::Stat(bool& regular, std::uint64_t& size) const {
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = ::GetFileType(m_impl->file.Get());
    if (type != FILE_TYPE_DISK || !::GetFileInformationByHandle(m_impl->file.Get(), &info)) {
        // A pipe, a console or a device: not a file to serve.
        regular = false;
        size = 0;
        return 0;
    }
    regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return 0;
}

ReadChunk ReadOnlyFile::Read(std::span<std::uint8_t> into) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
    if (!::ReadFile(m_impl->file.Get(), into.data(), want, &n, nullptr)) return {0, static_cast<int>(::GetLastError())};
    return {n, 0};
}

}  // namespace nosk
