// A file opened for reading, as the image loader needs it: its type and
// size from the open file itself, and reads that say why they failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace nosk {

// One read: bytes delivered, or the OS error. Neither: the file has ended.
struct ReadChunk {
    std::size_t count = 0;
    int os_error = 0;
};

class ReadOnlyFile {
public:
    ReadOnlyFile();
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&&) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&&) noexcept;

    // 0 on success, else the OS error. Never waits: a FIFO opens at once.
    int Open(const std::string& path);
    // 0 on success, else the OS error.
    int Stat(bool& regular, std::uint64_t& size) const;
    ReadChunk Read(std::span<std::uint8_t> into);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace nosk
