// Apart from everything else: <asm/termbits.h> clashes with <termios.h>.
#include "support/line_rate_linux.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace nosk::test {

std::optional<std::uint32_t> ReadLineRate(int fd) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
    return t.c_ospeed;
}

}  // namespace nosk::test
