// The least a responder can do, as the yardstick for `nosk serve`: one
// blocking loop that reads a request and writes its reply. Link checks and
// block requests only; no time-outs, no resynchronisation beyond skipping
// a byte that is not STX.
//
//   nosk_bench_responder PORT FILE [--no-pause]
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"

namespace {

using namespace nosk::protocol;

bool ReadExactly(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;  // hang-up or error: the bench is done
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT FILE [--no-pause]\n", argv[0]);
        return 2;
    }
    const bool pause = !(argc > 3 && std::strcmp(argv[3], "--no-pause") == 0);

    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }

    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 1;  // a blocking read returns as soon as a byte is there
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
    ::tcflush(fd, TCIOFLUSH);

    std::vector<std::uint8_t> reply(MAX_BLOCK_LEN);
    std::uint8_t f[BLOCK_FRAME_LEN];
    for (;;) {
        if (!ReadExactly(fd, f, 1)) break;
        if (f[0] != STX) continue;
        if (!ReadExactly(fd, f + 1, 2)) break;
        std::size_t len = 0;
        if (f[1] == REQ_LINK && f[2] == ETX) {
            std::copy(LINK_REPLY.begin(), LINK_REPLY.end(), reply.begin());
            len = LINK_REPLY_LEN;
        } else if (f[1] == REQ_BLOCK) {
            if (!ReadExactly(fd, f + 3, BLOCK_FRAME_LEN - 3)) break;
            const auto req = DecodeBlockRequest(std::span<const std::uint8_t, BLOCK_FRAME_LEN>(f, BLOCK_FRAME_LEN));
            const std::size_t have =
                req.offset < image.size() ? std::min<std::size_t>(req.length, image.size() - req.offset) : 0;
            std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(req.offset < image.size() ? req.offset : 0), have,
                        reply.begin());
            std::fill(reply.begin() + static_cast<std::ptrdiff_t>(have), reply.begin() + req.length, 0);
            len = req.length;
        }
        // Same pacing as the product: 1 ms after each full piece with more to follow.
        std::size_t done = 0;
        while (len - done > TX_CHUNK) {
            if (!WriteAll(fd, reply.data() + done, TX_CHUNK)) return 0;
            done += TX_CHUNK;
            if (pause) std::this_thread::sleep_for(TX_PAUSE);
        }
        if (!WriteAll(fd, reply.data() + done, len - done)) break;
    }
    ::close(fd);
    return 0;
}
