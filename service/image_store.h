// The served file, held in memory. An image is read-only once loaded, so any
// number of request services (one per serial port) can share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "service/read_only_file.h"

namespace nosk {

struct LoadError {
    std::string message;  // names the file and says why, ready to show
    int os_error = 0;     // the OS error where a system call failed, else 0
};

class Image {
public:
    explicit Image(std::vector<std::uint8_t> bytes);

    std::uint32_t Length() const { return static_cast<std::uint32_t>(m_bytes.size()); }
    std::span<const std::uint8_t> Bytes() const { return m_bytes; }

    // Copies out.size() bytes starting at `offset`. Bytes past the end of the
    // file read as zeros, wherever the request points.
    void CopyBlock(std::uint32_t offset, std::span<std::uint8_t> out) const;

private:
    std::vector<std::uint8_t> m_bytes;
};

struct LoadResult {
    std::shared_ptr<const Image> image;  // null on failure
    LoadError error;
    explicit operator bool() const { return image != nullptr; }
};

// Reads the whole file. Refuses anything that is not a regular file, a file
// larger than the image capacity, and a file that cannot be read in full.
LoadResult LoadImageFile(const std::string& path);

// The same with the reads supplied in place of the file's, so tests can make
// them fail or come up short. `read` gets the part of the image still to fill.
using ReadFn = std::function<ReadChunk(std::span<std::uint8_t> into)>;
LoadResult LoadImageFile(const std::string& path, const ReadFn& read);

}  // namespace nosk
