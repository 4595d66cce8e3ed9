/*
 * Reads a whole image file into memory once, then serves blocks from that copy. Loading checks the
 * opened descriptor's type and size before allocating, so both checks apply to the very file that
 * is read. A failure returns early with a message naming the path and no image set; success moves
 * the bytes into a shared const Image.
 */
#include "dialog/image_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/protocol.h"
#include "serial/unique_fd.h"

namespace nosk {
namespace {

LoadResult Fail(const std::string& path, const std::string& why, int err = 0) {
    LoadResult r;
    r.error.message = "Cannot load \"" + path + "\": " + why;
    if (err != 0) r.error.message += std::string(" (") + std::strerror(err) + ")";
    r.error.os_error = err;
    return r;
}

}  // namespace

Image::Image(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}

// Fills all of `out`, with zeros past the image's end: for 10 bytes, offset 8 and a 4-byte `out`,
// 2 are copied and 2 zeroed.
void Image::CopyBlock(std::uint32_t offset, std::span<std::uint8_t> out) const {
    const std::size_t start = offset;
    const std::size_t have = start < m_bytes.size() ? std::min(out.size(), m_bytes.size() - start) : 0;
    if (have > 0) std::memcpy(out.data(), m_bytes.data() + start, have);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), std::uint8_t{0});
}

LoadResult LoadImageFile(const std::string& path) { return LoadImageFile(path, ::read); }

LoadResult LoadImageFile(const std::string& path, const ReadFn& read) {
    // O_NONBLOCK so that a FIFO picked by mistake cannot hang the open.
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (f.Get() < 0) return Fail(path, "cannot open the file", errno);
    struct stat st {};
    if (::fstat(f.Get(), &st) != 0) return Fail(path, "cannot read its size", errno);
    if (!S_ISREG(st.st_mode)) return Fail(path, "not a regular file");
    if (st.st_size > static_cast<off_t>(protocol::IMAGE_CAPACITY))
        return Fail(path, "the file is " + std::to_string(st.st_size) + " bytes; the limit is " +
                              std::to_string(protocol::IMAGE_CAPACITY) + " bytes (8 MiB)");

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // One read may return fewer bytes than asked, so this goes on until the size taken above is
    // reached. An empty file skips the loop and gives an empty image; bytes appended meanwhile are
    // not read.
    while (done < bytes.size()) {
        ssize_t n = read(f.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(path, "read failed after " + std::to_string(done) + " bytes", errno);
        if (n == 0)
            return Fail(path, "the file ended after " + std::to_string(done) + " of " +
                                  std::to_string(bytes.size()) + " bytes (was it changed while loading?)");
        done += static_cast<std::size_t>(n);
    }
    LoadResult r;
    r.image = std::make_shared<const Image>(std::move(bytes));
    return r;
}

}  // namespace nosk
