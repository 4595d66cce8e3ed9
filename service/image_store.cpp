#include "service/image_store.h"

#include <algorithm>
#include <cstring>

#include "protocol/protocol.h"
#include "base/status.h"

namespace nosk {
namespace {

LoadResult Fail(const std::string& path, const std::string& why, int err = 0) {
    LoadResult r;
    r.error.message = "Cannot load \"" + path + "\": " + why;
    if (err != 0) r.error.message += " (" + serial::OsErrorText(err) + ")";
    r.error.os_error = err;
    return r;
}

}  // namespace

Image::Image(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}

void Image::CopyBlock(std::uint32_t offset, std::span<std::uint8_t> out) const {
    const std::size_t start = offset;
    const std::size_t have = start < m_bytes.size() ? std::min(out.size(), m_bytes.size() - start) : 0;
    if (have > 0) std::memcpy(out.data(), m_bytes.data() + start, have);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), std::uint8_t{0});
}

LoadResult LoadImageFile(const std::string& path) { return LoadImageFile(path, {}); }

LoadResult LoadImageFile(const std::string& path, const ReadFn& read) {
    ReadOnlyFile file;
    if (int err = file.Open(path); err != 0) return Fail(path, "cannot open the file", err);
    bool regular = false;
    std::uint64_t size = 0;
    if (int err = file.Stat(regular, size); err != 0) return Fail(path, "cannot read its size", err);
    if (!regular) return Fail(path, "not a regular file");
    if (size > protocol::IMAGE_CAPACITY)
        return Fail(path, "the file is " + std::to_string(size) + " bytes; the limit is " +
                              std::to_string(protocol::IMAGE_CAPACITY) + " bytes (8 MiB)");

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto rest = std::span(bytes).subspan(done);
        const ReadChunk chunk = read ? read(rest) : file.Read(rest);
        if (chunk.os_error != 0)
            return Fail(path, "read failed after " + std::to_string(done) + " bytes", chunk.os_error);
        if (chunk.count == 0)
            return Fail(path, "the file ended after " + std::to_string(done) + " of " +
                                  std::to_string(bytes.size()) + " bytes (was it changed while loading?)");
        done += std::min(chunk.count, rest.size());
    }
    LoadResult r;
    r.image = std::make_shared<const Image>(std::move(bytes));
    return r;
}

}  // namespace nosk
