// Writes a whole buffer to a non-blocking descriptor, waiting for room as
// needed, until done, a hard error or a stop request.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace nosk::test {

inline bool WriteAll(int fd, const std::uint8_t* data, std::size_t n, const std::stop_token& stop = {}) {
    while (n > 0 && !stop.stop_requested()) {
        const ssize_t w = ::write(fd, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return n == 0;
}

}  // namespace nosk::test
